#pragma once

// What the codec bindings share in reading a peer's description and writing their own: the peer's
// payload seen as a MIME content type, with the first parameter of a name being the one that counts.

#include <cstdint>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_sdp.h"
#include "krel_string.h"

namespace Rtp::Codec::Private {

// One payload of a peer's media description as "audio/opus; rate=48000; ptime=20; useinbandfec=1"
// (krel::sdp::media_description::format_descriptor). Empty (matches nothing) when the payload has no
// rtpmap text, its protocol is not RTP, or the text is not a content type.
class PeerFormat {
public:
    PeerFormat(const krel::sdp::media_description& media, krel::string_ref payloadNumber);

    // True when the type is "audio" and the subtype is `subtype`, both ignoring ASCII case.
    bool isAudio(krel::string_ref subtype) const noexcept;
    // The value of the first parameter named `name` (ASCII case ignored), or nothing. A name without
    // "=" has the empty value.
    krel::optional<krel::string_ref> parameter(krel::string_ref name) const noexcept;
    // True when the parameter exists and its value is exactly `value`.
    bool parameterIs(krel::string_ref name, krel::string_ref value) const noexcept;

private:
    krel::string _text;
    krel::string_ref _type;
    krel::string_ref _subtype;
    krel::array<krel::pair<krel::string_ref, krel::string_ref>> _parameters; // views into _text
};

// A whole text as a signed 32-bit decimal integer, or nothing (no sign-only, no rest, no blanks).
krel::optional<std::int32_t> parseWholeInt32(krel::string_ref text) noexcept;

// Stores `fmtp` for the payload number in the description, replacing an earlier entry.
void setFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber, krel::string_ref fmtp);

} // namespace Rtp::Codec::Private
