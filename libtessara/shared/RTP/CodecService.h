// The platform's codecs as the media engine is built with them: the audio codec descriptions in the
// order the platform prefers them, and the video codec descriptions.
//
// Thread: any; every call builds fresh lists that the caller owns.
#pragma once

#include "Diriziv_Engine.h"
#include "Rtp_CodecInfo.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

namespace Rurezizer::RTP {

class CodecService : public virtual krel::service_base {
public:
    // None when what the list is made from (the preferences) can no longer be reached.
    virtual krel::optional<Rtp::AudioCodecList> createAudioCodecs() = 0;
    virtual ::Diriziv::VideoCodecList createVideoCodecs() = 0;
};

} // namespace Rurezizer::RTP
