// Call-through and web callback from the dial action to the outcome: the default call handler over
// the context environment, real registration agents, and agents whose cellular-functions facet is a
// fake that records what the service is asked and reports outcomes when the test says so.

#include "call_handler_test_support.h"
#include "registrator_agents_test_support.h"
#include "shared/Registrator/RegistratorAgentWithGsmFunctions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using handler_test::RecordingApp;
using handler_test::strings;
using CallEventPointer = Registrator::AgentWithGsmFunctions::CallEventPointer;

// Copies by pointer and length, so the source needs no terminating zero, and the result can be
// compared with plain literals.
std::string text(const krel::string& s) { return std::string(s.view().data(), static_cast<std::size_t>(s.size())); }

// Only the service's side is faked. Whether a request is running is tracked by the base class, and
// the two using lines make its finish methods public so that a test can deliver the outcome
// itself.
class FakeGsmFunctions final : public Registrator::AgentWithGsmFunctions {
public:
    using AgentWithGsmFunctions::finishCallThrough;
    using AgentWithGsmFunctions::finishWebCallback;

    bool isWebCallbackAvailable() const override { return webCallbackAvailable; }
    // Without a network the answer is false whatever the field says; the web callback above has no
    // such condition.
    bool isCallThroughAvailable(bool networkPresent) const override { return networkPresent && callThroughAvailable; }

    // The call is recorded before the answer is given, so an entry in the trace means that the
    // service was asked, not that it accepted. The event and the context are ignored.
    bool sendCallThrough(const CallEventPointer&, const NumberRewriting::Context&) override {
        trace.push_back("sendCallThrough");
        return accepts;
    }
    bool sendWebCallback(const CallEventPointer&) override {
        trace.push_back("sendWebCallback");
        return accepts;
    }
    // Aborting is recorded and nothing more: no outcome is reported from here. When a test sees a
    // request stop running after a cancel, that comes from the base class or its callers.
    void abortCallThrough() override { trace.push_back("abortCallThrough"); }
    void abortWebCallback() override { trace.push_back("abortWebCallback"); }

    // Public switches that a test flips between calls. They are read at the time of each question,
    // so a change takes effect at once.
    bool accepts = true;
    bool webCallbackAvailable = true;
    bool callThroughAvailable = true;
    // Both kinds of request write to this one list, which lets a test check the order between
    // them.
    strings trace;
};

// An agent with the facet: the accounts whose id starts with "g".
class GsmAgent final : public agents_test::TestAgent {
public:
    using TestAgent::TestAgent;
    // Both overloads hand out the same member, so the pointer is never null and is valid only as
    // long as the agent lives.
    Registrator::AgentWithGsmFunctions* gsmFunctionsFeature() override { return &gsm; }
    const Registrator::AgentWithGsmFunctions* gsmFunctionsFeature() const override { return &gsm; }
    FakeGsmFunctions gsm;
};

// The id goes into the XML as it is, without escaping, so it must hold no quotes or markup
// characters.
std::string sipAccount(const std::string& id) {
    return "<account id=\"" + id + "\"><username>alice</username><host>sip.example.org</host></account>";
}

// Agents "g" and "g2" with the facet, "p" without.
struct GsmAgentsFixture {
    GsmAgentsFixture() {
        // Set before any account is stored, so that the agents made by updateAllAccounts come from
        // this maker.
        f.agents->setSipAgentMaker([this](Registrator::Agents& owner, const Registrator::Account& account) {
            auto trace = std::make_shared<agents_test::Trace>();
            const std::string id = agents_test::str(account.id());
            // Searching backwards from position 0 can match only the first character: "g" and "g2"
            // pass, while "p" and an empty id do not.
            if (id.rfind('g', 0) == 0)
                return std::unique_ptr<Registrator::AgentBase>(
                    std::make_unique<GsmAgent>(Registrator::AgentKind::regular, account.id().view(), &owner, account, trace));
            // Any other id gets the plain test agent, which has no FakeGsmFunctions.
            return std::unique_ptr<Registrator::AgentBase>(std::make_unique<agents_test::TestAgent>(
                Registrator::AgentKind::regular, account.id().view(), &owner, account, trace));
        });
        for (const char* id : {"g", "g2", "p"})
            f.store(sipAccount(id));
        // Comes after the three stores; the tests then look the agents up by id.
        f.agents->updateAllAccounts();
    }

