/*
 * Mixes call audio in both directions and chooses the tones, ringing and key signals that go with
 * it. Captured blocks from the device, the simulated microphone and the silence timer meet in
 * processCapturedAudio, which adds DTMF and the sent entries and writes to the endpoint's sink;
 * callFeeder goes the other way, from the endpoint's source through the played entries to the
 * device. The main thread turns call states into those entries and re-arms one housekeeping timer.
 * Atomics, _lock and the entry lists' own lock carry state to the audio threads. services_started
 * comes first, as it makes the lists.
 */
#include "shared/RTP/BridgeControllerBase.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRepository.h"
#include "shared/Events/GenericBus.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/SipEngine/SipEngineService.h"
#include "shared/ToneGenerator/SimulatedMicrophone.h"
#include "shared/ToneGenerator/ToneGenerator.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"
#include "shared/ToneManager/Ringtone.h"
#include "shared/Tones/TonesFactory.h"

namespace Rtp::Bridge {

namespace {

// Member pointers name a list without touching _entries, so stopEntries can be called while the
// lists do not exist yet and does the null test itself.
constexpr auto played = &PlaybackEntryLists::playedAudioEntries;
constexpr auto sent = &PlaybackEntryLists::sentAudioEntries;

using Keys = Rurezizer::PreferenceKeys::LibtessaraSharedKeys;

// A missing service becomes an empty weak pointer, so the bridge also starts in a context that
// registers only some of them. Just the not-found exception is swallowed; another one leaves
// acquire_dependencies.
template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

void logInfo(krel::string_ref text, krel::string_ref state) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(text);
        s.add_field("State", state);
    }
}

// The samples a silence tick may feed at most, and the block it feeds them in.
constexpr std::int32_t maxSilenceSamples = 1024;
constexpr std::int32_t silenceBlock = 128;
constexpr std::int32_t silenceTickMs = 10;

// How long Busy and the other end tones may sound at most.
constexpr std::int32_t busyToneLimitMs = 4000;
constexpr std::int32_t endCallToneLimitMs = 3000;

} // namespace

// Gives 0 to 9 for the digits, 10 for the star, 11 for the hash and 12 to 15 for A to D: 'C' gives
// 12 + 2 = 14. Other characters, lower-case letters included, give 16.
std::int8_t Rfc2833Event::codeOf(char digit) noexcept {
    if (digit >= '0' && digit <= '9')
        return static_cast<std::int8_t>(digit - '0');
    if (digit == '*')
        return 10;
    if (digit == '#')
        return 11;
    if (digit >= 'A' && digit <= 'D')
        return static_cast<std::int8_t>(12 + digit - 'A');
    return 16;
}

ControllerBase::ControllerBase() : _comfortNoise(std::make_unique<GeneratedComfortNoise>(10)) {}

// The timers and subscriptions hold callbacks that capture this, so they are ended before the
// members go. _alive goes first because it guards the refresh message ringFeeder posts. The
// simulated microphone loses its sink before it is stopped, so that a last block is not delivered
// into a controller being destroyed.
ControllerBase::~ControllerBase() {
    _alive = {};
    _silenceTicks.cancel_all();
    _housekeeping.cancel_all();
    _subscriptions.clear();
    _busSubscription = {};
    _settingsHandle = {};
    if (_simulatedMicrophone) {
        _simulatedMicrophone->setSink({});
        _simulatedMicrophone->stopSimulation();
    }
}

// The frequency is divided first, which gives counter ticks per millisecond: at 10,000,000 ticks a
// second the counter is divided by 10,000. The result is good for intervals and due times, not as
// a time of day.
std::int64_t ControllerBase::nowMs() noexcept {
    return krel::time::performance_counter() / (krel::time::performance_frequency / 1000);
}

// --- services

void ControllerBase::acquire_dependencies(const krel::service_resolver* resolver) {
    // Held weakly: each use locks the pointer again and takes a fallback when the service was not
    // registered or has gone, so no order among these lines matters.
    _componentsFactory = resolveOptional<Rurezizer::RTP::BridgeControllerComponentsFactory>(resolver);
    _repository = resolveOptional<Call::Repository>(resolver);
    _settingsService = resolveOptional<Rurezizer::PreferenceKeys::PrefKeySettingsService>(resolver);
    _lifecycle = resolveOptional<Application::Lifecycle>(resolver);
    _bus = resolveOptional<Events::GenericBus<Events::SdkEvent>>(resolver);
    _sharedKeys = resolveOptional<SharedKeysService>(resolver);
    _sipEngine = resolveOptional<Rurezizer::SipEngine::SipEngineService>(resolver);
    _contextCallbacks = resolveOptional<Rurezizer::ContextCallbacksService>(resolver);
    _registratorAgents = resolveOptional<Registrator::RegistratorAgentService>(resolver);
}

void ControllerBase::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Without a factory the four components stay null, which is why the ringing, playback and
    // recording code below tests them before each use.
    if (const auto factory = _componentsFactory.lock()) {
        auto made = factory->createComponents(*this);
        _recording = std::move(made.recording);
        _playback = std::move(made.playback);
        _ringing = std::move(made.ringing);
        _video = std::move(made.video);
    }
    // Until the lists exist playTone and injectTone drop what they are given, and callStateChanged
    // returns at once.
    _entries = std::make_unique<PlaybackEntryLists>(_repository);
    // Kept for ringFeeder, which runs on an audio thread and needs a way to hand work to this one.
    _mainThread = _notifications.owner_context();
    // In seconds, unlike nowMs. Starting from now puts the first slow check of housekeepingTick a
    // full period after the start instead of in the first tick.
    _lastHousekeepingCheck = static_cast<double>(nowMs()) / 1000.0;
    if (_recording)
        _recording->start();
    if (_playback)
        _playback->start();
    if (_ringing)
        _ringing->start();

    if (const auto lifecycle = _lifecycle.lock()) {
        Application::Lifecycle::Callbacks callbacks;
        callbacks.willEnterForeground = krel::callback<void()>([this] { applicationWillEnterForeground(); });
        callbacks.didEnterBackground = krel::callback<void()>([this] { applicationDidEnterBackground(); });
        callbacks.didBecomeActive = krel::callback<void()>([this] { applicationDidBecomeActive(); });
        callbacks.willResignActive = krel::callback<void()>([this] { applicationWillResignActive(); });
        _subscriptions.push_back(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
    }
    if (const auto bus = _bus.lock())
        _busSubscription = bus->onAny(Events::GenericBus<Events::SdkEvent>::Callback([this](const Events::SdkEvent& event) {
            // The callback hears every event of the bus, but only the one with index 0 ends the
            // simulated microphone.
            if (event.index() == 0)
                stopSimulatedMicrophone();
        }));
    // State changes are not subscribed to here: the repository reports each state and status notice
    // of a call to callStateChanged itself, and a second delivery of the same change would, for
    // one, stop the end tone the first one started.
    if (const auto calls = repository())
        _subscriptions.push_back(calls->addChangeCallback(Call::Repository::ChangeCallback([this] { callsChanged(); })));
    // The capture path runs on an audio thread and reads these three values from atomics instead
    // of the preferences. While the keys are not loaded the atomics keep their initial values.
    if (Keys* keys = sharedKeys()) {
        _dtmfDuration.store(keys->dtmfDuration.getCurrentValue());
        _dtmfGap.store(keys->dtmfGap.getCurrentValue());
        _rfc2833EventEndFrames.store(keys->rfc2833EventEndFrames.getCurrentValue());
    }
    if (const auto callbacks = _contextCallbacks.lock())
        _settingsHandle = callbacks->addSettingsChangedCallback(
            Rurezizer::ContextCallbacksService::Callback([this] { handleSettingsChanged(); }));
    // Starts the chain of ticks; each housekeepingTick arms the next one at its end.
    armHousekeeping();
}

