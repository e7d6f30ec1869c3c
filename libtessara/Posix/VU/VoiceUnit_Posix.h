// The voice unit on the sound server (PulseAudio's protocol, libpulse): gives the desktop voice unit
// real devices. Each direction opens one stream on the chosen sink or source in the device's own
// format (16-bit or 32-bit float, interleaved, its channel count and rate), runs its audio thread on
// the stream's buffer event, and converts between that format and the 16-bit interleaved blocks of
// the processing chain. The unit keeps the device list (sinks and sources, monitors left out but for
// a monitor the server names as its default source), follows the server's change notifications
// (bursts coalesced into one refresh 100 ms after the first), reopens the streams when the device in
// use goes or the default it follows moves, mutes other clients' playback while a call runs, and runs
// the outbound noise suppressor before echo cancellation when the settings ask for it.
//
// Mute-others is restored whenever we stop needing it: on leaving Call, when the unit is destroyed,
// at process exit and on a fatal signal (see OtherStreamsMute_Posix.h), so that a crash of ours never
// leaves the user's other applications silent.
//
// Errors: construction throws krel::general_exception when no sound server answers. Everything
// else reports failure through its result and the log; nothing leaves an audio thread.
//
// Threads: the main thread (the default message loop's) builds and destroys the unit and runs
// device refreshes, settings, resets, stream opening and volume. Each running direction has one
// audio thread (ioLoop and the transfers). The sound server's notifications arrive on the libpulse
// thread, which only flips the armed flag and posts to the main loop.
#pragma once

#include "Desktop/VU/VoiceUnit_Desktop.h"
#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"
#include "Posix/VU/PulseClient_Posix.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/VQE/NoiseSuppressorFactoryService.h"
#include "shared/VQE/StreamingNoiseSuppressor.h"

#include "krel_handle.h"
#include "krel_message.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Rurezizer::VU {

inline std::string_view uidOf(const AudioDevice& device) noexcept {
    return std::string_view(device.Uid.view());
}

// The platform part of the settings (process-wide, read by the audio code without a lock).
struct PosixConfig {
    SystemConfigField<bool> UseMixerAudioFormat = false;
    // 1 above normal (a better nice value), 2 real-time (SCHED_FIFO where the limits allow it, else
    // through the session's real-time broker, else a log line), 3 the same at a higher priority,
    // other values: unchanged.
    SystemConfigField<std::int32_t> AudioPriorityMode = 2;
    SystemConfigField<bool> SystemEnhancementsCapture = true;
    SystemConfigField<bool> SystemEnhancementsRender = true;

    static PosixConfig& instance() noexcept;
    // An XML-like element "PosixConfig" with the four attributes.
    krel::string dump() const;
};

class VoiceUnit_Posix : public VoiceUnit_Desktop {
public:
    // The neighbours of the platform part; each may be empty.
    struct PosixServices {
        krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Posix>> posixKeys;
        krel::weak_ptr<AppInterfaces::AppInterfaceService> appInterfaces;
        krel::weak_ptr<VQE::NoiseSuppressorFactoryService> noiseSuppressorFactory;
    };

    // Each direction's stream. Opened by setAudioDevice while the direction's thread is stopped.
    class PosixDeviceConfig : public DeviceConfig {
    public:
        explicit PosixDeviceConfig(bool resampleFromSampleRate) : DeviceConfig(resampleFromSampleRate) {}
        ~PosixDeviceConfig() override;
        krel::string dump() const override;

        struct Stat {
            std::int64_t size = 0; // frames
            std::int32_t count = 0;
        };
        // DataDiscontinuity: holes in the capture; DataSilent: capture blocks the server marked as
        // silence (none on this server, kept for the dump); TimestampError: none here either;
        // BufferTooLarge: render room above the chain's four 10 ms frames, left for the next event.
        Stat DataDiscontinuity, DataSilent, TimestampError, BufferTooLarge;
        std::int32_t TimeoutCounter = 0;
        std::string DesiredDeviceId; // empty: follow the server's default
        std::uint32_t BufSize = 0;   // the server-side buffer in frames
        std::int64_t CalculatedDuration = 0; // BufSize in 100-ns units
        std::int64_t DefaultDevicePeriod = 100000;
        std::int64_t MinimumDevicePeriod = 100000;
        std::unique_ptr<posix::PulseStream> Client;
        int StopEvent = -1; // eventfd ending the loop
        std::vector<std::int16_t> conversion;
        std::vector<std::uint8_t> raw; // device-format bytes of one transfer
        std::int32_t AudioBufferDuration = 0;
    };

    // The settings record, built fresh for every reset and settings change.
    struct Record {
        Settings base;
        std::string inputDeviceId;
        std::string outputDeviceId;
        PosixConfig platform;
        bool muteEveryoneElse = false;
        std::int32_t inputVolume = 0;
        std::int32_t outputVolume = 0;
        std::int32_t audioBufferDuration = 0;
        bool outboundNoiseSuppression = false;
        std::int32_t outboundNoiseSuppressionLevel = 1;
    };

    // `applicationName` is what the sound server shows for our streams. Throws
    // krel::general_exception when the server cannot be reached within `timeoutMs`.
    VoiceUnit_Posix(PosixServices posixServices, Services services,
                    const std::string& applicationName = "Softphone", int timeoutMs = 2000);
    ~VoiceUnit_Posix() override;

