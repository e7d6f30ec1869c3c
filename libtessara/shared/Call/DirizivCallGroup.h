// Call groups over the engine's call groups: the members' engine calls share one engine group, in
// which the engine mixes their audio and which it switches on and off as a whole. A group needs an
// engine group only while two of its calls are live (not in a terminal state) and both have engine
// calls; before that, or after all but one have ended, its activity is the hold state of its first
// live call.
//
// The rules are written once over an "engine" (the member kind and how its engine calls group), so
// that they read as the algorithm and can be tried against an engine of a test's own. The SIP group
// is the rules over SIP calls; a group refuses calls of another kind.
//
// Thread: the main thread; no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_shared_ptr.h"
#include "krel_formatter.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Diriziv {
class CallGroup;
struct Sip;
} // namespace Diriziv

namespace Call {

// ---- the grouping operations of a SIP call
// Joins the two calls' engine calls in one engine group; while either engine call is missing, the
// call that has one remembers the other as its pending partner (the repository groups them when it
// answers). A partner of another kind is ignored.
void groupWith(DirizivSip& call, Base& other);
// The engine group of the call's engine call; empty without one.
std::shared_ptr<::Diriziv::CallGroup> dirizivGroup(const DirizivSip& call);
// The engine call leaves its group (a last remaining member leaves with it); the pending partner is
// forgotten.
void ungroup(DirizivSip& call);

namespace Group {

// Engine: `Member` (the call kind), `GroupPointer`, and the static operations `cast`, `groupWith`,
// `groupOf`, `ungroup`, `setActive`, `isActive`.
template <class Engine>
class EngineGroup : public Base {
public:
    using Member = typename Engine::Member;
    using GroupPointer = typename Engine::GroupPointer;

    ~EngineGroup() override { mEngineGroup = {}; }

    void activate(bool active) override;
    bool isActive() const override;
    bool onCallAdding(Call::Base& call) override;
    bool onCallRemoved(Call::Base& call) override;

    const GroupPointer& engineGroup() const noexcept { return mEngineGroup; }

protected:
    EngineGroup() = default;

    // The first live member in list order, or the first member when none is live; null for an
    // empty group or a member of another kind.
    Member* firstLiveCall() const;

private:
    GroupPointer mEngineGroup;
};

template <class Engine> typename EngineGroup<Engine>::Member* EngineGroup<Engine>::firstLiveCall() const {
    if (calls().empty())
        return nullptr;
    for (Call::Base* call : calls())
        if (!isTerminalState(call->state()))
            return Engine::cast(*call);
    return Engine::cast(*calls()[0]);
}

template <class Engine> void EngineGroup<Engine>::activate(bool active) {
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION)) {
        s.message("Activate diriziv call group");
        s.add_field("group", krel::string::format("%{}", static_cast<const void*>(mEngineGroup.get())));
        s.add_field("active", active);
        s.add_field("call count", calls().size());
    }
    if (mEngineGroup) {
        Engine::setActive(mEngineGroup, active);
        return;
    }
    const std::int32_t live = nonTerminalCallCount();
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        s.message("activate single call").add_field("non-terminal call count", live);
    if (live != 1)
        return;
    if (Member* call = firstLiveCall()) {
        if (active)
            call->unhold();
        else
            call->holdWithConfiguredMusic();
    }
}

template <class Engine> bool EngineGroup<Engine>::isActive() const {
    if (mEngineGroup)
        return Engine::isActive(mEngineGroup);
    if (nonTerminalCallCount() == 0)
        return false;
    const Member* call = firstLiveCall();
    return call && call->holdState().local == HoldState::active;
}

template <class Engine> bool EngineGroup<Engine>::onCallAdding(Call::Base& call) {
    Member* joining = Engine::cast(call);
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        s.message("Add diriziv call to group").add_field("call", krel::string::format("%{}", static_cast<const void*>(&call)));
    if (!joining)
        return false;
    const std::int32_t live = nonTerminalCallCount();
    if (live < 1) {
        // A call alone in a group is not heard until the group is made active.
        joining->holdWithConfiguredMusic();
        return true;
    }
    const bool wasActive = isActive();
    Member* partner = firstLiveCall();
    if (!partner)
        return true;
    Engine::groupWith(*joining, *partner);
    mEngineGroup = Engine::groupOf(*joining);
    if (live == 1) {
        // The engine group takes over the activity the single call had through its hold state; the
        // partner itself is resumed, as the group's mixing now decides what is heard.
        if (mEngineGroup)
            Engine::setActive(mEngineGroup, wasActive);
        partner->unhold();
    }
    return true;
}

template <class Engine> bool EngineGroup<Engine>::onCallRemoved(Call::Base& call) {
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        s.message("Remove diriziv call from group").add_field("call", krel::string::format("%{}", static_cast<const void*>(&call)));
    const bool wasActive = nonTerminalCallCount() >= 1 ? isActive() : false;
    if (Member* leaving = Engine::cast(call))
        Engine::ungroup(*leaving);
    if (nonTerminalCallCount() < 2) {
        mEngineGroup = {};
        if (nonTerminalCallCount() > 0 && !wasActive)
            if (Member* remaining = firstLiveCall())
                remaining->holdWithConfiguredMusic();
    }
    return true;
}

// The engine of SIP calls: their engine calls and the engine's call groups.
template <class T> struct DirizivEngine;

template <> struct DirizivEngine<::Diriziv::Sip> {
    using Member = DirizivSip;
    using GroupPointer = std::shared_ptr<::Diriziv::CallGroup>;
    static Member* cast(Call::Base& call) noexcept { return call.asDirizivSip(); }
    static void groupWith(Member& call, Call::Base& other) { Call::groupWith(call, other); }
    static GroupPointer groupOf(const Member& call) { return dirizivGroup(call); }
    static void ungroup(Member& call) { Call::ungroup(call); }
    static void setActive(const GroupPointer& group, bool active);
    static bool isActive(const GroupPointer& group);
};

template <class T> class Diriziv : public EngineGroup<DirizivEngine<T>> {
protected:
    Diriziv() = default;
};

class Sip final : public Diriziv<::Diriziv::Sip> {
public:
    Sip() = default;
    const Sip* asSipGroup() const noexcept override { return this; }
    Sip* asSipGroup() noexcept override { return this; }
};

// A new, empty group for SIP calls, as a SIP call's createGroup gives it.
krel::shared_ptr<Base> makeSipGroup();

} // namespace Group
} // namespace Call
