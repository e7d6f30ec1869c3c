// The platform-neutral body of the media bridge (see BridgeController.h): it holds the one RTP audio
// handle, answers every call-state change with call-progress tones, ringing and silence injection,
// makes DTMF three ways (a local keypad tone, an in-band tone mixed into the microphone signal,
// RFC 2833 events written to the stream), keeps the microphone mute mask and the simulated
// microphone, chooses the feeder that fills the loudspeaker (ringtone, file playback or call audio)
// and owns the four components and the housekeeping timer.
//
// What needs a real device (the audio mode, the feeds, sample rates, the hardware ringer) is left
// to the hooks a platform class implements.
//
// Services it resolves, each optional (a missing one is used as absent): the components factory,
// the call repository, the settings service, the application lifecycle, the SDK event bus, the
// shared preference keys, the SIP engine, the context callbacks and the registration agents.
//
// Threads: everything on the main message loop except processCapturedAudio, the feeders and the
// capture handlers, which the voice unit runs on its audio threads. Those meet the main thread only
// under the controller's lock (the audio handle and the two DTMF queues) and the playback lists' own
// lock; the mute mask and the DTMF mode are atomics. The lock is never held while tones are mixed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "Rtp_ComfortNoiseGenerator.h"
#include "shared/Call/CallState.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Events/Events.h"
#include "shared/RTP/BridgeController.h"
#include "shared/RTP/BridgeControllerComponents.h"
#include "shared/RTP/PlaybackEntryLists.h"

namespace Call {
class Repository;
}
namespace Events {
template <class E> class GenericBus;
}
namespace Tones {
class Factory;
}
namespace Registrator {
class RegistratorAgentService;
}
namespace Application {
class Lifecycle;
}
namespace ToneGenerator {
class SimulatedMicrophone;
}
namespace Rurezizer {
namespace PreferenceKeys {
class LibtessaraSharedKeys;
class PrefKeySettingsService;
template <class K> class PreferenceKeysService;
} // namespace PreferenceKeys
namespace SipEngine {
class SipEngineService;
}
} // namespace Rurezizer

namespace Rtp::Bridge {

// Low-level noise sent in place of the microphone while RFC 2833 digits go out, so that the peer's
// comfort-noise logic does not hear a dead line.
class ComfortNoise {
public:
    virtual ~ComfortNoise() = default;
    virtual void fill(std::int16_t* samples, std::int32_t count) = 0;
};

// The media layer's comfort-noise generator behind that interface.
class GeneratedComfortNoise final : public ComfortNoise {
public:
    explicit GeneratedComfortNoise(std::int32_t amplitude) : _generator(amplitude) {}
    void fill(std::int16_t* samples, std::int32_t count) override { _generator.fill(samples, count); }

private:
    Rtp::ComfortNoiseGenerator _generator;
};

// One queued RFC 2833 digit.
struct Rfc2833Event {
    // '0'..'9' 0..9, '*' 10, '#' 11, 'A'..'D' 12..15, anything else 16.
    static std::int8_t codeOf(char digit) noexcept;

    Rfc2833Event(char digit, std::int32_t endPackets) : endPacketsWanted(endPackets), code(codeOf(digit)) {}

    bool started = false;
    std::int64_t startMs = 0; // monotonic
    std::int64_t endMs = 0;   // start plus the DTMF duration
    std::int32_t endPacketsWanted;
    std::int32_t endPacketsSent = 0;
    std::int8_t code;

    bool finished(std::int64_t nowMs) const noexcept { return started && nowMs >= endMs && endPacketsSent >= endPacketsWanted; }
};

class ControllerBase : public virtual Controller {
public:
    using SharedKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

    ControllerBase();
    ~ControllerBase() override;

