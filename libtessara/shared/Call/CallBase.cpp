/*
 * Carries the behaviour a call has whatever its signalling: publishing its state, notifying a
 * repository, building reject responses, holding with music, saving its history event and
 * recording its audio. A state change enters through fireStateChanged, which posts two messages:
 * one reads state() when it runs and feeds the belt, the other tells the repository. Repository
 * notices are one-shot, so a posted one must be installed again before it can go out a second
 * time. Recording is set up in ensureRecorder, which hands the finished controller through an
 * atomic pointer to the two taps that feed it samples. Services are held weakly or looked up
 * afresh, so the code using them has a branch for their absence.
 */
#include "shared/Call/CallBase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "Rtp_Audio.h"
#include "krel_file.h"
#include "krel_formatter.h"
#include "krel_message_loop.h"
#include "krel_time.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallHoldMusic.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Recorder/Recorder.h"
#include "shared/Recorder/RecorderStorageService.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Call {

namespace {

// The result borrows the characters and carries their length, so it needs no terminator but must
// not outlive the text.
std::string_view view(krel::array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// Two misses lead to "?": no descriptor found, or a descriptor that has no codec attached.
krel::string codecName(const krel::optional<Registrator::CodecDescriptor>& found) {
    if (!found || !found->codec)
        return krel::string(krel::string_ref("?"));
    return krel::string(found->codec->encodingName());
}

// A placed call's INVITE leaves a few messages after its first state change (once the signalling
// addresses and the media offer are ready), and an answered call's 200 a few messages after it is
// answered (once its media answer is ready): the commit of such a step waits until the call's next
// state change, or this long at most, so that the INVITE or the 200 does not wait for the disk.
constexpr std::int32_t signallingCommitWaitMs = 200;

// The recording attribute carries the flag word the history gives it when it imports older call
// records, so that both kinds of record read the same.
constexpr std::uint32_t recordingAttributeFlags = 3072;

} // namespace

// Audio plus sendVideo gives 1 | 4 = 5, and fromBits(5) sets the same two flags again.
std::uint32_t DesiredMedia::bits() const noexcept {
    return (audio ? 1u : 0u) | (receiveVideo ? 2u : 0u) | (sendVideo ? 4u : 0u) | (fourth ? 8u : 0u) |
           (fifth ? 16u : 0u);
}

// The values are matched to the fields by position, so the order here must follow the declaration
// order in DesiredMedia. Bits above the fifth are ignored: 37 (32 + 5) reads the same as 5.
DesiredMedia DesiredMedia::fromBits(std::uint32_t bits) noexcept {
    return DesiredMedia{(bits & 1u) != 0, (bits & 2u) != 0, (bits & 4u) != 0, (bits & 8u) != 0, (bits & 16u) != 0};
}

// The temporary catalogue lives until the whole expression ends, so it still exists while
// codecName copies the name out of the descriptor.
krel::string firstCatalogueCodecName(krel::string_ref identifier) {
    return codecName(Registrator::CodecOrder().findAudioCodec(view(identifier)));
}

krel::string secondCatalogueCodecName(krel::string_ref identifier) {
    return codecName(Registrator::CodecOrder().findVideoCodec(view(identifier)));
}

// A call made this way has a null event, which is why saveHistoryEvent, ensureRecorder and
// rejectResponseFor test mEvent before using it.
Base::Base() : Base(EventPointer(), nullptr, {}, {}) {}

Base::Base(EventPointer event, void* creatorContext, krel::string_ref accountId, krel::string_ref accountKey)
    : mEvent(std::move(event)), mAccountId(accountId), mAccountKey(accountKey), mCreatorContext(creatorContext) {
    // The constant is used rather than state(), because a virtual call from this constructor would
    // reach only the version in Base.
    mStateProducer.next(State::Unknown);
    // The holder needs its first message before anything can fire; from then on publishState
    // replaces each message as it runs.
    prepareStateMessage();
}

Base::~Base() {
    // Withdrawn before the recorder stops, so that a tap call starting after this finds null and
    // passes nothing on.
    mTapRecorder.store(nullptr, std::memory_order_release);
    if (mRecorder)
        mRecorder->stop();
    // Notices posted but not yet run name this call; they must not reach the repository after it.
    if (krel::message_loop::exists())
        krel::message_loop::cancel_all(this);
    // These two have sources of their own, which cancelling by this call's address does not name.
    // Their messages capture this and must not run once the object is gone.
    mStateMessageHolder.reset();
    mDeferredFireSource.cancel_all();
}

// ---- services

krel::shared_ptr<Base::PreferencesService> Base::preferences() {
    // An expired reference leads to a new lookup, so a lookup that found nothing is not final and
    // a service that starts later is picked up by the next caller.
    if (!mPreferencesLooked || mPreferences.expired()) {
        mPreferencesLooked = true;
        mPreferences = Rurezizer::SdkServiceHolder::get<PreferencesService>();
    }
    // The caller gets a strong reference, which keeps the service alive while it is being used, or
    // an empty pointer that it has to test.
    return mPreferences.lock();
}

krel::shared_ptr<Registrator::RegistratorAgentService> Base::registratorAgents() {
    if (!mRegistratorAgentsLooked || mRegistratorAgents.expired()) {
        mRegistratorAgentsLooked = true;
        mRegistratorAgents = Rurezizer::SdkServiceHolder::get<Registrator::RegistratorAgentService>();
    }
    return mRegistratorAgents.lock();
}

// The strong reference to the service ends when this returns while the account is only borrowed,
// so callers use the pointer at once and do not store it.
const Registrator::Account* Base::registratorAccount(krel::string_ref accountId) {
    auto agents = registratorAgents();
    if (!agents)
        return nullptr;
    auto account = agents->getRegistratorAccount(krel::string(accountId));
    return account ? &account->get() : nullptr;
}

// Looked up afresh on each call; unlike the other two services, no reference is kept in the
// object.
krel::shared_ptr<Rurezizer::Recorder::RecorderStorageService> Base::recorderStorage() {
    return Rurezizer::SdkServiceHolder::get<Rurezizer::Recorder::RecorderStorageService>().lock();
}

std::unique_ptr<Rurezizer::Recorder::Output>
Base::openRecordingOutput(Rurezizer::Recorder::RecorderStorageService& storage,
                          const Rurezizer::Recorder::RecordingReference& reference, bool multichannel) {
    // The writer comes first because without a file there is nothing to encode into; the caller
    // sees the failure as null.
    std::unique_ptr<Rurezizer::Recorder::RecordingWriter> writer = storage.openRecordingForWriting(reference);
    if (!writer)
        return nullptr;
    auto prefs = preferences();
    const Rurezizer::Recorder::RecordingSettings settings =
        prefs ? Rurezizer::Recorder::recordingSettings(prefs->keys()) : Rurezizer::Recorder::RecordingSettings{};
    // The file's extension decides its encoding, so that the name always tells what is inside; a
    // WAV file takes the WAV format the preference names (PCM16 or, for any other text, u-law).
    krel::string_ref format = settings.format.view();
    // The reference wins over the preference: "ogg" with a preference of "ulaw" is written as
    // opus, and "wav" with a preference of "opus" as ulaw. The format text borrows from settings
    // or from a literal, so settings has to live until createOutput returns.
    if (reference.extension.view() == krel::string_ref("ogg"))
        format = krel::string_ref("opus");
    else if (format == krel::string_ref("opus"))
        format = krel::string_ref("ulaw");
    return Rurezizer::Recorder::createOutput(multichannel ? 1 : 0, std::move(writer), format, settings);
}

// ---- state publication

krel::belts::belt<State::Type> Base::stateOnBelt() const { return mStateProducer.as_belt(); }

void Base::prepareStateMessage() { mStateMessageHolder = krel::make_message([this] { publishState(); }); }

void Base::publishState() {
    // Armed again before the belt is fed, so that a subscriber firing another state change from
    // inside next() finds a message to post.
    prepareStateMessage();
    // Read here and not when the change was fired, so two changes before the message runs reach
    // the belt as the later state alone. One read also keeps the published value and the terminal
    // test in agreement.
    const State::Type now = state();
    mStateProducer.next(now);
    // Completion follows the value, so subscribers receive the terminal state itself before the
    // belt ends.
    if (isTerminalState(now))
        mStateProducer.complete();
}

void Base::fireStateChanged(krel::location where) {
    if (auto s = Rurezizer::callsLogScope.log_debug(where)) {
        s.message("Base::fireStateChanged");
        // Logged before the posting below, which empties the slot; afterwards this would always
        // read 0.
        s.add_field("has state change message", hasStateChangeMessage() ? 1 : 0);
        s.add_field("State", State::toString(state()));
    }
    mStateMessageHolder.post(where);
    // With the slot already empty this does nothing, and the change then reaches only the belt's
    // subscribers.
    postPending(mStateChangeMessage, where);
}

void Base::fireStateChangedAfter(std::int32_t seconds) {
    // The due time is kept beside the timer because the timer may run out sooner than the change
    // is due; fireDeferred compares the clock with it.
    mDeferredFireTime = krel::time::now_seconds64().value + seconds;
    mDeferredFireSource.cancel_all();
    // Whole seconds as milliseconds; a span past the loop's 32-bit timer range waits as long as it can
    // and the due-time check holds the change back until it is really due.
    const std::int64_t delayMs =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, 0, std::numeric_limits<std::int32_t>::max());
    // For 3,000,000 seconds the product is 3,000,000,000 ms, which is cut to 2,147,483,647;
    // fireDeferred then waits for the remaining 852,516 seconds or so. A negative span becomes 0
    // and fires on a coming turn.
    mDeferredFireSource.post_delayed(krel::make_message([this] { fireDeferred(); }),
                                     static_cast<std::int32_t>(delayMs));
}

