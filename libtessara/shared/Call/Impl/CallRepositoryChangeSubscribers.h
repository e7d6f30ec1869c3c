// The call repository's eight lists of change subscribers, one per kind of RepositoryChange, and
// the delivery of a list of records to them. Part of the repository: built and destroyed with it.
//
// Subscribing moves the callback into a holder owned by the returned handle; the list keeps a weak
// reference. Releasing the handle ends the subscription: the callback is never called afterwards
// (one running at that moment finishes first), and its entry leaves the list at the next delivery
// of its kind. An empty callback is refused (krel::general_exception "callback is null").
//
// notifyChanges logs each record (Debug, "Call change", category Calls) and then calls the
// subscribers of its kind in subscription order, each with references into the record. It is safe
// against the subscribers themselves:
//  - each record walks a snapshot of its list, so a subscriber may subscribe (the new callback is
//    called from the next record of its kind on) or release handles while it runs;
//  - a subscriber that throws is logged (Error, "Call change subscriber failed") and the delivery
//    goes on with the next subscriber; nothing reaches the repository operation;
//  - records emitted from inside a delivery (a subscriber that adds, moves or removes a call) are
//    queued and delivered, in order, once the running delivery has finished, before the outermost
//    notifyChanges returns. No subscriber is re-entered for a nested record.
//
// Thread: the main thread (the SDK's message loop); checked in debug builds. No lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/Impl/CallWeakCallbackList.h"
#include "shared/Call/RepositoryChange.h"

namespace Call {

class RepositoryChangeSubscribers {
public:
    using CallList = WeakCallbackList<void(const ObjectId&)>;
    using GroupList = WeakCallbackList<void(const krel::string&)>;
    using GroupCallList = WeakCallbackList<void(const krel::string&, const ObjectId&)>;
    using SplitList = WeakCallbackList<void(const krel::string&, const krel::array<krel::string>&)>;
    using MergeList = WeakCallbackList<void(const krel::array<krel::string>&, const krel::string&)>;
    using CallCallback = CallList::Callback;
    using GroupCallback = GroupList::Callback;
    using GroupCallCallback = GroupCallList::Callback;
    using SplitCallback = SplitList::Callback;
    using MergeCallback = MergeList::Callback;

    RepositoryChangeSubscribers() = default;
    RepositoryChangeSubscribers(const RepositoryChangeSubscribers&) = delete;
    RepositoryChangeSubscribers& operator=(const RepositoryChangeSubscribers&) = delete;

    [[nodiscard]] krel::handle2 subscribeToCallAdded(CallCallback callback);
    [[nodiscard]] krel::handle2 subscribeToCallRemoved(CallCallback callback);
    [[nodiscard]] krel::handle2 subscribeToGroupCreated(GroupCallback callback);
    [[nodiscard]] krel::handle2 subscribeToGroupGotNewCall(GroupCallCallback callback);
    [[nodiscard]] krel::handle2 subscribeToGroupLostCall(GroupCallCallback callback);
    [[nodiscard]] krel::handle2 subscribeToGroupRemoved(GroupCallback callback);
    [[nodiscard]] krel::handle2 subscribeToGroupSplit(SplitCallback callback);
    [[nodiscard]] krel::handle2 subscribeToGroupMerged(MergeCallback callback);

    // Consumes the records (see above); records without an alternative are skipped.
    void notifyChanges(krel::array<RepositoryChange>&& changes);

    // Entries of the list of that kind (RepositoryChange's index), ended subscriptions not yet
    // dropped included; 0 for an index out of range.
    std::int32_t entryCount(std::size_t kind) const noexcept;

private:
    template <class List, class... Args>
    void callSubscribers(List& list, const RepositoryChange& record, const Args&... args);
    void deliver(krel::array<RepositoryChange>& records);
    void dispatchChange(const RepositoryChange& record);

    // In the order of RepositoryChange's alternatives.
    CallList mCallAdded;
    CallList mCallRemoved;
    GroupList mGroupCreated;
    GroupCallList mGroupGotNewCall;
    GroupCallList mGroupLostCall;
    GroupList mGroupRemoved;
    SplitList mGroupSplit;
    MergeList mGroupMerged;

    // Records emitted while a delivery runs, delivered when it has finished.
    krel::array<RepositoryChange> mQueued;
    bool mDelivering = false;
    krel::sequence_checker mThread;
};

} // namespace Call
