// The agents collection and its agents' relay hand-off features: a dead agent stays until its relay
// delivery has ended and the termination check waits for the relay; the relay's notices reach the
// collection's slots, and the relay's pending incoming calls become pushed calls that the relay is
// then asked for. The relay answers on a scripted socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pelso_agent_test_support.h"
#include "registrator_agents_test_support.h"
#include "shared/Registrator/RegistratorAgentWithPelso.h"

namespace {

using agents_test::str;
using pelso_test::Script;
using pelso_test::ScriptedSockets;
using Registrator::State::Type;

// When there is no line break, find gives npos and substr returns the whole datagram, so a bare
// request name works too.
std::string firstLine(const std::string& datagram) { return datagram.substr(0, datagram.find("\r\n")); }
// Expects a datagram that carries the RequestId header. The search key starts with the preceding
// line break, so it matches a header line and not text inside another header's value.
std::string requestId(const std::string& datagram) {
    const std::string key = "\r\nRequestId: ";
    const std::size_t at = datagram.find(key) + key.size();
    return datagram.substr(at, datagram.find("\r\n", at) - at);
}

// An agent with a relay hand-off feature whose relay answers on the script.
class RelayAgent final : public Registrator::AgentBase, public Registrator::AgentWithPelso {
public:
    // AgentBase is listed first and so is built first, which lets AgentWithPelso take a reference
    // to a finished base. The script is kept by reference and has to outlive the agent; a null
    // deleted pointer means nobody counts the destruction.
    RelayAgent(std::string_view kind, const std::string& id, Registrator::AgentController* owner,
               const Registrator::Account& account, Script& script, int* deleted = nullptr)
        : AgentBase(kind, krel::string_ref(id), nullptr, owner, account),
          AgentWithPelso(static_cast<AgentBase&>(*this)),
          _deleted(deleted) {
        useNetworkType([] { return Rurezizer::Network::Type::Wifi; });
        // Each link gets its own ScriptedSockets, but they all share the one script, so requests
        // of several agents end up in the same written list.
        useRelayFactory([&script](const Registrator::Account& a, Rurezizer::Network::Type type) {
            krel::network::address server;
            server.ipv4 = 0x7F000001;
            server.port = 4998;
            auto link = krel::make_shared<Rurezizer::Pelso::RelayLink>(std::make_unique<ScriptedSockets>(script), type, server);
            return std::make_unique<Rurezizer::Pelso::Agent>(link, a);
        });
    }
    // The count lets a test see that the agent object is really gone, since its own reference to
    // it may no longer be used by then.
    ~RelayAgent() override {
        if (_deleted)
            ++*_deleted;
    }
    void refresh() override {}
    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    // Returning this here is how the collection reaches the relay feature of an agent it holds as
    // a plain AgentBase.
    const Registrator::AgentWithPelso* pelsoFeature() const override { return this; }
    Registrator::AgentWithPelso* pelsoFeature() override { return this; }

    // Stays NotRegistered unless a test changes it, so whatever keeps a retired agent alive here
    // is the relay and not the registration.
    Type state = Type::NotRegistered;

private:
    int* _deleted;
};

struct PelsoCollection : agents_test::Fixture {
    // The agents go before the script their relay links write to.
    ~PelsoCollection() {
        // Queued work runs first while the agents still exist; the second run handles what their
        // destruction queued. The reset has to be explicit because this struct's members, the
        // script among them, are destroyed before the base fixture's agents.
        pump->run_until_idle();
        agents.reset();
        pump->run_until_idle();
    }
    // The id and the children are pasted into the XML unescaped, so callers pass well-formed
    // markup.
    Registrator::Account account(const std::string& id, const std::string& children) {
        return Registrator::Account(agents_test::xml("<account id=\"" + id + "\"><username>u</username><host>h.example</host>" +
                                                     children + "</account>"),
                                    keys());
    }
    // The returned reference is valid while the collection owns the agent, in its map or in its
    // dying list.
    RelayAgent& file(const std::string& id, const std::string& children = "<selector>sel-1</selector>") {
        auto agent = std::make_unique<RelayAgent>(Registrator::AgentKind::regular, id, agents.get(), account(id, children),
                                                  script, &deleted);
        // Taken before the move, which leaves the unique_ptr empty but does not change the
        // object's address.
        RelayAgent& filed = *agent;
        agents->fileAgent(std::move(agent));
        return filed;
    }
    // Lists requests in the order first seen and counts a datagram repeated under the same request
    // id once, so resending does not disturb the expectations. The list grows over the whole test
    // and is not reset between calls.
    std::vector<std::string> requestNames() {
        pump->run_until_idle();
        std::vector<std::string> out, ids;
        for (const std::string& d : script.written)
            if (std::find(ids.begin(), ids.end(), requestId(d)) == ids.end()) {
                ids.push_back(requestId(d));
                out.push_back(firstLine(d));
            }
        return out;
    }
    // Answers the datagram written last, so the request meant must be the newest one and at least
    // one must have been written. The first pump run gets pending requests written, the second
    // lets the agent handle the reply.
    void answer(const std::string& name, const std::string& body = "") {
        pump->run_until_idle();
        script.deliver(name + "\r\nRequestId: " + requestId(script.written.back()) + "\r\n\r\n" + body);
        pump->run_until_idle();
    }