    // --- Controller
    const ControllerWithRecording* recordingComponent() const override { return _recording.get(); }
    ControllerWithRecording* recordingComponent() override { return _recording.get(); }
    const ControllerWithPlayback* playbackComponent() const override { return _playback.get(); }
    ControllerWithPlayback* playbackComponent() override { return _playback.get(); }
    const ControllerWithRinging* ringingComponent() const override { return _ringing.get(); }
    ControllerWithRinging* ringingComponent() override { return _ringing.get(); }
    const ControllerWithVideo* videoComponent() const override { return _video.get(); }
    ControllerWithVideo* videoComponent() override { return _video.get(); }
    void addHandle(AudioIo::Impl::Handle* handle) override;
    void removeHandle(AudioIo::Impl::Handle* handle) override;
    void callStateChanged(const Call::Base& call) override;
    void playTone(krel::auto_ptr<PlaybackEntry> entry) override;
    void injectTone(krel::auto_ptr<PlaybackEntry> entry) override;
    bool startFilePlayback(krel::shared_ptr<krel::deserializer> source, bool loop) override;
    bool stopFilePlayback() override;
    bool isFilePlaying() const override;
    void setMicrophone(std::int32_t kinds, bool muted) override;
    bool isMicrophoneMuted(std::int32_t kinds) const override { return (_muteMask.load() & kinds) != 0; }
    void setSimulatedMicrophoneDone(bool done) override { _simulatedMicrophoneDone.store(done); }
    bool isSimulatedMicrophoneDone() const override { return _simulatedMicrophoneDone.load(); }
    void sendDtmf(std::int32_t mode, char digit, const krel::string& routeKey) override;
    void stopDtmf() override;
    bool startSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator) override;
    void startSimulatedMicrophoneFromFile(krel::shared_ptr<krel::deserializer> source, bool stopAtEnd) override;
    bool startSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator, std::int32_t limitUs) override;
    void stopSimulatedMicrophone() override;
    bool hasSimulatedMicrophone() const override { return static_cast<bool>(_simulatedMicrophone); }
    void setMicrophoneChangedCallback(MicrophoneChangedCallback callback) override;
    void setRingtoneProvider(RingtoneProvider provider) override;
    std::unique_ptr<Ringtone::Base> ringtoneForCall(const CallEventPointer& call) override;
    Rurezizer::RingerSetting getRingerSetting() override;
    bool currentInputCanRecord() override { return true; }
    void attemptModeChange() override;

    // --- IAudioDevice: the media engine's audio endpoint attaches through a handle.
    std::unique_ptr<IAudioDeviceHandle> audioDeviceOpen(std::int32_t bandwidth, IAudioDataSink& sink,
                                                        IAudioDataSource& source) override;

    // --- the audio path (audio threads)
    // Runs one captured block through DTMF, tones and the stream's sink; returns `count`.
    virtual std::int32_t processCapturedAudio(std::int16_t* samples, std::int32_t count);
    // The platform microphone's handler: nothing while a simulated microphone stands in; zeros
    // while Physical is muted.
    std::int32_t captureHandler(std::int16_t* samples, std::int32_t count, std::int32_t extra);
    std::int32_t callFeeder(std::int16_t* samples, std::int32_t count, std::int32_t extra);
    std::int32_t ringFeeder(std::int16_t* samples, std::int32_t count, std::int32_t extra);
    std::int32_t playbackFeeder(std::int16_t* samples, std::int32_t count, std::int32_t extra);

    // Chooses the feeder (ring, playback, else call) and hands it to doUpdateFeeds.
    void updateFeeds();
    enum class FeederKind : std::int32_t { None = 0, Call = 1, Ring = 2, Playback = 3 };
    // The feeder last handed to the platform.
    FeederKind currentFeeder() const noexcept { return _feeder; }
    // A feeder of that kind bound to this controller; None gives an empty feeder.
    Feeder makeFeeder(FeederKind kind);
    // Hands the platform a feeder of that kind without choosing.
    void doUpdateFeedsFor(FeederKind kind);
    // attemptModeChange on the next loop turn.
    void postAttemptModeChange();

    // After the capture path's rate changed (the devices opened at another rate than the idle one):
    // the file played into the calls follows it, at its own speed and pitch.
    void setFilePlaybackSampleRate(std::int32_t rate);

    // Silence fed through the capture path while a reason is set (an early session must send
    // media before the microphone opens).
    void startInjectingSilence(const std::string& reason);
    void stopInjectingSilence(const std::string& reason);
    bool injectingSilence() const noexcept { return _silenceRunning; }

    // --- what the platform half reads
    bool errorTonePlaying() const noexcept { return _errorTonePlaying; }
    std::int32_t dtmfMode() const noexcept { return _dtmfMode.load(); }
    // Monotonic seconds of the last key release; 0 before the first.
    double dtmfStopTime() const noexcept { return _dtmfStopTime; }
    PlaybackEntryLists* playbackEntries() noexcept { return _entries.get(); }
    std::int32_t muteMask() const noexcept { return _muteMask.load(); }
    std::int32_t housekeepingInterval() const;

    // The factory of call-progress tones; the SDK's own unless one is set (tests).
    void setTonesFactory(std::unique_ptr<Tones::Factory> factory);
    // Replaces the comfort-noise source (the processing chain's generator when it joins).
    void setComfortNoise(std::unique_ptr<ComfortNoise> noise);

    // Monotonic milliseconds, the clock every DTMF and silence timing uses.
    static std::int64_t nowMs() noexcept;

