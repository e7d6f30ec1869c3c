/*
 * Composes belts that follow one group's calls, or the group of one call, through nested switches.
 * Each step maps the storage's array to an inner belt and switch_on_next moves to the newest one,
 * so a change of group or call drops the inner belt followed before. A final
 * distinct_until_changed removes repeats produced by those switches. The lambdas capture the
 * values they need, because they run on later emissions, after the function has returned.
 */
#include "shared/Call/Impl/CallRepositoryBeltViews.h"

#include <utility>

#include "krel_duration.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"

namespace Call {

namespace {

using GroupPointer = RepositoryStorage::GroupPointer;
using GroupList = RepositoryStorage::GroupList;
using CallPointer = RepositoryStorage::CallPointer;
using CallList = RepositoryStorage::CallList;
using MemberList = krel::array<krel::weak_ptr<RepositoryStorage::CallDetails>>;
using OptionalId = krel::optional<krel::string>;
namespace belts = krel::belts;

// A member that the storage has already let go of, or that holds no call, is left out.
CallArray lockedCalls(const MemberList& members) {
    CallArray out;
    for (const auto& member : members) {
        const CallPointer details = member.lock();
        if (details && details->call)
            out.push_back(krel::shared_ptr<const Base>(details->call));
    }
    return out;
}

// The groups array again whenever one of its groups takes a new id, a burst folded into one
// emission from the message loop.
belts::belt<GroupList> groupsFollowingIds(const GroupList& groups,
                                          const krel::shared_ptr<krel::message::dispatcher>& dispatcher) {
    // With no group there is no id belt that could emit, so the empty array is sent directly;
    // allCallsInGroupOnBelt then finds no match and gives an empty call array.
    if (groups.empty())
        return belts::just(GroupList());
    krel::array<belts::belt<GroupPointer>> each;
    for (const GroupPointer& g : groups) {
        // The id itself is discarded: the belt only signals that it changed, and the reader asks
        // the group again through id(). A record without a group object still needs an input here,
        // so it keeps its place in the combined array.
        if (g->group)
            each.push_back(g->group->idOnBelt().map([g](const krel::string&) { return g; }));
        else
            each.push_back(belts::just_hanging(g));
    }
    return belts::combine_latest(each, [](const GroupList& latest) { return latest; })
        .debounce(0, krel::time::duration(), dispatcher);
}

} // namespace

belts::belt<CallArray> allCallsInGroupOnBelt(const RepositoryStorage& storage, krel::string groupId,
                                             krel::shared_ptr<krel::message::dispatcher> dispatcher) {
    const belts::belt<belts::belt<GroupList>> withIds = storage.groupsOnBelt(false).map(
        [dispatcher](const GroupList& groups) { return groupsFollowingIds(groups, dispatcher); });
    const belts::belt<belts::belt<CallArray>> callsOfMatch =
        belts::switch_on_next(withIds).map([groupId = std::move(groupId)](const GroupList& groups) {
            // The first group with a matching id wins. Its calls belt is followed until the groups
            // array is emitted again.
            for (const GroupPointer& g : groups)
                if (g->id().view() == groupId.view())
                    return g->calls.as_belt().map([](const MemberList& members) { return lockedCalls(members); });
            return belts::just(CallArray());
        });
    // Calls are compared by address and position: [A, B] followed by [B, A] differs at index 0 and
    // is emitted, while a change inside A alone is not.
    return belts::switch_on_next(callsOfMatch)
        .distinct_until_changed([](const CallArray& a, const CallArray& b) {
            if (a.size() != b.size())
                return false;
            for (std::int32_t i = 0; i < a.size(); ++i)
                if (a[i].get() != b[i].get())
                    return false;
            return true;
        })
        .default_if_empty(CallArray());
}

belts::belt<OptionalId> groupWithCallOnBelt(const RepositoryStorage& storage,
                                            Rurezizer::EventHistory::CallEvent::Pointer event) {
    const belts::belt<belts::belt<GroupPointer>> groupOfCall =
        storage.callsOnBelt(false).map([event = std::move(event)](const CallList& calls) {
            // The event is matched by identity, so another event object with equal contents does
            // not count as this call.
            for (const CallPointer& d : calls)
                if (d->call && d->call->event().get() == event.get())
                    return d->group.as_belt();
            return belts::just(GroupPointer());
        });
    const belts::belt<belts::belt<OptionalId>> idOfGroup =
        belts::switch_on_next(groupOfCall).map([](const GroupPointer& g) {
            // A null group stands both for a call that was not found and for a call outside any
            // group.
            if (!g || !g->group)
                return belts::just(OptionalId());
            return g->group->idOnBelt().map([](const krel::string& id) { return OptionalId(id); });
        });
    return belts::switch_on_next(idOfGroup).distinct_until_changed([](const OptionalId& a, const OptionalId& b) {
        // Checking has_value first keeps view() away from an empty optional: empty then "a"
        // passes, empty then empty is dropped.
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || a->view() == b->view();
    });
}

} // namespace Call
