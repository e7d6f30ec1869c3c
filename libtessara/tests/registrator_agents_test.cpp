// The agents collection: whether an account should register, the dead agents and their sweep, the
// termination check, the forwarding of agent notifications, and whether an account may
// communicate (network, interface kind, Wi-Fi name lists), each among scripted services in a fresh
// process.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "krel_net_communicator2.h"
#include "registrator_collection_test_support.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Net/NetworkService.h"
#include "shared/NetworkStatusServiceImpl.h"
#include "shared/Registrator/RegistratorInterfaceKinds.h"

namespace {

using collection_test::TestAgent;
using collection_test::TestAgents;
using collection_test::World;
using krel::network::interface_kind;
using Registrator::AgentsTestAccess;
using Type = Registrator::State::Type;
namespace kind = Registrator::AgentKind;
using Lifecycle = Application::Lifecycle;

constexpr std::int32_t icmPush = 1;
constexpr std::int32_t icmKeepAwake = 2;
constexpr std::int32_t icmOff = 3;

// A string_ref comes with a length, so the copy uses it and does not count on a terminating zero.
std::string str(krel::string_ref s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// The agent connected to the collection's notifications and filed in it, which owns it from then on.
TestAgent& fileConnected(Registrator::Agents& agents, std::unique_ptr<TestAgent> agent) {
    // The reference is taken before the move, because the unique_ptr is empty afterwards while the
    // object stays where it is.
    TestAgent& raw = *agent;
    agents.connectNotifications(raw);
    agents.fileAgent(std::move(agent));
    return raw;
}

std::string lastLine(World& w, const std::string& prefix) {
    const auto lines = collection_test::linesStartingWith(w.log, prefix);
    return lines.empty() ? std::string("<none>") : lines.back();
}

// ---- the registration decision

TEST(AgentsDecision, ShouldRegisterFollowsLifecycleModeCallsAndTheStoredDocument) {
    enum class Stored { Enabled, Disabled, Missing };
    // One row is a complete situation: lifecycle, incoming-call mode, call, stored document and
    // network, with the decision and the log line expected from it.
    struct Row {
        const char* what;
        Lifecycle::State state;
        std::int32_t icm;
        bool requiresRegistration;
        Call::State::Type call; // Unknown: no call of the account
        Stored stored;
        Rurezizer::Network::Type network;
        bool expected;
        const char* line; // the refusal, or "" when none
    };
    using N = Rurezizer::Network::Type;
    // Each refused row breaks one condition while the others would let the account register, so
    // the logged reason shows which condition refused. The first row has keepAwake, an established
    // call and a network, and termination still wins.
    const Row rows[] = {
        {"terminating refuses whatever else holds", Lifecycle::State::Terminating(), icmKeepAwake, false,
         Call::State::Established, Stored::Enabled, N::Wifi, false, "application is terminating\n"},
        {"terminated", Lifecycle::State::Terminated(), icmKeepAwake, false, Call::State::Unknown, Stored::Enabled,
         N::Wifi, false, "application is terminating\n"},
        {"off without a call", Lifecycle::State::Active(), icmOff, true, Call::State::Unknown, Stored::Enabled,
         N::Wifi, false, "incoming calls are not allowed\n"},
        {"off, a call but registration not needed for it", Lifecycle::State::Active(), icmOff, false,
         Call::State::Established, Stored::Enabled, N::Wifi, false, "incoming calls are not allowed\n"},
        {"off, registration needed for an ongoing call", Lifecycle::State::Active(), icmOff, true,
         Call::State::Established, Stored::Enabled, N::Wifi, true, ""},
        {"off, registration needed but the call ended", Lifecycle::State::Active(), icmOff, true,
         Call::State::Terminated, Stored::Enabled, N::Wifi, false, "incoming calls are not allowed\n"},
        {"no network", Lifecycle::State::Active(), icmPush, false, Call::State::Unknown, Stored::Enabled, N::None,
         false, "communication not allowed\n"},
        {"document deleted", Lifecycle::State::Active(), icmPush, false, Call::State::Unknown, Stored::Missing,
         N::Wifi, false, "deleted"},
        {"document disabled", Lifecycle::State::Active(), icmPush, false, Call::State::Unknown, Stored::Disabled,
         N::Wifi, false, "not enabled"},
        {"keepAwake in the background", Lifecycle::State::Background(), icmKeepAwake, false, Call::State::Unknown,
         Stored::Enabled, N::Wifi, true, ""},
        {"push in the background", Lifecycle::State::Background(), icmPush, false, Call::State::Unknown,
         Stored::Enabled, N::Wifi, false, "application is in background\n"},
        {"push in the background with a call", Lifecycle::State::Background(), icmPush, false,
         Call::State::IncomingRinging, Stored::Enabled, N::Wifi, true, ""},
        {"push in the background, the call over", Lifecycle::State::Background(), icmPush, false,
         Call::State::IncomingMissed, Stored::Enabled, N::Wifi, false, "application is in background\n"},
        {"push while active", Lifecycle::State::Active(), icmPush, false, Call::State::Unknown, Stored::Enabled,
         N::Wifi, true, ""},
        {"push while inactive", Lifecycle::State::Inactive(), icmPush, false, Call::State::Unknown, Stored::Enabled,
         N::Wifi, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A process for each row, because the service holder keeps its services until the process
        // ends and a terminated lifecycle must not leak into the next row.
        sdk_test::inFreshProcess([&row] {
            World w;
            // Background and inactive are entered through the application's own events. Active
            // needs none; the assertion on the state below confirms that it is where the lifecycle
            // starts.
            if (row.state == Lifecycle::State::Background())
                w.lifecycle->applicationDidEnterBackground();
            else if (row.state == Lifecycle::State::Inactive())
                w.lifecycle->applicationWillResignActive();
            w.network->type = row.network;
            // The last two arguments say whether the document is stored and whether it is
            // disabled, so Missing gives false, false, Enabled gives true, false and Disabled
            // gives true, true.
            Registrator::Account account =
                w.account("acc", row.icm, row.stored != Stored::Missing, row.stored == Stored::Disabled);
            account.requiresRegistrationForOutgoingCalls = row.requiresRegistration;
            if (row.call != Call::State::Unknown) {
                // Another account's established call goes in first and must not count for "acc".
                // In the row where the call of "acc" has ended, registration is still refused
                // although this one is going on.
                w.calls->calls.push_back({krel::string("other"), Call::State::Established});
                w.calls->calls.push_back({krel::string("acc"), row.call});
            }
            // The collection is made before any termination starts, so it meets the terminating
            // states as a running collection would.
            Registrator::Agents agents(nullptr);
            // The terminating states are reached through the lifecycle's own termination.
            if (row.state == Lifecycle::State::Terminating() || row.state == Lifecycle::State::Terminated()) {
                ASSERT_TRUE(w.lifecycle->enqueueTerminate(1));
                if (row.state == Lifecycle::State::Terminated()) {
                    // Moves the clock past the 1 given to enqueueTerminate, so that
                    // applicationDidTerminate can complete the step from Terminating to
                    // Terminated.
                    w.clock.advance_ms(10);
                    (void)w.lifecycle->applicationDidTerminate();
                }
            }
            // Checks the set-up itself: if the lifecycle did not reach the row's state, the
            // verdict below would say nothing about that state.
            ASSERT_EQ(w.lifecycle->state(), row.state);
            EXPECT_EQ(agents.shouldRegister(account), row.expected);
            const std::string refusal = lastLine(w, "Account acc should NOT register, ");
            if (*row.line) {
                // The whole rest of the line is compared, so the newline counts: "deleted" and
                // "not enabled" are expected without one, the other refusals with one.
                EXPECT_EQ(refusal, std::string("Account acc should NOT register, ") + row.line);
            } else {
                EXPECT_EQ(refusal, "<none>");
            }
        });
    }
}

// An account that blocks registration while its push-only agent (filed under "@pelso:" and its
// selector) has a call asks that agent; the placeholder relay count there is 0.
TEST(AgentsDecision, BlockedByPushTheDecisionAsksThePushOnlyAgentOfTheAccountsSelector) {
    sdk_test::inFreshProcess([] {
        World w;
        krel::xml::tree document;
        // The selector "s3l" is what links this account to its push-only agent, whose id is then
        // "@pelso:s3l".
        ASSERT_TRUE(document.parse(krel::string_ref(R"(<account id="acc"><selector>s3l</selector></account>)")));
        Registrator::Account account(document, w.sharedKeys());
        ASSERT_EQ(str(account.id()), "acc");
        // The account must be in the stored settings; otherwise the decision would refuse it as
        // deleted before any push-only agent came into question.
        w.settings->accounts.add("acc", false);
        account.icm.value = icmKeepAwake;
        account.pushBlockReg = true;
        Registrator::Agents agents(nullptr);
        // With nothing filed under the selector there is no call to wait for, so the block has no
        // effect and no "Push agent" line is logged.
        EXPECT_TRUE(agents.shouldRegister(account)) << "no push-only agent";
        EXPECT_EQ(lastLine(w, "Push agent"), "<none>");
        agents.fileAgent(std::make_unique<TestAgent>(kind::forPush, "@pelso:other", &agents, account));
        EXPECT_TRUE(agents.shouldRegister(account));
        EXPECT_EQ(lastLine(w, "Push agent"), "<none>") << "another selector's agent is not asked";
        agents.fileAgent(std::make_unique<TestAgent>(kind::forPush, "@pelso:s3l", &agents, account));
        // The agent is now found and asked. It reports no active call, so registration goes ahead,
        // and the log line is the proof that it was asked.
        EXPECT_TRUE(agents.shouldRegister(account));
        EXPECT_EQ(lastLine(w, "Push agent"), "Push agent hasn't an active call\n");
        // A refusal comes before the push-only agent is asked.
        account.icm.value = icmOff;
        // The line from the step before would still be found by lastLine, so the log is emptied
        // before checking that no new one appears.
        w.log.got.clear();
        EXPECT_FALSE(agents.shouldRegister(account));
        EXPECT_EQ(lastLine(w, "Push agent"), "<none>");
    });
}

// ---- agent states, dead agents, termination

TEST(AgentsStates, AStateChangeReachesTheSlotWithTheAccountIdAndAnUnknownAgentOnlyLogs) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        std::vector<std::string> told;
        // The slot gets an account id, not an agent id, which is why the agent below is given two
        // different ones.
        agents.setRegistrationStateCallback([&](const krel::array<char>& id) { told.push_back(str(id)); });
        // A push-only agent is filed under its own id but reports its account's.
        TestAgent& raw = fileConnected(
            agents, std::make_unique<TestAgent>(kind::regular, "@pelso:sel", &agents, w.account("acc")));
        raw.raiseRegistrationState();
        // Called directly with an id that was never filed: the slot must stay silent, and the one
        // trace left is the log entry counted below.
        agents.agentRegStateChanged(krel::string("nobody"));
        EXPECT_EQ(told, (std::vector<std::string>{"acc"}));
        w.log.flush();
        int notFound = 0;
        // Other entries may share the message, so those with the not-found field are counted. The
        // field's key ends in a space and has to be matched with it.
        for (const auto& e : w.log.withMessage("agentRegStateChanged"))
            if (e->find("AgentId not found ")) {
                ++notFound;
                EXPECT_EQ(prefs_test::KeptEntries::field(*e, "AgentId not found "), "nobody");
            }
        EXPECT_EQ(notFound, 1);
    });
}

