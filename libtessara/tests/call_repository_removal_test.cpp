// The call repository taking calls into the morgue (by event, object id and position in a group),
// keeping its one active group through setActiveGroup, hanging up calls in bulk and regrouping a call
// by the stream key of its history event, on the real message loop with test calls.
#include "call_repository_trace_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/Call/CallLogFields.h"

namespace {

using namespace call_repository_test;
namespace State = Call::State;

std::string fieldText(const Call::Repository::EventPointer& id) {
    krel::string t;
    krel::format(t, "%{}", Call::EventFieldText{id.get()});
    return str(t);
}

// Whether the line carries the field "key=value" (fields are joined by "; ").
bool hasField(const std::string& line, const std::string& field) {
    const std::size_t at = line.find(field);
    if (at == std::string::npos)
        return false;
    const std::size_t end = at + field.size();
    return end == line.size() || line.compare(end, 2, "; ") == 0;
}

// ---- removing calls

TEST(CallRepositoryRemoval, RecordsActiveGroupAndTheRemovalStatementPerShape) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> calls; // call, group
        const char* activeGroup;
        Trace trace;                       // activations, records and notices, in order
        const char* activeAfter;
        std::vector<bool> activations;     // what g1@s1's activate() was told
        std::vector<std::string> fields;   // of the "Removing call" statement
        std::vector<std::string> noFields; // the statement must not carry these
    } cases[] = {
        {"only call of the active group",
         {{"a", "g1@s1"}, {"x", "g2@s1"}},
         "g1@s1",
         {"activate none true", "GroupLostCall g1@s1 a", "GroupRemoved g1@s1", "CallRemoved a", "changed"},
         "none",
         {false},
         {"group=g1@s1", "action=removed call from group", "removed group=g1@s1"},
         {}},
        {"only call of a group that is not active",
         {{"a", "g1@s1"}, {"x", "g2@s1"}},
         "g2@s1",
         {"GroupLostCall g1@s1 a", "GroupRemoved g1@s1", "CallRemoved a", "changed"},
         "g2@s1",
         {},
         {"group=g1@s1", "removed group=g1@s1"},
         {}},
        {"one of two calls of the active group",
         {{"a", "g1@s1"}, {"b", "g1@s1"}},
         "g1@s1",
         {"GroupLostCall g1@s1 a", "CallRemoved a", "changed"},
         "g1@s1",
         {},
         {"group=g1@s1", "action=removed call from group"},
         {"removed group"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.forwardActivations = true;
        for (const auto& [call, group] : c.calls)
            f.repo.add(call, group);
        f.repo.group(c.activeGroup).mActive = true;
        f.repo.setActive(c.activeGroup);
        std::vector<bool> activations;
        bool memberWhenDeactivated = false;
        f.repo.group("g1@s1").onActivate = [&](bool on) {
            activations.push_back(on);
            memberWhenDeactivated = f.repo.group("g1@s1").contains(*f.repo.calls.at("a"));
        };
        f.repo.calls.at("a")->event()->accountId = text("acc-a");
        f.settle();
        f.follow();
        CallsLog log(f.pump);

        f.repo.removeCall(f.repo.id("a"));
        f.pump.run_until_idle();

        EXPECT_EQ(f.trace, c.trace);
        EXPECT_EQ(active(f.repo), c.activeAfter);
        EXPECT_EQ(activations, c.activations);
        EXPECT_EQ(memberWhenDeactivated, !c.activations.empty()) << "the group is let go while the call is in it";
        EXPECT_EQ(f.repo.balanceRefreshes, (std::vector<std::string>{"acc-a"}));
        EXPECT_EQ(f.repo.getCallCount(false), static_cast<std::int32_t>(c.calls.size()) - 1);
        EXPECT_EQ(f.repo.getCall(f.repo.id("a")), f.repo.calls.at("a")) << "kept in the morgue, still found";
        EXPECT_EQ(f.repo.getGroupId(f.repo.id("a")), krel::optional<krel::string>(text("g1@s1")))
            << "a dead call keeps its group record";
        const auto statement = log.starting("Debug Removing call callId=");
        ASSERT_EQ(statement.size(), 1u);
        EXPECT_TRUE(hasField(statement[0], "callId=" + fieldText(f.repo.id("a")))) << statement[0];
        for (const auto& field : c.fields)
            EXPECT_TRUE(hasField(statement[0], field)) << field << " in " << statement[0];
        for (const auto& field : c.noFields)
            EXPECT_EQ(statement[0].find(field), std::string::npos) << statement[0];
        EXPECT_EQ(log.starting("Info Repository dump").size(), 1u);
    }
}

TEST(CallRepositoryRemoval, WhatCannotBeRemovedChangesNothing) {
    struct Case {
        const char* name;
        std::function<Call::Repository::EventPointer(Repo&)> prepare;
        const char* error;
    } cases[] = {
        {"empty pointer", [](Repo&) { return Call::Repository::EventPointer(); }, "call not found"},
        {"a call the repository never held",
         [](Repo&) { return Call::Repository::EventPointer(new Rurezizer::EventHistory::CallEvent()); },
         "call not found"},
        {"a call without group",
         [](Repo& r) {
             r.ungroup("a");
             return r.id("a");
         },
         "group not found."},
        {"a dead call already out of its group's members",
         [](Repo& r) {
             r.kill("a");
             return r.id("a");
         },
         "call not found in group."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.forwardActivations = true;
        f.repo.add("a", "g1@s1");
        f.repo.add("b", "g1@s1");
        f.repo.setActive("g1@s1");
        const auto id = c.prepare(f.repo);
        const std::int32_t live = f.repo.getCallCount(false);
        f.settle();
        f.follow();
        CallsLog log(f.pump);
        f.repo.removeCall(id);
        f.pump.run_until_idle();
        EXPECT_TRUE(f.trace.empty()) << "no records, no notice";
        EXPECT_EQ(f.repo.getCallCount(false), live);
        EXPECT_TRUE(f.repo.balanceRefreshes.empty());
        const auto statement = log.starting("Debug Removing call callId=");
        ASSERT_EQ(statement.size(), 1u);
        EXPECT_TRUE(hasField(statement[0], std::string("error=") + c.error)) << statement[0];
        EXPECT_EQ(statement[0].find("action="), std::string::npos) << statement[0];
    }
}

// A call that died but is still among its group's members is taken out of the group now; the
// storage no longer moves it (it is in the morgue already).
TEST(CallRepositoryRemoval, ADeadCallStillInItsGroupLeavesIt) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1");
    {
        const auto details = f.repo.storage().findCall(f.repo.id("a").get());
        f.repo.storage().removeCall(details.get());
    }
    f.settle();
    f.follow();
    f.repo.removeCall(f.repo.id("a"));
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"GroupLostCall g1@s1 a", "CallRemoved a", "changed"}));
    EXPECT_FALSE(f.repo.group("g1@s1").contains(*f.repo.calls.at("a")));
}

