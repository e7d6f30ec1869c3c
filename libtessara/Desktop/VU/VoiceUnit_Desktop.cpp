#include "Desktop/VU/VoiceUnit_Desktop.h"

#include "shared/Audio/Pcm16Gain.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_thread.h"
#include "krel_time.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace Rurezizer::VU {

namespace {

// The direction whose loop turn ran last, shared by the audio threads of the process: the base
// condition lets the two directions alternate through it.
std::atomic<std::int32_t> lastDirection{-1};

// Room for the silence a loop turn hands to io; it lives on the audio thread's stack, so a turn
// that asks for more frames (RealTiming after a long stall) gets them in several pieces.
constexpr std::int32_t silenceSamples = 4096;

std::int64_t nowUs() noexcept {
    return krel::time::performance_counter() / (krel::time::performance_frequency / 1'000'000);
}

void line(krel::string& out, const char* label, std::int64_t value) {
    krel::format(out, "\n  %{}: %{}", krel::string_ref(label), value);
}

void flag(krel::string& out, const char* label, bool value) {
    krel::format(out, "\n  %{}: %{}", krel::string_ref(label), krel::string_ref(value ? "true" : "false"));
}

krel::string_ref configLabel(VoiceUnit_Desktop::Direction direction) {
    return direction == VoiceUnit_Desktop::Capture ? krel::string_ref("Capture Device Config")
                                                   : krel::string_ref("Render Device Config");
}

} // namespace

krel::string_ref audioModeName(AudioMode mode) noexcept {
    switch (mode) {
    case AudioMode::Idle:
        return "Idle";
    case AudioMode::Playback:
        return "Playback";
    case AudioMode::Ringtone:
        return "Ringtone";
    case AudioMode::Dtmf:
        return "Dtmf";
    case AudioMode::Record:
        return "Record";
    case AudioMode::Call:
        return "Call";
    }
    return "!!!";
}

krel::string_ref VoiceUnit_Desktop::directionName(Direction direction) noexcept {
    switch (direction) {
    case Capture:
        return "Capture";
    case Render:
        return "Render";
    case CaptureAndRender:
        return "Capture&Render";
    }
    return "!!!";
}

// --- DeviceConfig ---

VoiceUnit_Desktop::DeviceConfig::~DeviceConfig() {
    // The owner joins the thread; a configuration that still holds one was never stopped, and
    // letting std::thread's destructor end the process is the worse outcome. A stop asked from the
    // loop itself leaves its thread unjoined (stopDirection): released on that thread, the
    // configuration lets it end on its own rather than wait for itself.
    IsRunning = false;
    krel::thread::join_or_let_go(thread);
}

krel::string VoiceUnit_Desktop::DeviceConfig::dump() const {
    krel::string out(krel::string_ref("Device Config"));
    krel::format(out, "\n  Device: %{}", Device.Uid);
    flag(out, "IsMute", IsMute.load());
    line(out, "ChannelCount", ChannelCount);
    line(out, "DeviceSampleRate", DeviceSampleRate);
    line(out, "SampleRate", SampleRate);
    line(out, "BitsPerSample", BitsPerSample);
    line(out, "IoFrameSize", IoFrameSize);
    line(out, "Gain", Gain.load());
    flag(out, "IsThreadActive", thread.joinable());
    line(out, "ThreadCounter", ThreadCounter.load());
    flag(out, "IsRunning", IsRunning.load());
    flag(out, "IsIoShallow", IsIoShallow.load());
    flag(out, "IsResamplerTo16kActive", mResamplerTo16k != nullptr);
    flag(out, "IsResamplerFrom16kActive", mResamplerFrom16k != nullptr);
    krel::format(out, "\n  Stats");
    line(out, "TimeTotal", stats.TimeTotal);
    line(out, "TimeHandler", stats.TimeHandler);
    line(out, "TimeOutside", stats.TimeOutside);
    line(out, "Size", stats.Size);
    line(out, "IoCount", stats.IoCount);
    line(out, "FakeNews", stats.FakeNews);
    line(out, "MinSampleSize", stats.MinSampleSize);
    line(out, "MaxSampleSize", stats.MaxSampleSize);
    line(out, "AecErrorCount", stats.AecErrorCount);
    return out;
}

