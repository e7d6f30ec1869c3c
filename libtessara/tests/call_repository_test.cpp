// The call repository on the real message loop with test calls: the coalesced change notice and its
// dump, the keyed change callbacks, the reset condition and termination, the queries, hold and
// unhold with the active group, moving calls between groups with their change records, group ids,
// and the voice unit's audio taps.
#include "call_repository_trace_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "krel_exception.h"
#include "krel_incident_dispatch.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Reset/ResetMode.h"

namespace {

using namespace call_repository_test;
using log_test::str;
namespace State = Call::State;

// ---- the change notice

TEST(CallRepositoryChangeNotice, ChangesOfOneTurnMakeOneDumpAndOneDelivery) {
    Fixture f;
    int keyed = 0;
    // The address is what identifies the registration; the value 0 plays no part.
    const int key = 0;
    f.repo.addChangeCallback(&key, [&] { ++keyed; });
    f.follow();
    CallsLog log(f.pump);
    // Four changes follow in one turn, the active group and three calls, and they must fold into
    // one delivery. The active group is set first only by choice: the dump is taken later, on the
    // loop, and shows the state at that time.
    f.repo.setActive("g1@s1");
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1");
    f.repo.add("c", "g2@s1");
    EXPECT_TRUE(f.trace.empty()) << "the notice is posted, never delivered inside the change";
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"changed"}));
    EXPECT_EQ(keyed, 1);
    ASSERT_EQ(log.starting("Info Repository dump"), (std::vector<std::string>{"Info Repository dump Active group=g1@s1"}));
    log.all();
    // lines and details run in parallel, so the position of the dump's line picks its detail text.
    // The assertion above has shown that the line exists, so find does not return end() here.
    const auto& dumped = log.details[std::find(log.lines.begin(), log.lines.end(),
                                               "Info Repository dump Active group=g1@s1") -
                                     log.lines.begin()];
    EXPECT_NE(dumped.find("g1@s1"), std::string::npos) << dumped;

    // The next turn's change is a delivery of its own, and the dump taken then sees all three calls.
    f.repo.add("d", "");
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"changed", "changed"}));
    EXPECT_EQ(keyed, 2);
    // The log still holds the first turn's dump, so 2 means one more, not two for this turn.
    EXPECT_EQ(log.starting("Info Repository dump").size(), 2u);
}

TEST(CallRepositoryChangeNotice, KeyedCallbacksRunFromACopyInKeyOrder) {
    Fixture f;
    // Elements of one array have rising addresses, which makes the delivery order k0, k1, k2 known
    // although the registration order is k2, k0, k1.
    const char keys[3] = {};
    std::vector<std::string> calls;
    // Registered out of order; delivered by key. The middle one removes itself and adds a fourth.
    f.repo.addChangeCallback(&keys[2], [&] { calls.push_back("k2"); });
    f.repo.addChangeCallback(&keys[0], [&] {
        calls.push_back("k0");
        throw krel::general_exception("k0 fails");
    });
    // A separate object, whose address may lie on either side of the array; that is why the second
    // delivery's expected order is worked out at run time.
    const char later = 0;
    f.repo.addChangeCallback(&keys[1], [&] {
        calls.push_back("k1");
        // Removing the entry that is being delivered, and adding one next to it, would upset a
        // walk over the registrations themselves. With a copy, k2 still runs and the new callback
        // waits for the next delivery.
        f.repo.removeChangeCallback(&keys[1]);
        f.repo.addChangeCallback(&later, [&] { calls.push_back("later"); });
    });
    CallsLog log(f.pump);
    f.repo.add("a", "g1@s1");
    f.pump.run_until_idle();
    // "later" is missing here although it was registered before k2 ran: the copy was taken ahead
    // of the first callback.
    EXPECT_EQ(calls, (std::vector<std::string>{"k0", "k1", "k2"})) << "a throwing callback stops no other";
    EXPECT_EQ(log.starting("Error Change callback failed"),
              (std::vector<std::string>{"Error Change callback failed exception=k0 fails"}));

    calls.clear();
    f.repo.add("b", "g1@s1");
    f.pump.run_until_idle();
    // k0 stays registered in spite of its exception, and k1 is gone because it removed itself. If
    // the new key lies below keys[0], the result is later, k0, k2; if it lies above keys[2], k0,
    // k2, later. std::less is used because a plain < on pointers to unrelated objects has no
    // specified result.
    std::vector<std::string> expected{"k0", "k2"};
    // The one added during the first delivery sits at its key's place.
    expected.insert(std::less<const void*>()(&later, &keys[0])   ? expected.begin()
                    : std::less<const void*>()(&later, &keys[2]) ? expected.begin() + 1
                                                                 : expected.end(),
                    "later");
    EXPECT_EQ(calls, expected);
    f.repo.removeChangeCallback(&keys[0]);
    f.repo.removeChangeCallback(&keys[0]); // a key no longer there: nothing
}