    Script script;
    int deleted = 0;
};

TEST(RegistratorAgentsPelso, ADeadAgentStaysUntilItsRelayDeliveryEndsAndTerminationWaitsForTheRelay) {
    PelsoCollection f;
    RelayAgent& a = f.file("a");
    // The baseline: an unregistered agent with an idle relay does not hold up termination.
    EXPECT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).countNotReadyToTerminate(), 0u);
    a.onLocallyRegistered();
    ASSERT_EQ(f.requestNames(), std::vector<std::string>{"REGISTERED"});
    EXPECT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).countNotReadyToTerminate(), 1u)
        << "not registered, but the relay has a report in flight";
    f.answer("REGISTERED-ACK");
    EXPECT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).countNotReadyToTerminate(), 0u);

    // Retired with the not-registered report still in flight: kept until the relay has answered.
    a.reportNotRegistered(Registrator::NotRegisteredReportReason::NonSipUnregistration);
    // The second entry has a request id of its own, so it is a new report and not a repeat of the
    // acknowledged one.
    ASSERT_EQ(f.requestNames().size(), 2u);
    f.agents->removeAccount(krel::string("a"));
    ASSERT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().size(), 1u);
    // Swept by hand, so the outcome does not depend on when the collection would sweep on its own.
    Registrator::AgentsTestAccess::sweep(*f.agents).sweepDyingAgents();
    EXPECT_EQ(f.deleted, 0);
    EXPECT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().size(), 1u);
    // The acknowledgement alone deletes nothing that this test relies on; the sweep after it is
    // what is expected to find the agent finished. From then on the reference a must not be used.
    f.answer("REGISTERED-ACK");
    Registrator::AgentsTestAccess::sweep(*f.agents).sweepDyingAgents();
    EXPECT_EQ(f.deleted, 1);
    EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().empty());
}

