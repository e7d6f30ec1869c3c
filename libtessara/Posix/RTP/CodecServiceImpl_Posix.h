// The desktop's offered audio codecs: the shared preference "allCodecs" lists RTP payload numbers in
// the order they are offered (default "0,8,9,3,102,18,103"); numbers this build does not carry, and
// pieces that are no number, are skipped. No video codec is offered.
//
// Registered (by the SDK module) under CodecService in the platform's ContextFree stage, ahead of the
// shared list.
// Thread: any; the preference is read at each call.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/RTP/CodecService.h"

namespace Rurezizer::RTP {

class CodecServiceImpl_Posix final : public CodecService {
public:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    static void registerService(krel::service_collection& bundle);
    CodecServiceImpl_Posix() = default;
    explicit CodecServiceImpl_Posix(krel::weak_ptr<SharedKeysService> keys) : _keys(std::move(keys)) {}

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // CodecService
    krel::optional<Rtp::AudioCodecList> createAudioCodecs() override;
    ::Diriziv::VideoCodecList createVideoCodecs() override { return {}; }

    // The payload numbers of a setting text, in order, duplicates kept.
    static krel::array<std::int32_t> payloadNumbers(krel::string_ref setting);

private:
    krel::weak_ptr<SharedKeysService> _keys;
};

} // namespace Rurezizer::RTP