krel::shared_ptr<Call::Repository> ControllerBase::repository() const {
    return _repository.lock();
}

krel::shared_ptr<ControllerBase::SharedKeysService> ControllerBase::sharedKeysService() const {
    return _sharedKeys.lock();
}

krel::shared_ptr<Rurezizer::SipEngine::SipEngineService> ControllerBase::sipEngine() const {
    return _sipEngine.lock();
}

Keys* ControllerBase::sharedKeys() const {
    // Null both when the service is gone and when its keys are not loaded yet, so a caller needs a
    // fallback for either case; keyInt and keyBool take theirs as an argument.
    const auto service = _sharedKeys.lock();
    if (!service || !service->isLoaded())
        return nullptr;
    // The service outlives this turn (the registry holds it), so the pointer stays good while used.
    return service->keysPointer();
}

std::int32_t ControllerBase::keyInt(std::int32_t fallback, std::int32_t (*read)(Keys&)) const {
    // The reader is a plain function pointer, so only a lambda without captures fits. It is not
    // called when there are no keys.
    Keys* keys = sharedKeys();
    return keys ? read(*keys) : fallback;
}

bool ControllerBase::keyBool(bool fallback, bool (*read)(Keys&)) const {
    Keys* keys = sharedKeys();
    return keys ? read(*keys) : fallback;
}

Tones::Factory& ControllerBase::tonesFactory() {
    // Made on first use, unless setTonesFactory supplied one before. Setting a null factory
    // therefore brings the default back at the next tone.
    if (!_tonesFactory)
        _tonesFactory = std::make_unique<Tones::Factory>(_settingsService);
    return *_tonesFactory;
}

void ControllerBase::setTonesFactory(std::unique_ptr<Tones::Factory> factory) {
    _tonesFactory = std::move(factory);
}

void ControllerBase::setComfortNoise(std::unique_ptr<ComfortNoise> noise) {
    // The capture path calls the noise source under this lock, so it cannot be swapped in the
    // middle of a block. A null argument changes nothing, which lets that path use _comfortNoise
    // without a test.
    const std::lock_guard<std::mutex> held(_lock);
    if (noise)
        _comfortNoise = std::move(noise);
}

void ControllerBase::handleSettingsChanged() {
    (void)getRingerSetting(); // refreshes what the ring feeder reads
    // Refreshes the copies services_started made, so a new duration or gap counts from the next
    // key event without a restart.
    if (Keys* keys = sharedKeys()) {
        if (keys->dtmfDuration.changed())
            _dtmfDuration.store(keys->dtmfDuration.getCurrentValue());
        if (keys->dtmfGap.changed())
            _dtmfGap.store(keys->dtmfGap.getCurrentValue());
        if (keys->rfc2833EventEndFrames.changed())
            _rfc2833EventEndFrames.store(keys->rfc2833EventEndFrames.getCurrentValue());
    }
    doHandleSettingsChanged();
}

bool ControllerBase::bnsIncomingEnabled() {
    return keyBool(false, [](Keys& k) { return k.bnsIncoming.getCurrentValue(); });
}

std::int32_t ControllerBase::keypadToneAmplitude() {
    // The volume is an exponent: the default 10 gives an amplitude of 1024, 6 gives 64, and 14 or
    // more gives 16384. Volumes up to 5 give 0, which sendDtmf takes as no local tone.
    const std::int32_t v = keyInt(10, [](Keys& k) { return k.keypadVolume.getCurrentValue(); });
    // Beyond 14 the shift would leave the 16-bit range the tone is made in.
    return v > 5 ? (1 << std::min(v, 14)) : 0;
}

// --- handle

std::unique_ptr<IAudioDeviceHandle> ControllerBase::audioDeviceOpen(std::int32_t bandwidth, IAudioDataSink& sink,
                                                                    IAudioDataSource& source) {
    // The handle registers itself with this controller when constructed and leaves it when
    // destroyed, so the caller's unique_ptr decides how long the sink and source are used. They
    // must outlive it.
    return std::make_unique<AudioIo::Impl::Handle>(*this, sink, source, bandwidth);
}

void ControllerBase::addHandle(AudioIo::Impl::Handle* handle) {
    logInfo("Rtp::Bridge::ControllerBase::addHandle", "add");
    {
        // The audio threads call the endpoint's sink and source with this lock held. The mutex is
        // not recursive, so neither may add or remove a handle from inside such a call.
        const std::lock_guard<std::mutex> held(_lock);
        _handle = handle;
    }
    // Posted, because this is reached from the handle's constructor: the mode change then runs in
    // a later turn, outside both the construction and the lock.
    _modeChanges.post(krel::make_message([this] { attemptModeChange(); }));
}

void ControllerBase::removeHandle(AudioIo::Impl::Handle* handle) {
    logInfo("Rtp::Bridge::ControllerBase::removeHandle", "remove");
    // Taking the lock waits for a block in progress. Once this returns, neither the capture path
    // nor callFeeder touches the removed endpoint, and its sink and source may go.
    const std::lock_guard<std::mutex> held(_lock);
    // An endpoint replaced by a newer one must not take the newer one's audio away when it goes.
    if (_handle == handle)
        _handle = nullptr;
}

// --- tones and call states

void ControllerBase::playTone(krel::auto_ptr<PlaybackEntry> entry) {
    if (_entries)
        _entries->add(_entries->playedAudioEntries, std::move(entry));
}

void ControllerBase::injectTone(krel::auto_ptr<PlaybackEntry> entry) {
    if (_entries)
        _entries->add(_entries->sentAudioEntries, std::move(entry));
}