// --- construction ---

VoiceUnit_Desktop::VoiceUnit_Desktop(Services services, std::unique_ptr<DeviceConfig> capture,
                                     std::unique_ptr<DeviceConfig> render)
    : _configs{std::move(capture), std::move(render)},
      _resetManager(krel::callback<bool()>([this] { return reset(); }),
                    krel::callback<void()>([this] { onResetFailed(); })),
      _services(std::move(services)) {
    if (!_configs[Capture] || !_configs[Render])
        krel::raise(krel::general_exception("VoiceUnit_Desktop: a device configuration is missing"),
                    KREL_LOCATION);
    if (const auto keys = _services.desktopKeys.lock(); keys && keys->isLoaded()) {
        SystemConfig& config = SystemConfig::instance();
        config.audioDebug = keys->keys().audioDebug.getCurrentValue();
        config.audioDebugLogging = keys->keys().audioDebugLogging.getCurrentValue();
    }
}

VoiceUnit_Desktop::~VoiceUnit_Desktop() {
    // The threads use the canceller, the feeds and the monitors: they stop before any of it goes.
    stopDirection(Capture);
    stopDirection(Render);
    _aec.reset();
    _applied = true;
}

// --- base hooks ---

bool VoiceUnit_Desktop::reset() {
    return true;
}

void VoiceUnit_Desktop::onResetFailed() {}

bool VoiceUnit_Desktop::muteOtherSessions(bool) {
    return false;
}

std::int32_t VoiceUnit_Desktop::volume(Direction) {
    return 0;
}

std::int32_t VoiceUnit_Desktop::setVolume(Direction, std::int32_t) {
    return 0;
}

std::int32_t VoiceUnit_Desktop::onDevicesChanged(krel::string_ref) {
    return 0;
}

bool VoiceUnit_Desktop::enhancementsActive(const DeviceConfig&) {
    return !SystemConfig::instance().bypassEnhancements.load() && _aec != nullptr;
}

bool VoiceUnit_Desktop::aecNoiseSuppression() {
    return false;
}

VoiceUnit_Desktop::Suppressed VoiceUnit_Desktop::noiseSuppress(DeviceConfig&, const std::int16_t* samples,
                                                               std::int32_t count) {
    return Suppressed{samples, nullptr, count};
}

float VoiceUnit_Desktop::setGain(Direction direction, float gain) {
    const auto level = static_cast<std::int32_t>(gain);
    deviceConfig(direction).Gain = level;
    return static_cast<float>(level);
}

VoiceUnit_Desktop::DeviceConfig& VoiceUnit_Desktop::deviceConfig(Direction direction) {
    if (direction != Capture && direction != Render)
        krel::raise(krel::general_exception("VoiceUnit_Desktop: no configuration for that direction"),
                    KREL_LOCATION);
    return *_configs[direction];
}

const VoiceUnit_Desktop::DeviceConfig& VoiceUnit_Desktop::deviceConfig(Direction direction) const {
    return const_cast<VoiceUnit_Desktop*>(this)->deviceConfig(direction);
}

// --- configuration ---

void VoiceUnit_Desktop::configure() {
    SystemConfig& system = SystemConfig::instance();
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Desktop::configure");
        s.add_field("System Config", system.dump());
        s.add_field("State", audioModeName(mode()));
    }
    if (mode() == AudioMode::Call) {
        bool headsets = true;
        if (const auto keys = _services.desktopKeys.lock(); keys && keys->isLoaded())
            headsets = keys->keys().headsetIntegrationEnabled.getCurrentValue();
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::configure\n");
            s.add_field("HeadsetIntegrationEnabled", krel::string_ref(headsets ? "true" : "false"));
            s.add_field("State", audioModeName(mode()));
        }
    }
    const bool bypass = system.bypassEnhancements.load();
    for (const Direction direction : activeDirections()) {
        DeviceConfig& config = deviceConfig(direction);
        config.SampleRate = system.useSystemSampleRate.load()
                                ? config.DeviceSampleRate
                                : static_cast<std::uint32_t>(system.internalSampleRate.load());
        if (!bypass)
            setupResamplers(config);
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::configure");
            s.add_field(configLabel(direction), config.dump());
            s.add_field("State", audioModeName(mode()));
        }
    }
    _aec.reset();
    if (bypass || system.aecMode.load() < 0)
        return;
    AECManager::Settings settings;
    settings.type = system.aecType.load();
    settings.sampleRate = 16000;
    settings.channels = 1;
    settings.noiseSuppression = aecNoiseSuppression();
    try {
        _aec = std::make_unique<AECManager>(settings, static_cast<std::int16_t>(system.aecMode.load()),
                                            settings.noiseSuppression);
    } catch (const krel::exception& e) {
        // Calls still work without echo cancellation; a reset that failed here would not.
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            krel::string text;
            e.message(text);
            s.message("VoiceUnit_Desktop::configure - no echo canceller");
            s.add_field("Error", text);
            s.add_field("State", audioModeName(mode()));
        }
    }
}

