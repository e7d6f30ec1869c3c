// Hold, unhold and moving calls between groups, and the form of group ids ("xxxx@streamKey").
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

#include <utility>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_random_string.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr std::int32_t groupIdAttempts = 10;

LogStatement openStatement(krel::string_ref message, const Rurezizer::EventHistory::CallEvent* call,
                           krel::location where = krel::location::current()) {
    LogStatement log = Rurezizer::callsLogScope.log_debug(where);
    log.message(message);
    addEventField(log, "callId", call);
    return log;
}

} // namespace

// The call and its group as the storage has them; null group when the call is in none.
struct RepositoryImpl::Filed {
    RepositoryStorage::CallPointer details;
    RepositoryStorage::GroupPointer group;
};

RepositoryImpl::Filed RepositoryImpl::filed(const EventPointer& id) {
    const Guard held(mLock);
    Filed out;
    out.details = mStorage.findCall(id.get());
    if (out.details) {
        const RepositoryStorage::GroupPointer& group = out.details->currentGroup();
        if (group && group->group)
            out.group = group;
    }
    return out;
}

void RepositoryImpl::activateGroupThroughCallHandler(const krel::optional<krel::string>& groupId, bool flag) {
    (void)flag; // the call handler does not read it
    setActiveGroup(groupId);
}

void RepositoryImpl::hold(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    hold(getEvent(id));
}

void RepositoryImpl::hold(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    LogStatement log = openStatement("Hold call", id.get());
    const Filed found = filed(id);
    if (!found.details) {
        log.add_field("error", krel::string_ref("call not found"));
        return;
    }
    Base& call = *found.details->call;
    if (call.holdState().local == HoldState::held) {
        call.holdWithConfiguredMusic();
        return;
    }
    if (!found.group) {
        log.add_field("error", krel::string_ref("group not found"));
        return;
    }
    const krel::string groupId = found.group->id();
    const krel::optional<krel::string> active = getActiveGroupId();
    // Holding the only call of the active group takes the audio away from that group.
    if (found.group->group->calls().size() == 1 && active && active->view() == groupId.view())
        activateGroupThroughCallHandler({}, false);
    call.holdWithConfiguredMusic();
    log.add_field("action", krel::string_ref("call held"));
    dump();
}

void RepositoryImpl::holdWithMusicOnHold(const ObjectId& id, AudioSource source) {
    KREL_ASSERT_SEQUENCE(mSequence);
    holdWithMusicOnHold(getEvent(id), std::move(source));
}

void RepositoryImpl::holdWithMusicOnHold(const EventPointer& id, AudioSource source) {
    KREL_ASSERT_SEQUENCE(mSequence);
    LogStatement log = openStatement("Hold call with music on hold", id.get());
    const Filed found = filed(id);
    if (!found.details) {
        log.add_field("error", krel::string_ref("call not found"));
        return;
    }
    Base& call = *found.details->call;
    if (call.holdState().local == HoldState::held) {
        call.hold(std::move(source));
        return;
    }
    if (!found.group) {
        log.add_field("error", krel::string_ref("group not found"));
        return;
    }
    if (found.group->group->calls().size() == 1)
        activateGroupThroughCallHandler({}, false);
    call.hold(std::move(source));
    log.add_field("action", krel::string_ref("call held with music on hold"));
}

void RepositoryImpl::unhold(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    unhold(getEvent(id));
}

void RepositoryImpl::unhold(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    LogStatement log = openStatement("Unhold call", id.get());
    Filed found = filed(id);
    if (!found.details) {
        log.add_field("error", krel::string_ref("call not found"));
        return;
    }
    Base& call = *found.details->call;
    if (call.holdState().local != HoldState::held)
        return;
    call.unhold();
    log.add_field("action", krel::string_ref("call unheld"));
    found = filed(id);
    if (!found.group) {
        log.add_field("error", krel::string_ref("group not found"));
        return;
    }
    if (found.group->group->calls().size() == 1)
        activateGroupThroughCallHandler(found.group->id(), true);
}

HoldState RepositoryImpl::isCallHeld(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return isCallHeld(getEvent(id));
}

HoldState RepositoryImpl::isCallHeld(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::CallPointer details = mStorage.findCall(id.get());
    if (!details) {
        if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
            log.message("isCallHeld called for non-existing call");
            addEventField(log, "Call ID", id.get());
        }
        return {};
    }
    return details->call->holdState();
}

void RepositoryImpl::moveCall(const ObjectId& id, const krel::string& targetGroupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    moveCall(getEvent(id), targetGroupId);
}