// The permission service is scripted and records both the checks (asked) and the requests
// (requested), which lets the test tell looking at the permission from prompting for it.
TEST(AgentsStates, ARequiredLocationPolicyAsksForThePermissionOncePerCollection) {
    struct Row {
        const char* policy;
        bool granted;
        std::size_t asked;
        // A required policy checks once; a prompt follows when the permission is not granted, so
        // the granted row expects 1 and 0. The other two policies do not even check.
        std::size_t requested;
    } rows[] = {{"required", false, 1, 1}, {"required", true, 1, 0}, {"optional", false, 0, 0}, {"none", false, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.policy) + (row.granted ? " granted" : ""));
        sdk_test::inFreshProcess([&row] {
            World w;
            // The policy and the permission are set before the collection is made, so it cannot
            // have seen other values.
            w.sharedKeys().locationPolicy.setStringValue(krel::string_ref(row.policy));
            w.permissions->granted = row.granted;
            Registrator::Agents agents(nullptr);
            // Two agents raising two changes each make four occasions to ask. The expected count
            // of 1 therefore holds for the collection, not for each agent or each change.
            for (const char* id : {"a", "b"}) {
                TestAgent& raw = fileConnected(
                    agents, std::make_unique<TestAgent>(kind::regular, id, &agents, w.account(id)));
                raw.raiseRegistrationState();
                raw.raiseRegistrationState();
            }
            EXPECT_EQ(w.permissions->asked.size(), row.asked);
            EXPECT_EQ(w.permissions->requested.size(), row.requested);
            for (int k : w.permissions->asked)
                EXPECT_EQ(k, static_cast<int>(Rurezizer::Permissions::PermissionKind::Location));
        });
    }
}

#ifndef NDEBUG
// Debug builds: each of the collection's parts belongs to the thread that first used it, the
// collection's own thread; an operation from another thread aborts naming the part and the step.
TEST(AgentsThreadChecks, APartUsedFromAnotherThreadAborts) {
    // In this style googletest runs the test binary again for the death statement instead of going
    // on from a plain fork, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* operation;
        std::function<void(Registrator::Agents&)> call;
    };
    // Each operation text doubles as the expected end of the abort message, so it must match the
    // step name that the part reports.
    const Case cases[] = {
        {"Sweep::sweepArmed", [](Registrator::Agents& a) { (void)AgentsTestAccess::sweep(a).sweepArmed(); }},
        {"BackgroundRegistrations::isBackgroundRegistrationOpen",
         [](Registrator::Agents& a) {
             (void)AgentsTestAccess::background(a).isBackgroundRegistrationOpen("a");
         }},
        {"CellularFunctions::pendingCallThroughAccount",
         [](Registrator::Agents& a) { (void)AgentsTestAccess::cellular(a).pendingCallThroughAccount(); }},
        {"Messaging::fetchesInProgress",
         [](Registrator::Agents& a) { (void)AgentsTestAccess::messaging(a).fetchesInProgress(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // Everything is built inside the statement, in the child process. The first call ties the
        // part to the child's main thread, and the same call from the second thread must then
        // abort; without the first call the second thread would become the owner.
        EXPECT_DEATH(
            {
                World w;
                Registrator::Agents agents(nullptr);
                c.call(agents);
                std::thread([&] { c.call(agents); }).join();
            },
            std::string("Owner-thread object used from another thread.*") + c.operation);
    }
}
#endif

TEST(AgentsDeadAgents, TheSweepDeletesOnlyAgentsThatLeftRegistrationAndKeepsTheOthersInOrder) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        int deleted = 0;
        // Agents are put straight into the dying list, which leaves out retirement and lets each
        // one have the state the test needs.
        auto& dying = AgentsTestAccess::dying(agents);
        // Paired with the ids by position. d0 (NotRegistered), d2 (Unauthorized) and d3 (Error)
        // are out of registration and go, which makes 3 deleted; d1 (Registered) and d4
        // (Unregistering) stay.
        const Type states[] = {Type::NotRegistered, Type::Registered, Type::Unauthorized, Type::Error,
                               Type::Unregistering};
        const char* ids[] = {"d0", "d1", "d2", "d3", "d4"};
        for (int i = 0; i < 5; ++i) {
            // The agent raises the counter when it is destroyed, so deletions can be counted after
            // the pointers are gone.
            auto agent = std::make_unique<TestAgent>(kind::regular, ids[i], &agents, w.account(ids[i]), &deleted);
            agent->state = states[i];
            dying.push_back(std::move(agent));
        }
        Registrator::AgentsTestAccess::sweep(agents).sweepDyingAgents();
        EXPECT_EQ(deleted, 3);
        ASSERT_EQ(dying.size(), 2u);
        // d1 before d4, as they were put in: removing the entries between them must not reorder
        // the rest.
        EXPECT_EQ(str(dying[0]->getAgentId()), "d1");
        EXPECT_EQ(str(dying[1]->getAgentId()), "d4");
        EXPECT_EQ(collection_test::linesStartingWith(w.log, "dead agent "),
                  (std::vector<std::string>{"dead agent d1 is still slightly moving in Registered state\n",
                                            "dead agent d4 is still slightly moving in Unregistering state\n"}));
        EXPECT_EQ(collection_test::linesStartingWith(w.log, "deleted dead agent ").size(), 3u);

        // The list holds base pointers, and the cast is valid because the test put nothing but
        // TestAgent objects there. Once d1 has left registration the next sweep takes it, and the
        // count goes from 3 to 4.
        static_cast<TestAgent&>(*dying[0]).state = Type::NotRegistered;
        Registrator::AgentsTestAccess::sweep(agents).sweepDyingAgents();
        EXPECT_EQ(deleted, 4);
        ASSERT_EQ(dying.size(), 1u);
        EXPECT_EQ(str(dying[0]->getAgentId()), "d4");
    });
}