TEST(CallRepositoryChangeNotice, KeyedRegistrationRefusals) {
    Fixture f;
    const int key = 0;
    f.repo.addChangeCallback(&key, [] {});
    // Each case breaks one rule only. The empty callback, for instance, comes with the address
    // just past key, which is not registered, so "already exists" cannot be the reason for the
    // refusal. That address is only compared, never read.
    struct {
        const char* name;
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {"empty callback", [&] { f.repo.addChangeCallback(&key + 1, Call::Repository::ChangeCallback()); },
         "Change callback cannot be null"},
        {"null key", [&] { f.repo.addChangeCallback(nullptr, [] {}); }, "Key cannot be null"},
        {"key taken", [&] { f.repo.addChangeCallback(&key, [] {}); }, "Change callback for key already exists"},
        {"remove null key", [&] { f.repo.removeChangeCallback(nullptr); }, "Key cannot be null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raised(c.run), c.message);
    }
}

// ---- reset and termination

TEST(CallRepositoryLifecycle, ResetIsRefusedWhileALiveCallIsNotOver) {
    // The refusal names the first live call that is not terminated: with c0 Terminated and c1
    // IncomingRinging, the text speaks of c1. An ignored incoming call counts as not over, while
    // calls in the morgue do not count at all, whatever their state reads.
    struct Case {
        const char* name;
        std::vector<Call::State::Type> live;
        bool deadEstablished; // a call in the morgue that still reads Established
        const char* refusal;  // "" when the reset may go ahead
    } cases[] = {
        {"empty", {}, false, ""},
        {"established", {State::Established}, false, "Call c0 is not in terminal state"},
        {"ringing after terminated", {State::Terminated, State::IncomingRinging}, false,
         "Call c1 is not in terminal state"},
        {"ignored", {State::IncomingIgnored}, false, "Call c0 is not in terminal state"},
        {"only terminated", {State::Terminated, State::Terminated}, false, ""},
        {"only the morgue", {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (std::size_t i = 0; i < c.live.size(); ++i)
            f.repo.add("c" + std::to_string(i), "g@s1").mState = c.live[i];
        // The state is written after kill, so the call in the morgue reads Established no matter
        // what kill did to it.
        if (c.deadEstablished) {
            f.repo.add("dead", "g@s1");
            f.repo.kill("dead");
            f.repo.calls.at("dead")->mState = State::Established;
        }
        for (const auto& mode : {Rurezizer::Reset::ResetMode::reset(), Rurezizer::Reset::ResetMode::logout()}) {
            // The outcome converts to true when the reset may go ahead and carries an error text
            // only otherwise, so the error is read on the refused path alone. Both modes must give
            // the same answer.
            const auto outcome = f.repo.checkResetCondition(mode);
            EXPECT_EQ(outcome ? std::string() : str(outcome.error()), c.refusal);
        }
        // Termination waits for the same calls that hold a reset back: an empty refusal text,
        // whose first character is the terminating zero, goes with "finished".
        EXPECT_EQ(f.repo.hasFinishedTerminating(), *c.refusal == 0);
    }
}

TEST(CallRepositoryLifecycle, TerminationHangsUpTheLiveCallsThatAreNotOver) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1").mState = State::Terminated;
    f.repo.add("c", "g2@s1").mState = State::IncomingRinging;
    f.repo.add("d", "g2@s1");
    f.repo.kill("d");
    // Put back to Established after its removal, so that only its place in the morgue can keep d
    // from being hung up.
    f.repo.calls.at("d")->mState = State::Established;
    f.settle();
    f.repo.onApplicationWillTerminate();
    // Of the four calls, b is skipped for its state and d for being dead. The requests do not end
    // a and c by themselves, so termination is not finished until the case sets both to
    // Terminated.
    EXPECT_EQ(f.trace, (Trace{"hangup a Application will terminate", "hangup c Application will terminate"}));
    EXPECT_FALSE(f.repo.hasFinishedTerminating());
    f.repo.calls.at("a")->mState = State::Terminated;
    f.repo.calls.at("c")->mState = State::Terminated;
    EXPECT_TRUE(f.repo.hasFinishedTerminating());
}

// ---- queries

TEST(CallRepositoryQueries, CountsGroupsAndTheMorgue) {
    // Five calls in three groups. After the two kills, a, b and c are live and e and d are dead;
    // g1 and g2 are live groups, and g3 is a dead one because its only call is d.
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1");
    f.repo.add("e", "g1@s1");
    f.repo.add("c", "g2@s1");
    f.repo.add("d", "g3@s1");
    f.repo.kill("e"); // dead, its group still live
    f.repo.kill("d"); // dead, its group has only dead calls
    f.pump.run_until_idle();
    Repo& r = f.repo;

    EXPECT_EQ(r.getCallCount(false), 3);
    EXPECT_EQ(r.getCallCount(true), 2);
    EXPECT_EQ(r.getGroupCount(false), 2);
    EXPECT_EQ(r.getGroupCount(true), 1);
    // Sorted because the storage keeps groups by address, which differs from run to run.
    auto sorted = [](krel::array<krel::string> ids) {
        std::vector<std::string> out;
        for (const auto& id : ids)
            out.push_back(str(id));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(sorted(r.getAllGroupIds(false)), (std::vector<std::string>{"g1@s1", "g2@s1"}));
    EXPECT_EQ(sorted(r.getAllGroupIds(true)), (std::vector<std::string>{"g3@s1"}));
    EXPECT_TRUE(r.hasGroup(text("g3@s1")));
    EXPECT_FALSE(r.hasGroup(text("g9@s1")));
    // Only live calls are counted: g1 has a, b and the dead e and gives 2, while
    // getAllCallsInGroup further down lists all three.
    EXPECT_EQ(r.getGroupCallCount(text("g1@s1")), krel::optional<std::int32_t>(2));
    EXPECT_FALSE(r.getGroupCallCount(text("g9@s1"))) << "empty, not 0";

    auto names = [&](const Call::Repository::Calls& calls) {
        std::vector<std::string> out;
        for (const Call::Base* call : calls)
            out.push_back(static_cast<const TestCall*>(call)->mName);
        return out;
    };
    auto membersOf = [&](const char* g) {
        auto out = names(r.getAllCallsInGroup(text(g)));
        // The last element is left out of the sort, so for g1 only a and b are ordered and e has
        // to be last already; sorting the whole list would hide a dead call in the wrong place.
        // The empty check keeps the end of the range from falling before its beginning.
        std::sort(out.begin(), out.end() - (out.empty() ? 0 : 1)); // members by address, the dead last
        return out;
    };
    EXPECT_EQ(membersOf("g1@s1"), (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_EQ(membersOf("g3@s1"), (std::vector<std::string>{"d"})) << "a group of dead calls still lists them";
    EXPECT_TRUE(membersOf("g9@s1").empty());
    EXPECT_EQ(r.getAllCallsInGroupConst(text("g1@s1")).size(), 3);
    // Compared without sorting, so the order of the morgue is pinned as well: e was removed before
    // d.
    EXPECT_EQ(names(r.getAllCalls(true)), (std::vector<std::string>{"e", "d"}));
    EXPECT_EQ(r.getAllCallsConst(false).size(), 3);

    // Index 2 is refused although g1 lists three calls, since this accessor counts the two live
    // ones, a and b, at 0 and 1.
    EXPECT_EQ(raised([&] { r.getCallInGroup(text("g1@s1"), 2); }), "Index out of bounds");
    EXPECT_EQ(raised([&] { r.getCallInGroup(text("g1@s1"), -1); }), "Index out of bounds");
    EXPECT_NE(r.getCallInGroup(text("g1@s1"), 1), nullptr);
    // An unknown group gives null and does not raise, unlike a bad index into a known group.
    EXPECT_EQ(r.getCallInGroupConst(text("g9@s1"), 0), nullptr);

    // getCallAt answers null outside the range where getCallInGroup raises. With 3 live and 2 dead
    // calls, the last valid indexes are 2 and 1, and the size itself is already outside.
    for (bool dead : {false, true}) {
        const int size = r.getCallCount(dead);
        EXPECT_EQ(r.getCallAt(-1, dead), nullptr);
        EXPECT_EQ(r.getCallAtConst(size, dead), nullptr);
        EXPECT_NE(r.getCallAt(size - 1, dead), nullptr);
    }
}

TEST(CallRepositoryQueries, CallsByIdAndObjectIdUntilBurial) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("d", "g3@s1");
    f.repo.kill("d");
    Repo& r = f.repo;
    CallsLog log(f.pump);

    // The same lookups run for a live call and a dead one: until burial, a call in the morgue is
    // found in each of these ways.
    for (const char* name : {"a", "d"}) {
        SCOPED_TRACE(name);
        const Call::Base* call = r.calls.at(name);
        const auto oid = r.oid(name);
        EXPECT_EQ(r.getCall(r.id(name)), call);
        EXPECT_EQ(r.getCall(oid), call);
        EXPECT_EQ(r.getCallConst(oid), call);
        EXPECT_EQ(r.getEvent(oid).get(), r.id(name).get()) << "dead calls are found too";
        EXPECT_TRUE(r.hasCall(oid));
        EXPECT_TRUE(r.hasCall(r.id(name)));
    }
    EXPECT_EQ(r.getGroupId(r.id("d")), krel::optional<krel::string>(text("g3@s1")))
        << "a dead call keeps its group";
    EXPECT_EQ(r.getGroupId(r.oid("a")), krel::optional<krel::string>(text("g1@s1")));
    EXPECT_EQ(r.callForEvent(*r.id("a")), r.calls.at("a"));
    EXPECT_EQ(r.callForEvent(*r.id("d")), nullptr) << "the agents ask for live calls only";
    // One live and one dead call make 2, so this list, unlike callForEvent above, includes the
    // morgue.
    EXPECT_EQ(r.listCalls().size(), 2);

    // Nothing to find: null, and no log from getCall.
    const Call::ObjectId none{};
    EXPECT_EQ(r.getCall(Call::Repository::EventPointer()), nullptr);
    EXPECT_EQ(r.getCall(none), nullptr);
    EXPECT_FALSE(r.hasCall(none));
    EXPECT_TRUE(log.all().empty());

    // Both ids are read before the burial, so the lookups afterwards use values that did find the
    // call a moment ago.
    const auto dead = r.id("d");
    const auto deadOid = r.oid("d");
    r.bury("d");
    EXPECT_EQ(r.getCall(dead), nullptr);
    EXPECT_EQ(r.getCall(deadOid), nullptr);
    EXPECT_FALSE(r.getGroupId(dead));
    // Three lookups have failed since the burial, but a single line is expected: getCall stays
    // silent and getGroupId reports. The inner lambda formats the event the way the log field
    // does, because its text cannot be written down in advance.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"Info getGroupId called for non-existing call Call ID=" +
                                                   [&] {
                                                       krel::string t;
                                                       krel::format(t, "%{}", Call::EventFieldText{dead.get()});
                                                       return str(t);
                                                   }()}));
}

// ---- hold and unhold

TEST(CallRepositoryHold, ActiveGroupBookkeeping) {
    // A plain hold first gives up the active group when the call is alone in it, then holds the
    // call. With music, the active group is given up for a call alone in its group even when
    // another group is active. A second call in the group prevents this in both forms. A dump goes
    // only with a plain hold that changes the call's state.
    struct Case {
        const char* name;
        const char* activeGroup;
        bool twoInGroup;
        bool alreadyHeld;
        bool ungrouped;
        bool withMusic;
        Trace trace;
        bool dumped;
    } cases[] = {
        {"only call of the active group", "g1@s1", false, false, false, false, {"activate none false", "hold a"}, true},
        {"only call of another group", "g2@s1", false, false, false, false, {"hold a"}, true},
        {"one of two in the active group", "g1@s1", true, false, false, false, {"hold a"}, true},
        {"already held: held again, nothing else", "g1@s1", false, true, false, false, {"hold a"}, false},
        {"group gone", "g1@s1", false, false, true, false, {}, false},
        {"music: any single call asks", "g2@s1", false, false, false, true,
         {"activate none false", "hold a with music"}, false},
        {"music, two in the group", "g1@s1", true, false, false, true, {"hold a with music"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.add("a", "g1@s1");
        // x either makes g1 a group of two or gives g2 a call, so that the rows with g2 active
        // refer to a group that exists.
        f.repo.add("x", c.twoInGroup ? "g1@s1" : "g2@s1");
        f.repo.setActive(c.activeGroup);
        if (c.alreadyHeld)
            f.repo.calls.at("a")->mHold.local = Call::HoldState::held;
        if (c.ungrouped)
            f.repo.ungroup("a");
        // The setup's own change notice has to be delivered before the log starts, or its dump
        // would be counted with those of the hold.
        f.settle();
        CallsLog log(f.pump);
        if (c.withMusic)
            f.repo.holdWithMusicOnHold(f.repo.oid("a"), Call::AudioSource(new Silence()));
        else
            f.repo.hold(f.repo.oid("a"));
        EXPECT_EQ(f.trace, c.trace);
        EXPECT_EQ(log.starting("Info Repository dump").size(), c.dumped ? 1u : 0u);
        const auto statement = log.starting("Debug Hold call");
        ASSERT_EQ(statement.size(), 1u);
        // The statement names an action only when the hold changed something. A call already held
        // still gets its statement, with the call id but with neither action nor error.
        const bool held = !c.ungrouped && !c.alreadyHeld;
        EXPECT_NE(statement[0].find(c.ungrouped ? "error=group not found"
                                    : held      ? (c.withMusic ? "action=call held with music on hold" : "action=call held")
                                                : "callId="),
                  std::string::npos)
            << statement[0];
        // Has effect only for rows where nothing was held: there the word must not occur. For the
        // other rows both sides are the same search, and the check above has already found the
        // action.
        EXPECT_EQ(statement[0].find("action"), held ? statement[0].find("action") : std::string::npos);
    }
}

TEST(CallRepositoryHold, UnholdAndHoldStateQueries) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g2@s1");
    f.repo.add("c", "g2@s1");
    f.settle();
    CallsLog log(f.pump);

    f.repo.unhold(f.repo.id("a"));
    EXPECT_TRUE(f.trace.empty()) << "a call that is not held is left alone";

    f.repo.calls.at("a")->mHold.local = Call::HoldState::held;
    f.repo.unhold(f.repo.oid("a"));
    // The reverse order of a hold: the call is taken off hold first, and its group becomes active
    // after that.
    EXPECT_EQ(f.trace, (Trace{"unhold a", "activate g1@s1 true"})) << "the only call's group takes the audio";

    f.trace.clear();
    f.repo.calls.at("b")->mHold.local = Call::HoldState::held;
    f.repo.unhold(f.repo.id("b"));
    EXPECT_EQ(f.trace, (Trace{"unhold b"})) << "a group of two is not activated";

    // The local side was set to held by hand above, so reading active here shows that unhold
    // reached the call.
    const auto held = f.repo.isCallHeld(f.repo.oid("b"));
    EXPECT_EQ(held.local, Call::HoldState::active);
    EXPECT_EQ(held.remote, Call::HoldState::active);
    // Collected first and then cleared, so the count that follows sees only what the query for the
    // missing call logs.
    log.all();
    log.lines.clear();
    // A null event is answered with 0 for both sides and one log line, not with an exception.
    const auto none = f.repo.isCallHeld(Call::Repository::EventPointer());
    EXPECT_EQ(none.local, 0);
    EXPECT_EQ(none.remote, 0);
    EXPECT_EQ(log.starting("Info isCallHeld called for non-existing call").size(), 1u);

    log.all();
    log.lines.clear();
    f.repo.hold(Call::Repository::EventPointer());
    EXPECT_EQ(log.starting("Debug Hold call").size(), 1u);
    // The statement is the last line logged, and it carries the error; hold itself returns
    // normally.
    EXPECT_NE(log.all().back().find("error=call not found"), std::string::npos);
}

// ---- moving calls

TEST(CallRepositoryMove, RecordsAndActiveGroupPerShape) {
    // The records depend on two questions: does the source keep a call, and did the target exist?
    // Source emptied and target new is a rename, with no split or merge record, and the active
    // group follows. Source kept and target new is a split. Source emptied and target existing is
    // a merge, and an active source leaves no active group. Source kept and target existing gives
    // only the lost and got records.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> calls; // call, group
        const char* activeGroup;
        const char* target;
        bool targetRefuses;
        Trace records;
        const char* activeAfter;
        const char* groupOfA;
    } cases[] = {
        {"own group", {{"a", "g1@s1"}, {"b", "g1@s1"}}, "g1@s1", "g1@s1", false, {}, "g1@s1", "g1@s1"},
        {"alone, to a new id: rename", {{"a", "g1@s1"}}, "g1@s1", "n1@s1", false,
         {"GroupLostCall g1@s1 a", "GroupRemoved g1@s1", "GroupCreated n1@s1", "GroupGotNewCall n1@s1 a", "changed"},
         "n1@s1", "n1@s1"},
        {"one of three, to a new id: split", {{"a", "g1@s1"}, {"b", "g1@s1"}, {"c", "g1@s1"}}, "g1@s1", "n1@s1", false,
         {"GroupLostCall g1@s1 a", "GroupCreated n1@s1", "GroupGotNewCall n1@s1 a", "GroupSplit g1@s1 -> [g1@s1,n1@s1]",
          "changed"},
         "g1@s1", "n1@s1"},
        {"last call into an existing group: merge", {{"a", "g1@s1"}, {"b", "g2@s1"}}, "g1@s1", "g2@s1", false,
         {"GroupLostCall g1@s1 a", "GroupRemoved g1@s1", "GroupGotNewCall g2@s1 a", "GroupMerged [g1@s1,g2@s1] -> g2@s1",
          "changed"},
         "none", "g2@s1"},
        {"one of two into an existing group", {{"a", "g1@s1"}, {"c", "g1@s1"}, {"b", "g2@s1"}}, "g1@s1", "g2@s1", false,
         {"GroupLostCall g1@s1 a", "GroupGotNewCall g2@s1 a", "changed"}, "g1@s1", "g2@s1"},
        {"existing group refuses the last call", {{"a", "g1@s1"}, {"b", "g2@s1"}}, "g2@s1", "g2@s1", true,
         {"GroupLostCall g1@s1 a", "GroupRemoved g1@s1", "GroupCreated RAND@s1", "GroupGotNewCall RAND@s1 a",
          "GroupMerged [g1@s1,RAND@s1] -> RAND@s1", "changed"},
         "g2@s1", "RAND@s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [call, group] : c.calls)
            f.repo.add(call, group);
        f.repo.setActive(c.activeGroup);
        // Scripts the random part of generated group ids. Only the refused move needs one: the
        // prefix RAND and the stream key s1 of the groups give RAND@s1.
        f.repo.prefixes = {"RAND"};
        if (c.targetRefuses)
            f.repo.group(c.target).mRefuses = true;
        // Settled before follow, so that the notices of the setup do not appear in the trace,
        // which must match the expected records exactly.
        f.settle();
        f.follow();
        CallsLog log(f.pump);
        f.repo.moveCall(f.repo.oid("a"), text(c.target));
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.records);
        EXPECT_EQ(active(f.repo), c.activeAfter);
        EXPECT_EQ(f.repo.getGroupId(f.repo.id("a")), krel::optional<krel::string>(text(c.groupOfA)));
        // However many records a move makes, it ends in one dump; a move into the call's own group
        // makes no record, no notice and no dump.
        EXPECT_EQ(log.starting("Info Repository dump").size(), c.records.empty() ? 0u : 1u);
        const auto statement = log.starting("Debug Move call");
        ASSERT_EQ(statement.size(), 1u);
        // The refusal is logged as an error, yet the call is not left without a group: it has
        // already left its source, so it goes into a newly generated one, and the merge record
        // names that group as the result.
        if (c.targetRefuses) {
            EXPECT_NE(statement[0].find("error=Failed to add call"), std::string::npos) << statement[0];
        }
    }
}

TEST(CallRepositoryMove, UnknownCallOrMissingSourceGroupChangesNothing) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1");
    // b is still a live call but has no group, which separates a missing source group from a
    // missing call.
    f.repo.ungroup("b");
    f.settle();
    f.follow();
    CallsLog log(f.pump);
    f.repo.moveCall(Call::Repository::EventPointer(), text("n@s1"));
    // The target g1 exists, so only the missing source can stop this move. A call without a group
    // is not simply put into the target.
    f.repo.moveCall(f.repo.id("b"), text("g1@s1"));
    f.pump.run_until_idle();
    EXPECT_TRUE(f.trace.empty());
    const auto statements = log.starting("Debug Move call");
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_NE(statements[0].find("error=call not found"), std::string::npos);
    EXPECT_NE(statements[1].find("error=source group not found"), std::string::npos);
}

