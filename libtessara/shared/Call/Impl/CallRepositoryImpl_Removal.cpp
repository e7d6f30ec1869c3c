// Taking a call out of its group into the morgue, and keeping one group active.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

#include <utility>

#include "krel_exception.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SoftphoneContext.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

bool sameGroup(const krel::optional<krel::string>& a, const krel::optional<krel::string>& b) {
    if (!a || !b)
        return !a && !b;
    return a->view() == b->view();
}

} // namespace

void RepositoryImpl::refreshBalanceAfterCall(const krel::string& accountId) {
    if (Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents())
        agents->scheduleBalanceCheck(accountId.view());
}

void RepositoryImpl::removeCall(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    removeCall(getEvent(id));
}

void RepositoryImpl::removeCall(const krel::string& groupId, std::int32_t index) {
    KREL_ASSERT_SEQUENCE(mSequence);
    EventPointer event;
    {
        const Guard held(mLock);
        const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
        if (!group || !group->group) {
            if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
                log.message("removeCall called for non-existing group");
                log.add_field("Group ID", groupId);
            }
            return;
        }
        const krel::array<Base*>& members = group->group->calls();
        // A position outside the group names no call: it removes nothing rather than read past the
        // members.
        if (index < 0 || index >= members.size()) {
            if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
                log.message("removeCall called with an index outside the group");
                log.add_field("Group ID", groupId);
                log.add_field("index", index);
            }
            return;
        }
        event = members[index]->event();
    }
    removeCall(event);
}

void RepositoryImpl::removeCall(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // One statement for the whole removal, committed when it ends, whichever way.
    LogStatement log = Rurezizer::callsLogScope.log_debug(KREL_LOCATION);
    log.message("Removing call");
    addEventField(log, "callId", id.get());

    RepositoryStorage::CallPointer details;
    RepositoryStorage::GroupPointer group;
    {
        const Guard held(mLock);
        details = mStorage.findCall(id.get());
        if (details)
            group = details->currentGroup();
    }
    if (!details) {
        log.add_field("error", krel::string_ref("call not found"));
        return;
    }
    if (!group || !group->group) {
        log.add_field("error", krel::string_ref("group not found."));
        return;
    }
    Base& call = *details->call;
    if (!group->group->contains(call)) {
        log.add_field("error", krel::string_ref("call not found in group."));
        return;
    }
    const krel::string groupId = group->id();
    log.add_field("group", groupId);

    if (call.event())
        refreshBalanceAfterCall(call.event()->accountId);

    // Before the lock: the call handler comes back into setActiveGroup, which deactivates the
    // group while the call is still in it.
    const krel::optional<krel::string> active = getActiveGroupId();
    if (group->group->calls().size() == 1 && active && active->view() == groupId.view())
        activateGroupThroughCallHandler({}, true);

    const ObjectId objectId = getObjectId(call);
    krel::array<RepositoryChange> changes;
    {
        const Guard held(mLock);
        group->group->removeCall(call);
        log.add_field("action", krel::string_ref("removed call from group"));
        changes.push_back(Change::GroupLostCall{groupId, objectId});
        if (group->group->calls().empty()) {
            changes.push_back(Change::GroupRemoved{groupId});
            log.add_field("removed group", groupId);
        }
        mStorage.removeCall(details.get());
    }
    scheduleBurial(id);
    changes.push_back(Change::CallRemoved{objectId});
    notifyChanges(std::move(changes));
    scheduleChangeNotification();
}

bool RepositoryImpl::setActiveGroup(const krel::optional<krel::string>& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    bool result = false;
    bool changed = false;
    {
        const Guard held(mLock);
        const krel::optional<krel::string> current = mActiveGroupId;
        if (sameGroup(groupId, current)) {
            if (!groupId)
                return true;
            const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId->view());
            if (!group || !group->group)
                return false;
            if (group->group->isActive())
                return true;
            if (auto log = Rurezizer::callsLogScope.log_warning(KREL_LOCATION)) {
                log.message("Group deactivated itself");
                addOptionalTextField(log, "Group ID", groupId);
                log.add_field("Action", krel::string_ref("Reactivating"));
            }
            group->group->activate(true);
            if (group->group->isActive())
                return true;
            // It will not come back: the first live group that is active on its own takes its place.
            mActiveGroupId.reset();
            for (const RepositoryStorage::GroupPointer& live : mStorage.groups(false)) {
                if (live->group && live->group->isActive()) {
                    mActiveGroupId = live->id();
                    break;
                }
            }
            if (auto log = Rurezizer::callsLogScope.log_warning(KREL_LOCATION)) {
                log.message("Failed to reactivate group that deactivated itself");
                addOptionalTextField(log, "Group ID", groupId);
                addOptionalTextField(log, "New active group ID", mActiveGroupId);
            }
            changed = true;
        } else {
            if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
                log.message("Activating call group");
                addOptionalTextField(log, "new active group", groupId);
                addOptionalTextField(log, "previous active group", current);
            }
            RepositoryStorage::GroupPointer requested;
            if (groupId) {
                requested = mStorage.findGroup(groupId->view());
                if (!requested || !requested->group)
                    krel::throw_general_exception("Attempting to activate a non-existing group", KREL_LOCATION);
            }
            const auto previousGroup = [&] {
                const RepositoryStorage::GroupPointer previous = mStorage.findGroup(current->view());
                if (!previous || !previous->group)
                    krel::throw_general_exception("Previous group not found", KREL_LOCATION);
                return previous;
            };
            if (current)
                previousGroup()->group->activate(false);
            if (requested && !requested->group->isActive())
                requested->group->activate(true);
            if (requested && !requested->group->isActive()) {
                if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
                    log.message("Failed to activate group");
                    addOptionalTextField(log, "Group ID", groupId);
                }
                if (current)
                    previousGroup()->group->activate(true);
                return false;
            }
            mActiveGroupId = groupId;
            result = true;
            changed = true;
        }
    }
    if (changed)
        scheduleChangeNotification();
    return result;
}

} // namespace Call
