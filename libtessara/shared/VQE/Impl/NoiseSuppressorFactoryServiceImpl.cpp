/*
 * Builds noise suppressors for sent and received audio and keeps the policy level of each
 * direction. Levels arrive in two ways, by subscription once the preference keys are ready and by
 * readLevel at each factory operation, and both write the raw number into the shared Config.
 * Clamping happens when a level is read to build a suppressor. Both received-audio factories end
 * in createIncomingProcessor, which is static and needs no service, so the callbacks handed out
 * capture only the Config and, for RTP, the sink. A suppressor that cannot be built is logged and
 * comes back as null.
 */
#include "shared/VQE/Impl/NoiseSuppressorFactoryServiceImpl.h"

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/VQE/WebRtcNoiseSuppressors.h"

#include "krel_exception.h"
#include "krel_incident.h"

#include <charconv>
#include <utility>

namespace Rurezizer::VQE {

namespace {

// Turns a missing service into an empty weak pointer, so later lock() calls yield null and the
// feature does without it. Other exceptions pass through.
template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

void logSuppressorUnavailable(const char* path, std::int32_t sampleRate, std::int32_t policy,
                              const krel::exception* reason) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("WebRTC noise suppressor unavailable; passing audio through");
        s.add_field("Path", krel::string_ref(path));
        s.add_field("Sample rate", sampleRate);
        s.add_field("Policy", policy);
        if (reason)
            s.add_field("Reason", reason->to_string());
    }
}

// The received-audio suppressor of the engine's older interface: blocks of any length in place. The
// processor follows the block's rate and is rebuilt when it changes; a rate that has none passes its
// blocks untouched (logged once, when the rate is first seen).
class IncomingBlockSuppressor final : public Rtp::Bridge::INoiseSuppressor {
public:
    explicit IncomingBlockSuppressor(krel::shared_ptr<NoiseSuppressorFactoryServiceImpl::Config> config)
        : _config(std::move(config)) {}

    // The level is read only when the processor is rebuilt, so a new level takes effect here at
    // the next rate change. This path reports to no diagnostic sink.
    void noiseSuppressorProcess(std::span<std::int16_t> pcm, std::int32_t sampleRate) override {
        if (sampleRate != _rate) {
            // Stored before the processor is made, so a rate that yields none is not tried and
            // logged again for every block.
            _rate = sampleRate;
            _processor = NoiseSuppressorFactoryServiceImpl::createIncomingProcessor(
                sampleRate, NoiseSuppressorFactoryServiceImpl::clampLevel(_config->incomingLevel.load()), nullptr);
        }
        if (!_processor)
            return;
        const auto frame = static_cast<std::size_t>(_processor->audioFrameProcessorFrameSize());
        // Only whole frames are processed: with a frame of 160 samples, a block of 400 has samples
        // 0 to 319 processed and the last 80 left as they came.
        for (std::size_t at = 0; at + frame <= pcm.size(); at += frame)
            _processor->audioFrameProcessorProcess(pcm.data() + at);
    }

private:
    krel::shared_ptr<NoiseSuppressorFactoryServiceImpl::Config> _config;
    // Zero until the first block; a block that gives its rate as 0 therefore matches, builds
    // nothing and passes through.
    std::int32_t _rate = 0;
    std::unique_ptr<Rtp::Bridge::IAudioFrameProcessor> _processor;
};

} // namespace

// The configuration is made once and never replaced, so callbacks that captured it see every later
// level change.
NoiseSuppressorFactoryServiceImpl::NoiseSuppressorFactoryServiceImpl() : _config(krel::make_shared<Config>()) {}

NoiseSuppressorFactoryServiceImpl::~NoiseSuppressorFactoryServiceImpl() = default;

void NoiseSuppressorFactoryServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<NoiseSuppressorFactoryServiceImpl, NoiseSuppressorFactoryService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<NoiseSuppressorFactoryServiceImpl>());
        }));
}

// Levels are stored as received, so each reader passes them through here: -1 becomes 0 and 7
// becomes 3.
std::int32_t NoiseSuppressorFactoryServiceImpl::clampLevel(std::int32_t level) noexcept {
    return level < 0 ? 0 : level > 3 ? 3 : level;
}

std::int32_t NoiseSuppressorFactoryServiceImpl::parseLevel(krel::string_ref text) noexcept {
    const char* first = text.data();
    const char* last = first + text.size();
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole text must be consumed: "2" gives 2, while "2 ", "+2" and a number too large for 32
    // bits give 0. The range is not checked here, so "12" gives 12 and is clamped to 3 later.
    return error == std::errc() && end == last && first != last ? value : 0;
}

void NoiseSuppressorFactoryServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _sharedKeys = resolveOptional<SharedKeysService>(resolver);
    _contextCallbacks = resolveOptional<ContextCallbacksService>(resolver);
}