TEST(CallRepositoryRemoval, OnlyACallThatIsOverIsBuriedAfterItsRemoval) {
    struct Case {
        const char* name;
        State::Type state;
        bool buried;
    } cases[] = {
        {"terminated", State::Terminated, true},
        {"missed", State::IncomingMissed, true},
        {"established", State::Established, false},
        {"ignored (still ringing at the peer)", State::IncomingIgnored, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.add("a", "g1@s1").mState = c.state;
        const Call::ObjectId id = f.repo.oid("a");
        f.settle();
        f.repo.removeCall(f.repo.id("a"));
        EXPECT_TRUE(f.repo.hasCall(id)) << "the burial is posted, never run inside the removal";
        f.pump.run_until_idle();
        EXPECT_EQ(f.repo.hasCall(id), !c.buried);
        EXPECT_EQ(f.repo.getCallCount(true), c.buried ? 0 : 1);
        if (c.buried)
            f.repo.calls.erase("a");
    }
}

TEST(CallRepositoryRemoval, ByObjectIdAndByPositionInTheGroup) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g1@s1");
    f.repo.add("c", "g1@s1");
    f.settle();
    f.follow();
    CallsLog log(f.pump);

    // The position counts in the group's members, which are sorted by the call object's address.
    const Call::Base* second = f.repo.group("g1@s1").calls()[1];
    const std::string secondName = static_cast<const TestCall*>(second)->mName;
    f.repo.removeCall(text("g1@s1"), 1);
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"GroupLostCall g1@s1 " + secondName, "CallRemoved " + secondName, "changed"}));

    f.trace.clear();
    struct {
        const char* name;
        const char* group;
        std::int32_t index;
        const char* info;
    } refused[] = {
        {"no such group", "g9@s1", 0, "Info removeCall called for non-existing group Group ID=g9@s1"},
        {"below the members", "g1@s1", -1, "Info removeCall called with an index outside the group Group ID=g1@s1; index=-1"},
        {"past the members", "g1@s1", 2, "Info removeCall called with an index outside the group Group ID=g1@s1; index=2"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        log.all();
        log.lines.clear();
        f.repo.removeCall(text(r.group), r.index);
        EXPECT_EQ(log.all(), (std::vector<std::string>{r.info}));
    }
    f.pump.run_until_idle();
    EXPECT_TRUE(f.trace.empty());
    EXPECT_EQ(f.repo.getCallCount(false), 2);

    // By object id: the dead are found too, and an id of no call is the "call not found" case.
    const std::string remaining = secondName == "a" ? "b" : "a";
    f.repo.removeCall(f.repo.oid(remaining));
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"GroupLostCall g1@s1 " + remaining, "CallRemoved " + remaining, "changed"}));
    log.all();
    log.lines.clear();
    f.repo.removeCall(Call::ObjectId{});
    const auto statement = log.starting("Debug Removing call callId=");
    ASSERT_EQ(statement.size(), 1u);
    EXPECT_TRUE(hasField(statement[0], "error=call not found")) << statement[0];
}

