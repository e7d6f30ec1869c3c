/*
 * Connects the call storage to the application: lifecycle and reset hooks, change notifications,
 * audio taps, and the callbacks a call fires. Changes leave by two routes:
 * scheduleChangeNotification posts one message for a burst, while notifyChanges delivers detailed
 * records at once. Observer registration belongs to one sequence, which is asserted. The recursive
 * mLock guards what the audio taps read, namely the active group, the storage and the two channel
 * callbacks. Dependencies are resolved in acquire_dependencies and first used in services_started,
 * so that order is required.
 */
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/Call/Impl/CallRepositoryFailures.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Call/CallWithRateCheck.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Call {

namespace {

// A change callback that throws has no caller to tell (it runs from the loop): it is logged and the
// delivery goes on with the next one.
void logFailedChangeCallback(const std::exception_ptr& thrown) { logFailedCallback("Change callback failed", thrown); }

} // namespace

void RepositoryImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RepositoryImpl, Repository>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RepositoryImpl>()); }));
}

// The dispatcher is copied twice and moved last. Members initialize in declaration order, so this
// relies on mPosted being declared after the other two; otherwise they would copy an emptied
// pointer.
RepositoryImpl::RepositoryImpl(krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : mStorage(dispatcher), mChangeNotice(*this, dispatcher), mPosted(std::move(dispatcher)) {}

RepositoryImpl::~RepositoryImpl() {
    // The voice unit's audio threads stop showing us blocks before anything of ours goes.
    detach();
    // Pending burials and deferred work first: they would find the members below gone.
    mPosted.cancel_all();
    mSecondChannelCallback = {};
    mFirstChannelCallback = {};
    mOneWayAudioCallback = {};
    mRateCheckCallback = {};
    mTransferOfferedCallback = {};
    // The rest goes in reverse order of declaration; the lifecycle and reset registrations (the
    // handles of enable_handle2_disposer, a base) are released last.
}

// Only resolves and stores the services; registering with them waits for services_started.
void RepositoryImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    mLifecycle = resolver->resolve<Application::Lifecycle>();
    mPreferenceKeys = resolver->resolve<
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>();
    mNetworkStatus = resolver->resolve<Rurezizer::NetworkStatusService>();
    mResetConditions = resolver->resolve<Rurezizer::Reset::ResetConditionRepository>();
    mAccounts = resolver->resolve<Rurezizer::Account::AccountService>();
}

void RepositoryImpl::services_started() {
    const krel::shared_ptr<Application::Lifecycle> lifecycle = mLifecycle.lock();
    const krel::shared_ptr<Rurezizer::Reset::ResetConditionRepository> conditions = mResetConditions.lock();
    // Without the lifecycle, calls would not be ended at termination, and without the reset
    // conditions a reset would not wait for them, so a missing one stops the start.
    if (!lifecycle || !conditions)
        krel::throw_general_exception("The call repository needs the lifecycle and the reset conditions",
                                      KREL_LOCATION);
    // The lambdas capture this, so the registrations must not outlive the repository; add() ties
    // their handles to it.
    Application::Lifecycle::Callbacks callbacks;
    callbacks.willTerminate = [this] { onApplicationWillTerminate(); };
    add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
    add(lifecycle->addTerminator([this] { return hasFinishedTerminating(); }));
    add(conditions->addCondition(
        [this](const Rurezizer::Reset::ResetMode& mode) { return checkResetCondition(mode); }));
}

// Only starts the hangups. The terminator registered beside it reports when the calls have reached
// a terminal state.
void RepositoryImpl::onApplicationWillTerminate() {
    hangupAllCalls(krel::string(krel::string_ref("Application will terminate")));
}

// With no calls the answer is true, so an idle repository does not hold up termination.
bool RepositoryImpl::hasFinishedTerminating() {
    for (const Base* call : getAllCallsConst(false))
        if (!isTerminalState(call->state()))
            return false;
    return true;
}

Rurezizer::Reset::ResetConditionRepository::Outcome
RepositoryImpl::checkResetCondition(const Rurezizer::Reset::ResetMode& mode) {
    (void)mode; // a reset and a logout end the calls alike
    using Outcome = Rurezizer::Reset::ResetConditionRepository::Outcome;
    const std::lock_guard<std::recursive_mutex> held(mLock);
    // The first call that is not finished decides the outcome, and its dialog id goes into the
    // failure text. An empty list is a success.
    for (const RepositoryStorage::CallPointer& details : mStorage.calls(false)) {
        if (!isTerminalState(details->call->state())) {
            krel::string text;
            krel::format(text, "Call %{} is not in terminal state", details->call->dialogId());
            return Outcome::failure(std::move(text));
        }
    }
    return Outcome::success();
}

