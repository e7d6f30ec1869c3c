#include "shared/Call/Impl/CallRepositoryStorage.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallLogFields.h"

namespace Call {

namespace {

using Rurezizer::EventHistory::CallEvent;

const CallEvent* eventOf(const RepositoryStorage::CallDetails& details) noexcept {
    return details.call ? details.call->event().get() : nullptr;
}

template <class List, class Pred> typename List::value_type findIn(const List& list, Pred&& pred) {
    for (const auto& entry : list)
        if (pred(*entry))
            return entry;
    return {};
}

template <class List> std::int32_t indexOf(const List& list, const void* record) noexcept {
    for (std::int32_t i = 0; i < list.size(); ++i)
        if (list[i].get() == record)
            return i;
    return -1;
}

bool beforeRecord(const RepositoryStorage::GroupPointer& a, const RepositoryStorage::GroupPointer& b) noexcept {
    return std::less<const void*>()(a.get(), b.get());
}

// Sorted by record identity, without duplicates.
void insertSorted(RepositoryStorage::GroupList& set, const RepositoryStorage::GroupPointer& group) {
    const RepositoryStorage::GroupList& sorted = set;
    const RepositoryStorage::GroupPointer* at = std::lower_bound(sorted.begin(), sorted.end(), group, beforeRecord);
    if (at != sorted.end() && at->get() == group.get())
        return;
    set.insert(static_cast<std::int32_t>(at - sorted.begin()), group);
}

// The local hold value 1 means active; unknown (0) and held (3) both read as held.
const char* holdWord(const Base& call) {
    return call.holdState().local == 1 ? "active" : "held";
}

} // namespace

RepositoryStorage::CallDetails::CallDetails() {
    group.next(GroupPointer());
}

const RepositoryStorage::GroupPointer& RepositoryStorage::CallDetails::currentGroup() const {
    return group.last().value();
}

RepositoryStorage::GroupDetails::GroupDetails() {
    calls.next(krel::array<krel::weak_ptr<CallDetails>>());
}

krel::string RepositoryStorage::GroupDetails::id() const {
    return group ? group->id() : krel::string();
}

const krel::array<krel::weak_ptr<RepositoryStorage::CallDetails>>& RepositoryStorage::GroupDetails::currentCalls() const {
    return calls.last().value();
}

RepositoryStorage::RepositoryStorage(krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : mGroupsPublisher(dispatcher), mCallsPublisher(std::move(dispatcher)) {
    mGroupsProducer.next(GroupList());
    mDeadGroupsProducer.next(GroupList());
    mCallsProducer.next(CallList());
    mMorgueProducer.next(CallList());
    prepareGroupsPublisher();
    prepareCallsPublisher();
}

RepositoryStorage::~RepositoryStorage() = default;

// --- lookups ---

RepositoryStorage::CallPointer RepositoryStorage::findCall(const CallEvent* event) const {
    mThread.assert_current();
    if (CallPointer live = findCallIn(event, false))
        return live;
    return findCallIn(event, true);
}

RepositoryStorage::CallPointer RepositoryStorage::findCallIn(const CallEvent* event, bool dead) const {
    mThread.assert_current();
    if (event == nullptr)
        return {};
    return findIn(dead ? mMorgue : mCalls, [event](const CallDetails& d) { return eventOf(d) == event; });
}

CallEvent::Pointer RepositoryStorage::findEventByObjectId(const Rurezizer::EventHistory::CallObjectId& id) const {
    mThread.assert_current();
    for (const CallList* list : {&mCalls, &mMorgue})
        for (const CallPointer& d : *list)
            if (const CallEvent* event = eventOf(*d); event && Rurezizer::EventHistory::objectIdOf(*event) == id)
                return d->call->event();
    return {};
}

RepositoryStorage::GroupPointer RepositoryStorage::groupOfCall(const CallEvent* event) const {
    const CallPointer call = findCall(event);
    return call ? call->currentGroup() : GroupPointer();
}

RepositoryStorage::GroupPointer RepositoryStorage::findGroup(krel::string_ref id) const {
    mThread.assert_current();
    return findGroupUnderOwnersLock(id);
}

RepositoryStorage::GroupPointer RepositoryStorage::findGroupUnderOwnersLock(krel::string_ref id) const {
    if (id.empty())
        return {};
    for (const GroupList* list : {&mGroups, &mDeadGroups})
        for (const GroupPointer& g : *list)
            if (g->id().view() == id)
                return g;
    return {};
}

RepositoryStorage::CallList RepositoryStorage::calls(bool dead) const {
    mThread.assert_current();
    return dead ? mMorgue : mCalls;
}

RepositoryStorage::GroupList RepositoryStorage::groups(bool dead) const {
    mThread.assert_current();
    return dead ? mDeadGroups : mGroups;
}

std::int32_t RepositoryStorage::callCount(bool dead) const noexcept {
    return dead ? mMorgue.size() : mCalls.size();
}

std::int32_t RepositoryStorage::groupCount(bool dead) const noexcept {
    return dead ? mDeadGroups.size() : mGroups.size();
}

RepositoryStorage::CallPointer RepositoryStorage::callAt(std::int32_t index, bool dead) const {
    mThread.assert_current();
    const CallList& list = dead ? mMorgue : mCalls;
    if (index < 0 || index >= list.size())
        return {};
    return list[index];
}

krel::belts::belt<RepositoryStorage::CallList> RepositoryStorage::callsOnBelt(bool dead) const {
    return dead ? mMorgueProducer.as_belt() : mCallsProducer.as_belt();
}

krel::belts::belt<RepositoryStorage::GroupList> RepositoryStorage::groupsOnBelt(bool dead) const {
    return dead ? mDeadGroupsProducer.as_belt() : mGroupsProducer.as_belt();
}

void RepositoryStorage::dump(krel::string& out) const {
    mThread.assert_current();
    out.append(krel::string_ref("\tCalls:\n"));
    if (mCalls.empty())
        out.append(krel::string_ref("\t\tempty\n"));
    for (const CallPointer& d : mCalls) {
        const GroupPointer& group = d->currentGroup();
        const krel::string groupId = group ? group->id() : krel::string("no group");
        const char* hold = d->call ? holdWord(*d->call) : "held";
        krel::format(out, "\t\t%{} in group %{} (%{}) (%{}/%{})\n", EventMessageText{eventOf(*d)}, groupId,
                     d->call ? State::toString(d->call->state()) : State::toString(State::Unknown), hold, hold);
    }
    out.append(krel::string_ref("\tGroups\n"));
    if (mGroups.empty())
        out.append(krel::string_ref("\t\tempty\n"));
    for (const GroupPointer& g : mGroups) {
        const std::int32_t members = g->group ? g->group->calls().size() : 0;
        const bool active = g->group && g->group->isActive();
        krel::format(out, "\t\t%{} with %{} calls (%{})\n", g->id(), members, active ? "active" : "inactive");
    }
    out.append(krel::string_ref("\tMorgue\n"));
    if (mMorgue.empty())
        out.append(krel::string_ref("\t\tempty\n"));
    for (const CallPointer& d : mMorgue)
        krel::format(out, "\t\t%{} (%{})\n", EventMessageText{eventOf(*d)},
                     d->call ? State::toString(d->call->state()) : State::toString(State::Unknown));
}

// --- changes ---

RepositoryStorage::CallPointer RepositoryStorage::addCall(krel::auto_ptr<CallDetails> details) {
    mThread.assert_current();
    if (details.get() == nullptr)
        krel::throw_general_exception("details == nullptr", KREL_LOCATION);
    CallPointer stored(details.release());
    mCalls.push_back(stored);
    setGroup(*stored, stored->currentGroup());
    publish();
    return stored;
}

bool RepositoryStorage::addGroup(const CallDetails* call, krel::auto_ptr<GroupDetails> group) {
    mThread.assert_current();
    const CallPointer held = heldRecord(call);
    if (!held)
        return false; // the record dies with `group`
    setGroup(*held, GroupPointer(group.release()));
    publish();
    return true;
}

bool RepositoryStorage::moveCallToGroup(const CallDetails* call, const GroupDetails* group) {
    mThread.assert_current();
    const CallPointer held = heldRecord(call);
    if (!held)
        return false;
    GroupPointer target;
    if (group != nullptr) {
        // The storage holds a group only through its calls: one of them gives the shared reference.
        for (const CallList* list : {&mCalls, &mMorgue}) {
            for (const CallPointer& d : *list) {
                if (d->currentGroup().get() == group) {
                    target = d->currentGroup();
                    break;
                }
            }
            if (target)
                break;
        }
        if (!target)
            return false;
    }
    setGroup(*held, target);
    publish();
    return true;
}

bool RepositoryStorage::removeCall(const CallDetails* call) {
    mThread.assert_current();
    const std::int32_t at = indexOf(mCalls, call);
    if (at < 0)
        return false;
    CallPointer record = std::move(mCalls[at]);
    mCalls.erase(at, 1);
    mMorgue.push_back(std::move(record));
    publish();
    return true;
}

RepositoryStorage::CallPointer RepositoryStorage::buryCall(const CallDetails* call) {
    mThread.assert_current();
    const std::int32_t at = indexOf(mMorgue, call);
    if (at < 0)
        return {};
    CallPointer record = std::move(mMorgue[at]);
    mMorgue.erase(at, 1);
    setGroup(*record, GroupPointer());
    publish();
    return record;
}

void RepositoryStorage::setGroup(CallDetails& call, const GroupPointer& group) {
    // Copied: a subscriber of the belts below may change the call's group record meanwhile.
    const GroupPointer current = call.currentGroup();
    if (current.get() == group.get())
        return;
    if (current) {
        krel::array<krel::weak_ptr<CallDetails>> remaining;
        for (const auto& member : current->currentCalls()) {
            const CallPointer alive = member.lock();
            if (alive && alive.get() != &call)
                remaining.push_back(member);
        }
        current->calls.next(remaining);
    }
    call.group.next(group);
    if (group) {
        krel::array<krel::weak_ptr<CallDetails>> joined = group->currentCalls();
        joined.push_back(heldRecord(&call));
        group->calls.next(joined);
    }
}

RepositoryStorage::CallPointer RepositoryStorage::heldRecord(const CallDetails* call) const {
    if (call == nullptr)
        return {};
    for (const CallList* list : {&mCalls, &mMorgue}) {
        const std::int32_t at = indexOf(*list, call);
        if (at >= 0)
            return (*list)[at];
    }
    return {};
}

void RepositoryStorage::publish() {
    mCallsPublisher.post();
    // The sets are first made of bare addresses in reused scratch space: most changes leave them as
    // they were, and then no reference count is touched and nothing is allocated.
    auto collect = [](const CallList& calls, std::vector<const GroupDetails*>& into) {
        into.clear();
        for (const CallPointer& d : calls)
            if (const GroupDetails* g = d->currentGroup().get())
                into.push_back(g);
        std::sort(into.begin(), into.end(), std::less<const GroupDetails*>());
        into.erase(std::unique(into.begin(), into.end()), into.end());
    };
    collect(mCalls, mLiveScratch);
    collect(mMorgue, mDeadScratch);
    std::erase_if(mDeadScratch, [this](const GroupDetails* g) {
        return std::binary_search(mLiveScratch.begin(), mLiveScratch.end(), g, std::less<const GroupDetails*>());
    });
    auto same = [](const std::vector<const GroupDetails*>& set, const GroupList& stored) {
        if (static_cast<std::int32_t>(set.size()) != stored.size())
            return false;
        for (std::int32_t i = 0; i < stored.size(); ++i)
            if (set[static_cast<std::size_t>(i)] != stored[i].get())
                return false;
        return true;
    };
    if (same(mLiveScratch, mGroups) && same(mDeadScratch, mDeadGroups))
        return;
    GroupList live;
    for (const CallPointer& d : mCalls)
        if (const GroupPointer& g = d->currentGroup())
            insertSorted(live, g);
    GroupList dead;
    for (const CallPointer& d : mMorgue) {
        const GroupPointer& g = d->currentGroup();
        if (g && !std::binary_search(live.begin(), live.end(), g, beforeRecord))
            insertSorted(dead, g);
    }
    mGroups = std::move(live);
    mDeadGroups = std::move(dead);
    mGroupsPublisher.post();
}

void RepositoryStorage::prepareCallsPublisher() {
    mCallsPublisher = krel::make_message([this] {
        prepareCallsPublisher();
        // The arrays as they are now: every change of the turn reaches the belts as one update.
        const CallList calls = mCalls;
        const CallList morgue = mMorgue;
        mCallsProducer.next(calls);
        mMorgueProducer.next(morgue);
    });
}

void RepositoryStorage::prepareGroupsPublisher() {
    mGroupsPublisher = krel::make_message([this] {
        prepareGroupsPublisher();
        const GroupList groups = mGroups;
        const GroupList dead = mDeadGroups;
        mGroupsProducer.next(groups);
        mDeadGroupsProducer.next(dead);
    });
}

} // namespace Call