void VoiceUnit_Desktop::setupResamplers(DeviceConfig& config) {
    const auto internal = SystemConfig::instance().internalSampleRate.load();
    const auto device = static_cast<std::int32_t>(config.resampleFromSampleRate ? config.SampleRate
                                                                                : config.DeviceSampleRate);
    const auto to16k = krel::dsp::make_resampling_ratio(internal, device);
    const auto from16k = krel::dsp::make_resampling_ratio(device, internal);
    if (config.mResamplerTo16k && config.mResamplerFrom16k && config.mResamplerTo16k->get_ratio() == to16k &&
        config.mResamplerFrom16k->get_ratio() == from16k)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Desktop::setupResamplers");
        s.add_field("setup resamplers, input sample rate", device);
        s.add_field("State", audioModeName(mode()));
    }
    config.mResamplerTo16k.reset();
    config.mResamplerFrom16k.reset();
    config.to16kOutput.lastCount = 0;
    config.from16kOutput.lastCount = 0;
    try {
        config.mResamplerTo16k = std::make_unique<krel::dsp::sample_rate_converter>(to16k);
        config.mResamplerFrom16k = std::make_unique<krel::dsp::sample_rate_converter>(from16k);
    } catch (const krel::exception& e) {
        // A device rate with a large prime factor has no converter: leave the pair out rather than
        // half of it.
        config.mResamplerTo16k.reset();
        config.mResamplerFrom16k.reset();
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            krel::string text;
            e.message(text);
            s.message("VoiceUnit_Desktop::setupResamplers - no converter");
            s.add_field("input sample rate", device);
            s.add_field("Error", text);
            s.add_field("State", audioModeName(mode()));
        }
    }
}

std::uint32_t VoiceUnit_Desktop::captureProcessingRate() {
    DeviceConfig& capture = deviceConfig(Capture);
    return enhancementsActive(capture)
               ? static_cast<std::uint32_t>(SystemConfig::instance().internalSampleRate.load())
               : capture.SampleRate;
}

void VoiceUnit_Desktop::applySystemConfig(const Settings& settings) {
    SystemConfig& system = SystemConfig::instance();
    const SystemConfig& from = settings.config;
    system.audioDebug = from.audioDebug;
    system.audioDebugLogging = from.audioDebugLogging;
    system.audioClient2Features = from.audioClient2Features;
    system.msSoundCardI2OLatency = from.msSoundCardI2OLatency;
    system.aecType = from.aecType;
    system.aecMode = from.aecMode;
    system.useSystemSampleRate = from.useSystemSampleRate;
    system.useAudioCategories = from.useAudioCategories;
    system.bypassEnhancements = from.bypassEnhancements;
    system.audioBufferTimeoutCapture = from.audioBufferTimeoutCapture;
    system.audioBufferTimeoutRender = from.audioBufferTimeoutRender;
    deviceConfig(Capture).Gain = settings.captureGain;
    deviceConfig(Render).Gain = settings.renderGain;
}

