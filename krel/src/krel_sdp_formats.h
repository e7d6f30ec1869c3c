// Media format descriptors: one payload type of a media description described as a MIME content
// type ("audio/opus; rate=48000; channels=2; ptime=20"), the static RTP payload types of RFC 3551
// (tables 4 and 5) and the default clock rates of encodings. The codec bindings read their clock
// rate, channels and format parameters from a descriptor; the Jingle mapping converts payload types
// to and from SDP through it.
//
// Numbers stay text; payload types compare as text and become integers only where said. Nothing here
// fails loudly: a missing entry, a protocol without rtpmap or a refused content type gives an empty
// text or false. Plain functions: any thread, no shared state.
#pragma once

#include <cstdint>

#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_sdp.h"
#include "krel_string.h"

namespace krel::sdp {

// Redundant formats of a red format that its descriptor describes; the ones after these are named
// only. Each description can be as long as the section's own text, so describing every name of a
// peer's fmtp would cost the square of its length.
inline constexpr std::int32_t max_described_redundant_formats = 16;

// One static payload type; an empty channel count means none is given.
struct static_payload {
    string encoding;
    string clock_rate;
    string channels;
    friend bool operator==(const static_payload& a, const static_payload& b) noexcept {
        return a.encoding == b.encoding.view() && a.clock_rate == b.clock_rate.view() &&
               a.channels == b.channels.view();
    }
};

// The entry of a number, or nothing for 1, 2, 19 to 24, 27, 29, 30 and every number above 34.
optional<static_payload> static_payload_type(std::int32_t number);
// "name/rate" and "/channels" when given ("PCMU/8000", "L16/44100/2"); empty without an entry.
string static_rtpmap(std::int32_t number);
// The entry of a text that is a whole decimal integer (optional sign) within 32 bits.
optional<static_payload> parse_static_payload_type(array_const_ref<char> text);
bool is_static_payload_type(std::int32_t number) noexcept;
// True and the number when the text is a whole decimal integer naming a static payload type.
[[nodiscard]] bool parse_static_payload_number(std::int32_t& out, array_const_ref<char> text) noexcept;
// "16000" for the wide-band audio encodings (AMR-WB, G7221 and their kind), "44100" for L16 and
// ATRAC3, "48000" for G719, "72000" for AMR-WB+, "90000" for MPA, MPA-ROBUST and every video type,
// "8000" for any other audio subtype; empty for other types. Subtypes compare ignoring case.
string default_clock_rate(const mime::content_type& type);

} // namespace krel::sdp
