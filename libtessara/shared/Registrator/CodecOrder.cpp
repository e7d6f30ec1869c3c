#include "shared/Registrator/CodecOrder.h"

#include <algorithm>

#include "Rtp_CodecInfo.h"

namespace Registrator {

namespace {

std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }

// Byte-wise, the shorter text first on a common prefix: std::string_view's own order.
bool identifierLess(const CodecDescriptor& d, std::string_view identifier) noexcept { return sv(d.identifier) < identifier; }

const CodecDescriptor* find(const krel::array<CodecDescriptor>& table, std::string_view identifier) noexcept {
    const CodecDescriptor* end = table.data() + table.size();
    const CodecDescriptor* it = std::lower_bound(table.data(), end, identifier, identifierLess);
    return it != end && sv(it->identifier) == identifier ? it : nullptr;
}

krel::array<CodecDescriptor> inOrder(const krel::array<CodecDescriptor>& table, std::string_view order) {
    krel::array<CodecDescriptor> out;
    std::size_t from = 0;
    while (from <= order.size()) {
        const std::size_t comma = order.find(',', from);
        const std::size_t to = comma == std::string_view::npos ? order.size() : comma;
        if (const CodecDescriptor* d = find(table, order.substr(from, to - from)))
            out.push_back(*d);
        from = to + 1;
    }
    return out;
}

} // namespace

void CodecTables::sort() {
    const auto less = [](const CodecDescriptor& a, const CodecDescriptor& b) { return sv(a.identifier) < sv(b.identifier); };
    std::stable_sort(audio.data(), audio.data() + audio.size(), less);
    std::stable_sort(video.data(), video.data() + video.size(), less);
}

CodecOrder::CodecOrder() : _tables(builtInTables()) {}

CodecOrder::CodecOrder(krel::shared_ptr<const CodecTables> tables)
    : _tables(tables ? std::move(tables) : builtInTables()) {}

krel::optional<CodecDescriptor> CodecOrder::findAudioCodec(std::string_view identifier) const {
    if (const CodecDescriptor* d = find(_tables->audio, identifier))
        return *d;
    return {};
}

krel::optional<CodecDescriptor> CodecOrder::findVideoCodec(std::string_view identifier) const {
    if (const CodecDescriptor* d = find(_tables->video, identifier))
        return *d;
    return {};
}

krel::array<CodecDescriptor> CodecOrder::audioCodecs(std::string_view order) const {
    return order.empty() ? _tables->audio : inOrder(_tables->audio, order);
}

krel::array<CodecDescriptor> CodecOrder::videoCodecs(std::string_view order) const {
    return order.empty() ? krel::array<CodecDescriptor>() : inOrder(_tables->video, order);
}

Rtp::Settings::CodecList CodecOrder::codecList(const krel::array<CodecDescriptor>& descriptors) {
    Rtp::Settings::CodecList list;
    for (const CodecDescriptor& d : descriptors)
        list.push_back(d.codec);
    return list;
}

const krel::shared_ptr<const CodecTables>& CodecOrder::builtInTables() {
    // AMR-WB (107) is left out: account codec orders never keep it, so the engine does not offer it.
    static const krel::shared_ptr<const CodecTables> tables = [] {
        auto made = krel::make_shared<CodecTables>();
        for (const std::int32_t number : {0, 3, 8, 9, 18, 102, 103}) {
            krel::shared_ptr<const Rtp::Bridge::IAudioCodecInfo> info = Rtp::Codec::createAudioCodecInfo(number);
            if (!info)
                continue;
            CodecDescriptor d{krel::string(info->payloadNumber()), krel::shared_ptr<const Rtp::Bridge::ICommonCodecInfo>(info)};
            made->audio.push_back(std::move(d));
        }
        made->sort();
        return krel::shared_ptr<const CodecTables>(std::move(made));
    }();
    return tables;
}

} // namespace Registrator