namespace {

// A file played into the calls, as the source of its playback entry: the entry's fades apply to what
// the file gives, and the main thread learns when the file has given its last sample.
class FileIntoCalls final : public ToneGenerator::Base {
public:
    // The flag is shared because the audio side sets it and the main thread reads it, and either
    // the entry or the controller's pointer may be the first to go.
    FileIntoCalls(std::unique_ptr<ToneGenerator::WAVFileToneGenerator2> file, std::shared_ptr<std::atomic<bool>> ended)
        : _file(std::move(file)), _ended(std::move(ended)) {
        // Keeps the base's rate equal to the file generator's from the start, as setSampleRate
        // does for later changes.
        _sampleRate = _file->sampleRate();
    }

    std::int16_t nextSample() override { return _file->nextSample(); }
    void setSampleRate(float rate) override {
        Base::setSampleRate(rate);
        _file->setSampleRate(rate);
    }
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override {
        const std::int32_t got = _file->generate(samples, count);
        applyEnvelope(samples, count);
        noteEnd(got, count);
        return got;
    }
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override {
        if (count <= 0)
            return 0;
        // The file is read into a scratch chunk first, so that the fades scale the file's samples
        // alone and not the audio already in the buffer it is then added to.
        return ToneGenerator::mixInChunks(samples, count, [this](std::int16_t* chunk, std::int32_t n, std::int16_t* out) {
            const std::int32_t got = _file->generate(chunk, n);
            applyEnvelope(chunk, got);
            for (std::int32_t i = 0; i < got; ++i)
                out[i] = ToneGenerator::wrapAdd(out[i], chunk[i]);
            noteEnd(got, n);
            return got;
        });
    }

private:
    void noteEnd(std::int32_t got, std::int32_t wanted) {
        // A short read marks the end: 100 samples for 160 wanted sets the flag. When the last
        // samples exactly fill a block, the flag is set by the next read, which gives none. It is
        // not cleared again, as each playback brings its own.
        if (got < wanted)
            _ended->store(true);
    }

    std::unique_ptr<ToneGenerator::WAVFileToneGenerator2> _file;
    std::shared_ptr<std::atomic<bool>> _ended;
};

} // namespace

bool ControllerBase::startFilePlayback(krel::shared_ptr<krel::deserializer> source, bool loop) {
    // The earlier file is stopped before the new one is examined, so it ends even when this call
    // returns false.
    KREL_ASSERT_SEQUENCE(_sequence);
    (void)stopFilePlayback();
    if (!source || !_entries)
        return false;
    // Made at the capture rate, since the file joins the audio going out to the calls and not the
    // audio played to the user.
    auto file = std::make_unique<ToneGenerator::WAVFileToneGenerator2>(captureSampleRate(), std::move(source), loop);
    if (!file->hasChain())
        return false;
    // A new flag for each playback: an earlier file that is still fading out sets its own flag and
    // cannot end this one.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    logInfo("startFilePlayback", loop ? "looping" : "once");
    // Not tied to a call or a group: it goes into whatever the calls send.
    injectTone(makeEntry(std::make_unique<FileIntoCalls>(std::move(file), ended), PlaybackTag::File));
    // The pointer also marks that a file was started; stopFilePlayback, tickEntries and
    // callsChanged test it before they look at the file entry.
    _fileEnded = std::move(ended);
    // The housekeeping tick, now due every second, drops the entry once the file is over.
    armHousekeeping();
    return true;
}

bool ControllerBase::stopFilePlayback() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Asked before the stop, because the stop clears the flag the answer needs. A file that has
    // already given its last sample yields false, yet its entry is stopped all the same.
    const bool playing = isFilePlaying();
    if (_fileEnded) {
        stopEntries(sent, {}, PlaybackTag::File);
        _fileEnded.reset();
    }
    return playing;
}

void ControllerBase::setFilePlaybackSampleRate(std::int32_t rate) {
    if (!_entries || !_fileEnded || rate <= 0)
        return;
    // The entries are mixed on an audio thread, so their rates are changed under the lists' own
    // lock, between two blocks. Rates of zero or less were turned away above.
    const krel::scoped_lock held(_entries->lock);
    for (PlaybackEntry* entry : _entries->sentAudioEntries)
        if (entry->tag == PlaybackTag::File && entry->source)
            entry->source->setSampleRate(static_cast<float>(rate));
}

bool ControllerBase::isFilePlaying() const {
    if (!_fileEnded || _fileEnded->load() || !_entries)
        return false;
    // The end flag alone is not enough: an entry can be finished or gone from the list while the
    // file still had samples to give.
    for (const PlaybackEntryLists::Summary& entry : _entries->entries(_entries->sentAudioEntries))
        if (entry.tag == PlaybackTag::File && entry.state != PlaybackEntry::Finished)
            return true;
    return false;
}

krel::auto_ptr<PlaybackEntry> ControllerBase::makeEntry(std::unique_ptr<ToneGenerator::Base> source, std::int32_t tag,
                                                        const CallEventPointer& call, krel::string groupId) {
    auto entry = krel::make_auto<PlaybackEntry>(std::move(source), call, std::move(groupId));
    entry->tag = tag;
    return entry;
}

void ControllerBase::stopEntries(EntryList list, const CallEventPointer& call, std::int32_t tag) {
    if (_entries)
        _entries->stopForCall((*_entries).*list, call, tag);
}

void ControllerBase::tickEntries() {
    if (!_entries)
        return;
    // An ended file is stopped before the lists are ticked, so the tick of the sent list just
    // below already finds its entry stopped.
    if (_fileEnded && _fileEnded->load())
        (void)stopFilePlayback();
    _entries->tick(_entries->sentAudioEntries);
    _entries->tick(_entries->playedAudioEntries);
}

krel::string ControllerBase::routeKeyOf(Call::Repository& calls, const CallEventPointer& call) const {
    // A call without a group gets an empty key, and callStateChanged then does not look for other
    // calls that would hold its progress tones back.
    const krel::optional<krel::string> group = calls.getGroupId(call);
    return group ? *group : krel::string();
}