    // For use with "g" and "g2" only. The cast gives null for an id without an agent and for "p",
    // whose agent is of another class.
    FakeGsmFunctions& gsm(const std::string& id = "g") {
        auto* agent = dynamic_cast<GsmAgent*>(f.agents->agentById(krel::string_ref(id)));
        EXPECT_NE(agent, nullptr) << id;
        return agent->gsm;
    }
    Registrator::Agents& agents() { return *f.agents; }

    agents_test::Fixture f;
};

// The number is fixed, but the account is free: a test may name one here and send the request
// through another, which is how the event's account and the requested one are told apart.
CallEventPointer callEvent(const std::string& accountId, const std::string& displayName = "") {
    CallEventPointer event = handler_test::outgoingEvent("+15550100", accountId);
    // The name goes to the first remote user only. An empty name leaves the event as outgoingEvent
    // made it.
    if (!displayName.empty() && !event->remoteUsers.empty())
        event->remoteUsers[0].displayName = krel::string(krel::string_ref(displayName));
    return event;
}

// The order of the members matters: the handler is built from the app and the agents, so it is
// declared last, which also makes it the first to be destroyed while both still exist.
class CallHandlerCallThrough : public ::testing::Test {
public:
    CallHandlerCallThrough()
        : handler(std::make_unique<DefaultCallHandler>(
              &app, DefaultCallHandler::Services(), std::make_unique<ContextCallHandlerEnvironment>(&world.agents()))) {}

    GsmAgentsFixture world;
    RecordingApp app;
    // Held by pointer so that a test can end the handler early and go on using the agents.
    std::unique_ptr<DefaultCallHandler> handler;
};

// A request is either kind; the table rows name it.
struct Request {
    // The member pointers let one loop body run the same steps for both kinds, with the expected
    // alert texts taken from the same row.
    const char* kind;
    bool (DefaultCallHandler::*request)(CallEventPointer, const krel::string&);
    void (DefaultCallHandler::*cancel)();
    const char* show;
    // The completion line expected after a refusal. The %s is found and replaced as text, not by a
    // formatting function.
    const char* refused;
};

// The call-through line ends in two quoted fields, the message and the party's display name; the
// web callback line has only the message. A refusal leaves them empty, and the 0 means failure.
const Request callThrough{"callThrough", &DefaultCallHandler::requestCallThrough, &DefaultCallHandler::cancelCallThrough,
                          "showCallThroughAlert", "alertCallThroughComplete %s 0 '' ''"};
const Request webCallback{"webCallback", &DefaultCallHandler::requestWebCallback, &DefaultCallHandler::cancelWebCallback,
                          "showWebCallbackAlert", "alertWebCallbackComplete %s 0 ''"};

// For webCallback and "p" this gives "alertWebCallbackComplete p 0 ''". The template must contain
// %s: without it find returns npos and replace throws.
std::string refusedLine(const Request& r, const std::string& id) {
    std::string line = r.refused;
    line.replace(line.find("%s"), 2, id);
    return line;
}

// Three different reasons must look the same from outside: request answers false, both alerts are
// already there when it returns, and nothing is left running or pending.
TEST_F(CallHandlerCallThrough, ARefusedRequestShowsItsAlertThenAFailedCompletionAtOnce) {
    struct Case {
        const char* account;
        bool serviceAccepts;
        const char* why;
    } cases[] = {
        {"nobody", true, "no agent has the account"},
        {"p", true, "the agent has no cellular functions"},
        {"g", false, "the service refuses"},
    };
    for (const Request* r : {&callThrough, &webCallback})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(r->kind) + ": " + c.why);
            app.trace.clear();
            // Set in each row, since the false of the last row would otherwise carry over into the
            // next kind. In the first two rows the service of "g" would accept, so the refusal
            // must have come before it.
            world.gsm().accepts = c.serviceAccepts;
            // The outer parentheses are needed: a function call binds tighter than the member
            // pointer operator.
            EXPECT_FALSE(((*handler).*(r->request))(callEvent(c.account), krel::string(krel::string_ref(c.account))));
            EXPECT_EQ(app.trace, (strings{std::string(r->show) + " " + c.account, refusedLine(*r, c.account)}));
            EXPECT_FALSE(world.gsm().callThroughRunning());
            EXPECT_FALSE(world.gsm().webCallbackRunning());
            // A refused request must not leave its account remembered as pending.
            EXPECT_TRUE(
                Registrator::AgentsTestAccess::cellular(world.agents()).pendingCallThroughAccount().empty());
            EXPECT_TRUE(
                Registrator::AgentsTestAccess::cellular(world.agents()).pendingWebCallbackAccount().empty());
        }
}