TEST(AgentsDeadAgents, TheSweepRunsOnlyWhileAnAgentWaitsToGoOrWantsItsTickAndNotBetweenTerminationAndRespawn) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        // Moving the clock alone runs nothing; the pump then runs what has fallen due. Both belong
        // to each step.
        const auto advance = [&](int ms) {
            w.clock.advance_ms(ms);
            w.pump.run_until_idle();
        };
        // A reference to the live list, so the size and entries read later are the current ones.
        const auto& dying = Registrator::AgentsTestAccess::sweep(agents).dyingAgents();
        int deleted = 0;
        TestAgent& idle = fileConnected(
            agents, std::make_unique<TestAgent>(kind::regular, "idle", &agents, w.account("idle"), &deleted));
        idle.state = Type::Registered;
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed())
            << "an idle registered agent needs no sweep";
        advance(60000);
        EXPECT_EQ(idle.ticks, 0);

        // Retired while it still unregisters: swept every five seconds from its retirement until it
        // has left registration, then the timer stays off.
        agents.removeAccount(krel::string("idle"));
        // The agent has moved from the map to the dying list, and the deletion counter still
        // reaches it there.
        ASSERT_EQ(dying.size(), 1u);
        EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());
        // Set after the retirement, so the agent is in a state that the sweep must not delete when
        // it comes due.
        static_cast<TestAgent&>(*dying[0]).state = Type::Unregistering;
        advance(5000);
        EXPECT_EQ(deleted, 0);
        EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed()) << "still moving: swept again";
        static_cast<TestAgent&>(*dying[0]).state = Type::NotRegistered;
        // 4999 ms and then 1 ms check the interval from both sides: the second sweep comes 5000 ms
        // after the first, not earlier, and it finds the agent out of registration.
        advance(4999);
        EXPECT_EQ(deleted, 0);
        advance(1);
        EXPECT_EQ(deleted, 1);
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());

        // An agent that wants its tick keeps the sweep's pace while it does.
        auto ticker = std::make_unique<TestAgent>(kind::regular, "t", &agents, w.account("t"), &deleted);
        // Set before filing, because filing is the moment at which the collection sees that the
        // agent wants ticks and arms the timer.
        ticker->ticking = true;
        TestAgent& t = fileConnected(agents, std::move(ticker));
        EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());
        // Two steps, not one of ten seconds, so that the timer armed again by the first sweep can
        // fall due in the second.
        advance(5000);
        advance(5000);
        EXPECT_EQ(t.ticks, 2);
        // The timer is already armed at this point, so one more sweep comes and ticks the agent a
        // third time. That sweep finds nobody wanting a tick and leaves the timer off, so the
        // count stays at 3.
        t.ticking = false;
        advance(5000);
        EXPECT_EQ(t.ticks, 3);
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());
        advance(20000);
        EXPECT_EQ(t.ticks, 3);

        t.ticking = true;
        // Turning the flag on in an agent that is already filed does not reach the collection, so
        // the timer is armed by hand.
        Registrator::AgentsTestAccess::sweep(agents).armSweepTimer();
        ASSERT_TRUE(w.lifecycle->enqueueTerminate(100));
        // The clock moves past the termination's limit of 100 without the pump, so no sweep runs
        // before applicationDidTerminate is called.
        w.clock.advance_ms(200);
        EXPECT_TRUE(w.lifecycle->applicationDidTerminate());
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());
        // The retired agent goes to the dying list and waits there. The later deletion after the
        // respawn depends on it still being there.
        agents.removeAccount(krel::string("t"));
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed())
            << "a retirement after termination arms nothing";
        advance(20000);
        EXPECT_EQ(deleted, 1) << "no sweep between termination and respawn";
        w.lifecycle->respawn();
        // Arming after a respawn goes through the loop, so the pump must run before the timer is
        // checked.
        w.pump.run_until_idle();
        EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());
        // The five seconds count from the respawn: the 20 seconds spent terminated do not shorten
        // them, and the agent goes at exactly 5000 ms.
        advance(4999);
        EXPECT_EQ(deleted, 1);
        advance(1);
        EXPECT_EQ(deleted, 2);
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).sweepArmed());
    });
}

TEST(AgentsDeadAgents, NothingPostedRunsOnceTheCollectionIsGone) {
    sdk_test::inFreshProcess([] {
        // Declared outside the inner scope, so the clock and the loop outlive the collection and
        // can still run messages that it posted.
        World w;
        int deleted = 0;
        {
            TestAgents agents(nullptr);
            AgentsTestAccess::dying(agents).push_back(
                std::make_unique<TestAgent>(kind::regular, "d", &agents, w.account("d"), &deleted));
            // A dying agent that is also connected covers both ties to the collection: its place
            // in the list and its notification callbacks.
            agents.connectNotifications(*AgentsTestAccess::dying(agents).back());
        }
        EXPECT_EQ(deleted, 1) << "deleted with the collection";
        // The sweep's message would touch the freed collection (the sanitizer tells).
        w.clock.advance_ms(60000);
        w.pump.run_until_idle();
    });
}