protected:
    // The components reach the hooks and the neighbours their work needs.
    friend class ControllerWithPlayback;
    friend class ControllerWithRecording;
    friend class ControllerWithRinging;

    // --- krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // --- hooks
    virtual void handleSettingsChanged();
    virtual void applicationDidBecomeActive() {}
    virtual void applicationWillResignActive() {}
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
    virtual void doCallsChanged() = 0;
    virtual Rurezizer::RingerSetting getHardwareRingerSetting() = 0;
    virtual void notifyMicrophoneChanged(Rurezizer::Microphone::Type kind);
    virtual void doRefresh() = 0;
    virtual void doAutoAnsweredCallEstablished(const Call::Base& call) = 0;
    virtual bool bnsIncomingEnabled();
    virtual bool installSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator);
    virtual void callsChanged();
    // With v the key "keypadVolume": 1 << v when v > 5, else 0.
    virtual std::int32_t keypadToneAmplitude();
    virtual void checkAndPlayRingtoneForCall(const Call::Base& call);
    virtual void doHandleSettingsChanged() = 0;
    virtual void doAttemptModeChange() = 0;
    virtual void doUpdateFeeds(Feeder feeder) = 0;
    virtual void doHousekeeping() = 0;
    virtual std::int32_t sourceCaptureSampleRate() = 0;
    virtual std::int32_t sourcePlaybackSampleRate() = 0;
    // Whether the call's account sends early media for incoming calls (registration agents).
    virtual bool accountAllowsEarlySession(const Call::Base& call);
    // The call's ZRTP handshake: empty when the call has no security decorator, else whether the
    // handshake runs. No call kind here carries one.
    virtual krel::optional<bool> zrtpHandshakeRunning(const Call::Base& call);

    krel::shared_ptr<Call::Repository> repository() const;
    krel::shared_ptr<SharedKeysService> sharedKeysService() const;
    // The shared keys when loaded; null otherwise.
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* sharedKeys() const;
    Tones::Factory& tonesFactory();
    krel::shared_ptr<Rurezizer::SipEngine::SipEngineService> sipEngine() const;
    krel::shared_ptr<Rurezizer::ContextCallbacksService> contextCallbacks() const { return _contextCallbacks.lock(); }

