// The bridge controller of the Linux build: the desktop controller completed with a voice unit it
// owns. It decides the audio mode from the calls, the error tone, recording, playback and DTMF,
// installs the capture handler and the chosen feeder into the voice unit's feeds, fans the unit's
// device notices out to the observers, answers the hardware questions with fixed values (volume
// 100 %, ringer sound on, no vibration), and lets the main screen hold the audio path in DTMF mode
// while nothing else needs it.
//
// It also hands the media engine what it needs of the media platform: itself as the engine's sound
// device (the engine's audio endpoints attach through handles) and the process's ZRTP cache.
//
// The voice unit: the sound server's unit (VoiceUnit_Posix) when a server answers; without one (a
// headless machine, a session without sound) the desktop unit runs on silence (SilentVoiceUnit),
// paced at the rate a device would deliver, so that calls still set up and carry their media.
// createVoiceUnit is the seam where a test puts a unit of its own.
//
// Registered (by the SDK module, ContextBound stage) as one shared instance answering for
// Controller, Controller_Desktop and Controller_Posix.
//
// Thread: the main thread; the voice unit's audio threads reach only the feeds.
#pragma once

#include <memory>
#include <optional>

#include "Desktop/RTP/ControllerImpl_Desktop.h"
#include "Desktop/VU/VoiceUnit_Desktop.h"
#include "krel_message.h"

namespace Rurezizer::VQE {
class NoiseSuppressorFactoryService;
}
namespace Rurezizer::AppInterfaces {
class AppInterfaceService;
}
namespace Rurezizer::PreferenceKeys {
template <class K>
class PreferenceKeysService;
class LibtessaraKeys_Posix;
}
namespace Rtp::Private::AudioIo {
class AudioIo;
}
namespace Diriziv {
class Engine;
}

namespace Rtp::Bridge {

class Controller_Posix : public virtual Controller_Desktop {
public:
    ~Controller_Posix() override;
    // Ignored unless the voice unit is Idle or in Dtmf mode.
    virtual void setDtmfModeRequested(bool requested) = 0;
};

// The desktop voice unit on silence: its reset applies the pending mode and restarts the audio
// threads, then runs the after-reset callback; each audio turn waits for the 10 ms a device would
// take, so that the silence does not flood the call's stream.
class SilentVoiceUnit final : public Rurezizer::VU::VoiceUnit_Desktop {
public:
    explicit SilentVoiceUnit(Services services);
    ~SilentVoiceUnit() override;

    bool reset() override;
    bool ioLoopCondition(Direction direction) override;
    void setAfterResetCallback(krel::callback<void()> callback) { _afterReset = std::move(callback); }

private:
    krel::callback<void()> _afterReset;
};

class ControllerImpl_Posix : public virtual Controller_Posix, public ControllerImpl_Desktop {
public:
    using AudioMode = Rurezizer::VU::AudioMode;

    ControllerImpl_Posix();
    ~ControllerImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // --- Controller
    std::int32_t getCurrentHardwareVolumeInPercents() override;
    std::int32_t playbackSampleRate() override { return processingSampleRate(true); }
    std::int32_t captureSampleRate() override { return processingSampleRate(false); }
    bool currentInputCanRecord() override;

    // --- Controller_Desktop
    const Rurezizer::AudioDevice& getCurrentAudioDevice(Rurezizer::AudioDeviceType type) override;
    Rurezizer::AudioDeviceSnapshot getAvailableAudioDevices() override;

    // --- Controller_Posix
    void setDtmfModeRequested(bool requested) override;

    // --- ControllerImpl_Desktop
    std::int32_t processingSampleRate(bool render) override;

    // The mode the calls and the controller's state ask for (first match wins): an active call,
    // a ringing call (Idle: the ringtone feeder needs no microphone), the error tone, a recording,
    // a playback, a key down, a key released less than half a second ago, the screen's request.
    // A placed call counts as active once its INVITE has left (or `requestWaitLimitMs` after it
    // was first seen waiting): reopening the devices takes some milliseconds of sound-server round
    // trips that would otherwise come before the INVITE, and no media flows before it. The call's
    // notice that its INVITE has left asks for the mode again; so does the end of the wait.
    AudioMode calculateDesiredMode();
    bool existsCallInActiveState();
    static constexpr std::int32_t requestWaitLimitMs = 2000;
    bool existsCallInRingingState();
    bool dtmfModeRequested() const noexcept { return _dtmfModeRequested; }

    // Null before services start.
    Rurezizer::VU::VoiceUnit_Desktop* voiceUnit() noexcept { return _voiceUnit.get(); }

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    Rurezizer::RingerSetting getHardwareRingerSetting() override;
    void doHandleSettingsChanged() override;
    void doAttemptModeChange() override;
    void doUpdateFeeds(Feeder feeder) override;
    void doCallsChanged() override {}
    void doRefresh() override {}
    void doAutoAnsweredCallEstablished(const Call::Base&) override {}
    void doHousekeeping() override {}

    // Whether the call is a placed call whose INVITE has not left yet (a SIP call's own answer).
    virtual bool awaitsFirstRequest(const Call::Base& call) const;
    // Has `sent` posted once that call's INVITE has left; false (nothing armed) for another call.
    virtual bool notifyFirstRequestSent(const Call::Base& call, krel::auto_ptr<krel::message> sent) const;

    // The unit the controller drives; runs `afterReset` after each reset of its devices.
    virtual std::unique_ptr<Rurezizer::VU::VoiceUnit_Desktop> createVoiceUnit(Rurezizer::VU::VoiceUnit_Desktop::Services services,
                                                                             krel::callback<void()> afterReset);

private:
    class RepositoryCalls;

    void afterReset();
    // Gives the current media engine the sound device and the ZRTP cache (once per engine).
    void attachMediaEngine();

    bool _dtmfModeRequested = false;
    // While a placed call waits for its INVITE: when the wait was first seen, and the end of the wait.
    std::optional<std::int64_t> _requestWaitSinceMs;
    krel::message::source _requestWait;
    // What the calls' notices that their INVITE has left reach: the calls hold the notices and may
    // outlast the controller, whose end empties this.
    krel::shared_ptr<ControllerImpl_Posix*> _requestSentTarget =
        krel::make_shared<ControllerImpl_Posix*>(this);
    krel::weak_ptr<Call::Repository> _calls;
    krel::weak_ptr<Rurezizer::VQE::NoiseSuppressorFactoryService> _noiseSuppressors;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Posix>>
        _posixKeys;
    krel::weak_ptr<Rurezizer::AppInterfaces::AppInterfaceService> _appInterfaces;
    krel::shared_ptr<RepositoryCalls> _voiceUnitCalls;
    std::unique_ptr<Rtp::Private::AudioIo::AudioIo> _audioHub;
    Diriziv::Engine* _attachedEngine = nullptr;
    Rurezizer::ContextCallbacksService::Handle _engineReady;
    // Takes the repository out of the unit's monitors when the unit goes first (the repository
    // takes itself out when it goes first).
    void forgetMonitoredCalls();
    // Last: the unit's threads use the feeds above until it is gone.
    std::unique_ptr<Rurezizer::VU::VoiceUnit_Desktop> _voiceUnit;
    krel::message::source _enginePosts;
};

} // namespace Rtp::Bridge