// A replaced account can have two agents with the same id, one dying and one live. The live one
// needs a refresh when the old one gets out of its way, and this test sets up that pair by hand.
TEST(AgentsDeadAgents, ARetiredAgentsStateChangeRefreshesTheLiveAgentOnceOneHasLeftRegistration) {
    struct Row {
        const char* what;
        Type dyingState;
        bool live;
        int refreshes;
    } rows[] = {
        {"the old agent unregistered", Type::NotRegistered, true, 1},
        {"the old agent failed", Type::Error, true, 1},
        {"the old agent still registered", Type::Registered, true, 0},
        {"no live agent", Type::NotRegistered, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sdk_test::inFreshProcess([&row] {
            World w;
            Registrator::Agents agents(nullptr);
            auto old = std::make_unique<TestAgent>(kind::regular, "acc", &agents, w.account("acc"));
            old->state = row.dyingState;
            // Retirement was left out, so the test itself connects the agent's state notification
            // to the sweep's handler for dead agents.
            old->setRegistrationStateNotification([&agents](const Registrator::AgentId& id) {
                Registrator::AgentsTestAccess::sweep(agents).deadAgentRegStateChanged(id);
            });
            TestAgent& oldRaw = *old;
            AgentsTestAccess::dying(agents).push_back(std::move(old));
            TestAgent* live = nullptr;
            if (row.live) {
                auto fresh = std::make_unique<TestAgent>(kind::regular, "acc", &agents, w.account("acc"));
                // Kept before the move, since the collection owns the agent afterwards and the
                // test still reads its refresh counter.
                live = fresh.get();
                agents.fileAgent(std::move(fresh));
            }
            oldRaw.raiseRegistrationState();
            if (live) {
                EXPECT_EQ(live->refreshes, row.refreshes);
            }
            // The retired agent has the same id as the live one, so a refresh sent to the wrong
            // object would show here.
            EXPECT_EQ(oldRaw.refreshes, 0);
        });
    }
}

TEST(AgentsTermination, RegularAgentsInRegistrationAndDeadAgentsHoldTheTerminationBack) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        auto regular = std::make_unique<TestAgent>(kind::regular, "sip", &agents, w.account("sip"));
        auto xmpp = std::make_unique<TestAgent>(kind::xmpp, "xmpp", &agents, w.account("xmpp"));
        TestAgent& sip = *regular;
        // Without this the agent's state would not matter; being Registered, it would raise the
        // count to 2 if its kind were ignored.
        xmpp->state = Type::Registered; // only SIP agents count
        agents.fileAgent(std::move(regular));
        agents.fileAgent(std::move(xmpp));

        // All four states mean that a registration exists or is under way, so each one holds the
        // termination back and counts the agent once.
        for (Type busy : {Type::PushHandshake, Type::Registering, Type::Registered, Type::Unregistering}) {
            sip.state = busy;
            EXPECT_EQ(Registrator::AgentsTestAccess::sweep(agents).countNotReadyToTerminate(), 1u)
                << Registrator::State::name(busy);
        }
        // The loop ends with Unregistering, so the last line logged names that state.
        EXPECT_EQ(lastLine(w, "Account sip not ready"), "Account sip not ready to terminate. State: Unregistering\n");
        // Unauthorized and Error are final for a registration attempt, so waiting for them would
        // only delay the termination.
        for (Type idle : {Type::None, Type::NotRegistered, Type::Unauthorized, Type::Error}) {
            sip.state = idle;
            EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).readyToTerminate())
                << Registrator::State::name(idle);
        }

        // Through the lifecycle: a termination waits for the collection.
        auto dead = std::make_unique<TestAgent>(kind::regular, "old", &agents, w.account("old"));
        // The live SIP agent was left in Error by the loop above, so this dead agent alone holds
        // the termination back.
        dead->state = Type::Registered;
        TestAgent& deadRaw = *dead;
        AgentsTestAccess::dying(agents).push_back(std::move(dead));
        // Putting an agent into the list by hand does not arm the timer as a retirement does, and
        // without it nothing would delete the agent below.
        Registrator::AgentsTestAccess::sweep(agents).armSweepTimer();
        // The limit is far beyond the 5000 ms that pass below, so the later success comes from the
        // sweep and not from time running out.
        ASSERT_TRUE(w.lifecycle->enqueueTerminate(60000));
        EXPECT_FALSE(w.lifecycle->applicationDidTerminate());
        EXPECT_EQ(lastLine(w, "and there are"), "and there are 1 dead agents\n");
        deadRaw.state = Type::NotRegistered;
        // One sweep interval: the agent is now out of registration and is deleted, and deadRaw
        // must not be used after this.
        w.clock.advance_ms(5000);
        w.pump.run_until_idle();
        EXPECT_TRUE(AgentsTestAccess::dying(agents).empty());
        EXPECT_TRUE(w.lifecycle->applicationDidTerminate());
    });
}

TEST(AgentsStates, AnEndedDelayedCallRefreshesOnlyASipAgentThatNeedsRegistrationForCalls) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        // Returns a plain pointer to an agent that the collection owns. It stays good for this
        // test because nothing is retired or filed again under the same id.
        const auto file = [&](std::string_view k, const char* id, bool needs) {
            Registrator::Account a = w.account(id);
            a.requiresRegistrationForOutgoingCalls = needs;
            auto agent = std::make_unique<TestAgent>(k, id, &agents, a);
            TestAgent* raw = agent.get();
            agents.fileAgent(std::move(agent));
            return raw;
        };
        TestAgent* needs = file(kind::regular, "needs", true);
        TestAgent* plain = file(kind::regular, "plain", false);
        // This account needs registration too, so what keeps the agent from being refreshed is its
        // kind alone.
        TestAgent* xmpp = file(kind::xmpp, "xmpp", true);
        // The last id has no agent, and an ended call for it must pass without harm.
        for (const char* id : {"needs", "plain", "xmpp", "none"})
            agents.delayedCallEnded(krel::string_ref(id));
        EXPECT_EQ(needs->refreshes, 1);
        EXPECT_EQ(plain->refreshes, 0);
        EXPECT_EQ(xmpp->refreshes, 0);
    });
}

// ---- the collection core

TEST(AgentsCore, FilingUnderATakenIdDeletesThePreviousAgentAndPublishesTheMap) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        std::vector<std::vector<std::string>> published;
        // The ids are copied out, because the map comes as a reference to the collection's own
        // data and goes on changing. The returned subscription is kept in a variable to stay in
        // force for the test.
        auto subscription = agents.agentsBelt().subscribe([&](std::reference_wrapper<const Registrator::AgentMap> map) {
            std::vector<std::string> ids;
            for (const auto& [id, agent] : map.get())
                ids.push_back(str(id));
            published.push_back(ids);
        });
        int deleted = 0;
        // Filed as b, ab, a, so that the sorted order expected at the end cannot be mistaken for
        // the order of filing.
        agents.fileAgent(std::make_unique<TestAgent>(kind::regular, "b", &agents, w.account("b"), &deleted));
        agents.fileAgent(std::make_unique<TestAgent>(kind::regular, "ab", &agents, w.account("ab"), &deleted));
        agents.fileAgent(std::make_unique<TestAgent>(kind::regular, "a", &agents, w.account("a"), &deleted));
        auto second = std::make_unique<TestAgent>(kind::regular, "b", &agents, w.account("b"), &deleted);
        TestAgent* secondRaw = second.get();
        agents.fileAgent(std::move(second));
        // The one deletion is the first "b"; "ab" and "a" are untouched.
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(agents.agentById(krel::string_ref("b")), secondRaw);
        // The map is published through the loop. The last publication alone is compared, so it
        // does not matter whether the four filings were told one by one or together.
        w.pump.run_until_idle();
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published.back(), (std::vector<std::string>{"a", "ab", "b"}));
    });
}

TEST(AgentsCore, ANetworkChangeReachesEveryAgentWithTheCurrentTypeAndSnapshotOnce) {
    sdk_test::inFreshProcess([] {
        World w;
        // Type and links are set before the change is announced, and the listeners must hear these
        // values: "Cellular" and one link.
        w.network->type = Rurezizer::Network::Type::Cellular;
        w.network->snapshot.push_back(collection_test::link("wwan0", 0x0A000001, interface_kind::cellular));
        Registrator::Agents agents(nullptr);
        std::vector<std::string> heard;
        std::vector<TestAgent*> filed;
        for (const char* id : {"a", "b", "@pelso:c"}) {
            auto agent = std::make_unique<TestAgent>(kind::regular, id, &agents, w.account(id));
            // The address of the list serves as the listener's key. The id is captured by value,
            // as a pointer to a literal, so it still holds after the loop has gone on.
            agent->addNetworkListener(&heard, [&heard, id](Rurezizer::Network::Type type,
                                                             const krel::network::interface_snapshot& links) {
                heard.push_back(std::string(id) + " " + str(Rurezizer::Network::typeText(type)) + " " +
                                std::to_string(links.size()));
            });
            filed.push_back(agent.get());
            agents.fileAgent(std::move(agent));
        }
        agents.networkChanged();
        // The agents are told in the order of the map, and '@' sorts before the letters, so the
        // last one filed hears first.
        EXPECT_EQ(heard, (std::vector<std::string>{"@pelso:c Cellular 1", "a Cellular 1", "b Cellular 1"}));
        for (TestAgent* agent : filed)
            EXPECT_EQ(agent->refreshes, 1);
    });
}