// ---- the change notice

RepositoryImpl::ChangeNotice::ChangeNotice(RepositoryImpl& repository,
                                           krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : mRepository(repository), mNotification(std::move(dispatcher)) {
    prepare();
}

// Holding the message means that no notification is pending; schedule() gives it away by posting.
// Calling this while the message is held changes nothing.
void RepositoryImpl::ChangeNotice::prepare() {
    if (mNotification.holds())
        return;
    mNotification = krel::make_message([this] { deliver(); });
}

void RepositoryImpl::scheduleChangeNotification() {
    mChangeNotice.schedule();
}

// Three changes in one loop turn give one delivery: the first posts the message, and the second
// and third find it gone and return. Callbacks get no details, so they must read the current state
// themselves.
void RepositoryImpl::ChangeNotice::schedule() {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (!mNotification.holds())
        return; // posted and not yet delivered: that delivery reports this change too
    // The dump is written when the first change of a burst is scheduled, so it does not show
    // changes that follow before the delivery.
    mRepository.dump();
    mNotification.post();
}

void RepositoryImpl::ChangeNotice::deliver() {
    KREL_ASSERT_SEQUENCE(mSequence);
    // The message is made again before any callback runs, so a change made by a callback can post
    // a new delivery instead of being taken for part of this one.
    prepare();
    // A copy: a callback may add or remove keyed callbacks; that counts from the next delivery.
    krel::array<ChangeCallback> keyed;
    for (const Keyed& entry : mKeyed)
        keyed.push_back(entry.callback);
    // Keyed callbacks run first, in the order of their key addresses and not of registration. Each
    // has its own try block, so one failure does not stop the others.
    for (ChangeCallback& callback : keyed) {
        try {
            callback();
        } catch (...) {
            logFailedChangeCallback(std::current_exception());
        }
    }
    mCallbacks.callAll(logFailedChangeCallback);
}

void RepositoryImpl::dump() {
    // The lock keeps the active group and the storage consistent within one entry. The storage
    // text is built only when the log gives an entry to fill.
    const std::lock_guard<std::recursive_mutex> held(mLock);
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        log.message("Repository dump");
        addOptionalTextField(log, "Active group", mActiveGroupId);
        krel::string text;
        mStorage.dump(text);
        log.details(text.view());
    }
}

// Subscribers run inside this call, before it returns, unlike the change callbacks, which wait for
// the posted message.
void RepositoryImpl::notifyChanges(krel::array<RepositoryChange>&& changes) {
    mChangeSubscribers.notifyChanges(std::move(changes));
}

// This form ends with its handle; the keyed form below lasts until removeChangeCallback is called
// with the same key.
krel::handle2 RepositoryImpl::addChangeCallback(ChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeNotice.add(std::move(callback));
}

void RepositoryImpl::addChangeCallback(const void* key, ChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mChangeNotice.add(key, std::move(callback));
}

void RepositoryImpl::removeChangeCallback(const void* key) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mChangeNotice.remove(key);
}

krel::handle2 RepositoryImpl::ChangeNotice::add(ChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mCallbacks.add(std::move(callback));
}

// Gives the first index whose key is not less than the one sought, or the size when there is none.
// With keys at addresses 10, 20 and 30, 20 gives 1, 25 gives 2 and 40 gives 3. std::less is used
// because the built-in < does not promise a total order over unrelated pointers.
std::int32_t RepositoryImpl::ChangeNotice::lowerBound(const void* key) const noexcept {
    const auto begin = mKeyed.begin();
    const auto found = std::lower_bound(begin, mKeyed.end(), key, [](const Keyed& entry, const void* k) {
        return std::less<const void*>()(entry.key, k);
    });
    return static_cast<std::int32_t>(found - begin);
}

// All checks come before the insert, so a refused callback leaves the list as it was. Inserting at
// the lower bound keeps the keys sorted and unique, which the binary search depends on.
void RepositoryImpl::ChangeNotice::add(const void* key, ChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (callback.empty())
        krel::throw_general_exception("Change callback cannot be null", KREL_LOCATION);
    if (key == nullptr)
        krel::throw_general_exception("Key cannot be null", KREL_LOCATION);
    const std::int32_t at = lowerBound(key);
    if (at < mKeyed.size() && mKeyed[at].key == key)
        krel::throw_general_exception("Change callback for key already exists", KREL_LOCATION);
    mKeyed.insert(at, Keyed{key, std::move(callback)});
}

