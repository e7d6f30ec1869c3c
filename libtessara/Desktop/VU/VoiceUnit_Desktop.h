// The desktop audio engine between the media stack and the sound devices. Upward it exchanges 16-bit
// mono audio with the bridge controller through four feeds; downward a platform class derives from
// it, owns the real devices and overrides the hooks marked "platform" below. The base keeps one
// device configuration per direction, runs one audio thread per direction, holds the audio mode
// machine, builds the echo-canceller manager in `configure`, and owns the reset manager that turns
// mode changes into rate-limited device resets.
//
// Without a platform class the audio loop runs on silence: the base `ioLoopCondition` lets the two
// audio threads take turns without waiting for any device, and every turn hands `io` 100 frames of
// silence (RealTiming off) that go through `ioCapture` / `ioRender` and the feeds.
//
// Modes and their directions (activeDirections, in this order): Idle none, Playback / Ringtone /
// Dtmf Render, Record Capture, Call Capture then Render. `changeMode` only records the pending mode
// and asks the reset manager for a reset (delayed 1000 ms when Dtmf goes Idle, so a run of key
// tones keeps its devices; prompt otherwise); the pending mode becomes current inside the
// platform's `reset` (see restartForPendingMode). Several changes before a reset collapse into
// the last.
//
// Errors: nothing leaves an audio thread: a turn that throws is logged (once per loop run) and the
// loop goes on with the next turn. `configure` never throws; an echo canceller that cannot be made
// is logged and left out. `setFeed` with an index outside 0..3 raises krel::general_exception.
//
// Threads: the main thread constructs and destroys the unit and calls changeMode, configure,
// start/stop, the settings operations and the reset manager (whose delayed resets run on the main
// message loop). Each running direction has its own std::thread running `ioLoop`. They meet under
// one lock per feed (held while testing and calling that feed), the monitors lock, and the
// echo-canceller manager's lock; SystemConfig, the modes and IsRunning are atomic values. A feed or
// monitor callee must not call setFeed / addMonitor / removeMonitor from inside itself.
//
// Destruction stops both audio threads (joining them) before anything they use goes. A platform
// class stops its own threads in its own destructor, since the base's cannot reach its overrides.
#pragma once

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Desktop/VU/AECManager.h"
#include "Desktop/VU/FramePaddedBuffer.h"
#include "Desktop/VU/ResetManager.h"
#include "Desktop/VU/SystemConfig.h"
#include "Desktop/VU/VoiceUnitCalls.h"
#include "shared/Media/VoiceUnitMonitor.h"
#include "shared/Media/AudioDevice.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include "krel_callback.h"
#include "krel_sample_rate_converter.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Rurezizer::VU {

// Values cross logs and the bridge controller as these numbers.
enum class AudioMode : std::int32_t { Idle = 0, Playback = 1, Ringtone = 2, Dtmf = 3, Record = 4, Call = 5 };

// "Idle", "Playback", "Ringtone", "Dtmf", "Record", "Call"; "!!!" for any other value.
krel::string_ref audioModeName(AudioMode mode) noexcept;

class VoiceUnit_Desktop {
public:
    enum Direction : std::int32_t { Capture = 0, Render = 1, CaptureAndRender = 2 };

    // "Capture", "Render", "Capture&Render"; "!!!" for any other value.
    static krel::string_ref directionName(Direction direction) noexcept;

    // A feed: (16-bit mono samples, count, capacity) -> frames it took or filled.
    using Feed = krel::callback<std::int32_t(std::int16_t*, std::int32_t, std::int32_t)>;
    enum FeedIndex : std::int32_t {
        CaptureInput = 0,
        CaptureOutput = 1,
        RenderSource = 2,
        RenderOverride = 3
    };

    // The neighbours the unit reads; each may be empty (its answers are then the defaults).
    struct Services {
        krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>
            sharedKeys;
        krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>>
            desktopKeys;
        krel::weak_ptr<VoiceUnitCalls> calls;
    };

    // The settings record the platform builds from the preferences: the system configuration's
    // fields and the gain level of each direction.
    struct Settings {
        SystemConfig config;
        std::int32_t captureGain = 1;
        std::int32_t renderGain = 1;
    };

