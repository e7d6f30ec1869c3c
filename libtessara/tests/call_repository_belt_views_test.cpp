// The repository's belt views: the calls of a group by id, and the group id of a call, following
// the storage as calls join, leave, move, die and are buried and as groups take new ids.
#include "shared/Call/Impl/CallRepositoryBeltViews.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_repository_storage_test_support.h"
#include "log_test_support.h"

namespace {

using namespace call_storage_test;
using log_test::str;
using V = std::vector<std::string>;

std::string nameOf(NamedStore& s, const Call::Base* call) {
    for (const auto& [name, record] : s.calls)
        if (record && record->call.get() == call)
            return name;
    return "?";
}

// Every emission of allCallsInGroupOnBelt as "[a,b]".
struct CallsSeen {
    V seen;
    krel::handle2 handle;
    CallsSeen(NamedStore& s, const char* groupId) {
        handle = Call::allCallsInGroupOnBelt(s.storage, krel::string(groupId))
                     .subscribe([this, &s](const Call::CallArray& calls) {
                         std::string names;
                         for (const auto& c : calls)
                             names += (names.empty() ? "" : ",") + nameOf(s, c.get());
                         seen.push_back("[" + names + "]");
                     });
    }
};

// Every emission of groupWithCallOnBelt as the id or "none".
struct GroupSeen {
    V seen;
    krel::handle2 handle;
    GroupSeen(NamedStore& s, Rurezizer::EventHistory::CallEvent::Pointer event) {
        handle = Call::groupWithCallOnBelt(s.storage, std::move(event))
                     .subscribe([this](const krel::optional<krel::string>& id) {
                         seen.push_back(id ? str(*id) : "none");
                     });
    }
};

TEST(CallRepositoryBeltViews, CallsOfAGroupFollowMembersAtOnceAndIdsAtTheNextTurn) {
    NamedStore s;
    s.add("a");
    s.group("a", "g1");
    s.add("b");
    s.group("b", "g2");
    s.pump.run_until_idle();

    CallsSeen g1(s, "g1");
    CallsSeen later(s, "g3"); // no group has that id yet
    s.pump.run_until_idle();
    EXPECT_EQ(g1.seen, V{"[a]"});
    EXPECT_EQ(later.seen, V{"[]"});

    // Joining and leaving reach the subscriber inside the change.
    ASSERT_TRUE(s.storage.moveCallToGroup(s.calls["b"].get(), s.groups["g1"].get()));
    EXPECT_EQ(g1.seen, (V{"[a]", "[a,b]"}));
    s.pump.run_until_idle();
    EXPECT_EQ(g1.seen, (V{"[a]", "[a,b]"})) << "the same calls in the same order are not repeated";

    // A removed call stays listed until it is buried.
    ASSERT_TRUE(s.storage.removeCall(s.calls["a"].get()));
    s.pump.run_until_idle();
    EXPECT_EQ(g1.seen, (V{"[a]", "[a,b]"}));
    ASSERT_NE(s.storage.buryCall(s.calls["a"].get()), nullptr);
    EXPECT_EQ(g1.seen, (V{"[a]", "[a,b]", "[b]"}));

    // The group takes the id the other subscriber waits for: one loop turn later both know it.
    s.groups["g1"]->group->setId(krel::string("g3"));
    EXPECT_EQ(later.seen, V{"[]"});
    s.pump.run_until_idle();
    EXPECT_EQ(g1.seen, (V{"[a]", "[a,b]", "[b]", "[]"}));
    EXPECT_EQ(later.seen, (V{"[]", "[b]"}));

    // Once its last call is removed the group is dead, and no longer followed.
    ASSERT_TRUE(s.storage.removeCall(s.calls["b"].get()));
    EXPECT_EQ(later.seen, (V{"[]", "[b]"}));
    s.pump.run_until_idle();
    EXPECT_EQ(later.seen, (V{"[]", "[b]", "[]"}));
}

TEST(CallRepositoryBeltViews, ABurstOfIdChangesGivesOneEmission) {
    NamedStore s;
    s.add("a");
    s.group("a", "g1");
    s.add("b");
    s.group("b", "g2");
    s.pump.run_until_idle();
    CallsSeen seen(s, "x");
    s.pump.run_until_idle();
    s.groups["g1"]->group->setId(krel::string("x"));
    s.groups["g1"]->group->setId(krel::string("y"));
    s.groups["g2"]->group->setId(krel::string("x"));
    s.pump.run_until_idle();
    EXPECT_EQ(seen.seen, (V{"[]", "[b]"}));

    // A group created under an id a subscriber waits for is found at the next publication.
    CallsSeen waiting(s, "z");
    s.pump.run_until_idle(); // with groups live, even the first value comes from the loop
    s.add("c");
    s.group("c", "z");
    EXPECT_EQ(waiting.seen, V{"[]"});
    s.pump.run_until_idle();
    EXPECT_EQ(waiting.seen, (V{"[]", "[c]"}));
}

TEST(CallRepositoryBeltViews, RecordsTheStorageHasLetGoOfAreLeftOut) {
    NamedStore s;
    s.add("a");
    s.group("a", "g1");
    s.pump.run_until_idle();
    CallsSeen seen(s, "g1");
    s.pump.run_until_idle();
    // A members list naming a record nobody holds any more, beside a live one.
    krel::array<krel::weak_ptr<Storage::CallDetails>> members;
    {
        auto gone = krel::make_shared<Storage::CallDetails>();
        gone->call = krel::make_shared<TestCall>();
        members.push_back(krel::weak_ptr<Storage::CallDetails>(gone));
    }
    members.push_back(krel::weak_ptr<Storage::CallDetails>(s.calls["a"]));
    members.push_back(krel::weak_ptr<Storage::CallDetails>(krel::make_shared<Storage::CallDetails>()));
    s.groups["g1"]->calls.next(members);
    EXPECT_EQ(seen.seen, V{"[a]"}) << "[a] again is suppressed";
}

TEST(CallRepositoryBeltViews, GroupOfACallFollowsMovesAndRenamesAtOnce) {
    NamedStore s;
    s.add("a");
    s.group("a", "g1");
    s.add("b");
    s.group("b", "g2");
    s.pump.run_until_idle();

    GroupSeen a(s, s.calls["a"]->call->event());
    GroupSeen never(s, Rurezizer::EventHistory::CallEvent::Pointer(new Rurezizer::EventHistory::CallEvent()));
    EXPECT_EQ(a.seen, V{"g1"});
    EXPECT_EQ(never.seen, V{"none"});

    ASSERT_TRUE(s.storage.moveCallToGroup(s.calls["a"].get(), s.groups["g2"].get()));
    EXPECT_EQ(a.seen, (V{"g1", "g2"}));
    s.groups["g2"]->group->setId(krel::string("g2b"));
    EXPECT_EQ(a.seen, (V{"g1", "g2", "g2b"}));
    // The same group under the same id emits nothing.
    s.groups["g2"]->group->setId(krel::string("g2b"));
    ASSERT_TRUE(s.storage.moveCallToGroup(s.calls["a"].get(), s.groups["g2"].get()));
    s.pump.run_until_idle();
    EXPECT_EQ(a.seen, (V{"g1", "g2", "g2b"}));

    ASSERT_TRUE(s.storage.moveCallToGroup(s.calls["a"].get(), nullptr));
    EXPECT_EQ(a.seen, (V{"g1", "g2", "g2b", "none"}));
    s.group("a", "g4");
    EXPECT_EQ(a.seen, (V{"g1", "g2", "g2b", "none", "g4"}));

    // A dead call is not live: the next publication ends the following.
    ASSERT_TRUE(s.storage.removeCall(s.calls["a"].get()));
    s.pump.run_until_idle();
    EXPECT_EQ(a.seen, (V{"g1", "g2", "g2b", "none", "g4", "none"}));
    EXPECT_EQ(never.seen, V{"none"});
}

TEST(CallRepositoryBeltViews, AChainOutlivesTheStorageQuietly) {
    krel::message_pump pump;
    V seen;
    krel::handle2 handle;
    {
        NamedStore s;
        s.add("a");
        s.group("a", "g1");
        s.pump.run_until_idle();
        handle = Call::allCallsInGroupOnBelt(s.storage, krel::string("g1"))
                     .subscribe([&seen](const Call::CallArray& calls) { seen.push_back(std::to_string(calls.size())); });
        s.pump.run_until_idle();
    }
    pump.run_until_idle();
    EXPECT_EQ(seen, V{"1"});
    handle.reset();
}

} // namespace
