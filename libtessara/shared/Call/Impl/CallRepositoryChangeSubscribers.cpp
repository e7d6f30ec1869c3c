/*
 * Keeps one weak callback list per kind of change and turns repository records into calls on the
 * matching list. A batch enters through notifyChanges, passes record by record through deliver to
 * dispatchChange, which writes the log entry and then picks the list, and ends in callSubscribers,
 * which contains exceptions. The mDelivering flag and mQueued are shared by nested calls, so a
 * batch raised by a subscriber is appended and handled by the outermost call. That only works on a
 * single thread, which each public entry except entryCount asserts.
 */
#include "shared/Call/Impl/CallRepositoryChangeSubscribers.h"
#include "shared/Call/Impl/CallRepositoryFailures.h"

#include <exception>
#include <utility>

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call {

// The subscribe methods differ only in the list they add to. The caller must keep the returned
// handle, since the list does not keep the callback alive.
krel::handle2 RepositoryChangeSubscribers::subscribeToCallAdded(CallCallback callback) {
    mThread.assert_current();
    return mCallAdded.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToCallRemoved(CallCallback callback) {
    mThread.assert_current();
    return mCallRemoved.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupCreated(GroupCallback callback) {
    mThread.assert_current();
    return mGroupCreated.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupGotNewCall(GroupCallCallback callback) {
    mThread.assert_current();
    return mGroupGotNewCall.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupLostCall(GroupCallCallback callback) {
    mThread.assert_current();
    return mGroupLostCall.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupRemoved(GroupCallback callback) {
    mThread.assert_current();
    return mGroupRemoved.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupSplit(SplitCallback callback) {
    mThread.assert_current();
    return mGroupSplit.add(std::move(callback));
}
krel::handle2 RepositoryChangeSubscribers::subscribeToGroupMerged(MergeCallback callback) {
    mThread.assert_current();
    return mGroupMerged.add(std::move(callback));
}

// Example: a batch [A, B] is being delivered and a subscriber to A causes C. The nested call
// queues C and returns at once, B is delivered next, and C follows in the loop below, giving A, B,
// C to every list. A nested caller therefore cannot assume that its records have been delivered on
// return.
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
    // Restores the idle state on every way out, including an exception. Without it a throw would
    // leave mDelivering set, and later batches would be queued with nobody to deliver them.
    // Clearing the queue keeps leftovers of an aborted delivery out of the next one; after a
    // normal run it is already empty.
    struct Reset {
        RepositoryChangeSubscribers& owner;
        ~Reset() {
            owner.mDelivering = false;
            owner.mQueued.clear();
        }
    } reset{*this};
    deliver(records);
    // The queue is moved out before it is walked, because subscribers may append to mQueued during
    // deliver. Those additions form the next round, and the loop ends when a round adds nothing.
    while (!mQueued.empty()) {
        krel::array<RepositoryChange> next = std::move(mQueued);
        mQueued = krel::array<RepositoryChange>();
        deliver(next);
    }
}

// The records must stay in place until the walk ends, since subscribers receive references into
// them.
void RepositoryChangeSubscribers::deliver(krel::array<RepositoryChange>& records) {
    for (const RepositoryChange& record : records)
        if (!record.empty())
            dispatchChange(record);
}

void RepositoryChangeSubscribers::dispatchChange(const RepositoryChange& record) {
    using namespace Change;
    // The log object lives only in this block, so its entry is finished when the block closes and
    // precedes whatever the subscribers log.
    if (auto log = Rurezizer::callsLogScope.log_debug(KREL_LOCATION)) {
        log.message("Call change");
        log.add_field("Change type", record.typeName());
        // The alternative's type selects the fields at compile time, so each branch may name
        // members that the other alternatives lack.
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
                // The last branch takes every type not named above, here the merge. A new
                // alternative of RepositoryChange would land here too, and in the final branch of
                // the second dispatch, so both chains need a branch of their own for it.
                addGroupIdListField(log, "original groupIds", change.originalGroupIds);
                log.add_field("resulting groupId", change.resultingGroupId);
            }
        });
    } // committed before any subscriber runs

    // Argument order follows each list's signature: group id before call id, and for splits and
    // merges the original side before the resulting side.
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

// The handler given to callAll receives what a subscriber threw. It captures the record by
// reference to name the change type, which holds because the record outlives this call.
template <class List, class... Args>
void RepositoryChangeSubscribers::callSubscribers(List& list, const RepositoryChange& record, const Args&... args) {
    list.callAll(
        [&record](const std::exception_ptr& thrown) {
            if (auto log = Rurezizer::callsLogScope.log_error(KREL_LOCATION)) {
                log.message("Call change subscriber failed");
                log.add_field("Change type", record.typeName());
                log.add_field("exception", exceptionText(thrown));
            }
        },
        args...);
}

// The case numbers repeat the order of RepositoryChange's alternatives and must change together
// with it; for example 3 is the list for a group that got a new call.
std::int32_t RepositoryChangeSubscribers::entryCount(std::size_t kind) const noexcept {
    switch (kind) {
    case 0: return mCallAdded.entryCount();
    case 1: return mCallRemoved.entryCount();
    case 2: return mGroupCreated.entryCount();
    case 3: return mGroupGotNewCall.entryCount();
    case 4: return mGroupLostCall.entryCount();
    case 5: return mGroupRemoved.entryCount();
    case 6: return mGroupSplit.entryCount();
    case 7: return mGroupMerged.entryCount();
    default: return 0;
    }
}

} // namespace Call