void Base::fireDeferred() {
    // Zero is what cancelDeferredStateChange leaves behind, so a cancelled change ends here.
    if (mDeferredFireTime == 0)
        return;
    if (krel::time::now_seconds64().value < mDeferredFireTime) {
        // Only a delay cut to the timer's range gets here early: wait for the rest.
        const std::int64_t restMs = std::clamp<std::int64_t>((mDeferredFireTime - krel::time::now_seconds64().value) * 1000, 0,
                                                             std::numeric_limits<std::int32_t>::max());
        // The wait repeats in as many pieces as the span needs, and each piece comes back through
        // the due-time check above.
        mDeferredFireSource.post_delayed(krel::make_message([this] { fireDeferred(); }),
                                         static_cast<std::int32_t>(restMs));
        return;
    }
    fireStateChanged(KREL_LOCATION);
}

void Base::cancelDeferredStateChange() {
    // Clearing the time makes deferredFireTime report that nothing is scheduled and stops
    // fireDeferred at its first test.
    mDeferredFireTime = 0;
    mDeferredFireSource.cancel_all();
}

// ---- notices to the repository

void Base::installMessage(krel::auto_ptr<krel::message>& slot, RepositoryNotifications* repository,
                          RepositoryNotifications::Handler handler) {
    // Stays empty when the repository or the handler is null. A message is installed even then, so
    // the matching has...Message query answers true although running it tells nobody.
    krel::callback<void(const EventPointer&)> notify;
    if (repository && handler)
        notify = krel::callback<void(const EventPointer&)>(
            [repository, handler](const EventPointer& event) { (repository->*handler)(event); });
    // The message holds the repository by plain address and has its own copy of the event pointer.
    // The repository must therefore outlive the message, and a later change of mEvent does not
    // reach messages already installed.
    slot = krel::make_message([notify = std::move(notify), event = mEvent] {
        if (notify)
            notify(event);
    });
}

