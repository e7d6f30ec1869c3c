// The DTMF digits typed for a group and the group's DTMF program: the group keeps both, the
// repository finds the group and hands the work over.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

void logMissingGroup(krel::string_ref operation, const krel::string& groupId,
                     krel::location where = krel::location::current()) {
    if (auto log = Rurezizer::callsLogScope.log_info(where)) {
        log.message("%{} called for non-existing group", operation);
        log.add_field("Group ID", groupId);
    }
}

} // namespace

// The lock is held across the group's work too: the group only posts its calls' state notices, so
// no observer runs inside it.

void RepositoryImpl::appendDtmfDigit(char digit, const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group) {
        logMissingGroup("appendDtmfDigit", groupId);
        return;
    }
    group->group->appendDtmfDigit(digit);
}

void RepositoryImpl::clearDtmfDigits(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group) {
        logMissingGroup("clearDtmfDigits", groupId);
        return;
    }
    group->group->clearDtmfDigits();
}

const krel::string& RepositoryImpl::getDtmfDigits(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group) {
        logMissingGroup("getDtmfDigits", groupId);
        return Repository::getDtmfDigits(groupId); // the process's one empty text
    }
    return group->group->dtmfDigits();
}

void RepositoryImpl::setDtmfPlan(const krel::string& plan, const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group) {
        logMissingGroup("setDtmfPlan", groupId);
        return;
    }
    // A plan the group cannot build raises from here, and the group keeps its previous program.
    group->group->setDtmfProgram(krel::string(plan));
}

Repository::DtmfProgram* RepositoryImpl::getDtmfProgram(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group) {
        logMissingGroup("getDtmfProgram", groupId);
        return nullptr;
    }
    return group->group->dtmfProgram();
}

Repository::DtmfProgram* RepositoryImpl::getDtmfProgram(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.groupOfCall(id.get());
    if (!group || !group->group) {
        if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
            log.message("getDtmfProgram called for non-existing call");
            addEventField(log, "Call ID", id.get());
        }
        return nullptr;
    }
    return group->group->dtmfProgram();
}

} // namespace Call