void ControllerBase::callStateChanged(const Call::Base& call) {
    // Works in a fixed order: the ringing shared by all incoming calls is settled first, then the
    // switch starts and stops the tones of this state, then the handshake tone may replace them,
    // and last the audio mode is chosen from what now sounds.
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_entries)
        return;
    using Call::State::Type;
    const Type state = call.state();
    const CallEventPointer& key = call.event();
    const std::int32_t rate = playbackSampleRate();
    const std::string_view account(call.accountId().data(), static_cast<std::size_t>(call.accountId().size()));
    const auto calls = repository();
    krel::string routeKey;
    bool suppressProgress = false;
    // For a call the repository does not hold, the group stays empty and nothing is suppressed.
    // Otherwise a call of the same group with the media flag keeps the Trying and Ringing branches
    // from adding their tone; what they stop is stopped either way.
    if (calls && calls->hasCall(key)) {
        routeKey = routeKeyOf(*calls, key);
        suppressProgress = !routeKey.empty() && Call::hasCallInGroupWithMediaFlag(*calls, routeKey);
    }

    if (_ringing && calls) {
        std::int32_t ringingCalls = 0;
        for (const Call::Base* other : calls->getAllCallsConst(false)) {
            if (other == nullptr || other->state() != Call::State::IncomingRinging)
                continue;
            ++ringingCalls;
            // Once a call is established the ringing is switched off below, so each call that
            // still rings is announced by a call-waiting tone in the conversation instead.
            if (state == Call::State::Established) {
                auto tone = tonesFactory().createCallWaitingTone(
                    std::string_view(other->accountId().data(), static_cast<std::size_t>(other->accountId().size())), rate);
                if (tone)
                    playTone(makeEntry(std::move(tone), PlaybackTag::CallWaiting, other->event()));
            }
            // The ringing is one for all calls, so a single silenced call quiets it for the others
            // too.
            if (other->ringingSilenced())
                _ringing->stopRinging();
        }
        // Ringing ends when no incoming call is left or when a call was taken, even though others
        // may still be waiting.
        if (ringingCalls == 0 || state == Call::State::IncomingAnswered || state == Call::State::Established)
            _ringing->stopRinging();
    }

    switch (state) {
    case Call::State::Trying:
        // Given no call, unlike the other branches, which name the call whose tones they stop.
        stopEntries(played, {}, PlaybackTag::Untagged);
        if (!suppressProgress)
            playTone(makeEntry(tonesFactory().createTryingTone(account, rate), PlaybackTag::Trying, key, routeKey));
        break;
    case Call::State::Ringing:
        stopEntries(played, key, PlaybackTag::Untagged);
        if (!suppressProgress)
            playTone(makeEntry(tonesFactory().createRingingTone(account, rate), PlaybackTag::Ringback, key, routeKey));
        break;
    case Call::State::Busy:
    case Call::State::Error:
    case Call::State::Terminated: {
        stopInjectingSilence("shared");
        // An ended call still gets status notices; the end tone its first notice started has a
        // minimum playing time of its whole length, so this stop (and every tick's, once the call
        // is gone) lets it play out.
        stopEntries(played, key, PlaybackTag::Untagged);
        // An end tone is for calls the other side ended. While one sounds no second is started, so
        // two calls that end together give a single tone; errorToneFinished lifts the block.
        if (!call.endedLocally() && !_errorTonePlaying) {
            const bool busy = state == Call::State::Busy;
            auto tone = busy ? tonesFactory().createBusyTone(account, rate) : tonesFactory().createEndCallTone(account, rate);
            if (tone) {
                // The tone's own length, cut at the limit, or the limit itself when the tone gives
                // none: a busy tone of 6000 ms sounds for 4000, an end tone of 1200 ms for 1200,
                // and one without a length for 3000.
                const std::int32_t length = std::min(tone->durationMs > 0 ? tone->durationMs : (busy ? busyToneLimitMs : endCallToneLimitMs),
                                                     busy ? busyToneLimitMs : endCallToneLimitMs);
                auto entry = makeEntry(std::move(tone), PlaybackTag::EndOfCall, key);
                // The fades come on top of the duration, so they are taken off here: 3000 ms with
                // fades of 10 ms each leaves 2980, and the whole sound ends when the timer below
                // fires.
                entry->duration = length - static_cast<std::int32_t>(entry->fadeInMs + entry->fadeOutMs);
                entry->minimumDuration = entry->duration;
                playTone(std::move(entry));
                _errorTonePlaying = true;
                logInfo("Rtp::Bridge::ControllerBase::callStateChanged errorTonePlaying is ON", "errorTone");
                if (key)
                    key->setAttribute(Rurezizer::EventHistory::CallEvent::endCallToneDurationKey,
                                      krel::string::format("%{}", length).view());
                _errorTone.cancel_all();
                _errorTone.post_delayed(krel::make_message([this] { errorToneFinished(); }), length);
            }
        }
        doCallsChanged();
        doRefresh();
        break;
    }
    case Call::State::IncomingAnswered:
        // Only the call-waiting tone goes; other sounds of the call are left for the Established
        // notice to stop.
        stopEntries(played, key, PlaybackTag::CallWaiting);
        doCallsChanged();
        doRefresh();
        break;
    case Call::State::IncomingRinging: {
        // The phone rings when this is the only live call or when all live calls are in the three
        // waiting states. Two live calls that both wait give 2 and 2 and ring; with one of them in
        // conversation it is 2 and 1, and a call-waiting tone is played into it. Without a
        // repository both counts are 1, so it rings.
        const std::int32_t live = calls ? Call::countLiveCalls(*calls) : 1;
        const std::int32_t waiting = calls ? Call::countCallsInStates(*calls, Call::StateSet{5, 6, 7}) : 1;
        if (live < 2 || waiting == live) {
            // The silence ticks feed the capture path before the call is answered. The
            // Established, end-state and default branches stop them under the same reason text.
            if (accountAllowsEarlySession(call))
                startInjectingSilence("shared");
            stopEntries(played, {}, PlaybackTag::Dtmf);
            stopEntries(sent, {}, PlaybackTag::Dtmf);
            checkAndPlayRingtoneForCall(call);
        } else {
            playTone(makeEntry(tonesFactory().createCallWaitingTone(account, rate), PlaybackTag::CallWaiting, key));
        }
        break;
    }
    case Call::State::Established: {
        stopInjectingSilence("shared");
        stopEntries(played, key, PlaybackTag::Untagged);
        const bool autoAccept = keyBool(true, [](Keys& k) { return k.autoAcceptTransfers.getCurrentValue(); });
        // Missing preferences count as automatic acceptance, so there is no beep for the offer
        // then.
        if (call.isTransferOffered() && !autoAccept) {
            auto entry = makeEntry(tonesFactory().createTransferBeepTone(account, rate), PlaybackTag::CallWaiting, key);
            entry->duration = 2000;
            playTone(std::move(entry));
        }
        const bool recording = call.recordingStatus().state == Call::RecordingStatus::recording;
        // The warning is made twice: once at the capture rate for the peer, tied to this call, and
        // once at the playback rate for the user, tied only to the group.
        if (recording && keyBool(true, [](Keys& k) { return k.recordWarningBeep.getCurrentValue(); })) {
            injectTone(makeEntry(
                std::make_unique<ToneGenerator::Phone::RecorderWarning>(350.0f, static_cast<float>(captureSampleRate())),
                PlaybackTag::RecordingWarning, key));
            playTone(makeEntry(std::make_unique<ToneGenerator::Phone::RecorderWarning>(150.0f, static_cast<float>(rate)),
                               PlaybackTag::RecordingWarning, CallEventPointer(), routeKey));
        } else if (!recording) {
            stopEntries(sent, key, PlaybackTag::RecordingWarning);
            // The user's copy belongs to no call, so it may stop only when no call at all is being
            // recorded; otherwise the end of one recording would silence the warning of another.
            if (!calls || !Call::hasRecordingCall(*calls))
                stopEntries(played, {}, PlaybackTag::RecordingWarning);
        }
        if (key) {
            const auto& marker = key->attribute(Rurezizer::EventHistory::CallEvent::autoAnswerMarkerKey).value;
            if (marker == krel::string_ref("1") || marker == krel::string_ref("true"))
                doAutoAnsweredCallEstablished(call);
        }
        doCallsChanged();
        doRefresh();
        break;
    }
    default:
        stopInjectingSilence("shared");
        stopEntries(played, key, PlaybackTag::Untagged);
        break;
    }

    if (!Call::isTerminalState(state)) {
        // There are three answers: none leaves the tones of the switch alone, true replaces the
        // call's tones by the handshake tone, and false ends just that tone.
        if (const krel::optional<bool> handshake = zrtpHandshakeRunning(call)) {
            if (*handshake) {
                stopEntries(played, key, PlaybackTag::Untagged);
                playTone(makeEntry(tonesFactory().createZrtpHandshakeTone(account, rate), PlaybackTag::ZrtpHandshake,
                                   key, routeKey));
            } else {
                stopEntries(played, key, PlaybackTag::ZrtpHandshake);
            }
        }
    }
    // Comes after the tones are queued, because it re-arms housekeeping: with entries in the lists
    // the next tick is due within a second rather than a minute.
    attemptModeChange();
}