void Base::postPending(krel::auto_ptr<krel::message>& slot, const krel::location& where) {
    // An empty slot means the notice was never installed or has already gone out. This is what
    // merges repeated firing: three media changes after one installation post one notice.
    if (!slot)
        return;
    krel::message_loop::post(std::move(slot), 0, krel::message::mode::immediate, this, nullptr, where);
}

void Base::setStateChangeMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler) {
    installMessage(mStateChangeMessage, repository, handler);
}
void Base::setMediaStateMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler) {
    installMessage(mMediaStateMessage, repository, handler);
}
void Base::setTransferOfferedMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler) {
    installMessage(mTransferOfferedMessage, repository, handler);
}
void Base::setSomeStatusMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler) {
    installMessage(mSomeStatusMessage, repository, handler);
}
void Base::setRemoteHoldRequestMessage(RepositoryNotifications* repository, RepositoryNotifications::Handler handler) {
    installMessage(mRemoteHoldRequestMessage, repository, handler);
}
void Base::setRemoteUnholdRequestMessage(RepositoryNotifications* repository,
                                         RepositoryNotifications::Handler handler) {
    installMessage(mRemoteUnholdRequestMessage, repository, handler);
}
void Base::setRemoteAnswerRequestMessage(RepositoryNotifications* repository,
                                         RepositoryNotifications::Handler handler) {
    installMessage(mRemoteAnswerRequestMessage, repository, handler);
}

