// Call groups over an engine's call groups, against an engine of our own that groups the way the
// engine does (join takes the call out of its old group, a group left with one call dissolves): when
// calls are held and resumed, when the engine group is made and given up, and its activity.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/DirizivCallGroup.h"
#include "shared/Call/SipCall.h"

namespace {

namespace State = Call::State;
using Call::HoldState;

struct FakeEngineGroup;

// Shared by the calls and the engine's static functions, so one list shows the order of steps
// across both. It points at the running fixture's lines and is null at other times, so calls of
// this kind may be held or resumed only inside that fixture.
std::vector<std::string>* trace = nullptr;

// A call whose state and hold flags are plain fields. Tests set them directly to reach a situation
// without leaving a line in the trace.
class Member final : public Call::Base {
public:
    explicit Member(std::string name, bool hasEngineCall = true) : name(std::move(name)), hasEngineCall(hasEngineCall) {}
    State::Type state() const override { return current; }
    HoldState holdState() const override { return holds; }
    // Changes the local side alone; the other side's flag stays as it was.
    void hold(Call::AudioSource) override {
        holds.local = HoldState::held;
        trace->push_back("hold " + name);
    }
    void unhold() override {
        holds.local = HoldState::active;
        trace->push_back("unhold " + name);
    }
    void fireStateChanged(krel::location) override {}

    std::string name;
    bool hasEngineCall;
    State::Type current = State::Established;
    HoldState holds{HoldState::active, HoldState::active};
    std::shared_ptr<FakeEngineGroup> engineGroup;
    // Not owned. It is set when just one of two calls has an engine call, and cleared by ungroup.
    Member* pendingPartner = nullptr;

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }
};

// Kept alive by the calls in it and by whoever holds the pointer. The members are plain pointers
// in joining order, so a call must leave before it is destroyed.
struct FakeEngineGroup {
    bool active = true;
    std::vector<Member*> members;
};

// Taking one of two calls out ends the group for both: with members a and b, removing b leaves a
// alone, so a's pointer is reset and the list emptied.
void leave(Member& call) {
    if (!call.engineGroup)
        return;
    // A copy of the pointer keeps the group alive when the call's own reference is reset below.
    auto group = call.engineGroup;
    std::erase(group->members, &call);
    call.engineGroup.reset();
    if (group->members.size() == 1) {
        group->members[0]->engineGroup.reset();
        group->members.clear();
    }
}

// The set of types and static functions that the group template works through. It has no state of
// its own; everything lies in the calls and their groups.
struct FakeEngine {
    using Member = ::Member;
    using GroupPointer = std::shared_ptr<FakeEngineGroup>;
    // Yields null for a call of another class, which is how the group comes to refuse it.
    static Member* cast(Call::Base& call) { return dynamic_cast<Member*>(&call); }
    // The call moves to the partner's group, never the other way round. If just one of them has an
    // engine call, that one remembers the other; if neither has, nothing is kept.
    static void groupWith(Member& call, Call::Base& other) {
        Member* partner = cast(other);
        if (!partner)
            return;
        if (call.hasEngineCall && partner->hasEngineCall) {
            // Leaving first keeps a call from being in two groups. If the two already formed a
            // pair, this dissolves it and a new group is made below.
            leave(call);
            if (!partner->engineGroup) {
                partner->engineGroup = std::make_shared<FakeEngineGroup>();
                partner->engineGroup->members.push_back(partner);
            }
            partner->engineGroup->members.push_back(&call);
            call.engineGroup = partner->engineGroup;
        } else if (call.hasEngineCall) {
            call.pendingPartner = partner;
        } else if (partner->hasEngineCall) {
            partner->pendingPartner = &call;
        }
    }
    static GroupPointer groupOf(const Member& call) { return call.engineGroup; }
    // The partner is forgotten even when the call is in no engine group, since leave then returns
    // early.
    static void ungroup(Member& call) {
        leave(call);
        call.pendingPartner = nullptr;
    }
    static void setActive(const GroupPointer& group, bool active) {
        trace->push_back(std::string("engine group ") + (active ? "active" : "inactive"));
        group->active = active;
    }
    static bool isActive(const GroupPointer& group) { return group->active; }
};

