// Where the media side gets its noise suppressors: one streaming suppressor for captured audio, and a
// maker of in-place frame processors for received streams. The service applies its own level
// settings ("bnsOutgoingLevel", "bnsIncomingLevel"); whether to suppress at all is the caller's call.
// Every operation may answer with nothing, and the audio then passes untouched.
//
// Thread: the main thread, except where an operation says otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "Rtp_Audio.h"
#include "Rtp_NoiseSuppressor.h"
#include "krel_callback.h"
#include "krel_service_locator.h"
#include "shared/VQE/NoiseSuppressorDiagnosticSink.h"
#include "shared/VQE/StreamingNoiseSuppressor.h"

namespace Rurezizer::VQE {

class NoiseSuppressorFactoryService : public virtual krel::service_base {
public:
    // Given a stream's sample rate (Hz): its processor, or null when none can be made for it.
    using IncomingProcessorFactory =
        krel::callback<std::unique_ptr<Rtp::Bridge::IAudioFrameProcessor>(std::int32_t sampleRate)>;

    // A factory for the suppressor kind (0: received audio); an empty one when there is none.
    virtual Rtp::Bridge::NoiseSuppressorFactory createNoiseSuppressorFactory(std::int32_t kind) = 0;

    // The maker of received streams' processors. It keeps what it needs of the service, so it stays
    // usable after the service is gone, and may be called on any thread. `sink` (may be null) must
    // outlive every processor made. Base: an empty callback.
    virtual IncomingProcessorFactory incomingRtpFactory(NoiseSuppressorDiagnosticSink* sink);

    // The capture path's suppressor at the processing rate, or null when it cannot be made. Any
    // thread. Base: null.
    virtual std::unique_ptr<IStreamingNoiseSuppressor> outgoingNoiseSuppressor(std::uint32_t sampleRate,
                                                                               NoiseSuppressorDiagnosticSink* sink);
};

} // namespace Rurezizer::VQE