void ControllerBase::errorToneFinished() {
    // Lets the next ended call have its tone; until this runs callStateChanged starts no other.
    _errorTonePlaying = false;
    logInfo("Rtp::Bridge::ControllerBase::errorToneFinished errorTonePlaying is OFF", "errorTone");
    attemptModeChange();
}

bool ControllerBase::accountAllowsEarlySession(const Call::Base& call) {
    const auto agents = _registratorAgents.lock();
    // Without the agent service, or for an account it does not know, the answer is no and no
    // silence is sent early.
    if (!agents)
        return false;
    const auto account = agents->getRegistratorAccount(call.accountId());
    return account && account->get().allowEarlySessionForIncomingCalls;
}

krel::optional<bool> ControllerBase::zrtpHandshakeRunning(const Call::Base&) {
    // An empty answer rather than false: the base leaves the handshake tone alone in both
    // directions.
    return {};
}

void ControllerBase::checkAndPlayRingtoneForCall(const Call::Base& call) {
    if (!_ringing)
        return;
    // Tested before anything else, so that silencing a call also ends ringing that is already
    // under way.
    if (call.ringingSilenced()) {
        if (_ringing->isVibrating() || _ringing->isSounding()) {
            logInfo("Set Ringing off from checkAndPlayRingtoneForCall", "ringing");
            _ringing->stopRinging();
        }
        return;
    }
    // A further incoming call joins the ringing in progress instead of starting its ringtone over.
    if (_ringing->isVibrating() || _ringing->isSounding())
        return;
    const Rurezizer::RingerSetting setting = getRingerSetting();
    // Ringing is skipped only when both components are 2. If just the second is 2, ringing still
    // starts and ringFeeder supplies no sound for it.
    if (setting.first == 2 && setting.second == 2)
        return;
    if (!_ringing->shouldPlayRingtone())
        return;
    if (auto source = ringtoneForCall(call.event())) {
        logInfo("Set Ringing on from checkAndPlayRingtoneForCall", "ringing");
        _ringing->startRinging(std::move(source));
    }
}

Rurezizer::RingerSetting ControllerBase::getRingerSetting() {
    Rurezizer::RingerSetting setting;
    if (Keys* keys = sharedKeys())
        setting = Rurezizer::RingerSetting::fromText(keys->ringerSettingOverride.getStringValue().view());
    // 0 means unset, and each component is filled in separately: an override of 2 and 0 with
    // hardware values of 1 and 1 gives 2 and 1. The hardware is not asked when both are set.
    if (setting.first == 0 || setting.second == 0) {
        const Rurezizer::RingerSetting hardware = getHardwareRingerSetting();
        if (setting.first == 0)
            setting.first = hardware.first;
        if (setting.second == 0)
            setting.second = hardware.second;
    }
    // The copy ringFeeder reads on its audio thread. It is brought up to date only by calls of
    // this method, which is why handleSettingsChanged calls it and ignores the result.
    _ringerSoundOn.store(setting.second == 1);
    return setting;
}

void ControllerBase::callsChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto calls = repository();
    // Stored-audio playback and recording give way as soon as there is a call.
    if (calls && calls->getCallCount(false) > 0) {
        if (_recording)
            _recording->stopRecording();
        if (_playback) {
            logInfo("playbackInterface stopPlayback", "calls");
            _playback->stopPlayback();
        }
    } else if (_muteMask.load() != 0 || _fileEnded) {
        // No call is left to play a file into.
        (void)stopFilePlayback();
        // No call is left to keep a microphone muted for.
        const std::int32_t mask = _muteMask.exchange(0);
        // The mask is already cleared, so the callback sees the new state. With both bits muted
        // two notices go out, one for each kind.
        if (mask & Rurezizer::Microphone::Simulated)
            notifyMicrophoneChanged(Rurezizer::Microphone::Simulated);
        if (mask & Rurezizer::Microphone::Physical)
            notifyMicrophoneChanged(Rurezizer::Microphone::Physical);
    }
    // Ticks at once, so that entries of a call that has just gone need not wait for the next
    // housekeeping turn.
    tickEntries();
    doCallsChanged();
    doRefresh();
    attemptModeChange();
}

void ControllerBase::attemptModeChange() {
    doAttemptModeChange();
    doRefresh();
    armHousekeeping();
}

// --- microphone

void ControllerBase::setMicrophone(std::int32_t kinds, bool muted) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string::format("setMicrophone: %{} muted: %{}", Rurezizer::Microphone::typeName(kinds),
                                       krel::string_ref(muted ? "true" : "false")));
        s.add_field("State", krel::string_ref("microphone"));
    }
    const std::int32_t mask = _muteMask.load();
    if (((mask & kinds) != 0) == muted)
        return;
    _muteMask.store(muted ? (mask | kinds) : (mask & ~kinds));
    notifyMicrophoneChanged(static_cast<Rurezizer::Microphone::Type>(kinds));
}

void ControllerBase::notifyMicrophoneChanged(Rurezizer::Microphone::Type kind) {
    // Posted so that the callback does not run inside setMicrophone or callsChanged. It is looked
    // up when the message runs, so one replaced in the meantime gets the notice.
    _notifications.post(krel::make_message([this, kind] {
        if (!_microphoneChanged.empty())
            _microphoneChanged(kind);
    }));
}

void ControllerBase::setMicrophoneChangedCallback(MicrophoneChangedCallback callback) {
    _microphoneChanged = std::move(callback);
}

void ControllerBase::setRingtoneProvider(RingtoneProvider provider) {
    _ringtoneProvider = std::move(provider);
}