// ---- the active group

TEST(CallRepositoryActiveGroup, TransitionsPerShape) {
    struct Case {
        const char* name;
        const char* before;             // the recorded active group
        const char* request;            // null: no group
        std::vector<const char*> activeOnTheirOwn;
        std::vector<const char*> refuseActivation;
        bool result;
        const char* after;
        Trace activations;              // "g:on" / "g:off", in the order the groups heard them
        std::vector<std::string> log;   // Info and Warning lines
        bool notice;
    } cases[] = {
        {"none to none", nullptr, nullptr, {}, {}, true, "none", {}, {}, false},
        {"G while active", "G@s1", "G@s1", {"G@s1", "H@s1"}, {}, true, "G@s1", {}, {}, false},
        {"G deactivated itself and comes back", "G@s1", "G@s1", {}, {}, true, "G@s1", {"G@s1:on"},
         {"Warning Group deactivated itself Group ID=G@s1; Action=Reactivating"}, false},
        {"G deactivated itself for good: another active group is adopted", "G@s1", "G@s1", {"H@s1"}, {"G@s1"}, false,
         "H@s1", {"G@s1:on"},
         {"Warning Group deactivated itself Group ID=G@s1; Action=Reactivating",
          "Warning Failed to reactivate group that deactivated itself Group ID=G@s1; New active group ID=H@s1"},
         true},
        {"G deactivated itself for good, no other active", "G@s1", "G@s1", {}, {"G@s1"}, false, "none", {"G@s1:on"},
         {"Warning Group deactivated itself Group ID=G@s1; Action=Reactivating",
          "Warning Failed to reactivate group that deactivated itself Group ID=G@s1; New active group ID=optional{nullptr}"},
         true},
        {"none to G", nullptr, "G@s1", {}, {}, true, "G@s1", {"G@s1:on"},
         {"Info Activating call group new active group=G@s1; previous active group=optional{nullptr}"}, true},
        {"P to G: P off before G on", "P@s1", "G@s1", {"P@s1"}, {}, true, "G@s1", {"P@s1:off", "G@s1:on"},
         {"Info Activating call group new active group=G@s1; previous active group=P@s1"}, true},
        {"P to G already active on its own: not activated twice", "P@s1", "G@s1", {"P@s1", "G@s1"}, {}, true, "G@s1",
         {"P@s1:off"}, {"Info Activating call group new active group=G@s1; previous active group=P@s1"}, true},
        {"P to G refusing: P comes back", "P@s1", "G@s1", {"P@s1"}, {"G@s1"}, false, "P@s1",
         {"P@s1:off", "G@s1:on", "P@s1:on"},
         {"Info Activating call group new active group=G@s1; previous active group=P@s1",
          "Info Failed to activate group Group ID=G@s1"},
         false},
        {"P to none", "P@s1", nullptr, {"P@s1"}, {}, true, "none", {"P@s1:off"},
         {"Info Activating call group new active group=optional{nullptr}; previous active group=P@s1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Trace activations;
        for (const char* g : {"G@s1", "H@s1", "P@s1"}) {
            f.repo.add(std::string("call in ") + g, g);
            f.repo.group(g).onActivate = [&activations, g](bool on) {
                activations.push_back(std::string(g) + (on ? ":on" : ":off"));
            };
        }
        for (const char* g : c.activeOnTheirOwn)
            f.repo.group(g).mActive = true;
        for (const char* g : c.refuseActivation)
            f.repo.group(g).mRefusesActivation = true;
        f.repo.setActive(c.before);
        f.settle();
        f.follow();
        CallsLog log(f.pump);
        const bool result = f.repo.setActiveGroup(c.request ? krel::optional<krel::string>(text(c.request))
                                                            : krel::optional<krel::string>());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(active(f.repo), c.after);
        EXPECT_EQ(activations, c.activations);
        std::vector<std::string> lines;
        for (const auto& line : log.all())
            if (line.rfind("Info Repository dump", 0) != 0)
                lines.push_back(line);
        EXPECT_EQ(lines, c.log);
        EXPECT_EQ(log.starting("Info Repository dump").size(), c.notice ? 1u : 0u);
        EXPECT_EQ(f.trace, c.notice ? Trace{"changed"} : Trace{});
    }
}

TEST(CallRepositoryActiveGroup, FallbackTakesTheFirstActiveLiveGroupInStorageOrder) {
    Fixture f;
    for (const char* g : {"G@s1", "H@s1", "J@s1", "K@s1"})
        f.repo.add(std::string("call in ") + g, g);
    for (const char* g : {"H@s1", "J@s1", "K@s1"})
        f.repo.group(g).mActive = true;
    f.repo.group("G@s1").mRefusesActivation = true;
    f.repo.setActive("G@s1");
    std::string expected;
    for (const auto& id : f.repo.getAllGroupIds(false))
        if (expected.empty() && str(id) != "G@s1")
            expected = str(id);
    EXPECT_FALSE(f.repo.setActiveGroup(text("G@s1")));
    EXPECT_EQ(active(f.repo), expected);
}

TEST(CallRepositoryActiveGroup, MissingGroupsRaiseAndLeaveTheActiveGroup) {
    struct Case {
        const char* name;
        const char* before;
        const char* request;
        const char* message;
        Trace activations;
    } cases[] = {
        {"requested group missing", "P@s1", "X@s1", "Attempting to activate a non-existing group", {}},
        {"previous group missing", "gone@s1", "G@s1", "Previous group not found", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Trace activations;
        for (const char* g : {"G@s1", "P@s1"}) {
            f.repo.add(std::string("call in ") + g, g);
            f.repo.group(g).onActivate = [&activations, g](bool on) {
                activations.push_back(std::string(g) + (on ? ":on" : ":off"));
            };
        }
        f.repo.group("P@s1").mActive = true;
        f.repo.setActive(c.before);
        f.settle();
        f.follow();
        EXPECT_EQ(raised([&] { f.repo.setActiveGroup(text(c.request)); }), c.message);
        EXPECT_EQ(active(f.repo), c.before);
        EXPECT_EQ(activations, c.activations);
        f.pump.run_until_idle();
        EXPECT_TRUE(f.trace.empty()) << "no notice";
    }
}

// A group whose calls have all left is still found while it holds dead calls, so it can still be
// deactivated; once buried, a switch away from it raises.
TEST(CallRepositoryActiveGroup, AGroupOfDeadCallsCanStillBeLeft) {
    Fixture f;
    f.repo.add("a", "P@s1");
    f.repo.add("b", "G@s1");
    f.repo.setActive("P@s1");
    f.repo.kill("a");
    EXPECT_TRUE(f.repo.setActiveGroup(text("G@s1")));
    EXPECT_EQ(active(f.repo), "G@s1");

    f.repo.setActive("P@s1");
    f.repo.bury("a");
    EXPECT_EQ(raised([&] { f.repo.setActiveGroup(text("G@s1")); }), "Previous group not found");
    EXPECT_EQ(active(f.repo), "P@s1");
    EXPECT_FALSE(f.repo.setActiveGroup(text("P@s1"))) << "the current id whose group is gone";
}

// ---- hanging up in bulk

TEST(CallRepositoryHangup, LiveCallsNotOverOfAllOrOneAccount) {
    struct Case {
        const char* name;
        const char* account; // null: hangupAllCalls
        Trace hungUp;
    } cases[] = {
        {"all", nullptr, {"hangup a bye", "hangup c bye", "hangup d bye"}},
        {"one account", "k1", {"hangup a bye", "hangup d bye"}},
        {"an account no call has", "k9", {}},
        {"a key that only starts like one", "k", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.add("a", "g1@s1").setAccountKey("k1");
        f.repo.add("b", "g1@s1").setAccountKey("k1");
        f.repo.calls.at("b")->mState = State::Terminated;
        f.repo.add("c", "g2@s1").setAccountKey("k2");
        f.repo.add("d", "g2@s1").setAccountKey("k1");
        f.repo.calls.at("d")->mState = State::IncomingRinging;
        f.repo.add("e", "g2@s1").setAccountKey("k1");
        f.repo.kill("e");
        f.repo.calls.at("e")->mState = State::Established; // in the morgue: never hung up here
        f.settle();
        if (c.account)
            f.repo.hangupCalls(text(c.account), text("bye"));
        else
            f.repo.hangupAllCalls(text("bye"));
        // In storage order, which is the order the calls came.
        EXPECT_EQ(f.trace, c.hungUp);
    }
    Fixture empty;
    empty.repo.hangupCalls(text("k1"), text("bye"));
    empty.repo.hangupAllCalls(text("bye"));
    EXPECT_TRUE(empty.trace.empty());
}

// ---- regrouping by stream key

TEST(CallRepositoryRegroup, ACallFiledUnderAnotherStreamMovesToAGroupOfItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> calls;
        Trace records;
        const char* groupOfA;
    } cases[] = {
        {"own stream key", {{"a", "abcd@s1"}}, {}, "abcd@s1"},
        {"another stream, alone: the group is renamed", {{"a", "abcd@s2"}},
         {"GroupLostCall abcd@s2 a", "GroupRemoved abcd@s2", "GroupCreated RAND@s1", "GroupGotNewCall RAND@s1 a", "changed"},
         "RAND@s1"},
        {"another stream, with company: split off", {{"a", "abcd@s2"}, {"b", "abcd@s2"}},
         {"GroupLostCall abcd@s2 a", "GroupCreated RAND@s1", "GroupGotNewCall RAND@s1 a",
          "GroupSplit abcd@s2 -> [abcd@s2,RAND@s1]", "changed"},
         "RAND@s1"},
        {"a stream key that only starts like the call's", {{"a", "abcd@s1x"}},
         {"GroupLostCall abcd@s1x a", "GroupRemoved abcd@s1x", "GroupCreated RAND@s1", "GroupGotNewCall RAND@s1 a",
          "changed"},
         "RAND@s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [call, group] : c.calls)
            f.repo.add(call, group);
        f.repo.prefixes = {"RAND"};
        f.settle();
        f.follow();
        EXPECT_EQ(raised([&] { f.repo.regroupCallByStreamKey(f.repo.oid("a")); }), "");
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.records);
        EXPECT_EQ(f.repo.getGroupId(f.repo.id("a")), krel::optional<krel::string>(text(c.groupOfA)));
    }
}

TEST(CallRepositoryRegroup, UnknownOrUngroupedCallsStayPut) {
    Fixture f;
    f.repo.add("a", "abcd@s2");
    f.repo.ungroup("a");
    f.settle();
    f.follow();
    CallsLog log(f.pump);
    f.repo.regroupCallByStreamKey(f.repo.id("a"));
    f.repo.regroupCallByStreamKey(Call::ObjectId{});
    f.pump.run_until_idle();
    EXPECT_TRUE(f.trace.empty());
    EXPECT_EQ(log.all(), (std::vector<std::string>{"Info getGroupId called for non-existing call Call ID=" +
                                                   fieldText(Call::Repository::EventPointer())}))
        << "the object id of no call asks getGroupId with a null event";

    // The group of an id the repository did not make is refused as malformed, and nothing moves.
    f.repo.add("b", "g1@s2");
    f.settle();
    EXPECT_EQ(raised([&] { f.repo.regroupCallByStreamKey(f.repo.id("b")); }), "Invalid group ID format");
    f.pump.run_until_idle();
    EXPECT_TRUE(f.trace.empty());
}

} // namespace