class TestGroup final : public Call::Group::EngineGroup<FakeEngine> {};

// A call of another kind.
class Stranger final : public Call::Base {};

class DirizivGroupTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the address of the list is valid.
    DirizivGroupTest() { trace = &lines; }
    ~DirizivGroupTest() override { trace = nullptr; }
    // Hands over the lines and empties the list, so each expectation covers just the steps since
    // the last take.
    std::vector<std::string> take() { return std::exchange(lines, {}); }

    krel::message_pump pump;
    std::vector<std::string> lines;
    // Declared before the group, so the group is destroyed while its calls still exist.
    Member a{"a"}, b{"b"}, c{"c"};
    TestGroup group;
};

TEST_F(DirizivGroupTest, TheFirstCallIsHeldAndTheGroupInactive) {
    EXPECT_TRUE(group.addCall(a));
    EXPECT_EQ(take(), std::vector<std::string>{"hold a"});
    EXPECT_FALSE(group.isActive());
    EXPECT_FALSE(group.engineGroup());
    EXPECT_FALSE(group.addCall(a)) << "already a member";
    // The refused second attempt must not hold the call again.
    EXPECT_TRUE(take().empty());
}

// Joining moves the hold from the first call to the engine group. The group's activity is set from
// the first call's hold state before that call is resumed, so a held first call gives an inactive
// group and is still resumed itself.
TEST_F(DirizivGroupTest, ASecondCallSharesAnEngineGroupThatTakesTheFirstCallsActivity) {
    struct Case {
        const char* name;
        bool firstHeld;
        std::vector<std::string> lines;
        bool active;
    };
    const Case cases[] = {
        {"first active", false, {"engine group active", "unhold a"}, true},
        {"first held", true, {"engine group inactive", "unhold a"}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Member first{"a"}, second{"b"};
        TestGroup g;
        g.addCall(first);
        // Adding the call held it; setting the field puts it back to active without a trace line.
        if (!k.firstHeld)
            first.holds.local = HoldState::active;
        take();
        EXPECT_TRUE(g.addCall(second));
        EXPECT_EQ(take(), k.lines);
        ASSERT_TRUE(g.engineGroup());
        // The first call heads the list because it is the partner whose group the new call joins.
        EXPECT_EQ(g.engineGroup()->members, (std::vector<Member*>{&first, &second}));
        EXPECT_EQ(g.isActive(), k.active);
    }
}

TEST_F(DirizivGroupTest, AThirdCallLeavesActivityAndHoldsAlone) {
    group.addCall(a);
    a.holds.local = HoldState::active;
    group.addCall(b);
    take();
    EXPECT_TRUE(group.addCall(c));
    // Neither the group's activity nor a call's hold is touched once an engine group exists.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(group.engineGroup()->members.size(), 3u);
}

// While the pair exists the engine group carries the inactivity. When it dissolves, the remaining
// call must be held itself, or it would turn active; for an active group nothing needs doing.
TEST_F(DirizivGroupTest, RemovingFromATwoCallGroupHoldsTheRestOnlyWhenInactive) {
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        Member first{"a"}, second{"b"};
        TestGroup g;
        g.addCall(first);
        first.holds.local = HoldState::active;
        g.addCall(second);
        g.activate(active);
        take();
        // This reference keeps the engine group alive after the removal, so its emptied member
        // list can be inspected.
        const auto engineGroup = g.engineGroup();
        EXPECT_TRUE(g.removeCall(second));
        EXPECT_FALSE(g.engineGroup());
        EXPECT_TRUE(engineGroup->members.empty()) << "a group never holds one call";
        EXPECT_FALSE(first.engineGroup);
        EXPECT_EQ(take(), active ? std::vector<std::string>{} : std::vector<std::string>{"hold a"});
    }
}

TEST_F(DirizivGroupTest, RemovingTheLastMemberHoldsNothing) {
    group.addCall(a);
    take();
    EXPECT_TRUE(group.removeCall(a));
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(group.isActive());
}