private:
    void errorToneFinished();
    void armHousekeeping();
    void housekeepingTick();
    void silenceTick();
    std::int32_t keyInt(std::int32_t fallback, std::int32_t (*read)(Rurezizer::PreferenceKeys::LibtessaraSharedKeys&)) const;
    bool keyBool(bool fallback, bool (*read)(Rurezizer::PreferenceKeys::LibtessaraSharedKeys&)) const;
    void simulatedMicrophoneCapture(const std::int16_t* samples, std::int32_t count);
    using EntryList = PlaybackEntryLists::Entries PlaybackEntryLists::*;
    static krel::auto_ptr<PlaybackEntry> makeEntry(std::unique_ptr<ToneGenerator::Base> source, std::int32_t tag,
                                                   const CallEventPointer& call = {}, krel::string groupId = {});
    // stopForCall on one of the lists (tag 0: every tag).
    void stopEntries(EntryList list, const CallEventPointer& call, std::int32_t tag);
    // Ends the entries of ended calls and drops finished ones, sent audio first.
    void tickEntries();
    // The call's group in the repository, empty when it has none.
    krel::string routeKeyOf(Call::Repository& repository, const CallEventPointer& call) const;

    [[no_unique_address]] krel::sequence_checker _sequence;
    std::vector<krel::handle2> _subscriptions;
    Rurezizer::ContextCallbacksService::Handle _settingsHandle;
    krel::shared_ptr<krel::callback<void(const Events::SdkEvent&)>> _busSubscription;

    krel::weak_ptr<Rurezizer::RTP::BridgeControllerComponentsFactory> _componentsFactory;
    krel::weak_ptr<Call::Repository> _repository;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> _settingsService;
    krel::weak_ptr<Events::GenericBus<Events::SdkEvent>> _bus;
    krel::weak_ptr<SharedKeysService> _sharedKeys;
    krel::weak_ptr<Rurezizer::SipEngine::SipEngineService> _sipEngine;
    krel::weak_ptr<Rurezizer::ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<Registrator::RegistratorAgentService> _registratorAgents;
    krel::weak_ptr<Application::Lifecycle> _lifecycle;

    std::unique_ptr<PlaybackEntryLists> _entries;
    std::unique_ptr<Tones::Factory> _tonesFactory;

    // Guards the handle and the two DTMF queues (audio threads and main thread).
    mutable std::mutex _lock;
    AudioIo::Impl::Handle* _handle = nullptr;
    std::deque<Rfc2833Event> _rfc2833;
    // In-band digits, each followed by its pause: the head starts when it reaches the front, is mixed
    // into the sent audio and leaves once finished.
    std::deque<krel::auto_ptr<PlaybackEntry>> _inBand;
    std::int64_t _lastEventEndMs = 0;

    // What the ring feeder reads on the audio thread: the ringer's sound component as the main
    // thread last computed it (the preferences are not read from the audio thread), and whether a
    // refresh it asked for is still on its way to the main thread.
    std::atomic<bool> _ringerSoundOn{true};
    std::atomic<bool> _ringRefreshPosted{false};
    struct Alive {
        ControllerBase* self;
    };
    krel::shared_ptr<Alive> _alive = krel::make_shared<Alive>(Alive{this});
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> _mainThread;

    std::unique_ptr<ComfortNoise> _comfortNoise;
    MicrophoneChangedCallback _microphoneChanged;
    RingtoneProvider _ringtoneProvider;

    std::atomic<std::int32_t> _dtmfMode{0};
    double _dtmfStopTime = 0;
    std::atomic<std::int32_t> _dtmfDuration{250};
    std::atomic<std::int32_t> _dtmfGap{125};
    std::atomic<std::int32_t> _rfc2833EventEndFrames{1};

    std::unique_ptr<ControllerWithRecording> _recording;
    std::unique_ptr<ControllerWithPlayback> _playback;
    std::unique_ptr<ControllerWithRinging> _ringing;
    std::unique_ptr<ControllerWithVideo> _video;
    FeederKind _feeder = FeederKind::None;

    // The file played into the calls: set by its source on the audio thread once the file gave its
    // last sample; null while none plays.
    std::shared_ptr<std::atomic<bool>> _fileEnded;

    std::atomic<std::int32_t> _muteMask{0};
    std::shared_ptr<ToneGenerator::SimulatedMicrophone> _simulatedMicrophone;
    // What the capture handler reads of it on the audio thread.
    std::atomic<bool> _simulatedInstalled{false};
    std::shared_ptr<ToneGenerator::Base> _simulatedSource;
    std::atomic<bool> _simulatedMicrophoneDone{false};
    bool _errorTonePlaying = false;

    std::int32_t _pendingWork = 0;
    double _lastHousekeepingCheck = 0;
    std::int64_t _housekeepingDueMs = 0;
    bool _housekeepingArmed = false;

    std::set<std::string> _silenceReasons;
    std::int64_t _silenceSliceStartUs = 0;
    bool _silenceRunning = false;

    // Sources last: destroying them cancels the delayed work (which uses everything above) first.
    krel::message::source _modeChanges;
    krel::message::source _errorTone;
    krel::message::source _dtmfRelease;
    krel::message::source _notifications;
    krel::message::source _housekeeping;
    krel::message::source _silenceTicks;
};

} // namespace Rtp::Bridge