TEST(AgentsCore, NoticesCarryTheAccountIdAndSkipUnknownAgentsAndEmptySlots) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        // The agent's id and its account's id differ, so the notices below show which one is
        // passed on.
        auto agent = std::make_unique<TestAgent>(kind::forPush, "@pelso:sel", &agents, w.account("acc"));
        TestAgent& raw = *agent;
        agents.connectNotifications(raw);
        // Before the slots are set and before the agent is filed, nothing is told and nothing fails.
        raw.raiseVoicemail();
        raw.raiseMissedCalls({});
        raw.raiseRegistrationError(krel::error());
        agents.fileAgent(std::move(agent));
        // The agent is filed now but the slot is still empty; this covers the other half of the
        // early case.
        raw.raiseVoicemail();

        std::vector<std::string> told;
        agents.setVoicemailCallback([&](const krel::array<char>& id) { told.push_back("voicemail " + str(id)); });
        agents.setMissedCallsCallback([&](const krel::array<char>& id, const krel::array<Registrator::Agents::CallEventPointer>& calls) {
            told.push_back("missed " + str(id) + " " + std::to_string(calls.size()));
        });
        agents.setRegistrationErrorCallback(
            [&](const krel::array<char>& id, const krel::error&) { told.push_back("error " + str(id)); });
        raw.raiseVoicemail();
        krel::array<Registrator::Agents::CallEventPointer> calls;
        // Empty pointers are enough, since the slot looks at the number of calls and not at the
        // events.
        calls.push_back({});
        calls.push_back({});
        raw.raiseMissedCalls(calls);
        raw.raiseRegistrationError(krel::error());

        // A connected agent that is not (or no longer) filed is not told about.
        TestAgent stray(kind::regular, "stray", &agents, w.account("stray"));
        // Connected but not filed: the notice does reach the collection, which must find no agent
        // under that id and drop it. The object is declared after the collection and so is
        // destroyed before it.
        agents.connectNotifications(stray);
        stray.raiseVoicemail();
        EXPECT_EQ(told, (std::vector<std::string>{"voicemail acc", "missed acc 2", "error acc"}));
    });
}

TEST(AgentsCore, AnIncomingCallGoesToTheCallEventSlotThenToTheLiveRegistryEntries) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        TestAgent& raw = fileConnected(
            agents, std::make_unique<TestAgent>(kind::regular, "acc", &agents, w.account("acc")));

        // Raised before any slot is set. The repository must not be asked, because an event taken
        // from it would have nobody to go to.
        raw.raiseIncomingCall();
        EXPECT_TRUE(w.calls->askedFor.empty()) << "without a call-event slot the call is not taken";

        std::vector<std::string> told;
        agents.setCallEventCallback([&](Registrator::Agents::CallEventPointer e) {
            told.push_back("event " + std::to_string(e->eventId));
        });
        // The registry holds weak pointers, so an entry lasts as long as the shared pointer its
        // owner keeps.
        auto& registry = AgentsTestAccess::callEventRegistry(agents);
        auto kept = krel::make_shared<Registrator::Agents::CallEventIdCallback>(
            [&](std::uint32_t id) { told.push_back("registry " + std::to_string(id)); });
        auto gone = krel::make_shared<Registrator::Agents::CallEventIdCallback>(
            [&](std::uint32_t) { told.push_back("gone"); });
        // The entry that is about to die comes first, so the walk has to drop it and still reach
        // the live one behind it.
        registry.push_back(krel::weak_ptr<Registrator::Agents::CallEventIdCallback>(gone));
        registry.push_back(krel::weak_ptr<Registrator::Agents::CallEventIdCallback>(kept));
        gone.reset();

        raw.raiseIncomingCall(); // the repository has no call for it
        // The factory returns the base event. The static cast is right because the type asked for
        // is Call.
        auto event = krel::static_pointer_cast<Rurezizer::EventHistory::CallEvent>(
            Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call));
        event->eventId = 41;
        w.calls->incoming = event;
        raw.raiseIncomingCall();
        // Two questions for the two calls raised since the slot was set; the one raised earlier
        // left none. The first found no event, so nothing was told for it.
        EXPECT_EQ(w.calls->askedFor, (std::vector<std::string>{"acc", "acc"}));
        // The order matters: the slot hears the event itself before the registry hears its id.
        EXPECT_EQ(told, (std::vector<std::string>{"event 41", "registry 41"}));
        EXPECT_EQ(registry.size(), 1u) << "the dead entry is dropped";
    });
}

TEST(AgentsCore, MessagesReadElsewhereMarkTheirStreamReadUpToTheNewestOnceAndAreForwarded) {
    sdk_test::inFreshProcess([] {
        using Rurezizer::EventHistory::EventStream;
        using Rurezizer::EventHistory::MessageEvent;
        World w;
        Registrator::Agents agents(nullptr);
        TestAgent& raw = fileConnected(
            agents, std::make_unique<TestAgent>(kind::regular, "acc", &agents, w.account("acc")));
        std::vector<double> forwarded;
        agents.setIncomingMessageCallback([&](Registrator::Agents::MessageEventPointer e) { forwarded.push_back(e->timestamp); });

        // The streams start with different read times: 100 can be raised by the messages below,
        // and 500 is already later than the message sent to it.
        EventStream::Pointer chat(new EventStream("gen:chat", 0));
        chat->lastSeenTimestamp = 100;
        EventStream::Pointer quiet(new EventStream("gen:quiet", 0));
        quiet->lastSeenTimestamp = 500;
        EventStream::Pointer unread(new EventStream("gen:unread", 0));
        unread->lastSeenTimestamp = 100;
        const auto message = [](const char* stream, double time, const char* readElsewhere) {
            auto e = krel::static_pointer_cast<MessageEvent>(
                Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message));
            e->streamKey = krel::string(stream);
            e->timestamp = time;
            // A null argument leaves the attribute off and "0" sets it to a value that does not
            // count as read. Both cases must leave the stream unread.
            if (readElsewhere)
                e->setAttribute(MessageEvent::readElsewhereKey, krel::string_ref(readElsewhere));
            return e;
        };
        raw.raiseIncomingMessage(message("gen:chat", 300, "1"));
        raw.raiseIncomingMessage(message("gen:chat", 200, "1")); // older: does not lower the mark
        raw.raiseIncomingMessage(message("gen:quiet", 400, "1")); // not later than its read time
        raw.raiseIncomingMessage(message("gen:unread", 900, nullptr));
        raw.raiseIncomingMessage(message("gen:unread", 950, "0"));
        raw.raiseIncomingMessage(message("gen:absent", 950, "1")); // no such stream: nothing to mark
        // All six are forwarded at once and in order, whether or not they mark a stream: marking
        // does not filter.
        EXPECT_EQ(forwarded, (std::vector<double>{300, 200, 400, 900, 950, 950}));
        EXPECT_EQ(chat->lastSeenTimestamp, 100) << "marked by the posted flush, not at once";

        w.pump.run_until_idle();
        // The newest of the batch, 300, wins over the 200 that came after it. The quiet stream
        // keeps 500 because 400 would move it backwards, and the unread one keeps 100.
        EXPECT_EQ(chat->lastSeenTimestamp, 300);
        EXPECT_EQ(quiet->lastSeenTimestamp, 500);
        EXPECT_EQ(unread->lastSeenTimestamp, 100);

        // The next batch is flushed on its own.
        raw.raiseIncomingMessage(message("gen:chat", 350, "1"));
        w.pump.run_until_idle();
        // The first flush must have cleared what it collected and let a new one be posted;
        // otherwise this message would never raise the mark from 300.
        EXPECT_EQ(chat->lastSeenTimestamp, 350);
    });
}

// ---- communication constraints