std::unique_ptr<Ringtone::Base> ControllerBase::ringtoneForCall(const CallEventPointer& call) {
    if (_ringtoneProvider.empty())
        return nullptr;
    return _ringtoneProvider(call);
}

// --- DTMF

void ControllerBase::sendDtmf(std::int32_t mode, char digit, const krel::string& routeKey) {
    stopEntries(played, {}, PlaybackTag::Dtmf);
    stopEntries(sent, {}, PlaybackTag::Dtmf);
    // Stored before the key is queued: by the time the capture path finds the key, it already
    // replaces the microphone's audio as this mode asks.
    _dtmfMode.store(mode);
    attemptModeChange();

    const std::int32_t amplitude = keypadToneAmplitude();
    const bool soundOn = getRingerSetting().second == 1;
    const bool evenIfMuted = keyBool(false, [](Keys& k) { return k.playDTMFEvenIfMuted.getCurrentValue(); });
    // The ringer's sound setting also governs the key tone, unless the preference overrides it.
    // The amplitude test comes into play for keypad volumes up to 5.
    if (amplitude >= 1 && (soundOn || evenIfMuted))
        playTone(makeEntry(std::make_unique<ToneGenerator::DTMF>(digit, static_cast<float>(amplitude),
                                                                 static_cast<float>(playbackSampleRate())),
                           PlaybackTag::Dtmf, CallEventPointer(), routeKey));

    if (mode & dtmfInBand) {
        // Made at the capture rate for the peer. The tone goes into the _inBand queue and not into
        // the sent list, whose entries sound together, so keys pressed quickly follow one another.
        const std::int32_t level = keyInt(8192, [](Keys& k) { return k.dtmfAmplitude.getCurrentValue(); });
        auto tone = makeEntry(
            std::make_unique<ToneGenerator::DTMF>(digit, static_cast<float>(level), static_cast<float>(captureSampleRate())),
            PlaybackTag::Dtmf, CallEventPointer(), routeKey);
        tone->duration = _dtmfDuration.load();
        // The pause is timed by its stopwatch; silence has no rate, so its fades are instant.
        auto pause = makeEntry(std::make_unique<ToneGenerator::Silence>(), PlaybackTag::Untagged, CallEventPointer(),
                               routeKey);
        // Separates two presses of the same key, which would otherwise run into a single long
        // tone.
        pause->duration = 100;
        const std::lock_guard<std::mutex> held(_lock);
        _inBand.push_back(std::move(tone));
        _inBand.push_back(std::move(pause));
    }
    if (mode & dtmfRfc2833) {
        logInfo("Set DTMF on. DTMF mode RFC2833 enabled", "dtmf");
        const std::lock_guard<std::mutex> held(_lock);
        // Only queued here; processCapturedAudio gives it its start and end time when its turn
        // comes, while the number of end packets is fixed now.
        _rfc2833.emplace_back(digit, _rfc2833EventEndFrames.load());
    }
}

void ControllerBase::stopDtmf() {
    // Ends the tones of the entry lists and the replacing of the microphone's audio. The queues
    // _inBand and _rfc2833 are left alone, so a key released early still goes out at its full
    // length.
    stopEntries(played, {}, PlaybackTag::Dtmf);
    stopEntries(sent, {}, PlaybackTag::Dtmf);
    _dtmfMode.store(0);
    _dtmfStopTime = static_cast<double>(nowMs()) / 1000.0;
    // Each release restarts the 500 ms, so a quickly typed number leads to one mode change after
    // its last key instead of one per key.
    _dtmfRelease.cancel_all();
    _dtmfRelease.post_delayed(krel::make_message([this] { attemptModeChange(); }), 500);
}

// --- the capture path

std::int32_t ControllerBase::processCapturedAudio(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    const std::int32_t rate = captureSampleRate();
    const std::int32_t mode = _dtmfMode.load();
    const std::int64_t now = nowMs();
    // Set when a simulated microphone stops. The first block afterwards resets the endpoint's
    // source, once; without an endpoint the flag is cleared all the same.
    if (_simulatedMicrophoneDone.load()) {
        const std::lock_guard<std::mutex> held(_lock);
        if (_handle)
            _handle->source().audioDataSourceReset();
        _simulatedMicrophoneDone.store(false);
    }

    bool eventWritten = false;
    PlaybackEntry* inBand = nullptr;
    {
        const std::lock_guard<std::mutex> held(_lock);
        // The end of one event starts the gap to the next. Only the front event is ever started,
        // so events go out singly: with a gap of 50 ms and an end at 1000, the next starts with
        // the first block after 1050.
        if (!_rfc2833.empty() && _rfc2833.front().finished(now)) {
            _rfc2833.pop_front();
            _lastEventEndMs = now;
        }
        if (!_inBand.empty() && _inBand.front()->state == PlaybackEntry::Finished)
            _inBand.pop_front();
        if (!_rfc2833.empty() && !_rfc2833.front().started && now - _lastEventEndMs > _dtmfGap.load()) {
            Rfc2833Event& event = _rfc2833.front();
            event.started = true;
            event.startMs = now;
            event.endMs = now + _dtmfDuration.load();
        }
        if (!_inBand.empty() && _inBand.front()->state == PlaybackEntry::Idle)
            (void)_inBand.front()->start();
        if (_handle && !_rfc2833.empty() && _rfc2833.front().started) {
            Rfc2833Event& event = _rfc2833.front();
            // Until the end time each block sends a plain event packet, then one packet marked as
            // the end per block until the wanted number is reached: started at 1000 with 200 ms
            // and 3 end packets, the marking begins at 1200 and takes three blocks.
            const bool end = now >= event.endMs;
            if (!end || event.endPacketsSent < event.endPacketsWanted) {
                if (end)
                    ++event.endPacketsSent;
                // The count is passed when the event stands in for this block's audio. With
                // in-band tones also on, the audio is written as well, and the event goes with 0
                // samples.
                _handle->sink().audioDataSinkWriteDTMF(rate, event.code, end, (mode & dtmfInBand) ? 0 : count);
                eventWritten = true;
            }
        }
        // With in-band tones the microphone is blanked so that the tone goes out alone; with
        // events only, noise takes its place. A mode with just the local bit leaves the microphone
        // as it is. This must come before the mixing, which would otherwise be overwritten.
        if (mode != 0) {
            if (mode & dtmfInBand)
                std::fill(samples, samples + count, std::int16_t{0});
            else if (mode & dtmfRfc2833)
                _comfortNoise->fill(samples, count);
        }
        if (!_inBand.empty())
            inBand = _inBand.front().get();
    }
    // The tone lists carry their own lock; the controller's is not held while they mix.
    if (_entries)
        _entries->mix(_entries->sentAudioEntries, samples, count);
    const std::lock_guard<std::mutex> held(_lock);
    // The head entry stays queued while the lock is free: only this thread removes entries.
    if (_handle && inBand)
        inBand->mixInto(samples, count);
    // Each block reaches the sink once: as audio, or as the event written above. Both happen only
    // when in-band tones accompany the event.
    if (_handle && !(eventWritten && !(mode & dtmfInBand)))
        _handle->sink().audioDataSinkWrite(rate, std::span<const std::int16_t>(samples, static_cast<std::size_t>(count)));
    // The block counts as consumed even without an endpoint.
    return count;
}