bool VoiceUnit_Desktop::systemConfigRequiresReset(const Settings& settings) const {
    const SystemConfig& system = SystemConfig::instance();
    const SystemConfig& from = settings.config;
    return from.audioDebug.load() != system.audioDebug.load() ||
           from.audioClient2Features.load() != system.audioClient2Features.load() ||
           from.useAudioCategories.load() != system.useAudioCategories.load() ||
           from.msSoundCardI2OLatency.load() != system.msSoundCardI2OLatency.load() ||
           from.aecType.load().value() != system.aecType.load().value() ||
           from.aecMode.load() != system.aecMode.load() ||
           from.useSystemSampleRate.load() != system.useSystemSampleRate.load();
}

// --- modes ---

std::vector<VoiceUnit_Desktop::Direction> VoiceUnit_Desktop::directionsOf(AudioMode mode) {
    switch (mode) {
    case AudioMode::Playback:
    case AudioMode::Ringtone:
    case AudioMode::Dtmf:
        return {Render};
    case AudioMode::Record:
        return {Capture};
    case AudioMode::Call:
        return {Capture, Render};
    default:
        return {};
    }
}

std::vector<VoiceUnit_Desktop::Direction> VoiceUnit_Desktop::activeDirections() const {
    return directionsOf(mode());
}

void VoiceUnit_Desktop::changeMode(AudioMode mode) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Desktop::changeMode");
        s.add_field("New AudioMode", audioModeName(mode));
        s.add_field("State", audioModeName(this->mode()));
    }
    _pendingMode = mode;
    _applied = false;
    const bool keyTonesEnded = mode == AudioMode::Idle && this->mode() == AudioMode::Dtmf;
    _resetManager.reset(keyTonesEnded ? ResetManager::Delayed : ResetManager::Prompt);
}

bool VoiceUnit_Desktop::restartForPendingMode(const krel::callback<bool()>& reopen) {
    if (!stop(CaptureAndRender))
        stop(Render); // a capture that failed to stop still leaves the render side to stop
    _mode = _pendingMode.load();
    _applied = true;
    configure();
    if (reopen && !reopen())
        return false;
    bool started = true;
    for (const Direction direction : activeDirections())
        started = start(direction, false) && started;
    return started;
}

krel::string VoiceUnit_Desktop::preferredDeviceUid(bool render) const {
    const auto keys = _services.desktopKeys.lock();
    if (!keys || !keys->isLoaded())
        return {};
    PreferenceKeys::LibtessaraKeys_Desktop& k = keys->keys();
    if (!render)
        return k.preferredInputDeviceUid.getCurrentValue();
    if (mode() != AudioMode::Ringtone)
        return k.preferredOutputDeviceUid.getCurrentValue();
    std::int32_t answered = 0;
    if (const auto calls = _services.calls.lock())
        answered = calls->countCallsInStates(
            {Call::State::IncomingAnswered, Call::State::IncomingTrying, Call::State::Established});
    // A ring while a call is up is a second call knocking: it rings where the call is heard.
    return answered > 0 ? k.preferredOutputDeviceUid.getCurrentValue()
                        : k.preferredRingtoneDeviceUid.getCurrentValue();
}

// --- feeds, monitors, device notifications ---

void VoiceUnit_Desktop::setFeed(std::int32_t index, Feed feed) {
    if (index < 0 || index >= static_cast<std::int32_t>(_feeds.size()))
        krel::raise(krel::general_exception("VoiceUnit_Desktop::setFeed: no such feed"), KREL_LOCATION);
    Probe& probe = _feeds[static_cast<std::size_t>(index)];
    std::lock_guard<std::mutex> guard(probe.lock);
    probe.feed = std::move(feed);
}

bool VoiceUnit_Desktop::callFeed(std::int32_t index, std::int16_t* samples, std::int32_t count,
                                 std::int32_t capacity, std::int32_t& result) {
    Probe& probe = _feeds[static_cast<std::size_t>(index)];
    std::lock_guard<std::mutex> guard(probe.lock);
    if (!probe.feed)
        return false;
    result = probe.feed(samples, count, capacity);
    return true;
}

void VoiceUnit_Desktop::addMonitor(VoiceUnitMonitor* monitor) {
    if (!monitor)
        return;
    std::lock_guard<std::mutex> guard(_monitorsLock);
    const auto at = std::lower_bound(_monitors.begin(), _monitors.end(), monitor);
    if (at == _monitors.end() || *at != monitor)
        _monitors.insert(at, monitor);
}