// With one live call and no engine group, activating resumes that call and deactivating holds it,
// and the group's activity is read back from it.
TEST_F(DirizivGroupTest, ActivityWithoutAnEngineGroupFollowsTheOneLiveCall) {
    group.addCall(a);
    take();
    group.activate(true);
    EXPECT_EQ(take(), std::vector<std::string>{"unhold a"});
    EXPECT_TRUE(group.isActive());
    group.activate(false);
    EXPECT_EQ(take(), std::vector<std::string>{"hold a"});

    // Two live calls that could not be grouped (no engine calls): activate does nothing.
    Member x{"x", false}, y{"y", false};
    TestGroup g;
    g.addCall(x);
    g.addCall(y);
    take();
    EXPECT_FALSE(g.engineGroup());
    g.activate(false);
    g.activate(true);
    EXPECT_TRUE(take().empty());
}

// An ended call does not count as live, so no call is left to resume.
TEST_F(DirizivGroupTest, AllMembersEndedMeansInactiveAndActivateOnlyLogs) {
    group.addCall(a);
    a.current = State::Terminated;
    take();
    EXPECT_FALSE(group.isActive());
    group.activate(true);
    EXPECT_TRUE(take().empty());
}

TEST_F(DirizivGroupTest, CallsWithoutEngineCallsRememberTheirPartner) {
    Member waiting{"w", false};
    group.addCall(a);
    EXPECT_TRUE(group.addCall(waiting));
    // The new call is the one without an engine call, so the reference is set on the call that was
    // there first.
    EXPECT_EQ(a.pendingPartner, &waiting);
    EXPECT_FALSE(group.engineGroup());
    group.removeCall(waiting);
    // Only the leaving call is ungrouped, so the one that stays is not changed.
    EXPECT_EQ(a.pendingPartner, &waiting) << "the staying call keeps its partner";
    group.removeCall(a);
    EXPECT_EQ(a.pendingPartner, nullptr) << "leaving the group forgets it";
}

TEST_F(DirizivGroupTest, ACallOfAnotherKindIsRefused) {
    Stranger stranger;
    EXPECT_FALSE(group.addCall(stranger));
    EXPECT_TRUE(group.calls().empty());
}

TEST(SipGroup, IsTheSipKindOfGroup) {
    const krel::shared_ptr<Call::Group::Base> group = Call::Group::makeSipGroup();
    ASSERT_TRUE(group);
    EXPECT_NE(group->asSipGroup(), nullptr);
    EXPECT_EQ(group->asXmppGroup(), nullptr);
    Stranger stranger;
    EXPECT_FALSE(group->addCall(stranger)) << "only SIP calls join a SIP group";
    EXPECT_FALSE(group->isActive());
}

// SIP calls that have no engine call yet, in a SIP group: held alone, resumed when a second joins,
// and no engine group (nor any pending partner) for two calls that both wait.
TEST(SipGroup, WaitingSipCallsJoinWithoutAnEngineGroup) {
    krel::message_pump pump;
    // Each call gets an event of its own.
    auto event = [] { return Rurezizer::EventHistory::CallEvent::Pointer(new Rurezizer::EventHistory::CallEvent()); };
    Call::Sip first(event(), nullptr, State::Trying, false, "agent-1", "account-1");
    Call::SipPushed second(event(), "agent-1", "account-1", "audio");
    const krel::shared_ptr<Call::Group::Base> group = Call::Group::makeSipGroup();
    ASSERT_TRUE(group->addCall(first));
    EXPECT_EQ(first.holdState().local, HoldState::held);
    EXPECT_FALSE(group->isActive());
    ASSERT_TRUE(group->addCall(second)) << "a pushed call is a SIP call";
    EXPECT_EQ(first.holdState().local, HoldState::active) << "the partner is resumed";
    // Two calls without engine calls share just the group object: the engine side has no group,
    // and neither call has one to join later.
    EXPECT_FALSE(Call::dirizivGroup(first));
    EXPECT_FALSE(first.joinWithEvent());
    EXPECT_FALSE(second.joinWithEvent());
    group->removeCall(second);
    group->removeCall(first);
    // Runs whatever is queued while the calls and the group still exist; they are declared after
    // the pump and so are destroyed before it.
    pump.run_until_idle();
}

} // namespace
