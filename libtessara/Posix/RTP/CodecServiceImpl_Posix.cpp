/*
 * Turns the preference text of payload numbers into the list of audio codecs on offer. Once
 * acquire_dependencies has kept a weak pointer to the preference service, createAudioCodecs locks
 * it, reads the current text and runs it through payloadNumbers, whose result goes on to the list
 * builder in the order of the text.
 */
#include "Posix/RTP/CodecServiceImpl_Posix.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Rurezizer::RTP {

namespace {

// The payload numbers this build has a codec for.
constexpr std::int32_t carried[] = {0, 3, 8, 9, 18, 102, 103, 107};

std::string_view trimmed(std::string_view t) {
    const auto first = t.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    // The first search found a character, so the last one finds one too: " 8 " has both at index
    // 1, which gives a length of 1.
    return t.substr(first, t.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

} // namespace

void CodecServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CodecServiceImpl_Posix, CodecService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CodecServiceImpl_Posix>()); }));
}

void CodecServiceImpl_Posix::acquire_dependencies(const krel::service_resolver* resolver) {
    _keys = resolver->resolve<SharedKeysService>();
}

krel::array<std::int32_t> CodecServiceImpl_Posix::payloadNumbers(krel::string_ref setting) {
    krel::array<std::int32_t> out;
    std::string_view rest(setting.data(), static_cast<std::size_t>(setting.size()));
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = trimmed(rest.substr(0, comma));
        std::int32_t number = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // The end check turns down a number with a tail: "0, 8x,,9" gives 0 and 9. A number too
        // large for 32 bits reports an error and is skipped as well.
        if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size())
            for (std::int32_t known : carried)
                if (known == number)
                    out.push_back(number);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

krel::optional<Rtp::AudioCodecList> CodecServiceImpl_Posix::createAudioCodecs() {
    const krel::shared_ptr<SharedKeysService> keys = _keys.lock();
    PreferenceKeys::LibtessaraSharedKeys* set = keys ? keys->keysPointer() : nullptr;
    // Without the preferences the result is an empty optional; a setting with no usable number
    // still reaches the list builder, with an empty span.
    if (!set)
        return {};
    const krel::string setting = set->allCodecs.getCurrentValue();
    const krel::array<std::int32_t> numbers = payloadNumbers(setting.view());
    return Rtp::Codec::createAudioCodecList(std::span<const std::int32_t>(numbers.data(), numbers.size()));
}

} // namespace Rurezizer::RTP
