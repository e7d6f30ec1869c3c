// The call repository's storage: records of live and dead calls and groups, lookups, publication on
// the belts once per loop turn, and the dump.
#include "call_repository_storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "log_test_support.h"
#include "shared/EventHistory/ObjectId.h"

namespace {

using namespace call_storage_test;
using log_test::str;

std::string nameOf(NamedStore& s, const Storage::CallDetails* record) {
    for (const auto& [name, call] : s.calls)
        if (call.get() == record)
            return name;
    return "?";
}

std::string groupName(const Storage::GroupPointer& g) {
    return g ? str(g->id()) : "-";
}

std::string groupList(const Storage::GroupList& groups) {
    std::vector<std::string> names;
    for (const auto& g : groups)
        names.push_back(groupName(g));
    std::sort(names.begin(), names.end()); // the storage orders them by address
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

std::string callList(NamedStore& s, const Storage::CallList& calls) {
    std::string out;
    for (const auto& c : calls)
        out += (out.empty() ? "" : ",") + nameOf(s, c.get()) + ":" + groupName(c->currentGroup());
    return out;
}

// "live=a:g1,b:- morgue=c:g2 groups=g1 dead=g2 | g1=a,b g2=c": the records, then the calls belt of
// every group the test made that still lists a call.
std::string describe(NamedStore& s) {
    std::string out = "live=" + callList(s, s.storage.calls(false)) + " morgue=" + callList(s, s.storage.calls(true)) +
                      " groups=" + groupList(s.storage.groups(false)) + " dead=" + groupList(s.storage.groups(true)) +
                      " |";
    for (const auto& [name, group] : s.groups) {
        std::string members;
        for (const auto& member : group->currentCalls())
            if (auto alive = member.lock())
                members += (members.empty() ? "" : ",") + nameOf(s, alive.get());
        if (!members.empty())
            out += " " + name + "=" + members;
    }
    return out;
}

// One operation of a script: "add a", "group a g1" (a new group record g1 for a), "move a b" (a into
// b's group; "-" for none, "@g1" for the record of g1 even when no call is in it), "remove a",
// "bury a"; then "ok" or "no" and the store as describe() gives it.
bool run(NamedStore& s, const std::string& step) {
    std::istringstream in(step);
    std::string op, a, b;
    in >> op >> a >> b;
    if (op == "add")
        return s.add(a) != nullptr;
    if (op == "group")
        return s.group(a, b);
    if (op == "move") {
        const Storage::GroupDetails* target = nullptr;
        if (b[0] == '@')
            target = s.groups.at(b.substr(1)).get();
        else if (b != "-")
            target = s.calls.at(b)->currentGroup().get();
        return s.storage.moveCallToGroup(s.calls[a].get(), target);
    }
    if (op == "remove")
        return s.storage.removeCall(s.calls[a].get());
    if (op == "bury")
        return s.storage.buryCall(s.calls[a].get()) != nullptr;
    ADD_FAILURE() << "unknown step " << step;
    return false;
}

struct Step {
    const char* op;
    const char* expect;
};

void play(std::initializer_list<Step> script) {
    NamedStore s;
    for (const Step& step : script) {
        SCOPED_TRACE(step.op);
        const bool ok = run(s, step.op);
        EXPECT_EQ((ok ? "ok " : "no ") + describe(s), step.expect);
    }
}

TEST(CallRepositoryStorage, CallsGoFromLiveToTheMorgueAndOut) {
    play({
        {"add a", "ok live=a:- morgue= groups= dead= |"},
        {"group a g1", "ok live=a:g1 morgue= groups=g1 dead= | g1=a"},
        {"add b", "ok live=a:g1,b:- morgue= groups=g1 dead= | g1=a"},
        {"group b g2", "ok live=a:g1,b:g2 morgue= groups=g1,g2 dead= | g1=a g2=b"},
        // The last call of g2 leaves it: the group is in neither set any more.
        {"move b a", "ok live=a:g1,b:g1 morgue= groups=g1 dead= | g1=a,b"},
        // A removed call keeps its group; the group stays live while one live call is in it.
        {"remove a", "ok live=b:g1 morgue=a:g1 groups=g1 dead= | g1=a,b"},
        {"remove b", "ok live= morgue=a:g1,b:g1 groups= dead=g1 | g1=a,b"},
        {"remove b", "no live= morgue=a:g1,b:g1 groups= dead=g1 | g1=a,b"},
        {"bury a", "ok live= morgue=b:g1 groups= dead=g1 | g1=b"},
        {"bury b", "ok live= morgue= groups= dead= |"},
        {"bury b", "no live= morgue= groups= dead= |"},
    });
}

TEST(CallRepositoryStorage, ChangesOnCallsOrGroupsItDoesNotHoldChangeNothing) {
    play({
        {"add a", "ok live=a:- morgue= groups= dead= |"},
        {"group a g1", "ok live=a:g1 morgue= groups=g1 dead= | g1=a"},
        // A call the store never got: the group record offered for it is dropped.
        {"group x gx", "no live=a:g1 morgue= groups=g1 dead= | g1=a"},
        {"move x a", "no live=a:g1 morgue= groups=g1 dead= | g1=a"},
        {"bury a", "no live=a:g1 morgue= groups=g1 dead= | g1=a"},
        {"group a g2", "ok live=a:g2 morgue= groups=g2 dead= | g2=a"},
        // g1 has no call any more: the store cannot hand out a reference to it.
        {"move a @g1", "no live=a:g2 morgue= groups=g2 dead= | g2=a"},
        {"move a a", "ok live=a:g2 morgue= groups=g2 dead= | g2=a"},
        {"move a -", "ok live=a:- morgue= groups= dead= |"},
        // Dead calls may still be moved: a group is reachable through a call in the morgue.
        {"add b", "ok live=a:-,b:- morgue= groups= dead= |"},
        {"group b g3", "ok live=a:-,b:g3 morgue= groups=g3 dead= | g3=b"},
        {"remove b", "ok live=a:- morgue=b:g3 groups= dead=g3 | g3=b"},
        {"move a b", "ok live=a:g3 morgue=b:g3 groups=g3 dead= | g3=b,a"},
    });
}

TEST(CallRepositoryStorage, LookupsFindLiveAndDeadCallsAndGroups) {
    NamedStore s;
    s.add("a");
    ASSERT_TRUE(s.group("a", "g1"));
    s.add("b");
    ASSERT_TRUE(s.group("b", "g2"));
    ASSERT_TRUE(s.storage.removeCall(s.calls["b"].get()));

    EXPECT_EQ(s.storage.findCall(s.event("a")), s.calls["a"]);
    EXPECT_EQ(s.storage.findCall(s.event("b")), s.calls["b"]);
    EXPECT_EQ(s.storage.findCall(nullptr), nullptr);
    EXPECT_EQ(s.storage.findCallIn(s.event("b"), false), nullptr);
    EXPECT_EQ(s.storage.findCallIn(s.event("b"), true), s.calls["b"]);
    EXPECT_EQ(s.storage.findCallIn(s.event("a"), true), nullptr);

    const auto idOfB = Rurezizer::EventHistory::objectIdOf(*s.event("b"));
    EXPECT_EQ(s.storage.findEventByObjectId(idOfB).get(), s.event("b"));
    EXPECT_EQ(s.storage.findEventByObjectId(Rurezizer::EventHistory::CallObjectId{}).get(), nullptr);

    EXPECT_EQ(s.storage.groupOfCall(s.event("b")), s.groups["g2"]);
    EXPECT_EQ(s.storage.groupOfCall(nullptr), nullptr);
    EXPECT_EQ(s.storage.findGroup("g1"), s.groups["g1"]);
    EXPECT_EQ(s.storage.findGroup("g2"), s.groups["g2"]); // dead groups are found too
    EXPECT_EQ(s.storage.findGroup("g"), nullptr);
    EXPECT_EQ(s.storage.findGroup("g1 "), nullptr);

    // A group that has no id yet is never found by the empty text.
    s.groups["g1"]->group->setId(krel::string());
    EXPECT_EQ(s.storage.findGroup(""), nullptr);
    EXPECT_EQ(s.storage.findGroup("g1"), nullptr);

    EXPECT_EQ(s.storage.callCount(false), 1);
    EXPECT_EQ(s.storage.callCount(true), 1);
    EXPECT_EQ(s.storage.groupCount(false), 1);
    EXPECT_EQ(s.storage.groupCount(true), 1);
    EXPECT_EQ(s.storage.callAt(0, false), s.calls["a"]);
    EXPECT_EQ(s.storage.callAt(0, true), s.calls["b"]);
    EXPECT_EQ(s.storage.callAt(1, false), nullptr);
    EXPECT_EQ(s.storage.callAt(-1, true), nullptr);

    EXPECT_THROW(s.storage.addCall(krel::auto_ptr<Storage::CallDetails>()), krel::general_exception);
    EXPECT_EQ(s.storage.callCount(false), 1);
}

// What each belt received, one "[a,b]" entry per publication.
struct BeltLog {
    std::vector<std::string> calls, morgue, groups, dead;
    std::vector<krel::handle2> handles;

    explicit BeltLog(NamedStore& s) {
        auto onCalls = [&s](std::vector<std::string>& into) {
            return [&s, &into](const Storage::CallList& list) {
                std::string names;
                for (const auto& c : list)
                    names += (names.empty() ? "" : ",") + nameOf(s, c.get());
                into.push_back("[" + names + "]");
            };
        };
        auto onGroups = [](std::vector<std::string>& into) {
            return [&into](const Storage::GroupList& list) { into.push_back("[" + groupList(list) + "]"); };
        };
        handles.push_back(s.storage.callsOnBelt(false).subscribe(onCalls(calls)));
        handles.push_back(s.storage.callsOnBelt(true).subscribe(onCalls(morgue)));
        handles.push_back(s.storage.groupsOnBelt(false).subscribe(onGroups(groups)));
        handles.push_back(s.storage.groupsOnBelt(true).subscribe(onGroups(dead)));
    }
};

TEST(CallRepositoryStorage, BeltsGetOneUpdatePerLoopTurnWithTheFinalArrays) {
    NamedStore s;
    BeltLog belts(s);
    using V = std::vector<std::string>;
    EXPECT_EQ(belts.calls, V{"[]"});
    EXPECT_EQ(belts.groups, V{"[]"});

    s.add("a");
    s.group("a", "g1");
    s.add("b");
    s.group("b", "g2");
    s.storage.removeCall(s.calls["b"].get());
    EXPECT_EQ(belts.calls.size(), 1u) << "nothing reaches the belts inside the changes";
    s.pump.run_until_idle();
    EXPECT_EQ(belts.calls, (V{"[]", "[a]"}));
    EXPECT_EQ(belts.morgue, (V{"[]", "[b]"}));
    EXPECT_EQ(belts.groups, (V{"[]", "[g1]"}));
    EXPECT_EQ(belts.dead, (V{"[]", "[g2]"}));

    // Group sets unchanged: only the calls publication (which carries both call arrays).
    s.add("c");
    s.pump.run_until_idle();
    EXPECT_EQ(belts.calls, (V{"[]", "[a]", "[a,c]"}));
    EXPECT_EQ(belts.groups.size(), 2u);

    // Burying the last dead call of g2 takes g2 out of the dead groups.
    s.storage.buryCall(s.calls["b"].get());
    s.pump.run_until_idle();
    EXPECT_EQ(belts.morgue, (V{"[]", "[b]", "[b]", "[]"}));
    EXPECT_EQ(belts.dead, (V{"[]", "[g2]", "[]"}));
    EXPECT_EQ(belts.groups, (V{"[]", "[g1]", "[g1]"}));
}

TEST(CallRepositoryStorage, APublicationPendingWhenTheStorageGoesIsCancelled) {
    krel::message_pump pump;
    std::vector<std::size_t> seen;
    krel::weak_ptr<Call::Base> call;
    krel::handle2 subscription;
    {
        Storage storage;
        subscription = storage.callsOnBelt(false).subscribe(
            [&seen](const Storage::CallList& list) { seen.push_back(static_cast<std::size_t>(list.size())); });
        krel::auto_ptr<Storage::CallDetails> details(new Storage::CallDetails());
        details->call = krel::make_shared<TestCall>();
        call = details->call;
        storage.addCall(std::move(details));
    }
    EXPECT_TRUE(call.expired()) << "the call dies with the storage's record";
    pump.run_until_idle();
    EXPECT_EQ(seen, std::vector<std::size_t>{0});
}

TEST(CallRepositoryStorage, DumpListsCallsLiveGroupsAndTheMorgue) {
    NamedStore s;
    krel::string empty;
    s.storage.dump(empty);
    EXPECT_EQ(str(empty), "\tCalls:\n\t\tempty\n\tGroups\n\t\tempty\n\tMorgue\n\t\tempty\n");

    s.add("a");
    s.group("a", "g1");
    s.groups["g1"]->group->addCall(s.call("a"));
    static_cast<TestGroup&>(*s.groups["g1"]->group).mActive = true;
    s.add("b");
    s.add("c");
    s.group("c", "g2");
    s.storage.removeCall(s.calls["c"].get());
    s.call("c").mState = Call::State::Terminated;

    // The local hold value alone picks the word, shown twice.
    struct {
        std::int32_t local, remote;
    } holds[] = {{1, 3}, {1, 0}, {0, 1}, {3, 1}};
    for (const auto& h : holds) {
        SCOPED_TRACE(std::to_string(h.local) + "/" + std::to_string(h.remote));
        s.call("b").mHold = {h.local, h.remote};
        s.call("b").mState = Call::State::Ringing;
        const std::string expectB = h.local == 1 ? "active/active" : "held/held";
        krel::string out;
        s.storage.dump(out);
        auto at = [&](const std::string& name) {
            krel::string text;
            krel::format_pointer(text, s.event(name), {});
            return str(text) + ": {eventType: Call; mEventId: 0}";
        };
        EXPECT_EQ(str(out), "\tCalls:\n"
                            "\t\t" + at("a") + " in group g1 (Established) (active/active)\n"
                            "\t\t" + at("b") + " in group no group (Ringing) (" + expectB + ")\n"
                            "\tGroups\n"
                            "\t\tg1 with 1 calls (active)\n"
                            "\tMorgue\n"
                            "\t\t" + at("c") + " (Terminated)\n");
    }
}

} // namespace