struct SysfsTree {
    SysfsTree() {
        // A writable array and not a literal, because mkdtemp replaces the X characters in place.
        // The unique name keeps tests that run at the same time apart.
        char pattern[] = "/tmp/agents-sysfs-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~SysfsTree() { std::filesystem::remove_all(root); }
    // A link folder with the given files ("name=content"; a name ending in "/" is a folder).
    void link(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> entries) {
        // The folder is made even when no entries are given, which is how a link without files is
        // set up. Calling this again for the same link overwrites the files named and leaves the
        // others.
        std::filesystem::create_directories(root + "/" + name);
        for (const auto& [entry, content] : entries) {
            const std::string path = root + "/" + name + "/" + entry;
            if (path.back() == '/')
                std::filesystem::create_directories(path);
            else
                std::ofstream(path) << content;
        }
    }
    std::string root;
};

TEST(AgentsConstraints, LinkKindsComeFromTheSysfsEntriesOfEachLink) {
    // The links cover each source of a kind: some have a type file alone, others share type 1 and
    // differ by their uevent text, a wireless folder or tun_flags.
    SysfsTree sys;
    sys.link("lo", {{"type", "772\n"}});
    sys.link("eth0", {{"type", "1\n"}, {"uevent", "INTERFACE=eth0\nIFINDEX=2\n"}});
    sys.link("wlan0", {{"type", "1\n"}, {"uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n"}});
    sys.link("wlp2s0", {{"type", "1\n"}, {"phy80211/", ""}});
    sys.link("wlx", {{"type", "1\n"}, {"wireless/", ""}});
    // DEVTYPE stands on the second line here and on the first for wlan0, so the whole uevent text
    // has to be searched.
    sys.link("wwan0", {{"type", "1\n"}, {"uevent", "INTERFACE=wwan0\nDEVTYPE=wwan\n"}});
    sys.link("rmnet0", {{"type", "519\n"}});
    sys.link("tun0", {{"type", "65534\n"}, {"tun_flags", "0x1001\n"}});
    // Has the same type as a cable link, so tun_flags is the entry that makes it a VPN.
    sys.link("tap0", {{"type", "1\n"}, {"tun_flags", "0x1002\n"}});
    sys.link("wg0", {{"type", "65534\n"}, {"uevent", "DEVTYPE=wireguard\n"}});
    sys.link("gre1", {{"type", "778\n"}});
    sys.link("sit0", {{"type", "776\n"}});
    sys.link("ppp0", {{"type", "512\n"}});
    // An existing folder without any entry still counts as a cable link, unlike a missing folder,
    // which has no kind at all.
    sys.link("bare", {});
    sys.link("dummy0", {{"type", "1\n"}, {"uevent", "DEVTYPE=dummy\n"}});
    // An empty kind means no answer. The last names are refused as names: "wlan0/../eth0" would
    // lead to a folder that exists, yet it must not be followed, since a link name is a single
    // path component.
    const struct {
        const char* name;
        krel::optional<interface_kind> kind;
    } rows[] = {
        {"lo", interface_kind::loopback},   {"eth0", interface_kind::cable},    {"wlan0", interface_kind::wifi},
        {"wlp2s0", interface_kind::wifi},   {"wlx", interface_kind::wifi},      {"wwan0", interface_kind::cellular},
        {"rmnet0", interface_kind::cellular}, {"tun0", interface_kind::vpn},    {"tap0", interface_kind::vpn},
        {"wg0", interface_kind::vpn},       {"gre1", interface_kind::tunnel},   {"sit0", interface_kind::tunnel},
        {"ppp0", interface_kind::vpn},      {"bare", interface_kind::cable},    {"dummy0", interface_kind::cable},
        {"missing", {}},                    {"..", {}},                          {"../wlan0", {}},
        {"", {}},                           {"wlan0/../eth0", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Registrator::linkKindFromSysfs(sys.root, row.name), row.kind);
    }

    // An entry that names another index than this namespace's link of that name (sysfs mounted
    // for another namespace) is not believed; loopback is index 1 in every namespace.
    SysfsTree other;
    other.link("lo", {{"type", "772\n"}, {"ifindex", "1\n"}});
    // Its wireless folder would make it Wi-Fi, so an empty answer can come only from the check of
    // the index.
    other.link("agx9", {{"type", "1\n"}, {"ifindex", "7\n"}, {"wireless/", ""}});
    EXPECT_EQ(Registrator::linkKindFromSysfs(other.root, "lo"), interface_kind::loopback);
    EXPECT_EQ(Registrator::linkKindFromSysfs(other.root, "agx9"), krel::optional<interface_kind>())
        << "no such link here";
    // Rewrites the index and keeps the type file, so "lo" still looks like loopback but now claims
    // index 5 where 1 is right, and it is no longer believed.
    other.link("lo", {{"ifindex", "5\n"}});
    EXPECT_EQ(Registrator::linkKindFromSysfs(other.root, "lo"), krel::optional<interface_kind>());
}

TEST(AgentsConstraints, OnlyAnUpLinkOfTheAllowedKindWithAReachableAddressSatisfiesTheConstraint) {
    using collection_test::link;
    // IPv4 addresses with the first octet in the high byte: a private one that counts as
    // reachable, a loopback one and a link-local one.
    const std::uint32_t lan = 0x0A000001, loop = 0x7F000001, linkLocal = 0xA9FE0001;
    // The IPv4 part is 0, so the IPv6 address set next is the only thing that can satisfy the
    // constraint.
    krel::network::network_interface v6 = link("eth6", 0, interface_kind::cable);
    v6.address.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
    krel::network::network_interface v6LinkLocal = link("eth7", 0, interface_kind::cable);
    v6LinkLocal.address.ipv6 = {0xfe80, 0, 0, 0, 0, 0, 0, 1};
    const struct {
        const char* what;
        krel::network::network_interface record;
        bool cable;
    } rows[] = {
        {"up cable", link("eth0", lan, interface_kind::cable), true},
        {"down cable", link("eth0", lan, interface_kind::cable, false), false},
        {"cable on loopback address", link("eth0", loop, interface_kind::cable), false},
        {"cable with a link-local address", link("eth0", linkLocal, interface_kind::cable), false},
        {"wifi", link("wlan0", lan, interface_kind::wifi), false},
        {"cable with IPv6", v6, true},
        {"cable with link-local IPv6", v6LinkLocal, false},
    };
    krel::array<interface_kind> cable;
    cable.push_back(interface_kind::cable);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        krel::network::interface_snapshot snapshot;
        // A snapshot of one link makes the result depend on that link alone.
        snapshot.push_back(row.record);
        EXPECT_EQ(Registrator::satisfiesInterfaceConstraint(cable, snapshot), row.cable);
        // An empty list of kinds accepts any snapshot, including the rows whose link is down or
        // has no reachable address.
        EXPECT_TRUE(Registrator::satisfiesInterfaceConstraint({}, snapshot)) << "no constraint";
    }
}