// ---- group ids

TEST(CallRepositoryGroupIds, FormAndUniqueness) {
    Fixture f;
    // No prefixes are scripted yet, so the first four characters cannot be foreseen and only the
    // form is checked: 4 characters, the @ and the 8 of "stream-7" make 13.
    const krel::string id = f.repo.generateUniqueGroupId(text("stream-7"));
    ASSERT_EQ(id.size(), 13);
    EXPECT_EQ(id[4], '@');
    EXPECT_EQ(str(krel::string_ref(id.data() + 5, 8)), "stream-7");
    // The cast is needed because isalnum is undefined for negative values, and char may be signed.
    for (std::int32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(id[i]))) << str(id);

    EXPECT_EQ(raised([&] { f.repo.generateUniqueGroupId(krel::string()); }), "Stream key cannot be empty");

    // Nine taken candidates, then a free one; ten taken ones give up.
    f.repo.add("a", "AAAA@s1");
    // The group made for a already has the id AAAA@s1, so each AAAA candidate collides. The tenth
    // candidate still counts, which puts the limit at exactly ten tries: nine collisions succeed
    // with BBBB, ten raise.
    f.repo.prefixes = std::vector<std::string>(9, "AAAA");
    f.repo.prefixes.push_back("BBBB");
    EXPECT_EQ(str(f.repo.generateUniqueGroupId(text("s1"))), "BBBB@s1");
    f.repo.prefixes = std::vector<std::string>(10, "AAAA");
    EXPECT_EQ(raised([&] { f.repo.generateUniqueGroupId(text("s1")); }),
              "Failed to generate a unique group ID after 10 attempts");
}