// An accepted request shows only its first alert and returns; the completion follows when the
// service finishes. The second pass also proves that a finished request frees the facet for
// another one.
TEST_F(CallHandlerCallThrough, AnAcceptedWebCallbackReportsTheServicesOutcomeWhenItCompletes) {
    for (const bool success : {true, false}) {
        SCOPED_TRACE(success);
        app.trace.clear();
        EXPECT_TRUE(handler->requestWebCallback(callEvent("g"), krel::string(krel::string_ref("g"))));
        EXPECT_EQ(app.trace, (strings{"showWebCallbackAlert g"}));
        EXPECT_EQ(text(Registrator::AgentsTestAccess::cellular(world.agents()).pendingWebCallbackAccount()),
                  "g");

        // The service's message reaches the alert unchanged, for a failure as well as for a
        // success.
        world.gsm().finishWebCallback(success, krel::string(krel::string_ref("operator says hi")));
        EXPECT_EQ(app.trace, (strings{"showWebCallbackAlert g", std::string("alertWebCallbackComplete g ") +
                                                                    (success ? "1" : "0") + " 'operator says hi'"}));
        EXPECT_TRUE(
            Registrator::AgentsTestAccess::cellular(world.agents()).pendingWebCallbackAccount().empty());
        EXPECT_FALSE(world.gsm().webCallbackRunning());
    }
}

// The false is not about the outcome: it is the handler's answer as a listener, and it is the same
// whether the call-through succeeded or failed.
TEST_F(CallHandlerCallThrough, ACompletedCallThroughIsAlertedWithTheEventsPartyAndAnsweredFalse) {
    for (const bool success : {true, false}) {
        SCOPED_TRACE(success);
        app.trace.clear();
        // The event's own account names the alert, whatever id the dial action was given.
        EXPECT_TRUE(handler->requestCallThrough(callEvent("g2", "Bob Smith"), krel::string(krel::string_ref("g2"))));
        EXPECT_EQ(app.trace, (strings{"showCallThroughAlert g2"}));
        EXPECT_EQ(world.gsm("g2").trace.back(), "sendCallThrough");

        // The alert combines two sources: "busy" comes from the service here, "Bob Smith" from the
        // event that was passed with the request.
        EXPECT_FALSE(world.gsm("g2").finishCallThrough(success, krel::string(krel::string_ref("busy"))));
        EXPECT_EQ(app.trace, (strings{"showCallThroughAlert g2", std::string("alertCallThroughComplete g2 ") +
                                                                     (success ? "1" : "0") + " 'busy' 'Bob Smith'"}));
        EXPECT_TRUE(
            Registrator::AgentsTestAccess::cellular(world.agents()).pendingCallThroughAccount().empty());
    }
    // Asked directly, with no request pending, the handler still answers false, so the false above
    // is its own and not something the agents added.
    const CallEventPointer event = callEvent("g2");
    EXPECT_FALSE(handler->onCallThroughFinished(event, true, krel::string()));
}

