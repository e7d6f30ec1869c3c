// Call groups: membership in address order and its hooks, the DTMF digits and who hears of them, the
// program's replacement and the identifier belt.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "message_loop_test_support.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"

namespace {

using Call::State::Type;
namespace State = Call::State;

std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string str(const krel::string& t) { return str(t.view()); }

// A call whose state the test sets directly through current, without any notification, and which
// counts how often the group tells it of a change.
class Member final : public Call::Base {
public:
    explicit Member(Type state = State::Established) : current(state) {}
    Type state() const override { return current; }
    // Counts first and then lets the base do its real work, passing the caller's location on so
    // that it is not replaced by this one.
    void fireStateChanged(krel::location where = krel::location::current()) override {
        ++fired;
        Base::fireStateChanged(where);
    }
    Type current;
    int fired = 0;
};

// A program that reports its own deletion. The counter is a reference to an int of the test,
// because the program is gone by the time the test reads it.
class CountedProgram final : public Call::Group::Base::DtmfProgram {
public:
    CountedProgram(Call::Group::Base& group, krel::string plan, int& destroyed)
        : DtmfProgram(group, std::move(plan)), destroyed(destroyed) {}
    ~CountedProgram() override { ++destroyed; }
    int& destroyed;
};

class TestGroup final : public Call::Group::Base {
public:
    void activate(bool on) override { active = on; }
    bool isActive() const override { return active; }
    bool onCallAdding(Call::Base& call) override {
        adding.push_back(&call);
        // A kind that joins the call itself, as the signalling groups may while they mix media.
        if (joinsItself && adding.size() == 1) {
            // The push above must come first. When the nested addCall asks this hook again, the
            // list holds two entries, the size check fails and the recursion ends there.
            EXPECT_TRUE(addCall(call));
        }
        return accepts;
    }
    // Records the call and returns what the test chose; removeCall hands this answer to its
    // caller.
    bool onCallRemoved(Call::Base& call) override {
        removed.push_back(&call);
        return removedAnswer;
    }
    std::unique_ptr<DtmfProgram> makeDtmfProgram(krel::string description) override {
        // The counter is bound here, when the program is made. Pointing programsDestroyed
        // elsewhere later has no effect on a program that already exists.
        return std::make_unique<CountedProgram>(*this, std::move(description), *programsDestroyed);
    }

