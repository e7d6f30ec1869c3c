#include "Rtp_MediaNames.h"

#include <array>

namespace Rtp {

namespace {

struct VideoSizeEntry {
    const char* name;
    VideoDimensions dimensions;
};

// Indexed by kind - 1.
constexpr std::array<VideoSizeEntry, 8> videoSizes = {{
    {"sqcif", {128, 96}},
    {"qcif", {176, 144}},
    {"cif", {352, 288}},
    {"vga", {640, 480}},
    {"cif4", {704, 576}},
    {"720p", {1280, 720}},
    {"cif16", {1408, 1152}},
    {"1080p", {1920, 1080}},
}};

const VideoSizeEntry* videoSizeEntry(VideoSize size) noexcept {
    const auto kind = static_cast<std::int32_t>(size);
    if (kind < 1 || kind > static_cast<std::int32_t>(videoSizes.size()))
        return nullptr;
    return &videoSizes[static_cast<std::size_t>(kind - 1)];
}

bool sameNocase(krel::string_ref text, const char* name) noexcept {
    return krel::equals_nocase(text, krel::string_ref(name));
}

} // namespace

VideoSize videoSizeFromName(krel::string_ref name) noexcept {
    for (std::size_t i = 0; i < videoSizes.size(); ++i)
        if (sameNocase(name, videoSizes[i].name))
            return static_cast<VideoSize>(i + 1);
    return VideoSize::None;
}

krel::string_ref videoSizeName(VideoSize size) noexcept {
    const VideoSizeEntry* entry = videoSizeEntry(size);
    return entry ? krel::string_ref(entry->name) : krel::string_ref();
}

krel::optional<VideoDimensions> videoSizeDimensions(VideoSize size) noexcept {
    krel::optional<VideoDimensions> out;
    if (const VideoSizeEntry* entry = videoSizeEntry(size))
        out.emplace(entry->dimensions);
    return out;
}

const char* g722ImplementationName(G722Implementation implementation) noexcept {
    switch (implementation) {
    case G722Implementation::ReferenceModernized:
        return "ReferenceModernized";
    case G722Implementation::Itu:
        return "Itu";
    }
    return "Bug";
}

bool parseG722Implementation(krel::string_ref text, G722Implementation& out) noexcept {
    // "Reference" and "Original" are the names older account files used for the same code.
    if (sameNocase(text, "ReferenceModernized") || sameNocase(text, "Reference") ||
        sameNocase(text, "Original")) {
        out = G722Implementation::ReferenceModernized;
        return true;
    }
    if (sameNocase(text, "Itu")) {
        out = G722Implementation::Itu;
        return true;
    }
    return false;
}

const char* plcName(Plc plc) noexcept {
    switch (plc) {
    case Plc::Auto:
        return "Auto";
    case Plc::Enabled:
        return "Enabled";
    case Plc::Disabled:
        return "Disabled";
    }
    return "!!!";
}

krel::decimal_text bandwidthName(std::int32_t sampleRateHz) {
    krel::decimal_text out;
    const char* name = sampleRateHz == 8000    ? "Narrowband"
                       : sampleRateHz == 16000 ? "Wideband"
                       : sampleRateHz == 48000 ? "Fullband"
                                               : nullptr;
    if (name)
        out.append(krel::string_ref(name));
    else
        krel::append_int(out, sampleRateHz);
    return out;
}

void appendMediaKinds(krel::string& out, std::uint32_t kinds) {
    static constexpr struct {
        std::uint32_t bit;
        const char* name;
    } names[] = {{MediaKindAudio, "Audio"},
                 {MediaKindIncomingVideo, "IncomingVideo"},
                 {MediaKindOutgoingVideo, "OutgoingVideo"},
                 {MediaKindTextMessage, "TextMessage"}};
    bool first = true;
    for (const auto& entry : names) {
        if ((kinds & entry.bit) == 0)
            continue;
        if (!first)
            out.push_back(',');
        out.append(krel::string_ref(entry.name));
        first = false;
    }
}

bool isTelephoneEventEncoding(krel::string_ref encoding) noexcept {
    static constexpr char prefix[] = "telephone-event/";
    constexpr std::int32_t prefixSize = sizeof prefix - 1;
    return encoding.size() >= prefixSize &&
           krel::equals_nocase(krel::string_ref(encoding.data(), prefixSize), krel::string_ref(prefix));
}

namespace Private {

void appendLocalAddress(krel::string& out, const LocalAddress& address) {
    out.append(address.SecondName.view());
    out.push_back('[');
    address.Address.append_to(out);
    out.push_back('@');
    out.append(address.FirstName.view());
    if (address.Nat64Prefix) {
        out.append(krel::string_ref(", NAT64 prefix: "));
        (*address.Nat64Prefix).append_to(out);
    }
    out.push_back(']');
}

} // namespace Private

} // namespace Rtp