std::int32_t ControllerBase::captureHandler(std::int16_t* samples, std::int32_t count, std::int32_t) {
    // While a simulated microphone is installed it feeds the capture path itself, so the device's
    // audio is refused here and the two do not interleave.
    if (_simulatedInstalled.load())
        return 0;
    // Muting zeroes the block but still passes it on, so files, injected tones and key presses
    // reach the peer from a muted microphone.
    if (_muteMask.load() & Rurezizer::Microphone::Physical)
        std::fill(samples, samples + std::max(count, 0), std::int16_t{0});
    return processCapturedAudio(samples, count);
}

void ControllerBase::simulatedMicrophoneCapture(const std::int16_t* samples, std::int32_t count) {
    // The simulated microphone's block is its own; the capture path writes into a copy.
    std::array<std::int16_t, 4096> block{};
    // Longer blocks are cut to the size of the copy: 10,000 samples go through as 4096, 4096 and
    // 1808. Mute is looked at for each piece.
    while (count > 0) {
        const std::int32_t take = std::min<std::int32_t>(count, static_cast<std::int32_t>(block.size()));
        if (_muteMask.load() & Rurezizer::Microphone::Simulated)
            std::fill(block.begin(), block.begin() + take, std::int16_t{0});
        else
            std::memcpy(block.data(), samples, static_cast<std::size_t>(take) * sizeof(std::int16_t));
        processCapturedAudio(block.data(), take);
        samples += take;
        count -= take;
    }
}

// --- feeders

std::int32_t ControllerBase::callFeeder(std::int16_t* samples, std::int32_t count, std::int32_t extra) {
    if (count <= 0)
        return 0;
    std::int32_t read = 0;
    {
        const std::lock_guard<std::mutex> held(_lock);
        if (_handle) {
            const krel::time::ntp_timestamp now = krel::time::to_ntp(krel::time::now());
            read = _handle->source().audioDataSourceRead(playbackSampleRate(), samples, count, extra, now);
        }
    }
    // The rest of a short read becomes silence, so that the tones are mixed onto defined samples:
    // 100 of 160 leaves 60 zeros, and a negative result clears the whole block.
    if (read < count)
        std::fill(samples + std::max(read, 0), samples + count, std::int16_t{0});
    if (_entries)
        _entries->mix(_entries->playedAudioEntries, samples, count);
    // The full count is reported even without an endpoint, so tones such as the end tone still
    // sound after the media has gone.
    return count;
}

std::int32_t ControllerBase::ringFeeder(std::int16_t* samples, std::int32_t count, std::int32_t) {
    if (!_ringing || _ringing->player() == nullptr)
        return 0;
    if (_ringerSoundOn.load())
        return _ringing->player()->generate(samples, count);
    // The refresh may change modes and feeds, which a feed must never do from inside itself: the
    // main thread runs it.
    if (_mainThread && !_ringRefreshPosted.exchange(true))
        _mainThread->post(krel::make_guarded_message(_alive, [](Alive& alive) {
            ControllerBase& self = *alive.self;
            // Cleared before the refresh, so a feed that finds the sound still off can ask again.
            // Until then the flag keeps further feeds from piling up messages.
            self._ringRefreshPosted.store(false);
            if (self._ringing)
                self._ringing->refreshRinging();
        }));
    return 0;
}

std::int32_t ControllerBase::playbackFeeder(std::int16_t* samples, std::int32_t count, std::int32_t) {
    if (!_playback || _playback->source() == nullptr)
        return 0;
    return _playback->source()->generate(samples, count);
}

ControllerBase::Feeder ControllerBase::makeFeeder(FeederKind kind) {
    // The feeders capture this, so whoever receives one through doUpdateFeeds has to drop it
    // before the controller is destroyed. The kind None gives an empty one.
    switch (kind) {
    case FeederKind::Call:
        return Feeder([this](std::int16_t* s, std::int32_t n, std::int32_t e) { return callFeeder(s, n, e); });
    case FeederKind::Ring:
        return Feeder([this](std::int16_t* s, std::int32_t n, std::int32_t e) { return ringFeeder(s, n, e); });
    case FeederKind::Playback:
        return Feeder([this](std::int16_t* s, std::int32_t n, std::int32_t e) { return playbackFeeder(s, n, e); });
    case FeederKind::None:
        break;
    }
    return Feeder();
}

void ControllerBase::doUpdateFeedsFor(FeederKind kind) {
    _feeder = kind;
    doUpdateFeeds(makeFeeder(kind));
}

void ControllerBase::postAttemptModeChange() {
    _modeChanges.post(krel::make_message([this] { attemptModeChange(); }));
}

void ControllerBase::updateFeeds() {
    logInfo("BRIDGE\n updateFeeds\n", "feeds");
    // One source at a time feeds the device: ringing comes before stored playback, and the call
    // feeder is the choice when neither applies, whether or not there is a call.
    FeederKind kind = FeederKind::Call;
    if (_ringing && _ringing->player() != nullptr && _ringing->shouldPlayRingtone()) {
        logInfo("Setting ring feeder\n", "feeds");
        kind = FeederKind::Ring;
    } else if (_playback && _playback->isPlaying() && _playback->sourceValid()) {
        logInfo("Setting playback feeder\n", "feeds");
        kind = FeederKind::Playback;
    } else {
        logInfo("Setting call feeder\n", "feeds");
    }
    doUpdateFeedsFor(kind);
}

// --- silence injection

void ControllerBase::startInjectingSilence(const std::string& reason) {
    // The reasons form a set: the timer runs as long as at least one is held. Starting twice for
    // the same reason counts once, so a single stop takes it back.
    if (!_silenceReasons.insert(reason).second || _silenceRunning)
        return;
    logInfo("ControllerBase::startInjectingSilence()\n", "silence");
    _silenceRunning = true;
    _silenceSliceStartUs = nowMs() * 1000;
    _silenceTicks.post_repeating(krel::make_message([this] { silenceTick(); }), silenceTickMs);
}

void ControllerBase::stopInjectingSilence(const std::string& reason) {
    // A reason that was not held changes nothing, and the timer ends only when the last one goes.
    if (_silenceReasons.erase(reason) == 0 || !_silenceRunning || !_silenceReasons.empty())
        return;
    logInfo("ControllerBase::stopInjectingSilence()\n", "silence");
    _silenceTicks.cancel_all();
    _silenceRunning = false;
}