// Notices already posted are not recalled, and the belt is left alone, so subscribers of
// stateOnBelt continue to receive states.
void Base::disconnectNotifications() {
    mStateChangeMessage.reset();
    mMediaStateMessage.reset();
    mTransferOfferedMessage.reset();
    mSomeStatusMessage.reset();
    mTransferResultCallback = TransferResultCallback();
    mRemoteHoldRequestMessage.reset();
    mRemoteUnholdRequestMessage.reset();
    mRemoteAnswerRequestMessage.reset();
}

// Replaces whatever was installed before. The repository is kept by address in all of these, so it
// has to stay alive until they are dropped or have run.
void Base::connectNotifications(RepositoryNotifications& repository) {
    using R = RepositoryNotifications;
    setStateChangeMessage(&repository, &R::fireCallStateChanged);
    setMediaStateMessage(&repository, &R::fireCallMediaStateChanged);
    setTransferOfferedMessage(&repository, &R::fireCallTransferOffered);
    setSomeStatusMessage(&repository, &R::fireSomeStatusChanged);
    setRemoteHoldRequestMessage(&repository, &R::fireRemoteControlHoldChangeRequest);
    setRemoteUnholdRequestMessage(&repository, &R::fireRemoteControlUnholdChangeRequest);
    setRemoteAnswerRequestMessage(&repository, &R::fireRemoteControlAnswerRequest);
    setTransferResultCallback(TransferResultCallback([target = &repository](const EventPointer& event, bool succeeded) {
        target->fireCallTransferResult(event, succeeded);
    }));
}

// This notice and the five after it leave the belt untouched; only fireStateChanged and the
// deferred change that ends in it publish a state.
void Base::fireMediaStateChanged() { postPending(mMediaStateMessage, KREL_LOCATION); }
void Base::fireSomeStatusChanged() { postPending(mSomeStatusMessage, KREL_LOCATION); }
void Base::fireTransferOffered() { postPending(mTransferOfferedMessage, KREL_LOCATION); }
void Base::fireRemoteControlHoldChangeRequest() { postPending(mRemoteHoldRequestMessage, KREL_LOCATION); }
void Base::fireRemoteControlUnholdChangeRequest() { postPending(mRemoteUnholdRequestMessage, KREL_LOCATION); }
void Base::fireRemoteControlAnswerRequest() { postPending(mRemoteAnswerRequestMessage, KREL_LOCATION); }

void Base::fireTransferResult(bool succeeded) {
    if (!mTransferResultCallback)
        return;
    // The callback is copied and not moved out, so each result is delivered without a new
    // installation. The posted message keeps its copy even if the callback is replaced or dropped
    // before it runs.
    krel::message_loop::post(krel::make_message([callback = mTransferResultCallback, event = mEvent, succeeded] {
                                 callback(event, succeeded);
                             }),
                             0, krel::message::mode::immediate, this, nullptr, KREL_LOCATION);
}

// ---- reject, hold, history

RejectResponse Base::rejectResponseFor(const RejectReason& reason) {
    RejectResponse response;
    response.reason = reason.type;
    response.description = reason.text;
    // A do-not-disturb rejection takes code and phrase from the account the call came in on. With
    // no event or an unknown account it falls through to the general reject settings.
    if (reason.type.value() == RejectReason::Type::Dnd().value() && mEvent) {
        if (const Registrator::Account* account = registratorAccount(mEvent->accountId.view())) {
            response.code = krel::string::format("%{}", account->incomingCallResponseOnDoNotDisturbCode);
            response.phrase = account->incomingCallResponseOnDoNotDisturbPhrase;
            return response;
        }
    }
    if (auto prefs = preferences()) {
        response.code = prefs->keys().rejectEverywhereCode.getStringValue();
        response.phrase = prefs->keys().rejectEverywherePhrase.getStringValue();
    }
    // A response needs a code and a phrase: an emptied setting (or none at all) answers "Decline".
    if (response.code.empty())
        response.code = krel::string(krel::string_ref("603"));
    // Code and phrase are filled in separately: a configured code of 486 with an empty phrase is
    // sent as 486 with "Decline".
    if (response.phrase.empty())
        response.phrase = krel::string(krel::string_ref("Decline"));
    return response;
}

