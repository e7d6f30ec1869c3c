/*
 * Drives one voice unit from the state of the calls, tones, recording, playback and key presses,
 * and lends the controller to the media engine as its sound device. services_started builds the
 * unit, connects its feeds and notices, and attaches the engine. From then on doAttemptModeChange
 * compares the mode calculateDesiredMode asks for with the unit's own and requests a change, and
 * the reset that follows comes back through afterReset, which renews the feeds and sample rates.
 * The unit, the repository and the engine hold plain pointers to one another's parts, so the order
 * in which they are detached matters.
 */
#include "Posix/RTP/ControllerImpl_Posix.h"

#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "Diriziv_Engine.h"
#include "Posix/RTP/BridgeControllerComponents_Posix.h"
#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"
#include "Posix/RTP/ZrtpCache.h"
#include "Posix/VU/VoiceUnit_Posix.h"
#include "Rtp_Audio.h"
#include "Rtp_SessionShared.h"
#include "krel_incident.h"
#include "shared/Call/CallHelpers.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/PlacedCallRequest.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SipEngine/SipEngineService.h"
#include "shared/VQE/NoiseSuppressorFactoryService.h"

namespace Rtp::Bridge {

namespace {

void logEntry(krel::string_ref name) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string::format("%{}", name));
        s.add_field("State", krel::string_ref("bridge"));
    }
}

// How long a device takes to deliver the 100 frames one silent turn hands on.
constexpr auto silentTurn = std::chrono::milliseconds(10);

// The half second a key release keeps the audio path in Dtmf mode, so that a run of key presses
// does not reopen the devices between them.
constexpr double dtmfHoldSeconds = 0.5;

} // namespace

Controller_Posix::~Controller_Posix() = default;

// --- the silent voice unit

SilentVoiceUnit::SilentVoiceUnit(Services services)
    : VoiceUnit_Desktop(std::move(services), std::make_unique<DeviceConfig>(), std::make_unique<DeviceConfig>()) {}

// The threads are stopped here and not left to the base class: once this body has ended, a virtual
// call no longer reaches this class's ioLoopCondition, and _afterReset is destroyed.
SilentVoiceUnit::~SilentVoiceUnit() {
    stop(CaptureAndRender);
    stop(Render);
}

// The callback runs whether or not the restart succeeded, so the controller renews its feeds and
// rates in both cases; the result tells only about the restart.
bool SilentVoiceUnit::reset() {
    const bool reopened = restartForPendingMode();
    if (!_afterReset.empty())
        _afterReset();
    return reopened;
}

// The wait comes before the base class is asked, so each direction makes at most about 100 turns a
// second, and a stop request is seen after one wait at the latest.
bool SilentVoiceUnit::ioLoopCondition(Direction direction) {
    std::this_thread::sleep_for(silentTurn);
    return VoiceUnit_Desktop::ioLoopCondition(direction);
}

// --- what the voice unit asks of the calls

class ControllerImpl_Posix::RepositoryCalls final : public Rurezizer::VU::VoiceUnitCalls {
public:
    // Only a weak pointer is kept, so the voice unit's questions do not keep the repository alive.
    explicit RepositoryCalls(krel::weak_ptr<Call::Repository> calls) : _calls(std::move(calls)) {}
    std::int32_t countCallsInStates(std::initializer_list<Call::State::Type> states) const override {
        const auto calls = _calls.lock();
        // With the repository gone there are no calls to count, and the unit gets 0.
        if (!calls)
            return 0;
        Call::StateSet set;
        for (const Call::State::Type state : states)
            set.push_back(static_cast<int>(state));
        // The set is handed on in ascending order, whatever order the caller listed the states in.
        std::sort(set.begin(), set.end());
        return Call::countCallsInStates(*calls, set);
    }

private:
    krel::weak_ptr<Call::Repository> _calls;
};

// --- the controller

ControllerImpl_Posix::ControllerImpl_Posix() = default;

// Takes the controller apart from the outside in: recording and playback stop while the unit they
// use still exists, then the posted work and the engine notice go, since both capture this
// controller. The repository is detached before the unit, because its detach callback holds a
// plain pointer to the unit. The hub goes last, after the engine has been told to drop it.
ControllerImpl_Posix::~ControllerImpl_Posix() {
    if (auto* recording = recordingComponent())
        recording->stopRecording();
    if (auto* playback = playbackComponent())
        playback->stopPlayback();
    _enginePosts.cancel_all();
    _engineReady = {};
    // The engine keeps a plain pointer to the hub: take it back while the engine is still there.
    if (_attachedEngine != nullptr)
        if (const auto engines = sipEngine(); engines && engines->engine() == _attachedEngine)
            _attachedEngine->shared()->media()->setAudioIo(nullptr);
    forgetMonitoredCalls();
    _voiceUnit.reset();
    _audioHub.reset();
}

void ControllerImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<ControllerImpl_Posix, Controller, Controller_Desktop, Controller_Posix>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ControllerImpl_Posix>()); }));
}

// Each of the four services is optional and has its own try block, so one that is missing leaves
// only its own pointer empty and the others are still looked up. Later uses lock the repository
// pointer and treat null as having no calls.
void ControllerImpl_Posix::acquire_dependencies(const krel::service_resolver* resolver) {
    ControllerImpl_Desktop::acquire_dependencies(resolver);
    try {
        _calls = resolver->resolve<Call::Repository>();
    } catch (const krel::service_not_found_exception&) {
        _calls = {};
    }
    try {
        _noiseSuppressors = resolver->resolve<Rurezizer::VQE::NoiseSuppressorFactoryService>();
    } catch (const krel::service_not_found_exception&) {
        _noiseSuppressors = {};
    }
    try {
        _posixKeys = resolver->resolve<
            Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Posix>>();
    } catch (const krel::service_not_found_exception&) {
        _posixKeys = {};
    }
    try {
        _appInterfaces = resolver->resolve<Rurezizer::AppInterfaces::AppInterfaceService>();
    } catch (const krel::service_not_found_exception&) {
        _appInterfaces = {};
    }
}

// Tries the sound server's unit first and falls back to the silent one when its constructor throws
// a general_exception; another kind of exception passes through. Either way the caller gets a unit
// whose after-reset callback is set, so services_started need not know which one it has.
std::unique_ptr<Rurezizer::VU::VoiceUnit_Desktop>
ControllerImpl_Posix::createVoiceUnit(Rurezizer::VU::VoiceUnit_Desktop::Services services, krel::callback<void()> afterReset) {
    Rurezizer::VU::VoiceUnit_Posix::PosixServices posix;
    posix.posixKeys = _posixKeys;
    posix.appInterfaces = _appInterfaces;
    posix.noiseSuppressorFactory = _noiseSuppressors;
    try {
        // The services are passed as a copy here because the fallback below still needs them if
        // this constructor throws; only the fallback may move them.
        auto unit = std::make_unique<Rurezizer::VU::VoiceUnit_Posix>(std::move(posix), services);
        unit->setAfterResetCallback(std::move(afterReset));
        return unit;
    } catch (const krel::general_exception& error) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("no sound server: the calls' audio runs on silence");
            krel::string text;
            error.message(text);
            s.add_field("Error", text.view());
        }
    }
    auto unit = std::make_unique<SilentVoiceUnit>(std::move(services));
    unit->setAfterResetCallback(std::move(afterReset));
    return unit;
}