    // Counters of one direction's loop; the audio thread writes them, so read them while it is
    // stopped.
    struct Stats {
        std::int64_t TimeTotal = 0;   // microseconds since the loop started
        std::int64_t TimeHandler = 0; // microseconds inside io
        std::int64_t TimeOutside =
            0;                 // performance-counter ticks inside the capture-output and render-source feeds
        std::int64_t Size = 0; // frames handled
        std::int32_t IoCount = 0;  // loop turns
        std::int32_t FakeNews = 0; // io calls that carried no frames
        std::int32_t MinSampleSize = INT_MAX;
        std::int32_t MaxSampleSize = 0;
        std::int32_t AecErrorCount = 0;
        std::int32_t TurnFailures = 0; // turns that threw (logged once per run)
    };

    // One direction's device stream and processing state. The platform creates it (and may extend
    // it); the unit owns it. The main thread changes it only while the direction's thread is
    // stopped, except for the atomics.
    class DeviceConfig {
    public:
        // `resampleFromSampleRate`: the converters take SampleRate (true) or DeviceSampleRate as
        // the device-side rate.
        explicit DeviceConfig(bool resampleFromSampleRate = false)
            : resampleFromSampleRate(resampleFromSampleRate) {}
        virtual ~DeviceConfig();
        DeviceConfig(const DeviceConfig&) = delete;
        DeviceConfig& operator=(const DeviceConfig&) = delete;

        // "Device Config" and one "Label: value" line per field, as SystemConfig::dump writes.
        virtual krel::string dump() const;

        Stats stats;
        AudioDevice Device;
        std::atomic<bool> IsMute{false};
        std::int32_t ChannelCount = 2;
        std::uint32_t DeviceSampleRate = 16000;
        std::uint32_t SampleRate = 16000; // processing rate, set by configure
        std::uint32_t BitsPerSample = 16;
        std::int32_t IoFrameSize = 0; // frames per 10 ms, set when the loop starts
        std::atomic<std::int32_t> Gain{1};
        const bool resampleFromSampleRate;
        std::unique_ptr<krel::dsp::sample_rate_converter> mResamplerTo16k;
        std::unique_ptr<krel::dsp::sample_rate_converter> mResamplerFrom16k;
        // Down-mixing and render pulls; grows to a block once and is kept.
        std::vector<std::int16_t> workBuffer;
        std::atomic<std::int32_t> ThreadCounter{0};
        std::atomic<bool> IsRunning{false};
        std::atomic<bool> IsIoShallow{false};

        bool isThreadActive() const noexcept { return thread.joinable(); }

        // --- processing chain (the direction's audio thread) ---
        // A converter's output and the count of its last conversion.
        struct ConverterOutput {
            std::vector<std::int16_t> samples;
            std::int32_t lastCount = 0;
        };
        // Capture: device blocks gathered into frames. Render: pulled blocks gathered into frames.
        FramePaddedBuffer inputPadded;
        // Render: processed frames waiting for the device.
        FramePaddedBuffer outputPadded;
        // Capture: what the enhancements made of the last frame, enhancedCount samples of it.
        WebRTC::SampleBuffer enhancedOutput;
        std::int32_t enhancedCount = 0;
        ConverterOutput to16kOutput;
        ConverterOutput from16kOutput;

    private:
        friend class VoiceUnit_Desktop;
        std::thread thread;
    };

    // Empty pulls of the render source after which a render block is finished with silence rather
    // than asking again: a source with nothing to give must not spin the render thread.
    static constexpr std::int32_t maxEmptyRenderPulls = 4;

    // Takes both configurations (neither may be null). Reads "audioDebug" and "audioDebugLogging"
    // into SystemConfig when the desktop key set is there and loaded.
    VoiceUnit_Desktop(Services services, std::unique_ptr<DeviceConfig> capture,
                      std::unique_ptr<DeviceConfig> render);
    virtual ~VoiceUnit_Desktop();
    VoiceUnit_Desktop(const VoiceUnit_Desktop&) = delete;
    VoiceUnit_Desktop& operator=(const VoiceUnit_Desktop&) = delete;

    // --- reset (platform) ---
    // Applies the pending mode and reopens the devices; true when they reopened. Base: true.
    virtual bool reset();
    // The reset manager gave up. Base: nothing.
    virtual void onResetFailed();

    // Sets each active direction's processing rate, sets up its converters and rebuilds the echo
    // canceller from SystemConfig (none when AecMode < 0; none and no converters with
    // BypassEnhancements). Call only while the audio threads are stopped.
    virtual void configure();

    // --- devices (platform) ---
    // Base: false / 0 / 0 / 0.
    virtual bool muteOtherSessions(bool mute);
    virtual std::int32_t volume(Direction direction);
    virtual std::int32_t setVolume(Direction direction, std::int32_t percent);
    virtual std::int32_t onDevicesChanged(krel::string_ref reason);

