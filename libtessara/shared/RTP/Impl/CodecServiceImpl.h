// The codecs this build carries: AMR-WB, G.722, G.729A, GSM, Opus, PCMA, PCMU and iLBC, in that
// order; no video codec yet.
//
// Registered (by the SDK module) under CodecService in the ContextFree stage; a media platform
// module registers its own first.
#pragma once

#include "shared/RTP/CodecService.h"

namespace Rurezizer::RTP {

class CodecServiceImpl final : public CodecService {
public:
    static void registerService(krel::service_collection& bundle);

    // CodecService
    krel::optional<Rtp::AudioCodecList> createAudioCodecs() override;
    ::Diriziv::VideoCodecList createVideoCodecs() override;
};

} // namespace Rurezizer::RTP