    // --- stream opening and volume ---
    bool setAudioDevice(Direction direction, const AudioDevice& device);
    PosixDeviceConfig& getPosixDevConfig(Direction direction);
    std::int32_t volume(Direction direction) override;
    std::int32_t setVolume(Direction direction, std::int32_t percent) override;

    // --- devices ---
    std::int32_t onDevicesChanged(krel::string_ref reason) override;
    // The snapshot device whose Uid is the preference (input or output), else the side's default;
    // none when neither exists.
    const AudioDevice* preferredDevice(AudioDeviceType type) const;
    bool devicesKnown() const noexcept { return _devicesKnown; }
    // Refreshes that ran (for diagnostics and tests).
    std::int32_t refreshCount() const noexcept { return _refreshes; }
    // "-------- audio devices --------" and one line per device, then the default indexes.
    static krel::string dumpDevices(const AudioDeviceSnapshot& snapshot);

    // --- settings, resets, muting ---
    Record readSettings() const;
    void onSettingsChanged();
    void updateSettings(const Record& record);
    bool reset() override;
    bool reconfigure(const Record& record);
    // The base's configuration, once the devices of a reset are open (see reset).
    void configure() override;
    void onResetFailed() override;
    // True while the process-wide muting is nested at least once.
    bool muteOtherSessions(bool mute) override;
    std::int32_t muteNesting() const;
    void setAfterResetCallback(krel::callback<void()> callback);

    // --- enhancements ---
    bool enhancementsActive(const DeviceConfig& config) override;
    bool aecNoiseSuppression() override;
    Suppressed noiseSuppress(DeviceConfig& config, const std::int16_t* samples, std::int32_t count) override;

    // --- threads and transfers ---
    bool start(Direction direction, bool shallow) override;
    bool stop(Direction direction) override;
    bool startCapture(bool shallow) override;
    bool startRender(bool shallow) override;
    bool stopCapture() override;
    bool stopRender() override;
    bool ioLoopCondition(Direction direction) override;
    void ioLoop(Direction direction) override;
    void ioCapture(DeviceConfig& config, std::int16_t* samples, std::int32_t frames) override;
    void ioRender(DeviceConfig& config, std::int16_t* samples, std::int32_t frames) override;

    // Render requests handed to the chain in one turn: four processing frames of 10 ms.
    static constexpr std::int32_t maxRenderFrames10ms = 4;

    // Device-format conversions of the transfers (public for their tests): float to 16-bit rounds
    // half away from zero and clamps; 16-bit to float multiplies by 1/32768.
    static std::int16_t floatToPcm16(float sample) noexcept;
    static float pcm16ToFloat(std::int16_t sample) noexcept;

private:
    struct Cell {
        VoiceUnit_Posix* unit;
    };
    // The libpulse thread's side of the refresh: it only flips the armed flag and posts.
    struct Notifier {
        std::atomic<std::int32_t> armed{1};
        krel::shared_ptr<krel::message::dispatcher::multi_thread_context> context;
        std::weak_ptr<Cell> cell;
        void changed();
    };

    struct StreamPlan {
        bool floatSamples = false;
        std::uint32_t rate = 48000;
        std::uint32_t channels = 2;
        std::uint32_t latencyMs = 10;
        std::string role;
    };
    StreamPlan planStream(Direction direction, const AudioDevice& device) const;
    // Asks the server for the direction's stream ahead of setAudioDevice, which takes it when it
    // still fits.
    void beginEarlyStream(Direction direction, const AudioDevice& device);

    void scheduleRefresh();
    void onDevicesChanged0();
    void closeStream(Direction direction);
    bool stopDirectionStream(Direction direction);
    void configureOutboundSuppressor();
    void applyPriority();

    // The connection first: every stream depends on it (the streams are closed in the destructor,
    // before it goes).
    std::unique_ptr<posix::PulseClient> _client;
    PosixServices _posix;
    Services _services;
    std::shared_ptr<Cell> _self;
    std::shared_ptr<Notifier> _notifier;
    std::map<std::string, posix::PulseDevice> _serverDevices; // by name, from the last refresh
    std::unique_ptr<posix::PulseStream> _early[2];          // begun by reconfigure, per direction
    krel::callback<void()> _afterReset;
    bool _devicesKnown = false;
    bool _deferConfigure = false;
    std::int32_t _refreshes = 0;
    krel::handle2 _deviceErrorAlert;
    // Replaced only by reconfigure, while the capture thread is stopped.
    std::unique_ptr<VQE::IStreamingNoiseSuppressor> _outboundSuppressor;
    // The suppressor's output and the input it matches, capture thread only.
    std::vector<std::int16_t> _clean;
    std::vector<std::int16_t> _noisy;
    bool _outboundNoiseSuppression = false;
    std::int32_t _outboundNoiseSuppressionLevel = 1;
    // Whether our entering Call muted the others: leaving Call (or going away) unmutes them even
    // when the preference was turned off in between.
    bool _mutedForCall = false;
    // Last: destroying it first cancels a refresh it posted.
    krel::message::source _refreshTimer;
};

} // namespace Rurezizer::VU