TEST(AgentsConstraints, TheVerdictFollowsNetworkEffectiveConstraintAndTheLinksAndIsLoggedWithItsReason) {
    using collection_test::link;
    using N = Rurezizer::Network::Type;
    // global is the setting shared by the accounts and own is the account's. The row expects both
    // the verdict and the transport that came out of combining them.
    struct Row {
        const char* what;
        N network;
        const char* global;
        const char* own;
        std::vector<krel::network::network_interface> links;
        bool allowed;
        const char* verdict;
        const char* transport; // "<none>" when the entry has no transport
    };
    const std::uint32_t lan = 0x0A000001;
    // The account's value replaces the global one when it is recognised; "auto" and unknown words
    // leave the global one in force. So "cellular" over "wifi" fails on a Wi-Fi link, while "lte"
    // over "cable" still passes on a cable. When neither names a transport, communication is
    // allowed even without links.
    const Row rows[] = {
        {"no network", N::None, "cable", "auto", {link("eth0", lan, interface_kind::cable)}, false,
         "FALSE - no network", "<none>"},
        {"nothing asked", N::Wifi, "unspecified", "auto", {}, true, "TRUE - unrecognized interface transport",
         "Unspecified"},
        {"global WIFI, any case", N::Wifi, "WIFI", "auto", {link("wlan0", lan, interface_kind::wifi)}, true,
         "TRUE - constraint passed", "Wi-Fi"},
        {"global wifi, only a cable", N::Wifi, "wifi", "auto", {link("eth0", lan, interface_kind::cable)}, false,
         "FALSE - constraint failed", "Wi-Fi"},
        {"own cellular overrides global wifi", N::Wifi, "wifi", "cellular", {link("wlan0", lan, interface_kind::wifi)},
         false, "FALSE - constraint failed", "Cellular"},
        {"own unknown keeps global cable", N::Wifi, "cable", "lte", {link("eth0", lan, interface_kind::cable)}, true,
         "TRUE - constraint passed", "Cable"},
        {"own unknown, global unspecified", N::Cellular, "unspecified", "lte", {}, true,
         "TRUE - unrecognized interface transport", "Unspecified"},
        {"own vpn, link down", N::Wifi, "unspecified", "vpn", {link("tun0", lan, interface_kind::vpn, false)}, false,
         "FALSE - constraint failed", "VPN"},
        {"own tunnel", N::Wifi, "unspecified", "Tunnel", {link("gre1", lan, interface_kind::tunnel)}, true,
         "TRUE - constraint passed", "Tunnel"},
        {"own auto is case-sensitive: AUTO is unknown", N::Wifi, "cable", "AUTO",
         {link("eth0", lan, interface_kind::cable)}, true, "TRUE - constraint passed", "Cable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sdk_test::inFreshProcess([&row] {
            World w;
            w.network->type = row.network;
            for (const auto& l : row.links)
                w.network->snapshot.push_back(l);
            // The setting is written before the collection is made, and the account's own value is
            // given to the account alone.
            w.sharedKeys().networkConstraint.setStringValue(krel::string_ref(row.global));
            Registrator::Agents agents(nullptr);
            Registrator::Account account = w.account("acc");
            account.networkConstraint = krel::string(row.own);
            EXPECT_EQ(agents.isCommunicationAllowed(account), row.allowed);
            const auto entries = w.log.withMessage("Registrator::Agents::isCommunicationAllowed");
            // Exactly one entry for a call, so the fields read below belong to this decision.
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(prefs_test::KeptEntries::field(*entries[0], "Verdict"), row.verdict);
            EXPECT_EQ(prefs_test::KeptEntries::field(*entries[0], "Effective Transport"), row.transport);
            if (row.network == N::None) {
                EXPECT_EQ(w.network->snapshotsTaken, 0) << "no constraint work without a network";
            }
        });
    }
}

TEST(AgentsConstraints, HasNetworkConstraintForAnyRecognisedKindButUnspecified) {
    sdk_test::inFreshProcess([] {
        World w;
        Registrator::Agents agents(nullptr);
        // The numbers are the values returned for the kinds, with 0 for no constraint. An own
        // "unspecified" is a recognised word and lifts the global "wifi", giving 0, whereas "" and
        // "garbage" are not and leave the global value: "cable" stays 5.
        const struct {
            const char* global;
            const char* own;
            std::int32_t effective;
        } rows[] = {{"unspecified", "auto", 0}, {"garbage", "auto", 0},  {"unspecified", "", 0},
                    {"cable", "auto", 5},       {"cable", "", 5},        {"cable", "loopback", 1},
                    {"WiFi", "garbage", 2},     {"wifi", "unspecified", 0}, {"", "ap", 3}};
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.global) + " / " + row.own);
            // One collection serves all the rows, so the setting must be read anew on each call; a
            // value kept from the row before would fail here.
            w.sharedKeys().networkConstraint.setStringValue(krel::string_ref(row.global));
            Registrator::Account account{krel::string("acc")};
            account.networkConstraint = krel::string(row.own);
            EXPECT_EQ(agents.effectiveNetworkConstraint(account), row.effective);
            EXPECT_EQ(agents.hasNetworkConstraint(account), row.effective != 0);
        }
    });
}

TEST(AgentsConstraints, WifiNameListsDenyFirstAdmitOnlyNamedAndNeverDenyWithoutAName) {
    sdk_test::inFreshProcess([] {
        World w;
        // The test class lets the Wi-Fi name be set, which the last test of the name lists shows
        // to be empty otherwise.
        TestAgents agents(nullptr);
        // The deny list is looked at first, so "home" in both lists is denied. Names are trimmed
        // and compared with their case, so "Home" does not deny "home". An allow list of "," is
        // not empty but names nobody, so it admits nobody.
        const struct {
            const char* ssid;
            const char* allowed;
            const char* disallowed;
            bool expected;
            const char* line;
        } rows[] = {
            {"home", "", "", true, "<none>"},
            {"", "office", "home", true, "current WIFI SSID is empty\n"},
            {"home", "", " cafe ,  home  ", false, "current WIFI SSID home disallowed\n"},
            {"home", "", "Home", true, "<none>"},
            {"home", "home", "home", false, "current WIFI SSID home disallowed\n"},
            {"home", "office, lab", "", false, "current WIFI SSID home not allowed\n"},
            {"home", "office,,home", "", true, "<none>"},
            {"home", ",", "", false, "current WIFI SSID home not allowed\n"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.ssid) + " allow '" + row.allowed + "' deny '" + row.disallowed + "'");
            // The log is shared by the rows. What is pending is flushed and then dropped, so the
            // line found afterwards, or its absence, belongs to this row.
            w.log.flush();
            w.log.got.clear();
            agents.ssid = krel::string(row.ssid);
            EXPECT_EQ(agents.checkSsidLists(krel::string_ref(row.allowed), krel::string_ref(row.disallowed)),
                      row.expected);
            EXPECT_EQ(lastLine(w, "current WIFI SSID"), row.line);
        }

        // The account's lists replace the global ones when it says so; they are not merged.
        agents.ssid = krel::string("home");
        // The global list denies "home", and the account overrides it with two empty lists, which
        // admit any name. The own allow list "office" then denies "home" again, this time for not
        // being named.
        w.sharedKeys().disallowedWifiSsids.setStringValue("home");
        Registrator::Account account{krel::string("acc")};
        EXPECT_FALSE(agents.isSsidAllowed(account));
        account.overrideGlobalSsidLists = true;
        EXPECT_TRUE(agents.isSsidAllowed(account));
        account.allowedWifiSsids = krel::string("office");
        EXPECT_FALSE(agents.isSsidAllowed(account));

        // A denied name refuses communication for an unspecified or Wi-Fi constraint only.
        w.network->snapshot.push_back(collection_test::link("eth0", 0x0A000001, interface_kind::cable));
        // The account's lists still deny "home" here, so passing shows that a cable constraint
        // leaves the Wi-Fi name out of account.
        account.networkConstraint = krel::string("cable");
        EXPECT_TRUE(agents.isCommunicationAllowed(account));
        account.networkConstraint = krel::string("auto");
        EXPECT_FALSE(agents.isCommunicationAllowed(account));
        // The entry of the call before is in the log as well, so the last one is taken.
        EXPECT_EQ(prefs_test::KeptEntries::field(*w.log.withMessage("Registrator::Agents::isCommunicationAllowed").back(),
                                                 "Verdict"),
                  "FALSE - SSID not allowed");
    });
}

TEST(AgentsConstraints, OnTheDesktopTheWifiNameIsUnknownSoNameListsNeverDeny) {
    sdk_test::inFreshProcess([] {
        World w;
        // The plain class and not the test one, so the Wi-Fi name comes from the collection's own
        // lookup.
        Registrator::Agents agents(nullptr);
        w.sharedKeys().disallowedWifiSsids.setStringValue("home,office");
        w.sharedKeys().allowedWiFiSSIDs.setStringValue("lab");
        Registrator::Account account = w.account("acc");
        EXPECT_TRUE(agents.isSsidAllowed(account));
        EXPECT_TRUE(agents.isCommunicationAllowed(account));
        // The line proves that the lists were consulted and gave way to the empty name, and were
        // not skipped for some other reason.
        EXPECT_EQ(lastLine(w, "current WIFI SSID"), "current WIFI SSID is empty\n");
    });
}