// The base class starts first. The adapter for the calls comes next, since the unit's services
// refer to it, then the unit, and last its feeds, notices and monitor. The callbacks capture this
// controller, which owns the unit and destroys it before its own members go.
void ControllerImpl_Posix::services_started() {
    ControllerImpl_Desktop::services_started();
    _voiceUnitCalls = krel::make_shared<RepositoryCalls>(_calls);
    Rurezizer::VU::VoiceUnit_Desktop::Services services;
    services.sharedKeys = sharedKeysService();
    services.desktopKeys = desktopKeysService();
    // The unit gets a weak pointer only; _voiceUnitCalls is what keeps the adapter alive.
    services.calls = krel::weak_ptr<Rurezizer::VU::VoiceUnitCalls>(_voiceUnitCalls);
    // If a unit exists from an earlier start, the repository must let go of it before it is
    // destroyed, as its detach callback would otherwise point at a unit that is gone.
    forgetMonitoredCalls();
    _voiceUnit.reset();
    _voiceUnit = createVoiceUnit(std::move(services), krel::callback<void()>([this] { afterReset(); }));
    _voiceUnit->setFeed(Rurezizer::VU::VoiceUnit_Desktop::CaptureOutput,
                        Feeder([this](std::int16_t* s, std::int32_t n, std::int32_t e) { return captureHandler(s, n, e); }));
    _voiceUnit->setDeviceListCallback(krel::callback<void(const Rurezizer::AudioDeviceSnapshot&)>(
        [this](const Rurezizer::AudioDeviceSnapshot& devices) { notifyDevicesObservers(devices); }));
    _voiceUnit->setCurrentDeviceCallback(krel::callback<void(const Rurezizer::AudioDevice&, Rurezizer::AudioDeviceType)>(
        [this](const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType type) {
            notifyCurrentDeviceObservers(device, type);
        }));
    if (const auto calls = _calls.lock())
        if (auto* monitor = dynamic_cast<Rurezizer::VU::VoiceUnitMonitor*>(calls.get())) {
            _voiceUnit->addMonitor(monitor);
            // The repository holds the media bridge while it has calls, so it may go first: it then
            // leaves the unit's monitors before its members go.
            monitor->setDetach([unit = _voiceUnit.get(), monitor] { unit->removeMonitor(monitor); });
        }

    // Serves an engine that exists already; the callback registered below covers those that are
    // built later.
    attachMediaEngine();
    // The engine is rebuilt each time the keys are reported ready; its own notice runs first, so the
    // new engine is picked up on the turn after. The new engine may sit at the old one's address, so
    // it is not recognised by its address.
    if (const auto callbacks = contextCallbacks())
        _engineReady = callbacks->addSoftphonePrefKeysReadyCallback(Rurezizer::ContextCallbacksService::Callback([this] {
            _enginePosts.post(krel::make_message([this] {
                _attachedEngine = nullptr;
                attachMediaEngine();
            }));
        }));
}

// Undoes both halves of the link made in services_started: the monitor leaves the unit, and its
// detach callback, which holds the unit's plain pointer, is emptied. Needs the unit still in
// place, so it is called before each reset of _voiceUnit; without a unit it does nothing.
void ControllerImpl_Posix::forgetMonitoredCalls() {
    if (!_voiceUnit)
        return;
    // A repository that can no longer be locked has gone, and took itself out on its way.
    if (const auto calls = _calls.lock())
        if (auto* monitor = dynamic_cast<Rurezizer::VU::VoiceUnitMonitor*>(calls.get())) {
            _voiceUnit->removeMonitor(monitor);
            monitor->setDetach({});
        }
}

// Does nothing when there is no engine yet or when this one has been served. The address test is
// why the keys-ready callback clears _attachedEngine first: without that, a new engine at the old
// address would be left without a sound device.
void ControllerImpl_Posix::attachMediaEngine() {
    const auto engines = sipEngine();
    ::Diriziv::Engine* engine = engines ? engines->engine() : nullptr;
    if (engine == nullptr || engine == _attachedEngine)
        return;
    const krel::shared_ptr<Rtp::SharedContext>& media = engine->shared()->media();
    // The hub has to exist before the engine is given its address, and it stays owned here; the
    // destructor takes the pointer back before freeing it.
    _audioHub = std::make_unique<Rtp::Private::AudioIo::AudioIo>(*this, engine->audioCodecs());
    media->setAudioIo(_audioHub.get());
    media->setZrtpCache(Zrtp::Platform::processCache());
    _attachedEngine = engine;
}

std::int32_t ControllerImpl_Posix::getCurrentHardwareVolumeInPercents() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::getCurrentHardwareVolumeInPercents");
    return 100;
}

Rurezizer::RingerSetting ControllerImpl_Posix::getHardwareRingerSetting() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::getHardwareRingerSetting");
    return Rurezizer::RingerSetting{2, 1};
}

bool ControllerImpl_Posix::currentInputCanRecord() {
    if (!_voiceUnit)
        return false;
    return (getCurrentAudioDevice(Rurezizer::AudioDeviceInput).Capability & Rurezizer::AudioDevice::canRecord) != 0;
}

const Rurezizer::AudioDevice& ControllerImpl_Posix::getCurrentAudioDevice(Rurezizer::AudioDeviceType type) {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::getCurrentAudioDevice");
    // The result is a reference, so the empty device is static and outlives the call made before
    // there is a unit.
    static const Rurezizer::AudioDevice none;
    if (!_voiceUnit)
        return none;
    return _voiceUnit
        ->deviceConfig(type == Rurezizer::AudioDeviceInput ? Rurezizer::VU::VoiceUnit_Desktop::Capture
                                                           : Rurezizer::VU::VoiceUnit_Desktop::Render)
        .Device;
}