void VoiceUnit_Desktop::removeMonitor(VoiceUnitMonitor* monitor) {
    std::lock_guard<std::mutex> guard(_monitorsLock);
    const auto at = std::lower_bound(_monitors.begin(), _monitors.end(), monitor);
    if (at != _monitors.end() && *at == monitor)
        _monitors.erase(at);
}

bool VoiceUnit_Desktop::monitorsMute(bool capture, std::uint32_t sampleRate, const std::int16_t* samples,
                                     std::int32_t count) {
    bool mute = false;
    std::lock_guard<std::mutex> guard(_monitorsLock);
    for (VoiceUnitMonitor* m : _monitors) {
        const std::int32_t verdict =
            capture ? m->onCapture(sampleRate, samples, count) : m->onRender(sampleRate, samples, count);
        mute = mute || verdict == VoiceUnitMonitor::mute;
    }
    return mute;
}

void VoiceUnit_Desktop::setDeviceListCallback(krel::callback<void(const AudioDeviceSnapshot&)> callback) {
    _deviceListCallback = std::move(callback);
}

void VoiceUnit_Desktop::setCurrentDeviceCallback(
    krel::callback<void(const AudioDevice&, AudioDeviceType)> callback) {
    _currentDeviceCallback = std::move(callback);
}

void VoiceUnit_Desktop::notifyDeviceList() {
    if (_deviceListCallback)
        _deviceListCallback(_devices);
}

void VoiceUnit_Desktop::notifyCurrentDevice(const AudioDevice& device, AudioDeviceType type) {
    if (_currentDeviceCallback)
        _currentDeviceCallback(device, type);
}

// --- threads ---

bool VoiceUnit_Desktop::start(Direction direction, bool shallow) {
    switch (direction) {
    case Capture:
        return startCapture(shallow);
    case Render:
        return startRender(shallow);
    case CaptureAndRender:
        return startCapture(shallow) && startRender(shallow);
    }
    return false;
}

bool VoiceUnit_Desktop::stop(Direction direction) {
    switch (direction) {
    case Capture:
        return stopCapture();
    case Render:
        return stopRender();
    case CaptureAndRender:
        return stopCapture() && stopRender();
    }
    return false;
}

bool VoiceUnit_Desktop::startCapture(bool shallow) {
    return startDirection(Capture, shallow);
}

bool VoiceUnit_Desktop::startRender(bool shallow) {
    return startDirection(Render, shallow);
}

bool VoiceUnit_Desktop::stopCapture() {
    return stopDirection(Capture);
}

bool VoiceUnit_Desktop::stopRender() {
    return stopDirection(Render);
}

bool VoiceUnit_Desktop::startDirection(Direction direction, bool shallow) {
    DeviceConfig& config = deviceConfig(direction);
    if (config.IsRunning.load())
        return true;
    // A loop that ended on its own (its device went away) leaves a finished thread to collect.
    if (config.thread.joinable())
        config.thread.join();
    config.IsIoShallow = shallow;
    // Raised before the thread exists, so that a stop right after this start is seen by the loop
    // and a second start does not make a second thread.
    config.IsRunning = true;
    try {
        config.thread = std::thread([this, direction] { threadMain(direction); });
    } catch (const std::exception& e) {
        config.IsRunning = false;
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::start - no audio thread");
            s.add_field("Direction", directionName(direction));
            s.add_field("Error", krel::string_ref(e.what()));
            s.add_field("State", audioModeName(mode()));
        }
        return false;
    }
    return true;
}

bool VoiceUnit_Desktop::stopDirection(Direction direction) {
    DeviceConfig& config = deviceConfig(direction);
    if (!config.thread.joinable())
        return true;
    config.IsRunning = false;
    if (config.thread.get_id() == std::this_thread::get_id()) {
        // Asked from inside the loop: it ends at its next condition; joining here would wait for
        // itself. The next start or stop from outside collects the thread.
        return true;
    }
    config.thread.join();
    return true;
}

void VoiceUnit_Desktop::threadMain(Direction direction) {
    try {
        ioLoop(direction);
    } catch (...) {
        // The platform's loop runs its own steps around the base loop; whatever escapes them ends
        // this direction, not the process.
        DeviceConfig& config = deviceConfig(direction);
        config.IsRunning = false;
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::ioLoop - audio thread ended by an exception");
            s.add_field("Direction", directionName(direction));
            s.add_field("State", audioModeName(mode()));
        }
    }
}