// The links' kinds are read from sysfs: a cable link that sysfs shows as wireless passes a Wi-Fi
// constraint and fails a cable one.
TEST(AgentsConstraints, TheConstraintTestUsesTheKindsSysfsGivesTheLinks) {
    sdk_test::inFreshProcess([] {
        World w;
        SysfsTree sys;
        sys.link("d0", {{"type", "1\n"}, {"wireless/", ""}});
        // The snapshot calls d0 a cable while the folder above shows it as wireless, so the two
        // sources disagree on purpose.
        w.network->snapshot.push_back(collection_test::link("d0", 0x0A000001, interface_kind::cable));
        // Has no folder in the tree, so there is nothing to correct it with and it keeps the VPN
        // kind from the snapshot.
        w.network->snapshot.push_back(collection_test::link("e0", 0x0A000002, interface_kind::vpn));
        Registrator::Agents agents(nullptr);
        agents.setSysfsNetRoot(sys.root);
        Registrator::Account account = w.account("acc");
        const struct {
            const char* constraint;
            // "wifi" passes through d0 as sysfs sees it, and "cable" fails because d0 no longer
            // counts as one. "vpn" passes through e0, and no link is cellular.
            bool allowed;
        } rows[] = {{"wifi", true}, {"cable", false}, {"vpn", true}, {"cellular", false}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.constraint);
            account.networkConstraint = krel::string(row.constraint);
            EXPECT_EQ(agents.isCommunicationAllowed(account), row.allowed);
        }
    });
}

// ---- the Linux links in a network namespace of the test's own, through the SDK's network status

class PlatformNetwork final : public Rurezizer::Net::NetworkService {
public:
    // Keeps the pointer without owning it; the communicator must live as long as the service does.
    explicit PlatformNetwork(krel::network::communicator2* comm) : comm(comm) {}
    krel::network::communicator2* communicator() override { return comm; }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}
    krel::network::communicator2* comm;
};

// The command is put between single quotes, so it must not contain any. The output is dropped, and
// the result is true for exit status 0 alone, so a chain joined with && fails as soon as one step
// does.
bool run(const std::string& command) {
    return std::system(("sh -c '" + command + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST(AgentsConstraintsNamespace, OnlyLoopbackIsNoNetworkAndConstraintsFollowDummyAndVethLinks) {
    // Probed in a child first, so that a machine without namespaces skips instead of failing.
    if (sdk_test::exitStatusOfFreshProcess([] { _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1); }) != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    // Leaving the network namespace affects this process alone, so the links made below never
    // appear on the machine and go away with the namespace.
    sdk_test::inFreshProcess([] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        // A new namespace has nothing but a loopback link, and that one is down until it is
        // brought up.
        ASSERT_TRUE(run("ip link set lo up"));
        // Built without starting the services, because the scripted network must be replaced
        // before start() is called further down.
        World w(false);
        krel::network::communicator2::environment env;
        env.interface_detector = krel::network::make_platform_interface_detector();
        // Outlives the services the holder keeps until the process ends.
        static auto* comm = new krel::network::communicator2(std::move(env));
        // Without the scripted network the real status service registered below is the one that
        // the collection finds.
        w.network.reset();
        // The lambda captures nothing and can still use comm because that is a static variable.
        w.extra = [](krel::service_collection& b) {
            Rurezizer::NetworkStatusServiceImpl::registerService(b);
            World::give<PlatformNetwork, Rurezizer::Net::NetworkService>(b, krel::make_shared<PlatformNetwork>(comm));
        };
        w.start();
        TestAgents agents(nullptr);
        w.callbacks->onSoftphoneContextInitialized();
        auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
        ASSERT_TRUE(status);
        // The test does not wait for the system to report a changed link: it asks the status
        // service to announce the current state and then runs what that posted. It has to be
        // called after each change made with ip.
        const auto settle = [&] {
            status->dispatchNetworkParametersChanged();
            w.pump.run_until_idle();
        };
        // Reads the last entry, so it must be called right after the decision it is about.
        const auto verdict = [&] {
            return prefs_test::KeptEntries::field(
                *w.log.withMessage("Registrator::Agents::isCommunicationAllowed").back(), "Verdict");
        };
        // keepAwake avoids a refusal for the incoming-call mode, so the verdict on the network
        // settles whether to register.
        Registrator::Account account = w.account("acc", icmKeepAwake);
        account.networkConstraint = krel::string("cable");

        settle();
        EXPECT_FALSE(agents.shouldRegister(account)) << "only lo";
        EXPECT_EQ(verdict(), "FALSE - no network");
        EXPECT_EQ(lastLine(w, "Account acc should NOT"), "Account acc should NOT register, communication not allowed\n");

        // A dummy link where the kernel has the module (not every test machine does).
        if (run("ip link add agd0 type dummy && ip addr add 10.79.0.1/24 dev agd0 && ip link set agd0 up && "
                "ip route add default dev agd0")) {
            // The default route through the dummy link is what turns "no network" into a network;
            // its kind then satisfies the cable constraint and fails the Wi-Fi one.
            settle();
            EXPECT_TRUE(agents.shouldRegister(account)) << "a cable-like dummy link with the default route";
            EXPECT_EQ(verdict(), "TRUE - constraint passed");
            account.networkConstraint = krel::string("wifi");
            EXPECT_FALSE(agents.isCommunicationAllowed(account));
            EXPECT_EQ(verdict(), "FALSE - constraint failed");
            // Back to cable, because the checks on the veth pair start from that constraint.
            account.networkConstraint = krel::string("cable");
            // The link must go before the veth part: it would satisfy the cable constraint by
            // itself, and its default route would stand in the way of the next one.
            ASSERT_TRUE(run("ip link del agd0"));
        } else {
            std::fprintf(stderr, "no dummy link can be made here; the veth pair alone is checked\n");
        }

        // A veth pair carries the default route; its far end is in the namespace too.
        ASSERT_TRUE(run("ip link add agv0 type veth peer name agv1 && ip addr add 10.79.1.1/24 dev agv0 && "
                        "ip link set agv1 up && ip link set agv0 up && ip route add default via 10.79.1.2 dev agv0"));
        settle();
        // The status service reports Wifi for this link although its kind is cable. The two are
        // separate: the network type says that there is a network, the link's kind decides the
        // constraint.
        ASSERT_EQ(status->getNetworkType(), Rurezizer::Network::Type::Wifi);
        EXPECT_TRUE(agents.shouldRegister(account));
        EXPECT_EQ(verdict(), "TRUE - constraint passed");
        for (const char* other : {"wifi", "vpn", "cellular"}) {
            account.networkConstraint = krel::string(other);
            EXPECT_FALSE(agents.isCommunicationAllowed(account)) << other;
            EXPECT_EQ(verdict(), "FALSE - constraint failed");
        }
        // A sysfs that shows the link as a wireless one turns the verdicts round.
        SysfsTree sys;
        // The type file matches a cable link and the uevent text makes it wireless, so the same
        // live link now passes "wifi" and fails "cable".
        sys.link("agv0", {{"type", "1\n"}, {"uevent", "DEVTYPE=wlan\n"}});
        agents.setSysfsNetRoot(sys.root);
        account.networkConstraint = krel::string("wifi");
        EXPECT_TRUE(agents.isCommunicationAllowed(account));
        account.networkConstraint = krel::string("cable");
        EXPECT_FALSE(agents.isCommunicationAllowed(account));
        // Returns to the system's own tree, so the last check does not depend on the temporary
        // one.
        agents.setSysfsNetRoot("/sys/class/net");

        // Taking the link down also removes the default route that goes through it, so the verdict
        // falls back to "no network" before the cable constraint is considered.
        ASSERT_TRUE(run("ip link set agv0 down"));
        settle();
        EXPECT_FALSE(agents.isCommunicationAllowed(account));
        EXPECT_EQ(verdict(), "FALSE - no network");
    });
}

} // namespace