Rurezizer::AudioDeviceSnapshot ControllerImpl_Posix::getAvailableAudioDevices() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::getAvailableAudioDevices");
    return _voiceUnit ? _voiceUnit->devices() : Rurezizer::AudioDeviceSnapshot();
}

// Rendering follows the rate in the unit's render configuration, while capture uses the rate its
// processing runs at, which is asked for separately. Before there is a unit both answer 16000, so
// callers always get a usable rate.
std::int32_t ControllerImpl_Posix::processingSampleRate(bool render) {
    if (!_voiceUnit)
        return 16000;
    if (render)
        return static_cast<std::int32_t>(_voiceUnit->deviceConfig(Rurezizer::VU::VoiceUnit_Desktop::Render).SampleRate);
    return static_cast<std::int32_t>(_voiceUnit->captureProcessingRate());
}

void ControllerImpl_Posix::setDtmfModeRequested(bool requested) {
    if (!_voiceUnit)
        return;
    // The test looks at the mode in force, so a request made during a call or a playback changes
    // nothing, not even the stored flag. From Idle, a request for true leads to Dtmf if nothing
    // with a higher claim is present.
    const AudioMode mode = _voiceUnit->mode();
    if (mode != AudioMode::Idle && mode != AudioMode::Dtmf)
        return;
    _dtmfModeRequested = requested;
    attemptModeChange();
}

// More than a query: while placed calls wait for their INVITE it also arms the notices and the
// timer that ask for the mode again. One active call is enough for true and ends the wait, however
// many others are still waiting. Without a repository the answer is false.
bool ControllerImpl_Posix::existsCallInActiveState() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::existsCallInActiveState");
    const auto calls = _calls.lock();
    bool active = false;
    std::vector<const Call::Base*> waiting;
    if (calls)
        for (const Call::Base* call : calls->getAllCallsConst(false)) {
            if (call == nullptr)
                continue;
            // Only these states can count as active; a call in another state neither opens the
            // audio path nor takes part in the wait.
            switch (call->state()) {
            case Call::State::Trying:
            case Call::State::Ringing:
            case Call::State::Busy:
            case Call::State::IncomingAnswered:
            case Call::State::IncomingTrying:
            case Call::State::Established:
                if (awaitsFirstRequest(*call))
                    waiting.push_back(call);
                else
                    active = true;
                break;
            default:
                break;
            }
        }
    // Forgetting the start time here gives the next placed call the full limit, and cancelling the
    // timer avoids a mode check that is no longer needed.
    if (active || waiting.empty()) {
        _requestWaitSinceMs.reset();
        _requestWait.cancel_all();
        return active;
    }
    const std::int64_t now = nowMs();
    // The start is kept from the first look, and calls that join the wait share it. First seen at
    // 10000 ms and asked again at 10500, the wait is 500 ms old and the timer gets the remaining
    // 1500; from 12000 on the answer is true.
    if (!_requestWaitSinceMs)
        _requestWaitSinceMs = now;
    const std::int64_t waited = now - *_requestWaitSinceMs;
    if (waited >= requestWaitLimitMs)
        return true;
    // The INVITE leaves inside one of the call's own steps, which the repository does not report:
    // the call's own notice asks again once it has left, and the end of the wait stands in for a
    // notice that never comes.
    for (const Call::Base* call : waiting)
        notifyFirstRequestSent(
            *call, krel::make_message([target = krel::weak_ptr<ControllerImpl_Posix*>(_requestSentTarget)] {
                if (const auto controller = target.lock())
                    (*controller)->attemptModeChange();
            }));
    // Every look while waiting comes through here, so the earlier timer is dropped first and only
    // one is pending.
    _requestWait.cancel_all();
    _requestWait.post_delayed(krel::make_message([this] { attemptModeChange(); }),
                              static_cast<std::int32_t>(requestWaitLimitMs - waited));
    return false;
}

bool ControllerImpl_Posix::awaitsFirstRequest(const Call::Base& call) const {
    // Qualified to reach the function in Call; the bare name would call this member again without
    // end.
    return Call::awaitsFirstRequest(call);
}

bool ControllerImpl_Posix::notifyFirstRequestSent(const Call::Base& call,
                                                  krel::auto_ptr<krel::message> sent) const {
    return Call::notifyFirstRequestSent(call, std::move(sent));
}