// Without the callbacks service no subscription is made, and the levels change only through
// readLevel.
void NoiseSuppressorFactoryServiceImpl::services_started() {
    if (const auto callbacks = _contextCallbacks.lock())
        _prefKeysReady = callbacks->addSoftphonePrefKeysReadyCallback(
            ContextCallbacksService::Callback([this] { onPrefKeysReady(); }));
}

void NoiseSuppressorFactoryServiceImpl::onPrefKeysReady() {
    const auto service = _sharedKeys.lock();
    PreferenceKeys::LibtessaraSharedKeys* keys = service ? service->keysPointer() : nullptr;
    if (keys == nullptr)
        return;
    // The streams hold the shared configuration, not the service: a value that arrives while the
    // service goes writes into the configuration, which is still alive.
    // A repeated notice replaces the two subscriptions rather than adding more of them.
    _outgoingLevel = keys->bnsOutgoingLevel.getCurrentValueBelt().subscribe(
        [config = _config](int level) { config->outgoingLevel.exchange(level); });
    _incomingLevel = keys->bnsIncomingLevel.getCurrentValueBelt().subscribe(
        [config = _config](int level) { config->incomingLevel.exchange(level); });
}

// While the keys are unavailable the level keeps its last value, 1 at the start. Once they are
// there, text that is no number stores 0, not that initial 1.
void NoiseSuppressorFactoryServiceImpl::readLevel(bool outgoing) {
    const auto service = _sharedKeys.lock();
    PreferenceKeys::LibtessaraSharedKeys* keys = service ? service->keysPointer() : nullptr;
    if (keys == nullptr)
        return;
    const krel::string text =
        outgoing ? keys->bnsOutgoingLevel.getStringValue() : keys->bnsIncomingLevel.getStringValue();
    (outgoing ? _config->outgoingLevel : _config->incomingLevel).exchange(parseLevel(text.view()));
}

std::unique_ptr<IStreamingNoiseSuppressor>
NoiseSuppressorFactoryServiceImpl::outgoingNoiseSuppressor(std::uint32_t sampleRate,
                                                           NoiseSuppressorDiagnosticSink* sink) {
    readLevel(true);
    const std::int32_t level = clampLevel(_config->outgoingLevel.load());
    // A rate beyond 32 bits signed is no rate a device gives; it is refused like 0.
    const auto rate = sampleRate > 0x7fffffffu ? 0 : static_cast<std::int32_t>(sampleRate);
    try {
        auto suppressor = std::make_unique<WebRtcStreamingNoiseSuppressor>(rate, level);
        suppressor->setDiagnosticSink(sink);
        return suppressor;
    } catch (const krel::exception& e) {
        logSuppressorUnavailable("Outgoing", rate, level, &e);
        return nullptr;
    }
}

NoiseSuppressorFactoryService::IncomingProcessorFactory
NoiseSuppressorFactoryServiceImpl::incomingRtpFactory(NoiseSuppressorDiagnosticSink* sink) {
    readLevel(false);
    // The key is read once, when the factory is made, but the level is loaded at each call, so
    // processors made later follow subscribed changes. The sink is captured as a raw pointer and
    // must outlive the factory and its processors.
    return IncomingProcessorFactory([config = _config, sink](std::int32_t sampleRate) {
        return createIncomingProcessor(sampleRate, clampLevel(config->incomingLevel.load()), sink);
    });
}

Rtp::Bridge::NoiseSuppressorFactory NoiseSuppressorFactoryServiceImpl::createNoiseSuppressorFactory(std::int32_t kind) {
    if (kind != 0)
        return {};
    readLevel(false);
    // Each call gives a separate suppressor with its own rate and processor; those from one
    // factory share only the levels.
    return Rtp::Bridge::NoiseSuppressorFactory([config = _config]() -> std::unique_ptr<Rtp::Bridge::INoiseSuppressor> {
        return std::make_unique<IncomingBlockSuppressor>(config);
    });
}

std::unique_ptr<Rtp::Bridge::IAudioFrameProcessor>
NoiseSuppressorFactoryServiceImpl::createIncomingProcessor(std::int32_t sampleRate, std::int32_t level,
                                                           NoiseSuppressorDiagnosticSink* sink) {
    // Set ahead of each construction, so the handler below can log which kind of suppressor
    // failed.
    const char* path = nullptr;
    try {
        switch (sampleRate) {
        case 8000:
        case 16000:
            path = "Incoming";
            return std::make_unique<WebRtcIncomingNoiseSuppressor>(sampleRate, level, sink);
        case 32000:
        case 44100:
        case 48000:
            path = "Incoming resampled";
            return std::make_unique<WebRtcResamplingIncomingNoiseSuppressor>(sampleRate, level, sink);
        // A rate outside the list, such as 24000, is an expected case: it is logged without a
        // reason and raises nothing.
        default:
            logSuppressorUnavailable("Incoming unsupported rate", sampleRate, level, nullptr);
            return nullptr;
        }
    } catch (const krel::exception& e) {
        logSuppressorUnavailable(path, sampleRate, level, &e);
        return nullptr;
    }
}

} // namespace Rurezizer::VQE