void RepositoryImpl::ChangeNotice::remove(const void* key) {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (key == nullptr)
        krel::throw_general_exception("Key cannot be null", KREL_LOCATION);
    const std::int32_t at = lowerBound(key);
    // The index may be the size or point at a larger key, so both tests are needed before erasing.
    // An unknown key is ignored, while a null key throws.
    if (at < mKeyed.size() && mKeyed[at].key == key)
        mKeyed.erase(at, 1);
}

void RepositoryImpl::clearRateCheckCallback() {
    KREL_ASSERT_SEQUENCE(mSequence);
    mRateCheckCallback = {};
}
void RepositoryImpl::clearOneWayAudioCallback() {
    KREL_ASSERT_SEQUENCE(mSequence);
    mOneWayAudioCallback = {};
}
void RepositoryImpl::clearFirstChannelCallback() {
    // The audio taps hold the same lock while they run this callback, so clearing from another
    // thread waits for a running call, and none starts afterwards.
    const std::lock_guard<std::recursive_mutex> held(mLock); // the audio thread calls it
    mFirstChannelCallback = {};
}
void RepositoryImpl::clearSecondChannelCallback() {
    const std::lock_guard<std::recursive_mutex> held(mLock);
    mSecondChannelCallback = {};
}

// ---- change records

