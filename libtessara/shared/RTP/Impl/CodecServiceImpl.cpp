#include "shared/RTP/Impl/CodecServiceImpl.h"

#include <array>
#include <cstdint>

namespace Rurezizer::RTP {

void CodecServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CodecServiceImpl, CodecService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CodecServiceImpl>()); }));
}

krel::optional<Rtp::AudioCodecList> CodecServiceImpl::createAudioCodecs() {
    // By the static payload numbers that name them: AMR-WB, G.722, G.729A, GSM, Opus, PCMA, PCMU, iLBC.
    static constexpr std::array<std::int32_t, 8> payloadNumbers{107, 9, 18, 3, 103, 8, 0, 102};
    return Rtp::Codec::createAudioCodecList(payloadNumbers);
}

::Diriziv::VideoCodecList CodecServiceImpl::createVideoCodecs() {
    return {};
}

} // namespace Rurezizer::RTP