TEST(CallRepositoryGroupIds, StreamKeyOfGroupId) {
    Fixture f;
    // The @ must stand at index 4 with at least one character after it. A later @ belongs to the
    // key, so "abcd@stream@x" gives "stream@x"; "abc@def" has its @ at index 3 and "abcd@" has
    // nothing behind it, so both are refused.
    struct {
        const char* id;
        const char* key; // null: refused
    } cases[] = {
        {"abcd@s", "s"}, {"abcd@stream@x", "stream@x"}, {"abcd@", nullptr}, {"abc@def", nullptr},
        {"abcde", nullptr}, {"", nullptr},         {"abcdXs1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Kept in a named variable because the returned key points into its characters and is read
        // after the call.
        const krel::string id = text(c.id);
        if (c.key) {
            const auto key = f.repo.streamKeyOfGroupId(id);
            EXPECT_EQ(str(krel::string_ref(key.data(), key.size())), c.key);
            EXPECT_EQ(key.data(), id.data() + 5) << "a range into the id itself";
        } else {
            EXPECT_EQ(raised([&] { f.repo.streamKeyOfGroupId(id); }), "Invalid group ID format");
        }
    }
}

// ---- the audio taps

TEST(CallRepositoryAudioTaps, ActiveGroupRecordersAndChannelCallbacks) {
    Fixture f;
    for (const char* name : {"a", "b", "c"})
        f.repo.add(name, "g1@s1");
    f.repo.add("x", "g2@s1");
    f.settle();
    std::vector<std::string> seen;
    // Called once per block with the id of the active group, while the second channel's callback
    // below runs once for each call in that group. Both return 0 here, meaning the block was not
    // used, so a result of 1 in the table can only come from the recorders.
    f.repo.setFirstChannelCallback([&](const krel::string& g, const auto&, const std::int16_t*, std::int32_t n) {
        seen.push_back("first " + str(g) + " " + std::to_string(n));
        return 0;
    });
    f.repo.setSecondChannelCallback([&](const Call::Repository::EventPointer& e, const auto&, const std::int16_t*,
                                        std::int32_t) {
        for (const auto& [name, call] : f.repo.calls)
            if (call->event().get() == e.get())
                seen.push_back("second " + name);
        return 0;
    });
    const std::int16_t block[4] = {};
    const Rurezizer::Recorder::AudioFormat format;
    // g1 is given the recording state in each row, so the first two rows show that recorders are
    // reached only through the active group: with none set, or an id that has no group, neither
    // recorders nor callbacks run. Paused, 2, behaves like not recording. While recording, the
    // three calls of g1 and the two channels give 6 taps, yet each result is 1, not a sum.
    struct {
        const char* name;
        const char* activeGroup;
        std::int32_t recording;
        std::int32_t first;
        std::int32_t second;
        std::vector<std::string> seen; // the callbacks, sorted
        std::size_t recorded;          // recorder taps in the trace
    } cases[] = {
        {"no active group", nullptr, 1, 0, 0, {}, 0},
        {"active group gone", "g9@s1", 1, 0, 0, {}, 0},
        {"not recording", "g1@s1", 0, 0, 0, {"first g1@s1 4", "second a", "second b", "second c"}, 0},
        {"paused", "g1@s1", 2, 0, 0, {"first g1@s1 4", "second a", "second b", "second c"}, 0},
        {"recording", "g1@s1", 1, 1, 1, {"first g1@s1 4", "second a", "second b", "second c"}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the other tables, the rows share one fixture, so what the previous row collected
        // is cleared and both settings are written anew.
        seen.clear();
        f.trace.clear();
        f.repo.setActive(c.activeGroup);
        f.repo.setRecording("g1@s1", c.recording);
        EXPECT_EQ(f.repo.monitorFirstChannel(format, block, 4), c.first);
        EXPECT_EQ(f.repo.monitorSecondChannel(format, block, 4), c.second);
        // The order in which the calls of a group are visited follows their addresses, so the
        // names are sorted before comparing.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(f.trace.size(), c.recorded);
    }

    // A callback that uses the block counts as much as a recorder; a cleared one is skipped.
    f.repo.setRecording("g1@s1", 0);
    // Replaces the callback set at the start. Recording is off, so the 1 expected next comes from
    // this return value alone.
    f.repo.setFirstChannelCallback([](const krel::string&, const auto&, const std::int16_t*, std::int32_t) { return 1; });
    EXPECT_EQ(f.repo.monitorFirstChannel(format, block, 4), 1);
    f.repo.clearFirstChannelCallback();
    f.repo.clearSecondChannelCallback();
    // Only the second channel's callback could still write here, as the first was replaced by one
    // that records nothing. For the first channel, the proof of clearing is the result going from
    // 1 back to 0.
    seen.clear();
    EXPECT_EQ(f.repo.monitorFirstChannel(format, block, 4), 0);
    EXPECT_EQ(f.repo.monitorSecondChannel(format, block, 4), 0);
    EXPECT_TRUE(seen.empty());
}

// ---- a call's media-state notice

TEST(CallRepositoryNotices, MediaStateIsReportedAndReArmedWhileTheCallIsKept) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.settle();
    std::vector<const void*> reported;
    const krel::handle2 subscription =
        f.repo.subscribeToMediaStateChanged([&](const Call::Repository::EventPointer& e) { reported.push_back(e.get()); });
    TestCall& a = *f.repo.calls.at("a");
    // Arms the call with the repository's handler. Firing uses the message up, so without the
    // handler setting it again the call would report its media state once and then stay silent.
    a.setMediaStateMessage(&f.repo, &Call::RepositoryNotifications::fireCallMediaStateChanged);
    a.fireMediaStateChanged();
    a.fireMediaStateChanged(); // folded into the one already posted
    f.pump.run_until_idle();
    EXPECT_EQ(reported, (std::vector<const void*>{a.event().get()}));
    EXPECT_TRUE(a.hasMediaStateMessage()) << "re-armed by the handler";

    // A buried call's notice finds nothing: no report, nothing re-armed.
    const auto event = f.repo.id("a");
    // Killed before it is buried, because the storage buries only calls that are already in the
    // morgue.
    f.repo.kill("a");
    f.repo.bury("a");
    // Called directly, standing for a notice that was posted while the call was kept and arrives
    // after its burial.
    f.repo.fireCallMediaStateChanged(event);
    EXPECT_EQ(reported.size(), 1u);
}

} // namespace

