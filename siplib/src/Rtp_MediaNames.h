#pragma once

// The names the media stack gives its small values in logs, status dumps and settings: video sizes,
// G.722 implementations, loss concealment, Opus bandwidths, sets of media kinds, the RFC 4733
// telephone-event encoding and the printed form of a local address.
//
// Free functions over constant tables: any thread. Name look-ups compare ASCII letters without
// regard to case and need the whole text to match (no trimming, no prefixes).

#include <cstdint>

#include "Rtp_Common.h"
#include "krel_network_address.h"
#include "krel_number_text.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rtp {

// Video sizes, ordered by pixel count ("720p" has fewer pixels than "cif16"). 0 is none.
enum class VideoSize : std::int32_t {
    None = 0,
    Sqcif = 1, // 128 x 96
    Qcif = 2,  // 176 x 144
    Cif = 3,   // 352 x 288
    Vga = 4,   // 640 x 480
    Cif4 = 5,  // 704 x 576
    P720 = 6,  // 1280 x 720
    Cif16 = 7, // 1408 x 1152
    P1080 = 8, // 1920 x 1080
};

struct VideoDimensions {
    std::int32_t Width = 0;
    std::int32_t Height = 0;

    friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

// "sqcif", "qcif", "cif", "vga", "cif4", "720p", "cif16", "1080p"; None for any other text.
VideoSize videoSizeFromName(krel::string_ref name) noexcept;
// The size's name; empty for None and values outside the table.
krel::string_ref videoSizeName(VideoSize size) noexcept;
// Empty for None and values outside the table.
krel::optional<VideoDimensions> videoSizeDimensions(VideoSize size) noexcept;

// "ReferenceModernized", "Itu"; "Bug" for any other value.
const char* g722ImplementationName(G722Implementation implementation) noexcept;
// "ReferenceModernized", "Reference" and "Original" give ReferenceModernized, "Itu" gives Itu; any
// other text returns false and leaves `out` alone.
[[nodiscard]] bool parseG722Implementation(krel::string_ref text, G722Implementation& out) noexcept;

// "Auto", "Enabled", "Disabled"; "!!!" for any other value.
const char* plcName(Plc plc) noexcept;

// An audio bandwidth named by its sample rate: "Narrowband" (8000), "Wideband" (16000), "Fullband"
// (48000), any other rate in decimal ("24000", "-2147483648"); the 21 characters hold them all.
krel::decimal_text bandwidthName(std::int32_t sampleRateHz);

// The media a session is asked to run, as a bit set.
enum MediaKind : std::uint32_t {
    MediaKindAudio = 1,
    MediaKindIncomingVideo = 2,
    MediaKindOutgoingVideo = 4,
    MediaKindTextMessage = 8,
};
// Appends the names of the set bits ("Audio", "IncomingVideo", "OutgoingVideo", "TextMessage", in
// that order) joined by "," without blanks. The first name gets no comma before it even when `out`
// already holds text; bits outside the four are ignored and the empty set appends nothing.
void appendMediaKinds(krel::string& out, std::uint32_t kinds);

// Whether an a=rtpmap encoding ("telephone-event/8000") names the RFC 4733 event payload: at least
// 16 characters beginning with "telephone-event/", ASCII case ignored.
bool isTelephoneEventEncoding(krel::string_ref encoding) noexcept;

namespace Private {

// A local address as the media socket reports it: the socket address, two names the socket layer
// gives it, and the NAT64 prefix when the address was synthesised behind one.
struct LocalAddress {
    krel::network::address Address;
    krel::string FirstName;
    krel::string SecondName;
    krel::optional<krel::network::address> Nat64Prefix;
};

// Appends "<second name>[<address>@<first name>]", with ", NAT64 prefix: <prefix>" before the "]"
// when the record carries a prefix. Addresses in their diagnostic form (address::append_to).
void appendLocalAddress(krel::string& out, const LocalAddress& address);

} // namespace Private

} // namespace Rtp
