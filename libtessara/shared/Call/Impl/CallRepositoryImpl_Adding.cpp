// How calls enter the repository (addCall, connectCall), how one stops telling it anything
// (detachCall), and how dead calls leave it for good (the posted burial).
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Tones and music on hold are handed on and dropped here.
#include "Rtp_Audio.h"

#include <algorithm>
#include <utility>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/CallWithOneWayAudio.h"
#include "shared/Call/CallWithRateCheck.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/RTP/BridgeController.h"
#include "shared/SdkServiceHolder.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
using Rurezizer::EventHistory::CallEvent;

// The group the event asks for. A value that is not plain text (a file reference, say) cannot name a
// group: it is replaced by the empty text, as a missing one is written, so later readers agree.
krel::string wantedGroupId(CallEvent& event) {
    const krel::string_ref key(CallEvent::callGroupIdKey);
    const Rurezizer::EventHistory::Attribute* found = event.attributes.find(key);
    if (found && found->type == Rurezizer::EventHistory::AttributeText)
        return found->value;
    event.setAttribute(key, krel::string_ref());
    return {};
}

void logFailedAdd(const CallEvent* event, const krel::string& groupId) {
    if (auto log = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        log.message("Failed to add call %{} to group %{}", EventMessageText{event}, groupId);
}

void logBurialFailure(const CallEvent* event, State::Type state) {
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        log.message("Burying call %{} failed", EventMessageText{event});
        log.add_field("Call state", State::toString(state));
    }
}

} // namespace

Repository::EventPointer RepositoryImpl::addCall(std::unique_ptr<Base> call) {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (!call)
        krel::throw_general_exception("Cannot add a null call", KREL_LOCATION);
    EventPointer event = call->event();
    connectCall(*call);

    krel::auto_ptr<RepositoryStorage::CallDetails> details(new RepositoryStorage::CallDetails());
    details->call = krel::shared_ptr<Base>(call.release());
    Base& added = *details->call;

    krel::string groupId = event ? wantedGroupId(*event) : krel::string();
    if (groupId.empty())
        groupId = generateUniqueGroupId(event ? event->streamKey : krel::string());

    krel::array<RepositoryChange> changes;
    {
        const Guard held(mLock);
        if (auto log = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
            log.message("Adding call %{} (group %{})", EventMessageText{event.get()}, groupId);
        const ObjectId objectId = getObjectId(added);
        const RepositoryStorage::GroupPointer existing = mStorage.findGroup(groupId.view());
        if (!existing) {
            krel::auto_ptr<RepositoryStorage::GroupDetails> record(new RepositoryStorage::GroupDetails());
            record->group = added.createGroup();
            if (!record->group) {
                logFailedAdd(event.get(), groupId);
                return {};
            }
            record->group->setId(krel::string(groupId));
            if (!record->group->addCall(added)) {
                logFailedAdd(event.get(), groupId);
                return {}; // the records, the new group and the call go with this scope
            }
            const RepositoryStorage::CallPointer stored = mStorage.addCall(std::move(details));
            mStorage.addGroup(stored.get(), std::move(record));
            changes.push_back(RepositoryChange(Change::CallAdded{objectId}));
            changes.push_back(RepositoryChange(Change::GroupCreated{groupId}));
            changes.push_back(RepositoryChange(Change::GroupGotNewCall{groupId, objectId}));
        } else {
            if (!existing->group || !existing->group->addCall(added)) {
                logFailedAdd(event.get(), groupId);
                return {};
            }
            const RepositoryStorage::CallPointer stored = mStorage.addCall(std::move(details));
            mStorage.moveCallToGroup(stored.get(), existing.get());
            changes.push_back(RepositoryChange(Change::CallAdded{objectId}));
            changes.push_back(RepositoryChange(Change::GroupGotNewCall{groupId, objectId}));
        }
        if (!added.pendingDtmfPlan().empty()) {
            if (const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
                group && group->group)
                group->group->setDtmfProgram(added.pendingDtmfPlan());
            added.setPendingDtmfPlan({});
        }
    }
    notifyChanges(std::move(changes));

    const std::uint32_t direction = event ? event->direction : Rurezizer::EventHistory::DirectionUnspecified;
    if (direction == Rurezizer::EventHistory::DirectionIncoming) {
        // A call that comes in while another conversation has the audio waits on hold.
        const krel::optional<krel::string> active = getActiveGroupId();
        if (!active || active->view() == groupId.view())
            unhold(event);
    } else if (direction == Rurezizer::EventHistory::DirectionOutgoing) {
        unhold(event);
    }
    scheduleChangeNotification();
    return event;
}

void RepositoryImpl::connectCall(Base& call) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // Not a dependency of the repository (the bridge follows the repository's calls, and the
    // locator refuses the cycle): taken with the first call, whose media will live in its hub.
    if (!mMediaBridge) {
        try {
            mMediaBridge = Rurezizer::SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
        } catch (const krel::exception&) {
            // No registry running: no bridge, and no media sessions in one.
        }
    }
    using R = RepositoryNotifications;
    call.setStateChangeMessage(this, &R::fireCallStateChanged);
    call.setMediaStateMessage(this, &R::fireCallMediaStateChanged);
    call.setTransferOfferedMessage(this, &R::fireCallTransferOffered);
    call.setTransferResultCallback(
        [this](const EventPointer& event, bool succeeded) { fireCallTransferResult(event, succeeded); });
    call.setSomeStatusMessage(this, &R::fireSomeStatusChanged);
    call.setRemoteHoldRequestMessage(this, &R::fireRemoteControlHoldChangeRequest);
    call.setRemoteUnholdRequestMessage(this, &R::fireRemoteControlUnholdChangeRequest);
    call.setRemoteAnswerRequestMessage(this, &R::fireRemoteControlAnswerRequest);
    if (CallWithRateCheck* rated = call.asCallWithRateCheck())
        armRateNotification(*rated, call.event());
    // The one-way-audio decorator has no call kind yet that reports; its relay (fireOneWayAudio) is
    // connected when one does.
}