namespace {

// ---- the belts, through the object id too

TEST(CallRepositoryBelts, GroupOfACallAndCallsOfAGroupFollowAMove) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1");
    f.settle();
    std::vector<std::string> groups;
    std::vector<std::size_t> sizes;
    // Subscribed by object id, whereas the move below names the call by its event: both have to
    // lead to the same call.
    const krel::handle2 group = f.repo.getGroupWithCallOnBelt(f.repo.oid("a")).subscribe(
        [&](const krel::optional<krel::string>& id) { groups.push_back(id ? str(*id) : "none"); });
    const krel::handle2 members = f.repo.getAllCallsInGroupOnBelt(text("g1@s1"))
                                      .subscribe([&](const Call::Repository::SharedCalls& calls) {
                                          sizes.push_back(static_cast<std::size_t>(calls.size()));
                                      });
    // Lets the belts deliver their starting values before the move; they are the first entries
    // expected below, g1@s1 and 2.
    f.pump.run_until_idle();
    f.repo.moveCall(f.repo.id("a"), text("n1@s1"));
    f.pump.run_until_idle();
    // a moves to the new group n1 and b stays in g1, so the call's belt goes to n1@s1 and the
    // member count of g1 from 2 to 1, with no values in between.
    EXPECT_EQ(groups, (std::vector<std::string>{"g1@s1", "n1@s1"}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));

    // An object id of no call follows no call.
    std::vector<std::string> unknown;
    // The belt still delivers one value, an empty optional, so a subscriber learns that there is
    // no group instead of waiting.
    const krel::handle2 none = f.repo.getGroupWithCallOnBelt(Call::ObjectId{}).subscribe(
        [&](const krel::optional<krel::string>& id) { unknown.push_back(id ? str(*id) : "none"); });
    f.pump.run_until_idle();
    EXPECT_EQ(unknown, (std::vector<std::string>{"none"}));
}

} // namespace
