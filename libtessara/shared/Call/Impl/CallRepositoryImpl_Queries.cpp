// The repository's reads: counts, membership, the calls of a group, the group of a call, the active
// group, and the translation between a call's event and its object id.
#include "shared/Call/Impl/CallRepositoryImpl.h"

#include <algorithm>

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Call/Impl/CallRepositoryBeltViews.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

template <class Out> Out callsOf(const RepositoryStorage::CallList& list) {
    Out out;
    for (const RepositoryStorage::CallPointer& details : list)
        out.push_back(details->call.get());
    return out;
}

} // namespace

std::int32_t RepositoryImpl::getGroupCount(bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return mStorage.groupCount(dead);
}

std::int32_t RepositoryImpl::getCallCount(bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return mStorage.callCount(dead);
}

bool RepositoryImpl::hasGroup(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return mStorage.findGroup(groupId.view()) != nullptr;
}

bool RepositoryImpl::hasCall(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return hasCall(getEvent(id));
}

bool RepositoryImpl::hasCall(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return mStorage.findCall(id.get()) != nullptr;
}

krel::optional<std::int32_t> RepositoryImpl::getGroupCallCount(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group)
        return {};
    return group->group->calls().size();
}

krel::array<krel::string> RepositoryImpl::getAllGroupIds(bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    krel::array<krel::string> out;
    for (const RepositoryStorage::GroupPointer& group : mStorage.groups(dead))
        out.push_back(group->id());
    return out;
}

Repository::Calls RepositoryImpl::getAllCalls(bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return callsOf<Calls>(mStorage.calls(dead));
}

Repository::ConstCalls RepositoryImpl::getAllCallsConst(bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    return callsOf<ConstCalls>(mStorage.calls(dead));
}

Base* RepositoryImpl::getCallAt(std::int32_t index, bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::CallPointer details = mStorage.callAt(index, dead);
    return details ? details->call.get() : nullptr;
}

const Base* RepositoryImpl::getCallAtConst(std::int32_t index, bool dead) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getCallAt(index, dead);
}

Repository::Calls RepositoryImpl::getAllCallsInGroup(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    Calls out;
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group)
        return out;
    for (Base* member : group->group->calls())
        out.push_back(member);
    // A dead call keeps its group until it is buried: it still counts as the group's.
    for (const RepositoryStorage::CallPointer& details : mStorage.calls(true)) {
        const RepositoryStorage::GroupPointer& its = details->currentGroup();
        Base* call = details->call.get();
        if (its && its->group && its->id().view() == groupId.view() && std::find(out.begin(), out.end(), call) == out.end())
            out.push_back(call);
    }
    return out;
}

Repository::ConstCalls RepositoryImpl::getAllCallsInGroupConst(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    ConstCalls out;
    for (Base* call : getAllCallsInGroup(groupId))
        out.push_back(call);
    return out;
}

Base* RepositoryImpl::getCallInGroup(const krel::string& groupId, std::int32_t index) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group || !group->group)
        return nullptr;
    const krel::array<Base*>& members = group->group->calls();
    if (index < 0 || index >= members.size())
        krel::throw_general_exception("Index out of bounds", KREL_LOCATION);
    return members[index];
}

const Base* RepositoryImpl::getCallInGroupConst(const krel::string& groupId, std::int32_t index) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getCallInGroup(groupId, index);
}

krel::optional<krel::string> RepositoryImpl::getGroupId(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getGroupId(getEvent(id));
}

krel::optional<krel::string> RepositoryImpl::getGroupId(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const RepositoryStorage::CallPointer details = mStorage.findCall(id.get());
    if (!details) {
        if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
            log.message("getGroupId called for non-existing call");
            addEventField(log, "Call ID", id.get());
        }
        return {};
    }
    const RepositoryStorage::GroupPointer& group = details->currentGroup();
    if (!group || !group->group)
        return {};
    return group->id();
}

krel::belts::belt<krel::optional<krel::string>> RepositoryImpl::getGroupWithCallOnBelt(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getGroupWithCallOnBelt(getEvent(id));
}

krel::belts::belt<krel::optional<krel::string>> RepositoryImpl::getGroupWithCallOnBelt(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return groupWithCallOnBelt(mStorage, id);
}

krel::belts::belt<Repository::SharedCalls> RepositoryImpl::getAllCallsInGroupOnBelt(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return allCallsInGroupOnBelt(mStorage, groupId, mChangeNotice.dispatcher());
}

// Not tied to the main thread: the media bridge's mixing asks for it on the audio threads.
krel::optional<krel::string> RepositoryImpl::getActiveGroupId() {
    const Guard held(mLock);
    return mActiveGroupId;
}

Base* RepositoryImpl::getCall(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getCall(getEvent(id));
}
const Base* RepositoryImpl::getCallConst(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getCall(id);
}

Base* RepositoryImpl::getCall(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::CallPointer details = mStorage.findCall(id.get());
    return details ? details->call.get() : nullptr;
}

const Base* RepositoryImpl::getCallConst(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return getCall(id);
}

Repository::EventPointer RepositoryImpl::getEvent(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return mStorage.findEventByObjectId(id);
}

Repository::ObjectId RepositoryImpl::getObjectId(const Base& call) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return call.event() ? Rurezizer::EventHistory::objectIdOf(*call.event()) : ObjectId{};
}

} // namespace Call