void RepositoryImpl::armRateNotification(CallWithRateCheck& rated, const EventPointer& event) {
    // Posted through the call's own source, so it goes with the call; the answer may come before the
    // call joined, when the check's first answer is read from the cache on the next turn, never now.
    rated.setRateNotification(krel::make_message([this, event] { fireRateCheck(event); }));
}

void RepositoryImpl::detachCall(Base& call) {
    KREL_ASSERT_SEQUENCE(mSequence);
    call.disconnectNotifications();
    if (CallWithRateCheck* rated = call.asCallWithRateCheck())
        rated->setRateNotification(krel::auto_ptr<krel::message>());
    if (CallWithOneWayAudio* watched = call.asCallWithOneWayAudio())
        watched->setOneWayAudioCallback(CallWithOneWayAudio::Callback());
}

// ---- burial

void RepositoryImpl::scheduleBurial(const EventPointer& id) {
    if (!isBuryable(id))
        return;
    // Posted, never run here: the caller is still inside the call's own notification.
    mPosted.post(krel::make_message([this, id] { bury(id); }));
}

bool RepositoryImpl::isBuryable(const EventPointer& id) {
    const Base* call = getCall(id);
    if (!call || !isTerminalState(call->state()))
        return false;
    // A pushed call still waiting for its INVITE has more to say; its next change asks again.
    const SipPushed* pushed = call->asSipPushed();
    return !pushed || !pushed->waitingForSipCall();
}

void RepositoryImpl::bury(const EventPointer& id) {
    RepositoryStorage::CallPointer buried;
    const Guard held(mLock);
    const RepositoryStorage::CallPointer details = mStorage.findCall(id.get());
    if (!details)
        return;
    const State::Type state = details->call->state();
    if (!isTerminalState(state)) {
        logBurialFailure(id.get(), state);
        return;
    }
    buried = mStorage.buryCall(details.get());
    if (!buried) {
        logBurialFailure(id.get(), state); // still among the live calls
        return;
    }
    // The identifier will never be reported again: without this the map grows with every call.
    mReportedStates.forget(getObjectId(*buried->call));
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        log.message("Burying call %{}", EventMessageText{id.get()});
}

// ---- the states last reported by identifier

namespace {

bool objectIdLess(const ObjectId& a, const ObjectId& b) noexcept {
    if (a.id.time_low != b.id.time_low)
        return a.id.time_low < b.id.time_low;
    if (a.id.time_mid != b.id.time_mid)
        return a.id.time_mid < b.id.time_mid;
    if (a.id.time_hi_and_version != b.id.time_hi_and_version)
        return a.id.time_hi_and_version < b.id.time_hi_and_version;
    return std::lexicographical_compare(
        std::begin(a.id.clock_seq_and_node), std::end(a.id.clock_seq_and_node),
        std::begin(b.id.clock_seq_and_node), std::end(b.id.clock_seq_and_node));
}

} // namespace

std::int32_t RepositoryImpl::ReportedStates::lowerBound(const ObjectId& id) const noexcept {
    const auto begin = mEntries.begin();
    const auto found =
        std::lower_bound(begin, mEntries.end(), id, [](const Entry& entry, const ObjectId& key) {
            return objectIdLess(entry.objectId, key);
        });
    return static_cast<std::int32_t>(found - begin);
}

krel::optional<State::Type> RepositoryImpl::ReportedStates::last(const ObjectId& id) const {
    KREL_ASSERT_SEQUENCE(mSequence);
    const std::int32_t at = lowerBound(id);
    if (at < mEntries.size() && mEntries[at].objectId == id)
        return static_cast<State::Type>(mEntries[at].state);
    return {};
}

void RepositoryImpl::ReportedStates::set(const ObjectId& id, State::Type state) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const std::int32_t at = lowerBound(id);
    if (at < mEntries.size() && mEntries[at].objectId == id)
        mEntries[at].state = state;
    else
        mEntries.insert(at, Entry{id, state});
}

std::int32_t RepositoryImpl::ReportedStates::count() const noexcept {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mEntries.size();
}

void RepositoryImpl::ReportedStates::forget(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const std::int32_t at = lowerBound(id);
    if (at < mEntries.size() && mEntries[at].objectId == id)
        mEntries.erase(at, 1);
}

} // namespace Call