void Base::holdWithConfiguredMusic() {
    AudioSource source;
    if (auto prefs = preferences()) {
        Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        // The two callbacks let the path choice test for a regular file and turn a tone name into
        // an asset path; without a context the asset path is empty.
        const krel::string path = holdMusicPath(
            prefs->keys().musicOnHoldEnabled.getStringValue().view(), prefs->keys().mohTone.getStringValue().view(),
            [](krel::string_ref path) {
                return krel::filesystem2::get_kind(path) == krel::filesystem2::kind::file;
            },
            [context](krel::string_ref tone) { return context ? context->assetPath(tone) : krel::string(); });
        if (!path.empty() && context)
            source = context->openAudioFile(path.view(), 8000, true);
    }
    // Reached whether or not a source was opened. With music disabled, no usable path or no
    // context the source is null, and the hold is still requested, only without music.
    hold(std::move(source));
}

void Base::saveHistoryEvent() {
    if (!mEvent)
        return;
    if (mEvent->intAttribute(Rurezizer::EventHistory::CallEvent::callResultKey) ==
        Rurezizer::EventHistory::CallEvent::callResultAnsweredElsewhere) {
        // A call another device answered is kept only where the account asks for it.
        const Registrator::Account* account = registratorAccount(mEvent->accountId.view());
        // An account that is no longer known counts as one that does not ask for such calls, so
        // the event is not saved.
        if (!account || !account->saveAndNotifyCallsAnsweredElseWhere)
            return;
    }
    Rurezizer::EventHistory::Storage* storage = Rurezizer::EventHistory::currentStorage();
    // A live call's step commits after its signalling has gone out; the end of a call commits at
    // once, so that an ended call is in the file whatever happens to the process next.
    const State::Type now = state();
    // Decided once, so that deferring before the save and committing after it cannot both happen,
    // or both be missed, if the state moves in between.
    const bool ended = isTerminalState(now);
    // Has to come before the save, so that the write below falls under the deferral. Trying and
    // IncomingAnswered pass 200 ms, the other live states 0. Without a storage the event is still
    // asked to save itself.
    if (storage && !ended)
        storage->deferCommit(now == State::Trying || now == State::IncomingAnswered ? signallingCommitWaitMs : 0);
    mEvent->saveIfModified();
    // Comes after the save so that the commit includes this write along with whatever earlier
    // steps had deferred.
    if (storage && ended)
        (void)storage->commitDeferredWrites();
}

// ---- recording

bool Base::ensureRecorder(bool multichannel) {
    // The channel layout is fixed by the call that creates the recorder; while one exists, the
    // multichannel argument is not looked at.
    if (mRecorder)
        return true;
    if (!mEvent)
        return false;
    // Everything that can fail comes before mRecorder is set, so a failed attempt leaves neither a
    // recorder nor a history attribute and can simply be repeated.
    auto storage = recorderStorage();
    if (!storage)
        return false;
    Rurezizer::Recorder::RecordingReference record;
    record.storageType = storage->defaultStorageType();
    record.name = storage->makeRecordingName(*mEvent);
    auto prefs = preferences();
    const bool opus = prefs && prefs->keys().recordingFormat.getStringValue().view() == krel::string_ref("opus");
    // Only the exact text "opus" gives "ogg"; other texts, or missing preferences, give "wav".
    // openRecordingOutput goes by this extension when it picks the encoding.
    record.extension = krel::string(krel::string_ref(opus ? "ogg" : "wav"));
    std::unique_ptr<Rurezizer::Recorder::Output> output = openRecordingOutput(*storage, record, multichannel);
    if (!output)
        return false;
    // The mixer mode must match the channel layout passed to openRecordingOutput: interleaved for
    // two channels, mixed down for one.
    mRecorder = std::make_unique<Rurezizer::Recorder::Controller>(
        multichannel ? Rurezizer::Recorder::Mixer::Mode::Interleave : Rurezizer::Recorder::Mixer::Mode::Mix,
        std::move(output));
    // The release store pairs with the acquire loads in the taps: a media thread that sees the
    // pointer also sees the fully built controller.
    mTapRecorder.store(mRecorder.get(), std::memory_order_release);
    const krel::string location = storage->recordingReferenceText(record);
    Rurezizer::EventHistory::putAttribute(mEvent->attributes, Rurezizer::EventHistory::CallEvent::recordingKey,
                                          location.view(), recordingAttributeFlags);
    // The attribute went straight into the event's attributes, so the event is marked by hand for
    // the next saveIfModified; nothing is written to the history here.
    mEvent->markModified();
    return true;
}