// A cancel goes down to the service as an abort, marks the event and silences the outcome. Each
// kind is taken through request, cancel, late answer, second cancel and a new request.
TEST_F(CallHandlerCallThrough, ACancelStopsTheAcceptedRequestAndSuppressesItsCompletion) {
    for (const Request* r : {&callThrough, &webCallback}) {
        SCOPED_TRACE(r->kind);
        const bool isCallThrough = r == &callThrough;
        FakeGsmFunctions& gsm = world.gsm();
        // Emptied for each kind, because the checks below compare the whole list and later its
        // size.
        gsm.trace.clear();
        app.trace.clear();

        // Nothing pending of this kind: nothing is stopped.
        ((*handler).*(r->cancel))();
        EXPECT_TRUE(gsm.trace.empty());

        // Kept in a variable because the cancel writes its result into this same event, which is
        // read back below.
        CallEventPointer event = callEvent("g");
        ASSERT_TRUE(((*handler).*(r->request))(event, krel::string(krel::string_ref("g"))));
        ((*handler).*(r->cancel))();
        EXPECT_EQ(gsm.trace, (strings{isCallThrough ? "sendCallThrough" : "sendWebCallback",
                                      isCallThrough ? "abortCallThrough" : "abortWebCallback"}));
        // The cancel has stored a call result as a text attribute, though the service never
        // reported an outcome.
        const auto& result = event->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::callResultKey));
        EXPECT_EQ(text(result.value), "64");
        EXPECT_EQ(result.type, Rurezizer::EventHistory::AttributeText);
        EXPECT_FALSE(isCallThrough ? gsm.callThroughRunning() : gsm.webCallbackRunning());

        // The service's late answer reaches nobody.
        if (isCallThrough)
            EXPECT_FALSE(gsm.finishCallThrough(true, krel::string()));
        else
            gsm.finishWebCallback(true, krel::string());
        // Only the alert of the request is there: neither the cancel nor the late answer added a
        // completion.
        EXPECT_EQ(app.trace, (strings{std::string(r->show) + " g"}));

        // The account stays remembered; a second cancel finds nothing left to stop.
        EXPECT_EQ(
            text(isCallThrough
                     ? Registrator::AgentsTestAccess::cellular(world.agents()).pendingCallThroughAccount()
                     : Registrator::AgentsTestAccess::cellular(world.agents()).pendingWebCallbackAccount()),
            "g");
        ((*handler).*(r->cancel))();
        // The two entries are the send and the first abort; a third would mean that the second
        // cancel had reached the service again.
        EXPECT_EQ(gsm.trace.size(), 2u);

        // And the facet takes the next request.
        ASSERT_TRUE(((*handler).*(r->request))(callEvent("g"), krel::string(krel::string_ref("g"))));
        ((*handler).*(r->cancel))();
    }
}

// The agents outlive the handler here, so a callback it left registered would run into a destroyed
// object. One request of each kind is open when it goes, to cover both registrations.
TEST_F(CallHandlerCallThrough, AGoneHandlerHearsNoMoreOutcomes) {
    ASSERT_TRUE(handler->requestCallThrough(callEvent("g"), krel::string(krel::string_ref("g"))));
    ASSERT_TRUE(handler->requestWebCallback(callEvent("g2"), krel::string(krel::string_ref("g2"))));
    handler.reset();
    // Emptied after the reset, so the two request alerts do not count and the final check sees
    // only what the late outcomes cause.
    app.trace.clear();
    // With no listener left the call-through outcome is answered false.
    EXPECT_FALSE(world.gsm().finishCallThrough(true, krel::string()));
    world.gsm("g2").finishWebCallback(true, krel::string());
    EXPECT_TRUE(app.trace.empty());
}