krel::handle2 RepositoryImpl::subscribeToCallAdded(CallChangeCallback callback) {
    // The eight subscriptions from here on forward to mChangeSubscribers, whose returned handle
    // controls how long the callback stays subscribed.
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToCallAdded(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToCallRemoved(CallChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToCallRemoved(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToGroupCreated(GroupChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToGroupCreated(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToGroupGotNewCall(GroupCallChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToGroupGotNewCall(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToGroupLostCall(GroupCallChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToGroupLostCall(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToGroupRemoved(GroupChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToGroupRemoved(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToGroupSplit(SplitCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToGroupSplit(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToGroupMerged(MergeCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mChangeSubscribers.subscribeToGroupMerged(std::move(callback));
}

// ---- the audio taps

std::int32_t RepositoryImpl::monitorFirstChannel(const AudioFormat& format, const std::int16_t* samples,
                                                 std::int32_t count) {
    // Held for the whole block, callbacks included, so the group and its members stay put during
    // the walk. A slow callback therefore delays whoever else needs the lock.
    const std::lock_guard<std::recursive_mutex> held(mLock);
    if (!mActiveGroupId)
        return 0;
    const RepositoryStorage::GroupPointer group = mStorage.findGroupUnderOwnersLock(mActiveGroupId->view());
    if (!group)
        return 0;
    // The compound |= evaluates its right side each time, so every member receives the block even
    // after one has used it. Members answering 0, 1, 0 give a result of 1.
    bool used = false;
    if (group->recordingState == RecordingStatus::recording && group->group)
        for (Base* member : group->group->calls())
            used |= member->recordFirstChannel(format, samples, count) == 1;
    // Called once per block with the group's id, whether or not the group is recording.
    if (!mFirstChannelCallback.empty())
        used |= mFirstChannelCallback(*mActiveGroupId, format, samples, count) == 1;
    return used ? 1 : 0;
}

std::int32_t RepositoryImpl::monitorSecondChannel(const AudioFormat& format, const std::int16_t* samples,
                                                  std::int32_t count) {
    const std::lock_guard<std::recursive_mutex> held(mLock);
    if (!mActiveGroupId)
        return 0;
    const RepositoryStorage::GroupPointer group = mStorage.findGroupUnderOwnersLock(mActiveGroupId->view());
    // Unlike in the first channel, the group object is required up front, because here the
    // callback also works per member.
    if (!group || !group->group)
        return 0;
    bool used = false;
    const bool recording = group->recordingState == RecordingStatus::recording;
    // Each member may record the block, and the callback is then called with that member's event,
    // so a group of three calls gives three callbacks for one block.
    for (Base* member : group->group->calls()) {
        if (recording)
            used |= member->recordSecondChannel(format, samples, count) == 1;
        if (!mSecondChannelCallback.empty())
            used |= mSecondChannelCallback(member->event(), format, samples, count) == 1;
    }
    return used ? 1 : 0;
}

std::int32_t RepositoryImpl::onCapture(std::uint32_t sampleRate, const std::int16_t* samples, std::int32_t count) {
    // Captured blocks go to the first channel and rendered blocks to the second; the tap's answer,
    // 1 for used and 0 for not, is passed back unchanged.
    return monitorFirstChannel(AudioFormat{static_cast<std::int32_t>(sampleRate), 1}, samples, count);
}

std::int32_t RepositoryImpl::onRender(std::uint32_t sampleRate, const std::int16_t* samples, std::int32_t count) {
    return monitorSecondChannel(AudioFormat{static_cast<std::int32_t>(sampleRate), 1}, samples, count);
}

// ---- a call's handlers

void RepositoryImpl::fireCallMediaStateChanged(const EventPointer& event) {
    KREL_ASSERT_SEQUENCE(mSequence);
    Base* call = getCall(event);
    if (!call)
        return; // buried: nothing to re-arm
    // Armed again before the observers run, so the renewal does not depend on what they do to the
    // call.
    call->setMediaStateMessage(this, &RepositoryNotifications::fireCallMediaStateChanged);
    // An observer may remove the call during this walk, so the pointer fetched above is not used
    // again and the call is looked up afresh for the security observers.
    mMediaStateObservers.callAll(logFailedChangeCallback, event);
    // The call re-reads its streams' security descriptions whenever its media change.
    if (Base* still = getCall(event); still && still->asCallWithSecurity())
        mSecurityObservers.callAll(logFailedChangeCallback, event);
}

void RepositoryImpl::fireRateCheck(const EventPointer& event) {
    // A later check of the same call (a new checker) answers again: the notice is one-shot, so it is
    // armed anew before anyone hears of this answer.
    if (Base* call = getCall(event); call && call->asCallWithRateCheck())
        armRateNotification(*call->asCallWithRateCheck(), event);
    // A single slot, not a list: with no callback set the answer is dropped, though the notice has
    // been armed again.
    if (!mRateCheckCallback.empty())
        mRateCheckCallback(event);
}

void RepositoryImpl::fireOneWayAudio(const AgentId& agent, const EventPointer& event) {
    if (!mOneWayAudioCallback.empty())
        mOneWayAudioCallback(agent, event);
}

// ---- the SDK context's and the registration agents' questions

krel::array<Repository::Listed> RepositoryImpl::listCalls() {
    KREL_ASSERT_SEQUENCE(mSequence);
    const std::lock_guard<std::recursive_mutex> held(mLock);
    krel::array<Listed> out;
    // Live calls are listed before dead ones, each group in storage order. The entries are
    // snapshots of account and state, taken under the lock.
    for (bool dead : {false, true})
        for (const RepositoryStorage::CallPointer& details : mStorage.calls(dead))
            out.push_back(Listed{details->call->accountId(), details->call->state(), details->call->event().get()});
    return out;
}

Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>
RepositoryImpl::takeIncomingCall(krel::string_ref agentId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // The arrival's history reads and writes (the conversation, the new event, its ringing) share
    // one commit, made once the ringing response has left.
    if (Rurezizer::EventHistory::Storage* storage = Rurezizer::EventHistory::currentStorage())
        storage->deferCommit();
    return admitPendingIncomingCall(AgentId(agentId));
}

Base* RepositoryImpl::callForEvent(const Rurezizer::EventHistory::CallEvent& event) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const std::lock_guard<std::recursive_mutex> held(mLock);
    const RepositoryStorage::CallPointer details = mStorage.findCallIn(&event, false);
    // The pointer does not keep the call alive and the lock ends on return, so the caller must use
    // it on this sequence before the call can be removed. Null means that no call was found.
    return details ? details->call.get() : nullptr;
}

void RepositoryImpl::hangupAllCalls(const krel::string& reason) {
    KREL_ASSERT_SEQUENCE(mSequence);
    hangupLiveCalls(reason, nullptr);
}

} // namespace Call

namespace Call {

// ---- the slots and the list the handlers above read

krel::handle2 RepositoryImpl::subscribeToMediaStateChanged(EventCallback callback) {
    // Media and security observers are lists, so several can subscribe, and each ends with its own
    // handle.
    KREL_ASSERT_SEQUENCE(mSequence);
    return mMediaStateObservers.add(std::move(callback));
}
krel::handle2 RepositoryImpl::subscribeToSecurityChanged(EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mSecurityObservers.add(std::move(callback));
}
void RepositoryImpl::setRateCheckCallback(EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // Setting replaces the earlier callback, so there is one listener at a time; the same holds
    // for one-way audio and both channels.
    mRateCheckCallback = std::move(callback);
}
void RepositoryImpl::setOneWayAudioCallback(OneWayAudioCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mOneWayAudioCallback = std::move(callback);
}
void RepositoryImpl::setFirstChannelCallback(FirstChannelCallback callback) {
    // The taps test this slot and then call it under mLock; replacing it under the same lock keeps
    // it from changing between those two steps.
    const std::lock_guard<std::recursive_mutex> held(mLock);
    mFirstChannelCallback = std::move(callback);
}
void RepositoryImpl::setSecondChannelCallback(SecondChannelCallback callback) {
    const std::lock_guard<std::recursive_mutex> held(mLock);
    mSecondChannelCallback = std::move(callback);
}

} // namespace Call
