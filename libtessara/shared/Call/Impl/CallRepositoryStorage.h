// The in-memory store behind the call repository: it owns every call the repository knows, records
// which call is in which group, keeps removed calls in a morgue until the repository buries them,
// and publishes its lists of calls and groups as belts.
//
// It has no policy: the repository decides when calls are added, moved, removed and buried, calls
// the storage under its own lock, and the storage only keeps the records consistent:
//  - a CallDetails is in the live list or in the morgue, never both, at most once;
//  - the live groups are the groups of the live calls, the dead groups those only morgue calls are
//    in; both sets are recomputed after every change, sorted by record identity, never overlapping;
//  - a group's `calls` belt lists exactly the calls whose `group` is that group, in joining order.
// Calls are found by their history event pointer, groups by the current text of their id.
//
// Publication: every change posts (once per loop turn) a message that pushes copies of the final
// arrays on the belts, so belt consumers see one update per loop turn, outside the repository's
// lock and after its own work. A change that leaves the group sets as they were posts no group
// publication. A call's `group` belt and a group's `calls` belt change at once, inside the change.
//
// Thread: the main thread; the publishing messages run on the dispatcher given (the default message
// loop when none is), which must be that thread's. Destroying the storage cancels publications that
// have not run.
#pragma once

#include <cstdint>
#include <vector>

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/ObjectId.h"

namespace Call {

class Base;
namespace Group {
class Base;
}

class RepositoryStorage {
public:
    struct GroupDetails;

    // One per call, shared; the repository fills `call` before it hands the record to addCall.
    struct CallDetails {
        // The owner of the call object.
        krel::shared_ptr<Base> call;
        // The call's group; always holds a value, null while the call has none.
        krel::belts::stateful_producer<krel::shared_ptr<GroupDetails>> group;

        CallDetails();
        // The current value of `group`; raises krel::optional_is_null_exception if it holds none.
        const krel::shared_ptr<GroupDetails>& currentGroup() const;
    };

    // One per group, shared; the repository fills `group` before it hands the record to addGroup.
    struct GroupDetails {
        krel::shared_ptr<Group::Base> group;
        // 0 not recording, 1 recording, 2 paused: the group recording's, never read or changed here.
        std::int32_t recordingState = 0;
        // The group's calls, in the order they joined.
        krel::belts::stateful_producer<krel::array<krel::weak_ptr<CallDetails>>> calls;

        GroupDetails();
        // The group's current id; empty without a group object. Raises
        // krel::optional_is_null_exception if the id belt holds no value.
        krel::string id() const;
        const krel::array<krel::weak_ptr<CallDetails>>& currentCalls() const;
    };

    using CallPointer = krel::shared_ptr<CallDetails>;
    using GroupPointer = krel::shared_ptr<GroupDetails>;
    using CallList = krel::array<CallPointer>;
    using GroupList = krel::array<GroupPointer>;

    explicit RepositoryStorage(krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~RepositoryStorage();
    RepositoryStorage(const RepositoryStorage&) = delete;
    RepositoryStorage& operator=(const RepositoryStorage&) = delete;

    // --- lookups (none changes anything) ---
    // The live calls first, then the morgue; a null event finds nothing.
    CallPointer findCall(const Rurezizer::EventHistory::CallEvent* event) const;
    CallPointer findCallIn(const Rurezizer::EventHistory::CallEvent* event, bool dead) const;
    // A new reference to the event of the call (live first, then the morgue) with that object id.
    Rurezizer::EventHistory::CallEvent::Pointer findEventByObjectId(const Rurezizer::EventHistory::CallObjectId& id) const;
    GroupPointer groupOfCall(const Rurezizer::EventHistory::CallEvent* event) const;
    // Live groups first, then dead ones, by exact id; an empty text finds nothing.
    GroupPointer findGroup(krel::string_ref id) const;
    // The same lookup from another thread, for the voice unit's audio taps: the repository changes
    // its storage only under its lock, and the taps hold that lock while they read.
    GroupPointer findGroupUnderOwnersLock(krel::string_ref id) const;
    CallList calls(bool dead) const;
    GroupList groups(bool dead) const;
    std::int32_t callCount(bool dead) const noexcept;
    std::int32_t groupCount(bool dead) const noexcept;
    // Null for an index outside the list.
    CallPointer callAt(std::int32_t index, bool dead) const;
    krel::belts::belt<CallList> callsOnBelt(bool dead) const;
    krel::belts::belt<GroupList> groupsOnBelt(bool dead) const;
    // Appends the calls, the live groups and the morgue, one line each (see the source).
    void dump(krel::string& out) const;

    // --- changes (each publishes when it did something) ---
    // Stores the record among the live calls and returns the shared reference to it. A null record is
    // a programming error (krel::general_exception).
    CallPointer addCall(krel::auto_ptr<CallDetails> details);
    // Makes the record the call's group. False, and the record deleted, when the call is not held.
    bool addGroup(const CallDetails* call, krel::auto_ptr<GroupDetails> group);
    // Moves the call into the group of another call that is already in it, or out of its group
    // (null). False when the call is not held or no call is in that group.
    bool moveCallToGroup(const CallDetails* call, const GroupDetails* group);
    // Moves a live call to the morgue; it keeps its group. False when it is not live.
    bool removeCall(const CallDetails* call);
    // Takes a call out of the morgue and out of its group; null when it is not in the morgue.
    CallPointer buryCall(const CallDetails* call);

private:
    void setGroup(CallDetails& call, const GroupPointer& group);
    CallPointer heldRecord(const CallDetails* call) const;
    void publish();
    void prepareCallsPublisher();
    void prepareGroupsPublisher();

    CallList mCalls;
    CallList mMorgue;
    GroupList mGroups;
    GroupList mDeadGroups;
    krel::belts::stateful_producer<GroupList> mGroupsProducer;
    krel::belts::stateful_producer<GroupList> mDeadGroupsProducer;
    krel::belts::stateful_producer<CallList> mCallsProducer;
    krel::belts::stateful_producer<CallList> mMorgueProducer;
    // Scratch space of the publication step, kept to spare an allocation per change.
    std::vector<const GroupDetails*> mLiveScratch;
    std::vector<const GroupDetails*> mDeadScratch;
    // Declared last so that they go first: their pending publications read the members above.
    krel::message::holder mGroupsPublisher;
    krel::message::holder mCallsPublisher;
    krel::sequence_checker mThread;
};

} // namespace Call