    // --- the audio loop ---
    // True means stop. Base: the two directions take turns (see the header comment).
    virtual bool ioLoopCondition(Direction direction);
    // The body of a direction's audio thread. A platform's override runs it between starting and
    // stopping its stream.
    virtual void ioLoop(Direction direction);
    // No samples: `frames` of silence; frames 0: counted in FakeNews; else to ioCapture / ioRender.
    virtual void io(Direction direction, std::int16_t* samples, std::int32_t frames);
    // The capture chain: down-mix to mono (rounded, halves away from zero), capture-input feed with
    // the whole block, then in processing frames of IoFrameSize samples (the remainder waits for the
    // next block): monitors (a mute verdict zeroes the frame), gain, the enhancements when active
    // (conversion to InternalSampleRate, noiseSuppress, echo cancellation) and the capture-output
    // feed. Without enhancements the output feed gets frames at the device rate, with them the
    // canceller's output at InternalSampleRate; a manager that holds no canceller (an unknown type)
    // passes the suppressed frame rather than nothing. IoFrameSize 0 (no loop has set it) makes each
    // block one frame.
    virtual void ioCapture(DeviceConfig& config, std::int16_t* samples, std::int32_t frames);
    // The render chain. With the render override installed it fills the block (two channels of
    // 16-bit), converted in place to ChannelCount channels (silence when muted; 32-bit float when
    // BitsPerSample is 32, the buffer then holding frames x ChannelCount floats). Else the render
    // source is pulled in frames of IoFrameSize; each frame gets the gain (not in Dtmf or Ringtone),
    // goes to the echo canceller as far-end reference when enhancements are active, is shown to the
    // monitors, and queues for the device, which receives it in every channel. The pulls are
    // bounded: after maxEmptyRenderPulls empty answers, or when the source goes, the rest of the
    // block is silence, and a block longer than the queue holds is served in pieces, so neither an
    // empty source nor an oversized request keeps the render thread pulling. With neither feed the
    // buffer is left as it is. `samples` holds frames x ChannelCount.
    virtual void ioRender(DeviceConfig& config, std::int16_t* samples, std::int32_t frames);

    // Stores the gain, truncated toward zero, and returns it.
    virtual float setGain(Direction direction, float gain);

    // --- threads (platform) ---
    // CaptureAndRender: capture first, render only when capture succeeded (stop alike). Starting a
    // running direction succeeds without a second thread. False when the thread cannot be made.
    virtual bool start(Direction direction, bool shallow);
    virtual bool stop(Direction direction);
    virtual bool startCapture(bool shallow);
    virtual bool startRender(bool shallow);
    // Asks the loop to stop and joins its thread; true also when none runs.
    virtual bool stopCapture();
    virtual bool stopRender();

    // --- enhancements (platform) ---
    // Base: BypassEnhancements off and an echo-canceller manager exists.
    virtual bool enhancementsActive(const DeviceConfig& config);
    // Base: false.
    virtual bool aecNoiseSuppression();
    struct Suppressed {
        const std::int16_t* noisy;
        const std::int16_t* clean; // null when the suppressor made none
        std::int32_t count;
    };
    // Base: the input as the noisy samples, no clean ones.
    virtual Suppressed noiseSuppress(DeviceConfig& config, const std::int16_t* samples, std::int32_t count);

    // --- processing chain steps (the direction's audio thread) ---
    // One piece of at most IoFrameSize mono samples through the capture chain (see ioCapture).
    void processCaptureFrame(DeviceConfig& config, std::int16_t* samples, std::int32_t count);
    // One pulled piece of at most IoFrameSize samples into the render queue (see ioRender).
    void processRenderFrame(DeviceConfig& config, std::int16_t* samples, std::int32_t count);
    // The capture frame through conversion, noise suppression and echo cancellation into the
    // configuration's enhancedOutput; returns the samples written (0 while a stage gathers).
    std::int32_t applyEnhancementsCapture(DeviceConfig& config, const std::int16_t* samples, std::int32_t count);
    // The render frame, at InternalSampleRate, to the echo canceller as far-end reference; the frame
    // itself is not changed.
    void applyEnhancementsRender(DeviceConfig& config, const std::int16_t* samples, std::int32_t count);