void VoiceUnit_Desktop::logLoop(Direction direction, const char* what) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string text;
        krel::format(text, what, krel::string_ref(direction == Capture ? "capture" : "render"));
        s.message("VoiceUnit_Desktop::ioLoop");
        s.add_field("Loop", text);
        s.add_field("System Config", SystemConfig::instance().dump());
        s.add_field(configLabel(direction), deviceConfig(direction).dump());
        s.add_field("State", audioModeName(mode()));
    }
}

bool VoiceUnit_Desktop::ioLoopCondition(Direction direction) {
    const Direction other = direction == Capture ? Render : Capture;
    const DeviceConfig& otherConfig = deviceConfig(other);
    while (lastDirection.load() == direction && otherConfig.IsRunning.load() &&
           deviceConfig(direction).IsRunning.load())
        std::this_thread::yield();
    lastDirection = direction;
    return !deviceConfig(direction).IsRunning.load();
}

void VoiceUnit_Desktop::ioLoop(Direction direction) {
    DeviceConfig& config = deviceConfig(direction);
    struct Leave {
        DeviceConfig& config;
        ~Leave() {
            config.ThreadCounter.fetch_sub(1);
            config.IsRunning = false;
        }
    };
    config.ThreadCounter.fetch_add(1);
    Leave leave{config};
    config.stats = Stats{};
    config.IoFrameSize = static_cast<std::int32_t>(config.DeviceSampleRate * 10 / 1000);
    prepareFraming(config);
    logLoop(direction, "\nEntering %{} IO loop.");

    const std::int64_t t0 = nowUs();
    std::int64_t previous = t0;
    bool reported = false;
    if (!ioLoopCondition(direction)) {
        do {
            const std::int64_t a = nowUs();
            config.stats.TimeTotal = a - t0;
            ++config.stats.IoCount;
            const std::int32_t frames =
                SystemConfig::instance().realTiming.load()
                    ? static_cast<std::int32_t>(std::min<std::int64_t>(
                          (a - previous) * static_cast<std::int64_t>(config.DeviceSampleRate) / 1'000'000,
                          INT_MAX))
                    : 100;
            previous = a;
            try {
                io(direction, nullptr, frames);
            } catch (...) {
                // A feed or monitor that throws loses this turn's block, not the audio thread.
                ++config.stats.TurnFailures;
                if (!reported) {
                    reported = true;
                    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                        s.message("VoiceUnit_Desktop::ioLoop - a turn failed");
                        s.add_field("Direction", directionName(direction));
                        s.add_field("State", audioModeName(mode()));
                    }
                }
            }
            const std::int64_t f = nowUs();
            config.stats.TimeHandler += f - a;
            config.stats.TimeTotal = f - t0;
        } while (!ioLoopCondition(direction));
    }
    logLoop(direction, "\nLeaving %{} IO loop.");
}

void VoiceUnit_Desktop::io(Direction direction, std::int16_t* samples, std::int32_t frames) {
    DeviceConfig& config = deviceConfig(direction);
    const std::int32_t channels = std::max(config.ChannelCount, 1);
    if (frames <= 0 || (samples == nullptr && channels > silenceSamples)) {
        ++config.stats.FakeNews;
        return;
    }
    if (samples == nullptr) {
        const std::int32_t piece = silenceSamples / channels;
        std::int16_t silence[silenceSamples];
        for (std::int32_t done = 0; done < frames;) {
            const std::int32_t n = std::min(piece, frames - done);
            std::memset(silence, 0, sizeof(std::int16_t) * static_cast<std::size_t>(n * channels));
            io(direction, silence, n);
            done += n;
        }
        return;
    }
    config.stats.MinSampleSize = std::min(config.stats.MinSampleSize, frames);
    config.stats.MaxSampleSize = std::max(config.stats.MaxSampleSize, frames);
    if (direction == Capture)
        ioCapture(config, samples, frames);
    else
        ioRender(config, samples, frames);
}

} // namespace Rurezizer::VU