// Uses an environment of its own over the same agents, so the answers are checked without the
// handler in between.
TEST_F(CallHandlerCallThrough, TheDialActionsAreOfferedAsTheAccountsFacetAnswers) {
    ContextCallHandlerEnvironment environment(&world.agents());
    EXPECT_TRUE(environment.isCallThroughAvailable(krel::string_ref("g"), true));
    EXPECT_FALSE(environment.isCallThroughAvailable(krel::string_ref("g"), false));
    EXPECT_TRUE(environment.isWebCallbackAvailable(krel::string_ref("g")));
    // The same environment object changes its answers after this, so it asks the facet each time
    // and does not keep the earlier reply.
    world.gsm().callThroughAvailable = false;
    world.gsm().webCallbackAvailable = false;
    EXPECT_FALSE(environment.isCallThroughAvailable(krel::string_ref("g"), true));
    EXPECT_FALSE(environment.isWebCallbackAvailable(krel::string_ref("g")));
    // Two ways to have no facet: "p" has an agent without one, "nobody" has no agent. Both must
    // give a plain false.
    for (const char* id : {"p", "nobody"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(environment.isCallThroughAvailable(krel::string_ref(id), true));
        EXPECT_FALSE(environment.isWebCallbackAvailable(krel::string_ref(id)));
    }
}

// ---- the agents' side alone

struct RegistratorAgentsGsmFunctions : ::testing::Test {
    // No call handler is built in this fixture, so the agents have no listener but those a test
    // registers itself.
    GsmAgentsFixture world;
    strings heard;
};

// There is no short cut in the combination: in the rows where "first" answers false, "second" is
// still told, as the expected list has both names each time.
TEST_F(RegistratorAgentsGsmFunctions, ListenersAreAllToldAndTheirAnswersCombinedByLogicalAnd) {
    struct Case {
        bool first;
        bool second;
        bool combined;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    // Two owners: told in address order.
    const char owners[2] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + std::to_string(c.second));
        heard.clear();
        // The owner with the higher address is registered first, so the expected order of "first"
        // before "second" cannot come from the order of registration.
        world.agents().addCallThroughResultListener(&owners[1], Registrator::Agents::CallThroughListener(
                                                                    [this, &c](CallEventPointer, bool, const krel::string&) {
                                                                        heard.push_back("second");
                                                                        return c.second;
                                                                    }));
        world.agents().addCallThroughResultListener(&owners[0], Registrator::Agents::CallThroughListener(
                                                                    [this, &c](CallEventPointer, bool, const krel::string&) {
                                                                        heard.push_back("first");
                                                                        return c.first;
                                                                    }));
        // Every pass needs a new request, because finishing ended the previous one.
        ASSERT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
        EXPECT_EQ(world.gsm().finishCallThrough(true, krel::string()), c.combined);
        EXPECT_EQ(heard, (strings{"first", "second"}));
    }
    // Registering again replaces; removing one leaves the other alone in charge.
    world.agents().addCallThroughResultListener(&owners[1], Registrator::Agents::CallThroughListener(
                                                                [this](CallEventPointer, bool, const krel::string&) {
                                                                    heard.push_back("second");
                                                                    return true;
                                                                }));
    // In the last row both listeners answered false. If either were still in place, the true
    // expected below would turn to false.
    world.agents().removeCallThroughResultListener(&owners[0]);
    heard.clear();
    ASSERT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
    // The outcome is reported as failed, yet the answer is true: it is made from the listeners'
    // replies, not from the success flag.
    EXPECT_TRUE(world.gsm().finishCallThrough(false, krel::string()));
    EXPECT_EQ(heard, (strings{"second"}));
    world.agents().removeCallThroughResultListener(&owners[1]);
}

// The agents find no one to ask in the first half and no agent for the event in the second. Either
// way the answer falls back to false instead of true, the neutral value of a logical and.
TEST_F(RegistratorAgentsGsmFunctions, WithoutListenersOrWithoutTheEventsAgentTheAnswerIsFalse) {
    ASSERT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
    EXPECT_FALSE(world.gsm().finishCallThrough(true, krel::string()));

    const char owner = 0;
    // This listener would answer true, so the false below shows that it was not asked.
    world.agents().addCallThroughResultListener(&owner, Registrator::Agents::CallThroughListener(
                                                            [this](CallEventPointer, bool, const krel::string&) {
                                                                heard.push_back("told");
                                                                return true;
                                                            }));
    // The request went through "g" but its event names an account that has no agent.
    ASSERT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("gone")));
    EXPECT_FALSE(world.gsm().finishCallThrough(true, krel::string()));
    EXPECT_TRUE(heard.empty());
    // The pending account is cleared even though nobody could be told.
    EXPECT_TRUE(Registrator::AgentsTestAccess::cellular(world.agents()).pendingCallThroughAccount().empty());
    world.agents().removeCallThroughResultListener(&owner);
}