    // --- modes ---
    void changeMode(AudioMode mode);
    AudioMode mode() const noexcept { return _mode.load(); }
    AudioMode pendingMode() const noexcept { return _pendingMode.load(); }
    bool modeApplied() const noexcept { return _applied.load(); }
    std::vector<Direction> activeDirections() const;
    static std::vector<Direction> directionsOf(AudioMode mode);

    // InternalSampleRate when enhancements are active for the capture configuration, else the
    // capture SampleRate.
    std::uint32_t captureProcessingRate();
    // The device the platform should open: capture the preferred input; render the preferred
    // output, or in Ringtone mode without an answered or established call the ringtone device.
    // Empty when no preference is set or the key set is missing.
    krel::string preferredDeviceUid(bool render) const;

    // --- settings ---
    void applySystemConfig(const Settings& settings);
    bool systemConfigRequiresReset(const Settings& settings) const;

    // Sets up the two converters between the device-side rate and InternalSampleRate, keeping them
    // when they already convert at these ratios. A ratio the converter cannot make leaves both out
    // (logged).
    void setupResamplers(DeviceConfig& config);

    // --- feeds, monitors, devices ---
    void setFeed(std::int32_t index, Feed feed);
    // Sorted by address, no duplicates.
    void addMonitor(VoiceUnitMonitor* monitor);
    void removeMonitor(VoiceUnitMonitor* monitor);
    void setDeviceListCallback(krel::callback<void(const AudioDeviceSnapshot&)> callback);
    void setCurrentDeviceCallback(krel::callback<void(const AudioDevice&, AudioDeviceType)> callback);

    DeviceConfig& deviceConfig(Direction direction);
    const DeviceConfig& deviceConfig(Direction direction) const;
    ResetManager& resetManager() noexcept { return _resetManager; }
    AECManager* echoCanceller() noexcept { return _aec.get(); }
    const AudioDeviceSnapshot& devices() const noexcept { return _devices; }

protected:
    // What a platform's reset does around reopening its devices: stops both directions, makes the
    // pending mode current, reconfigures and starts the directions of the new mode. `reopen` (may
    // be empty) opens the devices between configuring and starting; false from it fails the reset.
    bool restartForPendingMode(const krel::callback<bool()>& reopen = {});
    AudioDeviceSnapshot& mutableDevices() noexcept { return _devices; }
    void notifyDeviceList();
    void notifyCurrentDevice(const AudioDevice& device, AudioDeviceType type);

private:
    struct Probe {
        std::mutex lock;
        Feed feed;
    };

    bool startDirection(Direction direction, bool shallow);
    bool stopDirection(Direction direction);
    void threadMain(Direction direction);
    void logLoop(Direction direction, const char* what);
    // Calls the feed under its lock when installed; false when none is.
    bool callFeed(std::int32_t index, std::int16_t* samples, std::int32_t count, std::int32_t capacity,
                  std::int32_t& result);
    // Runs the monitors under their lock; true when one asked for the block to be muted.
    bool monitorsMute(bool capture, std::uint32_t sampleRate, const std::int16_t* samples,
                      std::int32_t count);

    // The feeds first: the audio threads reach them through everything below.
    std::array<Probe, 4> _feeds;
    std::array<std::unique_ptr<DeviceConfig>, 2> _configs;
    std::unique_ptr<AECManager> _aec;
    AudioDeviceSnapshot _devices;
    std::mutex _monitorsLock;
    std::vector<VoiceUnitMonitor*> _monitors;
    krel::callback<void(const AudioDeviceSnapshot&)> _deviceListCallback;
    krel::callback<void(const AudioDevice&, AudioDeviceType)> _currentDeviceCallback;
    ResetManager _resetManager;
    Services _services;
    std::atomic<AudioMode> _mode{AudioMode::Idle};
    std::atomic<AudioMode> _pendingMode{AudioMode::Idle};
    std::atomic<bool> _applied{true};

    // --- processing chain ---
    // The frame size the chain works with: IoFrameSize, or the block when no loop has set it; the
    // padded buffers are sized for it when they are not already (no allocation otherwise).
    std::int32_t prepareFraming(DeviceConfig& config, std::int32_t blockFrames = 0);
    // Converts n samples into `out`, grown to the converter's announced count; returns that count.
    static std::int32_t convertStep(krel::dsp::sample_rate_converter& converter, DeviceConfig::ConverterOutput& out,
                                    const std::int16_t* samples, std::int32_t count);
    // The render override's two 16-bit channels in place as the device's format.
    static void convertOverrideBlock(const DeviceConfig& config, std::int16_t* samples, std::int32_t frames);
};

} // namespace Rurezizer::VU