    bool active = false;
    bool accepts = true;
    bool joinsItself = false;
    bool removedAnswer = true;
    std::vector<Call::Base*> adding;
    std::vector<Call::Base*> removed;
    // Outlives the group, whose base deletes the last program.
    int* programsDestroyed = &unusedCount;
    int unusedCount = 0;
};

// Returns a copy, so a test can hold the order from before a removal and compare it with what is
// left.
std::vector<Call::Base*> members(const Call::Group::Base& group) {
    return std::vector<Call::Base*>(group.calls().begin(), group.calls().end());
}

class CallGroupTest : public ::testing::Test {
protected:
    sdk_test::HeldMessageLoop loop;
    krel::message_pump pump;
};

TEST_F(CallGroupTest, MembersAreKeptInAddressOrderWhateverTheOrderTheyCame) {
    Member calls[3];
    std::vector<Call::Base*> sorted = {&calls[0], &calls[1], &calls[2]};
    // std::less is used since it gives a total order for pointers, which a plain < promises only
    // within one array.
    std::sort(sorted.begin(), sorted.end(), std::less<Call::Base*>());
    for (const std::vector<int>& order : std::vector<std::vector<int>>{{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
        // A fresh group for each order of arrival. The calls are declared outside the loop and so
        // outlive every group that lists them.
        TestGroup group;
        for (int i : order)
            EXPECT_TRUE(group.addCall(calls[i]));
        EXPECT_EQ(members(group), sorted);
        for (const Member& call : calls)
            EXPECT_TRUE(group.contains(call));
    }
}

TEST_F(CallGroupTest, AddingTwiceOrARefusedCallChangesNothing) {
    Member a;
    Member b;
    TestGroup group;
    ASSERT_TRUE(group.addCall(a));
    EXPECT_FALSE(group.addCall(a));
    EXPECT_EQ(group.adding, std::vector<Call::Base*>{&a}); // the hook is not asked again

    group.accepts = false;
    // The hook has the last word before a call is entered: a refused call leaves no trace among
    // the members, and those already there stay.
    EXPECT_FALSE(group.addCall(b));
    EXPECT_EQ(members(group), std::vector<Call::Base*>{&a});
    EXPECT_FALSE(group.contains(b));
}

TEST_F(CallGroupTest, AHookThatJoinsTheCallItselfLeavesOneEntry) {
    Member a;
    TestGroup group;
    group.joinsItself = true;
    // The hook has already entered the call when the outer addCall goes on to enter it. The outer
    // one must notice that, keep a single entry and still answer true.
    EXPECT_TRUE(group.addCall(a));
    EXPECT_EQ(members(group), std::vector<Call::Base*>{&a});
}

TEST_F(CallGroupTest, RemovingAnswersWithTheHookAndKeepsTheOthersInOrder) {
    Member calls[3];
    TestGroup group;
    for (Member& call : calls)
        group.addCall(call);
    const std::vector<Call::Base*> before = members(group);
    Member stranger;
    // A call that is not a member gets false without the hook being asked, so this false differs
    // from the hook's own refusal below.
    EXPECT_FALSE(group.removeCall(stranger));
    EXPECT_TRUE(group.removed.empty());

    group.removedAnswer = false;
    EXPECT_FALSE(group.removeCall(*before[1])); // removed all the same: the hook's answer is passed on
    EXPECT_EQ(members(group), (std::vector<Call::Base*>{before[0], before[2]}));
    EXPECT_EQ(group.removed, std::vector<Call::Base*>{before[1]});
    group.removedAnswer = true;
    EXPECT_TRUE(group.removeCall(*before[0]));
    // The hook would answer true now, so this false can only mean that the call is no longer a
    // member.
    EXPECT_FALSE(group.removeCall(*before[0]));
    EXPECT_EQ(members(group), std::vector<Call::Base*>{before[2]});
}

TEST_F(CallGroupTest, NonTerminalCount) {
    Member established(State::Established);
    Member ignored(State::IncomingIgnored);
    Member over(State::Terminated);
    TestGroup group;
    EXPECT_EQ(group.nonTerminalCallCount(), 0);
    group.addCall(over);
    EXPECT_EQ(group.nonTerminalCallCount(), 0);
    group.addCall(established);
    group.addCall(ignored);
    EXPECT_EQ(group.nonTerminalCallCount(), 2);
    // The state changes without telling the group, and the count drops from 2 to 1 all the same:
    // it is worked out from the members' states on each request, not kept as a number that could
    // go stale.
    established.current = State::Busy;
    EXPECT_EQ(group.nonTerminalCallCount(), 1);
}

TEST_F(CallGroupTest, DigitsReachEstablishedAndRingingMembersAndClearingReachesEveryone) {
    Member established(State::Established);
    Member ringing(State::Ringing);
    Member incoming(State::IncomingRinging);
    Member over(State::Terminated);
    TestGroup group;
    for (Member* call : {&established, &ringing, &incoming, &over})
        group.addCall(*call);

    // A digit is kept for the group and told to each member that is Established or Ringing, one
    // notification per digit, so two digits make two. IncomingRinging does not count as Ringing
    // here.
    group.appendDtmfDigit('1');
    group.appendDtmfDigit('#');
    EXPECT_EQ(str(group.dtmfDigits()), "1#");
    EXPECT_EQ(established.fired, 2);
    EXPECT_EQ(ringing.fired, 2);
    EXPECT_EQ(incoming.fired, 0);
    EXPECT_EQ(over.fired, 0);

    // Clearing does not look at the state: the two members that heard both digits go from 2 to 3,
    // the others from 0 to 1.
    group.clearDtmfDigits();
    EXPECT_TRUE(group.dtmfDigits().empty());
    for (Member* call : {&established, &ringing, &incoming, &over})
        EXPECT_EQ(call->fired, call == &established || call == &ringing ? 3 : 1);

    // A group whose only member is ringing in: the digit is kept, nobody is told.
    TestGroup waiting;
    Member alone(State::IncomingRinging);
    waiting.addCall(alone);
    waiting.appendDtmfDigit('5');
    EXPECT_EQ(str(waiting.dtmfDigits()), "5");
    EXPECT_EQ(alone.fired, 0);
    // Runs whatever is still queued while the calls and groups are alive.
    pump.run_until_idle();
}

TEST_F(CallGroupTest, ANewProgramReplacesAndDeletesTheOldOne) {
    // Declared outside the inner block, because the second deletion is counted while the group is
    // being destroyed.
    int destroyed = 0;
    {
        TestGroup group;
        group.programsDestroyed = &destroyed;
        EXPECT_EQ(group.dtmfProgram(), nullptr);
        group.setDtmfProgram(krel::string(krel::string_ref("1,2")));
        ASSERT_NE(group.dtmfProgram(), nullptr);
        EXPECT_EQ(str(group.dtmfProgram()->plan()), "1,2");
        EXPECT_EQ(&group.dtmfProgram()->group(), &group);
        group.setDtmfProgram(krel::string(krel::string_ref("3")));
        // The old program is deleted during the replacement itself, not later with the group.
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(str(group.dtmfProgram()->plan()), "3");
    }
    EXPECT_EQ(destroyed, 2); // the group takes its program with it
}

TEST_F(CallGroupTest, TheIdentifierBeltCarriesTheCurrentNameOnly) {
    TestGroup group;
    std::vector<std::string> early;
    // Subscribing delivers the current value at once, here the empty name of a new group. The list
    // is declared before the handle and so outlives the subscription that writes to it.
    const krel::handle2 first = group.idOnBelt().subscribe([&](const krel::string& id) { early.push_back(str(id)); });
    EXPECT_EQ(early, std::vector<std::string>{""});

    krel::string name(krel::string_ref("abcd@stream-1"));
    group.setId(std::move(name));
    // setId takes the text over from the caller's string, which is left empty.
    EXPECT_TRUE(name.empty());
    krel::string rename(krel::string_ref("wxyz@stream-1"));
    group.setId(std::move(rename));
    EXPECT_TRUE(rename.empty());
    EXPECT_EQ(early, (std::vector<std::string>{"", "abcd@stream-1", "wxyz@stream-1"}));
    EXPECT_EQ(str(group.id()), "wxyz@stream-1");

    std::vector<std::string> late;
    // A late subscriber gets one value, the name in force. The first name is not replayed, so
    // nobody may rely on the belt for a history.
    const krel::handle2 second = group.idOnBelt().subscribe([&](const krel::string& id) { late.push_back(str(id)); });
    EXPECT_EQ(late, std::vector<std::string>{"wxyz@stream-1"});
}

} // namespace