bool Base::startRecording(bool multichannel) {
    if (!ensureRecorder(multichannel))
        return false;
    // A paused recorder is resumed so that it carries on with the same recording. In any other
    // state start() decides, and its refusal is returned without a state change being fired.
    const bool started = mRecorder->state() == Rurezizer::Recorder::Controller::State::Paused ? mRecorder->resume()
                                                                                             : mRecorder->start();
    if (!started)
        return false;
    fireStateChanged(KREL_LOCATION);
    return true;
}

bool Base::pauseRecording() {
    if (!mRecorder || !mRecorder->pause())
        return false;
    fireStateChanged(KREL_LOCATION);
    return true;
}

RecordingStatus Base::recordingStatus() const {
    RecordingStatus status;
    if (!mRecorder)
        return status;
    using S = Rurezizer::Recorder::Controller::State;
    // Read once, so both comparisons judge the same moment. States other than Recording and Paused
    // are reported as notRecording, while the seconds still come from the recorder.
    const S state = mRecorder->state();
    status.state = state == S::Recording ? RecordingStatus::recording
                   : state == S::Paused  ? RecordingStatus::paused
                                         : RecordingStatus::notRecording;
    status.seconds = mRecorder->durationSeconds();
    return status;
}

std::int32_t Base::recordFirstChannel(const Rurezizer::Recorder::AudioFormat& format, const std::int16_t* samples,
                                      std::int32_t count) {
    // Loaded once into a local, so the pointer that is tested is the one that is used. Null covers
    // both the time before recording begins and the time after the destructor has withdrawn it.
    Rurezizer::Recorder::Controller* recorder = mTapRecorder.load(std::memory_order_acquire);
    // The recorder takes mono blocks only.
    if (recorder && samples && count > 0 && format.channels == 1)
        (void)recorder->monitorFirst(format.sampleRate, samples, count);
    return 0;
}

std::int32_t Base::recordSecondChannel(const Rurezizer::Recorder::AudioFormat& format, const std::int16_t* samples,
                                       std::int32_t count) {
    // Same conditions as the first channel; only the recorder input differs, which is what lets a
    // multichannel recording keep the two sides apart.
    Rurezizer::Recorder::Controller* recorder = mTapRecorder.load(std::memory_order_acquire);
    // The recorder takes mono blocks only.
    if (recorder && samples && count > 0 && format.channels == 1)
        (void)recorder->monitorSecond(format.sampleRate, samples, count);
    return 0;
}

// ---- inert defaults

bool Base::startMediaWithSource(const DesiredMedia&, AudioSource) { return false; }

// The source arrives by value, so a call kind without hold support destroys it here instead of
// leaking it.
void Base::hold(AudioSource) {}

krel::shared_ptr<Group::Base> Base::createGroup() { return {}; }

krel::string Base::dialActionHeader() const { return krel::string(krel::string_ref("off")); }

// For 0.015625 s the rates give 750, 250 and 125 whole samples; each times 500 over its rate is
// 7.8, truncated to 7 units, or 14 ms. Anything clearly below 0.002 s gives 0.
std::int32_t Base::energyPeriodUnits(double seconds) noexcept {
    // Written as a negated comparison so that NaN is caught along with zero and negative periods.
    if (!(seconds > 0))
        return 0;
    std::int64_t smallest = std::numeric_limits<std::int32_t>::max();
    for (const std::int64_t rate : {48000, 16000, 8000}) {
        const double samples = std::floor(seconds * static_cast<double>(rate));
        // Skips infinite and huge products before the cast to an integer; below this bound the
        // multiplication by 500 stays within 64 bits. If all three rates are skipped, the starting
        // maximum is the result.
        if (!(samples < 1e15))
            continue;
        smallest = std::min(smallest, static_cast<std::int64_t>(samples) * 500 / rate);
    }
    // The minimum started at the 32-bit limit, so the narrowing loses nothing: 10,000,000 s would
    // be 5,000,000,000 units and comes back as 2,147,483,647.
    return static_cast<std::int32_t>(smallest);
}

} // namespace Call