// The pending account is read inside the callbacks, because after the finish it is empty in either
// order and the difference would not show.
TEST_F(RegistratorAgentsGsmFunctions, ThePendingAccountIsForgottenBeforeTheOutcomeIsTold) {
    const char owner = 0;
    world.agents().addCallThroughResultListener(
        &owner, Registrator::Agents::CallThroughListener([this](CallEventPointer event, bool ok,
                                                                const krel::string& m) {
            // Puts the state seen and the arguments received into one line, such as "callThrough
            // pending='' g 0 no credit", so that a single comparison covers both.
            heard.push_back(
                "callThrough pending='" +
                text(Registrator::AgentsTestAccess::cellular(world.agents()).pendingCallThroughAccount()) +
                "' " + text(event->accountId) + (ok ? " 1 " : " 0 ") + text(m));
            return true;
        }));
    // Unlike the listeners, this is a single callback without an owner: it gets the account id,
    // not the event, and returns no answer.
    world.agents().setWebCallbackResultCallback(Registrator::Agents::WebCallbackResultCallback(
        [this](const krel::string& id, bool ok, const krel::string& m) {
            heard.push_back(
                "webCallback pending='" +
                text(Registrator::AgentsTestAccess::cellular(world.agents()).pendingWebCallbackAccount()) +
                "' " + text(id) + (ok ? " 1 " : " 0 ") + text(m));
        }));
    // The kinds use different accounts, so a pending account stored under the wrong kind would
    // show up in the next two checks.
    ASSERT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
    ASSERT_TRUE(world.agents().requestWebCallback(krel::string_ref("g2"), callEvent("g2")));
    EXPECT_EQ(text(Registrator::AgentsTestAccess::cellular(world.agents()).pendingCallThroughAccount()), "g");
    EXPECT_EQ(text(Registrator::AgentsTestAccess::cellular(world.agents()).pendingWebCallbackAccount()),
              "g2");
    EXPECT_TRUE(world.gsm().finishCallThrough(false, krel::string(krel::string_ref("no credit"))));
    world.gsm("g2").finishWebCallback(true, krel::string(krel::string_ref("ringing you")));
    EXPECT_EQ(heard, (strings{"callThrough pending='' g 0 no credit", "webCallback pending='' g2 1 ringing you"}));

    // An empty result callback is not called.
    world.agents().setWebCallbackResultCallback(Registrator::Agents::WebCallbackResultCallback());
    // The request is still accepted and finished without a callback; the list stays at the two
    // lines from before.
    ASSERT_TRUE(world.agents().requestWebCallback(krel::string_ref("g2"), callEvent("g2")));
    world.gsm("g2").finishWebCallback(true, krel::string());
    EXPECT_EQ(heard.size(), 2u);
    world.agents().removeCallThroughResultListener(&owner);
}

// One request of each kind may run at a time on a facet. Ending the first, by outcome or by
// cancel, makes room for the next of that kind.
TEST_F(RegistratorAgentsGsmFunctions, ASecondRequestOfAKindWaitsForTheFirstToEnd) {
    FakeGsmFunctions& gsm = world.gsm();
    ASSERT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
    // Still running: refused without asking the service, and the first keeps its completion.
    EXPECT_FALSE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
    // Still a single entry, so the refusal was decided before the service was reached.
    EXPECT_EQ(gsm.trace, (strings{"sendCallThrough"}));
    EXPECT_TRUE(gsm.callThroughRunning());
    // The other kind is independent.
    EXPECT_TRUE(world.agents().requestWebCallback(krel::string_ref("g"), callEvent("g")));
    // The answer is dropped, as there is no listener to give one; the call serves only to end the
    // first request.
    gsm.finishCallThrough(true, krel::string());
    EXPECT_TRUE(world.agents().requestCallThrough(krel::string_ref("g"), callEvent("g")));
    // Both kinds are running at this point, the second call-through and the first web callback,
    // and each cancel aborts its own kind only.
    world.agents().cancelCallThrough();
    world.agents().cancelWebCallback();
    // Five entries for four requests and two cancels: the refused request is the one that left no
    // trace.
    EXPECT_EQ(gsm.trace, (strings{"sendCallThrough", "sendWebCallback", "sendCallThrough", "abortCallThrough",
                                  "abortWebCallback"}));
}

} // namespace
