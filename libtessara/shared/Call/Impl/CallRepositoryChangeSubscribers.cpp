#include "shared/Call/Impl/CallRepositoryChangeSubscribers.h"

#include <exception>
#include <utility>

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call {

namespace {

// What the error entry of a failed subscriber says about the exception.
krel::string exceptionText(const std::exception_ptr& thrown) {
    krel::string text;
    try {
        std::rethrow_exception(thrown);
    } catch (const krel::exception& e) {
        e.message(text);
    } catch (const std::exception& e) {
        text.append(krel::string_ref(e.what()));
    } catch (...) {
        text.append(krel::string_ref("unknown exception"));
    }
    return text;
}

} // namespace

template <class Callback>
krel::handle2 RepositoryChangeSubscribers::addSubscriber(List<Callback>& list, Callback&& callback) {
    mThread.assert_current();
    // Refused here rather than at delivery: an empty callback found there would stop the records of
    // every other subscriber.
    if (callback.empty())
        krel::throw_general_exception("callback is null", KREL_LOCATION);
    auto holder = krel::make_shared<Callback>(std::move(callback));
    list.push_back(krel::weak_ptr<Callback>(holder));
    return krel::handle2(holder);
}

krel::handle2 RepositoryChangeSubscribers::subscribeToCallAdded(CallCallback callback) {
    return addSubscriber(mCallAdded, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToCallRemoved(CallCallback callback) {
    return addSubscriber(mCallRemoved, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupCreated(GroupCallback callback) {
    return addSubscriber(mGroupCreated, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupGotNewCall(GroupCallCallback callback) {
    return addSubscriber(mGroupGotNewCall, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupLostCall(GroupCallCallback callback) {
    return addSubscriber(mGroupLostCall, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupRemoved(GroupCallback callback) {
    return addSubscriber(mGroupRemoved, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupSplit(SplitCallback callback) {
    return addSubscriber(mGroupSplit, std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupMerged(MergeCallback callback) {
    return addSubscriber(mGroupMerged, std::move(callback));
}

void RepositoryChangeSubscribers::notifyChanges(krel::array<RepositoryChange>&& changes) {
    mThread.assert_current();
    krel::array<RepositoryChange> records = std::move(changes);
    if (mDelivering) {
        // A subscriber changed the repository: its records wait until the record being delivered
        // has reached every subscriber, so no list is walked inside its own walk.
        for (RepositoryChange& record : records)
            mQueued.push_back(std::move(record));
        return;
    }
    mDelivering = true;
    struct Reset {
        RepositoryChangeSubscribers& owner;
        ~Reset() {
            owner.mDelivering = false;
            owner.mQueued.clear();
        }
    } reset{*this};
    deliver(records);
    while (!mQueued.empty()) {
        krel::array<RepositoryChange> next = std::move(mQueued);
        mQueued = krel::array<RepositoryChange>();
        deliver(next);
    }
}

void RepositoryChangeSubscribers::deliver(krel::array<RepositoryChange>& records) {
    for (const RepositoryChange& record : records)
        if (!record.empty())
            dispatchChange(record);
}

void RepositoryChangeSubscribers::dispatchChange(const RepositoryChange& record) {
    using namespace Change;
    if (auto log = Rurezizer::callsLogScope.log_debug(KREL_LOCATION)) {
        log.message("Call change");
        log.add_field("Change type", record.typeName());
        record.value().dispatch([&]<std::size_t I>(const auto& change) {
            using T = std::remove_cvref_t<decltype(change)>;
            if constexpr (std::is_same_v<T, CallAdded> || std::is_same_v<T, CallRemoved>) {
                addObjectIdField(log, "objectId", change.objectId);
            } else if constexpr (std::is_same_v<T, GroupCreated> || std::is_same_v<T, GroupRemoved>) {
                log.add_field("groupId", change.groupId);
            } else if constexpr (std::is_same_v<T, GroupGotNewCall> || std::is_same_v<T, GroupLostCall>) {
                log.add_field("groupId", change.groupId);
                addObjectIdField(log, "objectId", change.objectId);
            } else if constexpr (std::is_same_v<T, GroupSplit>) {
                log.add_field("original groupId", change.originalGroupId);
                addGroupIdListField(log, "resulting groupIds", change.resultingGroupIds);
            } else {
                addGroupIdListField(log, "original groupIds", change.originalGroupIds);
                log.add_field("resulting groupId", change.resultingGroupId);
            }
        });
    } // committed before any subscriber runs

    record.value().dispatch([&]<std::size_t I>(const auto& change) {
        using T = std::remove_cvref_t<decltype(change)>;
        if constexpr (std::is_same_v<T, CallAdded>)
            callSubscribers(mCallAdded, record, change.objectId);
        else if constexpr (std::is_same_v<T, CallRemoved>)
            callSubscribers(mCallRemoved, record, change.objectId);
        else if constexpr (std::is_same_v<T, GroupCreated>)
            callSubscribers(mGroupCreated, record, change.groupId);
        else if constexpr (std::is_same_v<T, GroupGotNewCall>)
            callSubscribers(mGroupGotNewCall, record, change.groupId, change.objectId);
        else if constexpr (std::is_same_v<T, GroupLostCall>)
            callSubscribers(mGroupLostCall, record, change.groupId, change.objectId);
        else if constexpr (std::is_same_v<T, GroupRemoved>)
            callSubscribers(mGroupRemoved, record, change.groupId);
        else if constexpr (std::is_same_v<T, GroupSplit>)
            callSubscribers(mGroupSplit, record, change.originalGroupId, change.resultingGroupIds);
        else
            callSubscribers(mGroupMerged, record, change.originalGroupIds, change.resultingGroupId);
    });
}

template <class Callback, class... Args>
void RepositoryChangeSubscribers::callSubscribers(List<Callback>& list, const RepositoryChange& record,
                                                  const Args&... args) {
    // The walk covers the entries as they stand now; what the subscribers append or release meanwhile
    // changes only the list itself, never the walk.
    const List<Callback> snapshot(list);
    for (const krel::weak_ptr<Callback>& entry : snapshot) {
        krel::shared_ptr<Callback> callback = entry.lock();
        if (!callback)
            continue;
        try {
            (*callback)(args...);
        } catch (...) {
            if (auto log = Rurezizer::callsLogScope.log_error(KREL_LOCATION)) {
                log.message("Call change subscriber failed");
                log.add_field("Change type", record.typeName());
                log.add_field("exception", exceptionText(std::current_exception()));
            }
        }
    }
    // Ended subscriptions leave at the first delivery of their kind after their release.
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < list.size(); ++i) {
        if (list[i].expired())
            continue;
        if (kept != i)
            list[kept] = std::move(list[i]);
        ++kept;
    }
    list.erase_back(list.size() - kept);
}

std::int32_t RepositoryChangeSubscribers::entryCount(std::size_t kind) const noexcept {
    switch (kind) {
    case 0: return mCallAdded.size();
    case 1: return mCallRemoved.size();
    case 2: return mGroupCreated.size();
    case 3: return mGroupGotNewCall.size();
    case 4: return mGroupLostCall.size();
    case 5: return mGroupRemoved.size();
    case 6: return mGroupSplit.size();
    case 7: return mGroupMerged.size();
    default: return 0;
    }
}

} // namespace Call