void ControllerBase::silenceTick() {
    const std::int64_t now = nowMs() * 1000;
    // The amount follows the time really passed and not the nominal 10 ms, so a late tick makes up
    // for itself: 12 ms at 16,000 samples a second are 192 samples, fed as 128 and 64.
    const std::int64_t elapsedUs = std::max<std::int64_t>(now - _silenceSliceStartUs, 0);
    _silenceSliceStartUs = now;
    std::int64_t samples = elapsedUs * captureSampleRate() / 1'000'000;
    // After a long stall the rest is dropped, as the slice start has already moved on: 100 ms at
    // 16,000 would be 1600 samples, of which 1024 are fed.
    samples = std::min<std::int64_t>(samples, maxSilenceSamples);
    std::array<std::int16_t, silenceBlock> block{};
    while (samples > 0) {
        const std::int32_t take = static_cast<std::int32_t>(std::min<std::int64_t>(samples, silenceBlock));
        // Cleared for each round, because the capture path writes tones and noise into the block
        // it is given.
        block.fill(0);
        processCapturedAudio(block.data(), take);
        samples -= take;
    }
}

// --- simulated microphone

bool ControllerBase::installSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator) {
    // A running simulation is not replaced; the new generator is destroyed when this returns
    // false.
    if (_simulatedMicrophone || !generator)
        return false;
    _simulatedSource = std::shared_ptr<ToneGenerator::Base>(std::move(generator));
    _simulatedMicrophone = std::make_shared<ToneGenerator::SimulatedMicrophone>(
        static_cast<float>(sourceCaptureSampleRate()), _simulatedSource);
    _simulatedMicrophone->setSink(ToneGenerator::SimulatedMicrophone::Sink(
        [this](const std::int16_t* samples, std::int32_t count) { simulatedMicrophoneCapture(samples, count); }));
    // Set before the callers start the simulation, so captureHandler already turns the device's
    // audio away when the first simulated block arrives.
    _simulatedInstalled.store(true);
    return true;
}

bool ControllerBase::startSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator) {
    if (!installSimulatedMicrophone(std::move(generator)))
        return false;
    _simulatedMicrophone->startSimulation();
    updateFeeds();
    return true;
}

bool ControllerBase::startSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator, std::int32_t limitUs) {
    if (!installSimulatedMicrophone(std::move(generator)))
        return false;
    _simulatedMicrophone->startSimulationWithLimit(limitUs);
    updateFeeds();
    return true;
}

void ControllerBase::startSimulatedMicrophoneFromFile(krel::shared_ptr<krel::deserializer> source, bool stopAtEnd) {
    if (_simulatedMicrophone || !source)
        return;
    auto file = std::make_unique<ToneGenerator::WAVFileToneGenerator2>(sourceCaptureSampleRate(), std::move(source), false);
    if (!file->hasChain())
        return;
    if (!stopAtEnd) {
        startSimulatedMicrophone(std::move(file));
        return;
    }
    // Keeps the division below from failing on a file that reports a rate of 0.
    const std::int64_t rate = std::max<std::int64_t>(file->fileSampleRate(), 1);
    // Samples to microseconds by way of milliseconds: 80,000 samples at 8000 a second give 10,000
    // ms and so 10,000,000 us. The limit is a 32-bit number, so files longer than about 35 minutes
    // stop there.
    const std::int64_t limit = std::min<std::int64_t>(static_cast<std::int64_t>(file->playbackLength()) * 1000 / rate * 1000,
                                                      INT32_MAX);
    startSimulatedMicrophone(std::move(file), static_cast<std::int32_t>(limit));
}

void ControllerBase::stopSimulatedMicrophone() {
    _simulatedSource.reset();
    if (_simulatedMicrophone) {
        // The simulation ends and loses its sink before the installed flag is cleared below, so
        // the device's audio is let in only when simulated blocks have ceased.
        _simulatedMicrophone->stopSimulation();
        _simulatedMicrophone->setSink({});
        _simulatedMicrophone.reset();
    }
    _simulatedInstalled.store(false);
    // Makes processCapturedAudio reset the endpoint's source with the next block.
    setSimulatedMicrophoneDone(true);
    updateFeeds();
}

// --- housekeeping

std::int32_t ControllerBase::housekeepingInterval() const {
    // With entries to tick or work pending the next tick is a second away, otherwise a minute, so
    // an idle bridge seldom wakes.
    const bool tones = _entries && !_entries->empty();
    return tones || _pendingWork > 0 ? 1000 : 60000;
}

void ControllerBase::armHousekeeping() {
    _housekeeping.cancel_all();
    const std::int64_t now = nowMs();
    std::int64_t due = now + housekeepingInterval();
    // A due time already set is kept when earlier, even one that has passed (the tick then runs at
    // once): re-arming from every mode change must never postpone an overdue tick.
    if (_housekeepingArmed && _housekeepingDueMs < due)
        due = std::max(_housekeepingDueMs, now);
    // With 5000 already set, a call at 4500 that would give 5500 keeps 5000 and waits 500 ms; a
    // call at 5200 gives 5200 and waits 0.
    _housekeepingDueMs = due;
    _housekeepingArmed = true;
    _housekeeping.post_delayed(krel::make_message([this] { housekeepingTick(); }),
                               static_cast<std::int32_t>(due - now));
}

void ControllerBase::housekeepingTick() {
    // Cleared first: the due time of this very tick has passed, and armHousekeeping would
    // otherwise keep it and run tick after tick without a pause.
    _housekeepingArmed = false;
    tickEntries();
    bool handle = false;
    {
        const std::lock_guard<std::mutex> held(_lock);
        handle = _handle != nullptr;
    }
    if (!handle) {
        if (!_playback || !_playback->isPlaying()) {
            const double now = static_cast<double>(nowMs()) / 1000.0;
            // In seconds. The check is also skipped while an endpoint is attached or stored audio
            // plays, so it may come later than the period says.
            const double period = _pendingWork > 0 ? 10.0 : 600.0;
            if (now - _lastHousekeepingCheck >= period) {
                _lastHousekeepingCheck = now;
                // Deleting old recordings has no store on this platform: nothing is pending.
                if (keyInt(0, [](Keys& k) { return k.deleteRecordedAudioAfterWeeks.getCurrentValue(); }) != 0)
                    _pendingWork = 0;
            }
        }
        const std::lock_guard<std::mutex> held(_lock);
        // Without an endpoint nobody takes the events; a key left in the queue would otherwise go
        // out into the next call.
        _rfc2833.clear();
    }
    // Delayed saves of the settings depend on this tick, so a save that is due can wait up to a
    // minute while the bridge is idle.
    if (const auto settings = _settingsService.lock())
        if (::PreferenceKeys::Settings* object = settings->settings(); object != nullptr && object->isSaveDue())
            object->save();
    doHousekeeping();
    // Comes last, so the interval is chosen from the entries and the pending work left after this
    // tick.
    armHousekeeping();
}

} // namespace Rtp::Bridge