void RepositoryImpl::moveCall(const EventPointer& id, const krel::string& targetGroupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    LogStatement log = openStatement("Move call", id.get());
    log.add_field("targetGroupId", targetGroupId);
    const Filed found = filed(id);
    if (!found.details) {
        log.add_field("error", krel::string_ref("call not found"));
        return;
    }
    if (!found.group) {
        log.add_field("error", krel::string_ref("source group not found"));
        return;
    }
    const krel::string sourceId = found.group->id();
    log.add_field("sourceGroup", sourceId);
    if (sourceId.view() == targetGroupId.view())
        return;

    Base& call = *found.details->call;
    const ObjectId objectId = getObjectId(call);
    Group::Base& source = *found.group->group;
    krel::array<RepositoryChange> changes;
    {
        const Guard held(mLock);
        // Files the call in a new group of its own kind named `groupId`; false when its kind has none.
        const auto fileInNewGroup = [&](const krel::string& groupId) {
            const krel::shared_ptr<Group::Base> group = call.createGroup();
            if (!group)
                return false;
            group->setId(krel::string(groupId));
            group->addCall(call);
            krel::auto_ptr<RepositoryStorage::GroupDetails> record(new RepositoryStorage::GroupDetails());
            record->group = group;
            mStorage.addGroup(found.details.get(), std::move(record));
            changes.push_back(Change::GroupCreated{groupId});
            changes.push_back(Change::GroupGotNewCall{groupId, objectId});
            return true;
        };

        const RepositoryStorage::GroupPointer target = mStorage.findGroup(targetGroupId.view());
        if (!target || !target->group) {
            log.add_field("targetGroup", krel::string_ref("not found"));
            log.add_field("sourceSize", source.calls().size());
            if (source.calls().size() == 1) {
                log.add_field("action", krel::string_ref("rename group"));
                if (mActiveGroupId && mActiveGroupId->view() == sourceId.view())
                    mActiveGroupId = targetGroupId;
                source.setId(krel::string(targetGroupId));
                changes.push_back(Change::GroupLostCall{sourceId, objectId});
                changes.push_back(Change::GroupRemoved{sourceId});
                changes.push_back(Change::GroupCreated{targetGroupId});
                changes.push_back(Change::GroupGotNewCall{targetGroupId, objectId});
            } else {
                // Checked before anything changes: a call kind without groups cannot be split off.
                if (!call.createGroup()) {
                    log.add_field("error", krel::string_ref("call cannot make a group"));
                    return;
                }
                source.removeCall(call);
                changes.push_back(Change::GroupLostCall{sourceId, objectId});
                log.add_field("action", krel::string_ref("create new group"));
                log.add_field("remaining in previous group", source.calls().size());
                fileInNewGroup(targetGroupId);
                krel::array<krel::string> resulting;
                resulting.push_back(sourceId);
                resulting.push_back(targetGroupId);
                changes.push_back(Change::GroupSplit{sourceId, std::move(resulting)});
            }
        } else {
            log.add_field("targetGroup", krel::string_ref("found"));
            source.removeCall(call);
            changes.push_back(Change::GroupLostCall{sourceId, objectId});
            const std::int32_t remaining = source.calls().size();
            log.add_field("action", krel::string_ref("move call to existing group"));
            log.add_field("remaining in previous group", remaining);
            const bool merged = remaining == 0;
            if (merged) {
                if (mActiveGroupId && mActiveGroupId->view() == sourceId.view())
                    mActiveGroupId.reset();
                changes.push_back(Change::GroupRemoved{sourceId});
            }
            krel::string resultingId = targetGroupId;
            if (target->group->addCall(call)) {
                mStorage.moveCallToGroup(found.details.get(), target.get());
                changes.push_back(Change::GroupGotNewCall{targetGroupId, objectId});
            } else {
                addCallGroupErrorField(log, "error", "Failed to add call %{} to group %{}", id.get(),
                                       targetGroupId.view());
                resultingId = uniqueGroupIdLocked(call.event()->streamKey);
                if (!fileInNewGroup(resultingId)) {
                    // Out of its old group and refused by the target: it stays without a group.
                    mStorage.moveCallToGroup(found.details.get(), nullptr);
                    log.add_field("action", krel::string_ref("call left without a group"));
                } else {
                    log.add_field("action", krel::string_ref("created new group for call"));
                    log.add_field("new group ID", resultingId);
                }
            }
            if (merged) {
                krel::array<krel::string> original;
                original.push_back(sourceId);
                original.push_back(resultingId);
                changes.push_back(Change::GroupMerged{std::move(original), resultingId});
            }
        }
    }
    notifyChanges(std::move(changes));
    scheduleChangeNotification();
}

krel::string RepositoryImpl::uniqueGroupIdLocked(const krel::string& streamKey) {
    if (streamKey.empty())
        krel::throw_general_exception("Stream key cannot be empty", KREL_LOCATION);
    for (std::int32_t attempt = 0; attempt < groupIdAttempts; ++attempt) {
        krel::string candidate;
        krel::format(candidate, "%{}@%{}", randomGroupIdPrefix(), streamKey);
        if (!mStorage.findGroup(candidate.view()))
            return candidate;
    }
    krel::throw_general_exception("Failed to generate a unique group ID after 10 attempts", KREL_LOCATION);
}

krel::string RepositoryImpl::randomGroupIdPrefix() { return krel::generate_random_string(4); }

krel::string RepositoryImpl::generateUniqueGroupId(const krel::string& streamKey) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return uniqueGroupIdLocked(streamKey);
}

krel::array_const_ref<char> RepositoryImpl::streamKeyOfGroupId(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (groupId.size() <= 5 || groupId[4] != '@')
        krel::throw_general_exception("Invalid group ID format", KREL_LOCATION);
    return krel::array_const_ref<char>(groupId.data() + 5, groupId.size() - 5);
}

} // namespace Call