TEST(RegistratorAgentsPelso, RelayNoticesReachTheSlotsAndPendingCallsBecomePushedCallsTheRelayIsAskedFor) {
    PelsoCollection f;
    RelayAgent& a = f.file("a");
    // Connects the agent's relay notices to the collection, which passes them on to the callbacks
    // set below.
    f.agents->connectNotifications(a);
    std::vector<std::string> missed, pending;
    f.agents->setPelsoMissedCallsCallback([&](const krel::string& s) { missed.push_back(str(s)); });
    f.agents->setPelsoPendingMessagesCallback([&](const krel::string& s) { pending.push_back(str(s)); });
    f.agents->setPushAgentMaker(
        [&](Registrator::Agents& owner, krel::string_ref, const Registrator::Account& account, const Registrator::AgentId& id,
            Registrator::AgentWithPush*, Registrator::AgentBase*) {
            // Built without the deleted counter, and on the same script as the main agent, so its
            // requests would show up in requestNames as well.
            return std::unique_ptr<Registrator::AgentBase>(std::make_unique<RelayAgent>(
                Registrator::AgentKind::forPush, str(id), &owner, account, f.script));
        },
        [](Registrator::AgentBase&) { return false; });
    std::vector<std::string> collected;
    Registrator::Agents::AgentParts parts;
    parts.collectPendingCall = [&](Registrator::AgentBase& agent, krel::string_ref caller, krel::string_ref media,
                                   krel::string_ref name, krel::string_ref pushed) {
        // Joins the fields with single blanks, so an empty field shows as two blanks in a row.
        collected.push_back(str(agent.getAgentId()) + " " + str(caller) + " " + str(media) + " " + str(name) + " " +
                            str(pushed));
        return true;
    };
    f.agents->setAgentParts(std::move(parts));

    a.onLocallyRegistered();
    ASSERT_EQ(f.requestNames(), std::vector<std::string>{"REGISTERED"});
    // One reply brings all three kinds of news: a missed call, two pending calls and a count of
    // text messages. The later pending call is listed first on purpose, to show that the order of
    // handling is not the document's.
    f.answer("REGISTERED-ACK",
             "<r><IncomingCalls><Call Serial=\"1\" Timestamp=\"5\" UserName=\"bob\"/></IncomingCalls>"
             "<PendingCalls><Call Serial=\"9\" Timestamp=\"90\" UserName=\"carol\" Domain=\"x.example\" CallId=\"p9\"/>"
             "<Call Serial=\"3\" Timestamp=\"30\" UserName=\"alice\" Domain=\"x.example\" UserDisplayName=\"Alice\" "
             "Media=\"audio\" CallId=\"p3\"/></PendingCalls><PendingTextMessages Count=\"2\"/></r>");
    EXPECT_EQ(missed, std::vector<std::string>{"sel-1"});
    EXPECT_EQ(pending, std::vector<std::string>{"sel-1"});
    // p3 with timestamp 30 comes before p9 with 90. The caller is put together from UserName and
    // Domain, and carol's missing media and display name leave three blanks before p9.
    EXPECT_EQ(collected, (std::vector<std::string>{"@pelso:sel-1 alice@x.example audio Alice p3",
                                                   "@pelso:sel-1 carol@x.example   p9"}));
    EXPECT_EQ(a.pendingIncomingCallCount(), 0);
    // Two pending calls give two requests to the relay, after the one report.
    EXPECT_EQ(f.requestNames(), (std::vector<std::string>{"REGISTERED", "ABOUT-TO-WANT-INCOMING-CALL",
                                                          "ABOUT-TO-WANT-INCOMING-CALL"}));
    // The collection's per-selector entries reach the same feature.
    EXPECT_TRUE(f.agents->takeMissedCallEventFor(krel::string_ref("sel-1")));
    // Taking the missed call event uses it up, so the second attempt finds nothing.
    EXPECT_FALSE(f.agents->takeMissedCallEventFor(krel::string_ref("sel-1")));
    EXPECT_FALSE(f.agents->reportRegistrationStateFor(krel::string_ref("nobody"), {}));
}

// Switching the relay off takes the push tokens from every relay client: the relay hears a new
// report without them.
TEST(RegistratorAgentsPelso, SwitchingTheRelayOffClearsThePushTokens) {
    PelsoCollection f;
    RelayAgent& a = f.file("a");
    Rurezizer::PushToken::DataSet tokens;
    tokens.tokens = {krel::string("T0"), krel::string("T1")};
    // The tokens are handed over before the registration is reported, so they are in place when
    // the first report is made.
    a.onPushTokensChanged(tokens);
    a.onLocallyRegistered();
    f.answer("REGISTERED-ACK");
    ASSERT_EQ(f.requestNames().size(), 1u);
    f.agents->settingsChanged();
    EXPECT_EQ(f.requestNames().size(), 1u) << "nothing changed";
    // Switches the relay off through the setting's default; the settingsChanged call that follows
    // is what makes the collection act on it.
    f.keys().pelsoDisabled.overrideDefault(krel::string_ref("1"));
    f.agents->settingsChanged();
    EXPECT_EQ(f.requestNames(), (std::vector<std::string>{"REGISTERED", "REGISTERED"}));
    // The two token slots remain and only their contents are cleared, so indexing them is still
    // valid.
    EXPECT_TRUE(a.pushTokens().tokens[0].empty());
    EXPECT_TRUE(a.pushTokens().tokens[1].empty());
}

} // namespace