// Asks for the two states in ascending order, as the sorted set in RepositoryCalls has them;
// without a repository nothing is ringing.
bool ControllerImpl_Posix::existsCallInRingingState() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::existsCallInRingingState");
    const auto calls = _calls.lock();
    return calls && Call::hasCallInStates(*calls, Call::StateSet{2, 6});
}

// The order of the tests is the priority, so a new reason must be put where it should win or lose.
// A ringing call returns Idle ahead of the tone, recording and playback tests and so holds all of
// them back. Calling this may arm the INVITE wait, through existsCallInActiveState.
ControllerImpl_Posix::AudioMode ControllerImpl_Posix::calculateDesiredMode() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::calculateDesiredMode");
    if (existsCallInActiveState())
        return AudioMode::Call;
    if (existsCallInRingingState())
        return AudioMode::Idle;
    if (errorTonePlaying())
        return AudioMode::Call;
    // A recorder counts as soon as it exists, whereas a playback must actually be playing.
    if (const auto* recording = recordingComponent(); recording && recording->recorder() != nullptr)
        return AudioMode::Call;
    if (const auto* playback = playbackComponent(); playback && playback->isPlaying())
        return AudioMode::Playback;
    if (dtmfMode() != 0)
        return AudioMode::Dtmf;
    const double stop = dtmfStopTime();
    // Both sides are in seconds, and 0 means that no key has been released. Released at 100.0, the
    // mode is still Dtmf at 100.4 and no longer at 100.5, as the comparison is strict.
    if (stop != 0 && stop + dtmfHoldSeconds > static_cast<double>(nowMs()) / 1000.0)
        return AudioMode::Dtmf;
    if (_dtmfModeRequested)
        return AudioMode::Dtmf;
    return AudioMode::Idle;
}

void ControllerImpl_Posix::doHandleSettingsChanged() {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::doHandleSettingsChanged");
    // Only the sound server's unit takes settings changes; with the silent unit, or none, the cast
    // gives null and nothing happens.
    if (auto* unit = dynamic_cast<Rurezizer::VU::VoiceUnit_Posix*>(_voiceUnit.get()))
        unit->onSettingsChanged();
}

// The one place where the controller asks the unit for another mode. The change may still be
// pending when this returns; the sample rates follow in afterReset.
void ControllerImpl_Posix::doAttemptModeChange() {
    if (!_voiceUnit)
        return;
    const AudioMode desired = calculateDesiredMode();
    // A change still waiting for its reset counts as the current one: asking for it again would
    // only reset the devices a second time.
    const AudioMode current = _voiceUnit->modeApplied() ? _voiceUnit->mode() : _voiceUnit->pendingMode();
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string::format("%{} %{}->%{}", krel::string_ref("Rtp::Bridge::ControllerImpl_Posix::doAttemptModeChange"),
                                       Rurezizer::VU::audioModeName(current), Rurezizer::VU::audioModeName(desired)));
        s.add_field("State", Rurezizer::VU::audioModeName(current));
    }
    // With Call pending, a second request for Call ends here; if the call has ended meanwhile,
    // Idle differs from the pending Call and replaces it.
    if (desired == current)
        return;
    _voiceUnit->changeMode(desired);
}

// Runs after each reset through the callback given to createVoiceUnit, because the devices may
// have come back at another rate. Whatever produces samples has to be told: a file prepared for
// 16000 and played at 48000 would run three times too fast.
void ControllerImpl_Posix::afterReset() {
    updateFeeds();
    const std::int32_t rate = processingSampleRate(true);
    if (auto* ringing = ringingComponent())
        ringing->setRingtoneSampleRate(rate);
    // A file started while the unit was idle was built for the idle rate; left so, it would play
    // too fast and too high at the rate the devices opened with. The audio threads are stopped here.
    if (auto* playback = playbackComponent(); playback && playback->source())
        playback->source()->setSampleRate(static_cast<float>(rate));
    // The same for a file played into the calls, at the capture path's rate.
    setFilePlaybackSampleRate(processingSampleRate(false));
}

void ControllerImpl_Posix::doUpdateFeeds(Feeder feeder) {
    logEntry("Rtp::Bridge::ControllerImpl_Posix::doUpdateFeeds");
    // Without a unit the feeder is dropped; the updateFeeds call after a reset chooses one again.
    if (_voiceUnit)
        _voiceUnit->setFeed(Rurezizer::VU::VoiceUnit_Desktop::RenderSource, std::move(feeder));
}

} // namespace Rtp::Bridge
