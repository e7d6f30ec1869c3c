// The noise suppressors of both directions of a call, on the audio-processing library's suppressor
// (WebRtcNoiseSuppressors.h), at the policy levels of "bnsOutgoingLevel" and "bnsIncomingLevel"
// (0..3; values outside are clamped, text that is not a decimal number counts as 0).
//
// Levels: both start at 1. Once the SDK's preference keys are ready the service follows both keys;
// each factory operation also reads its key afresh. A level change reaches suppressors made after
// it, never one that exists.
//
// Received streams: 8000 and 16000 Hz run the suppressor at the stream's rate, 32000, 44100 and
// 48000 Hz through 16000 Hz; other rates get no processor. A suppressor that cannot be made is
// logged (Warning "WebRTC noise suppressor unavailable; passing audio through" with "Path",
// "Sample rate", "Policy" and, when something was raised, "Reason") and the caller gets none.
//
// Registered (by the SDK module) under NoiseSuppressorFactoryService in the ContextFree stage.
//
// Thread: level updates on the main thread; the factory operations and the incoming callbacks on
// any thread. The levels are the only shared state: two atomics in a configuration that the
// callbacks share, so a callback outlives the service.
#pragma once

#include "shared/Context/ContextCallbacksService.h"
#include "shared/VQE/NoiseSuppressorFactoryService.h"

#include "krel_handle.h"
#include "krel_shared_ptr.h"

#include <atomic>
#include <cstdint>

namespace krel {
class exception;
}

namespace Rurezizer {
namespace PreferenceKeys {
class LibtessaraSharedKeys;
template <class K> class PreferenceKeysService;
} // namespace PreferenceKeys
} // namespace Rurezizer

namespace Rurezizer::VQE {

class NoiseSuppressorFactoryServiceImpl final : public NoiseSuppressorFactoryService {
public:
    struct Config {
        std::atomic<std::int32_t> outgoingLevel{1};
        std::atomic<std::int32_t> incomingLevel{1};
    };

    NoiseSuppressorFactoryServiceImpl();
    ~NoiseSuppressorFactoryServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // NoiseSuppressorFactoryService
    // Kind 0 (received audio): suppressors that process each whole 10 ms frame of a block in place
    // and leave a remainder shorter than a frame as it came; they follow the block's rate. Any other
    // kind: empty.
    Rtp::Bridge::NoiseSuppressorFactory createNoiseSuppressorFactory(std::int32_t kind) override;
    IncomingProcessorFactory incomingRtpFactory(NoiseSuppressorDiagnosticSink* sink) override;
    std::unique_ptr<IStreamingNoiseSuppressor> outgoingNoiseSuppressor(std::uint32_t sampleRate,
                                                                       NoiseSuppressorDiagnosticSink* sink) override;

    // The processor for a received stream at `sampleRate` with a level already clamped; null (logged)
    // when none can be made.
    static std::unique_ptr<Rtp::Bridge::IAudioFrameProcessor>
    createIncomingProcessor(std::int32_t sampleRate, std::int32_t level, NoiseSuppressorDiagnosticSink* sink);
    static std::int32_t clampLevel(std::int32_t level) noexcept;
    // A key's text as a level: a whole decimal integer, else 0.
    static std::int32_t parseLevel(krel::string_ref text) noexcept;

    const Config& config() const noexcept { return *_config; }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    void onPrefKeysReady();
    // Reads the key's current text into the level, when the keys are there.
    void readLevel(bool outgoing);

    krel::weak_ptr<SharedKeysService> _sharedKeys;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::shared_ptr<Config> _config;
    ContextCallbacksService::Handle _prefKeysReady;
    krel::handle2 _outgoingLevel;
    krel::handle2 _incomingLevel;
};

} // namespace Rurezizer::VQE
