// The SIP agent's remaining hooks on its user agent: whether it takes incoming calls (kamailio as the
// registrar), the capability queries of the presence screens (sipp answering OPTIONS with the
// Contact parameters a peer announces), network changes reaching the engine, incoming messages kept
// in the event history before the owner hears of them, and which file-transfer notices reach the
// owner while a forwarding is configured, and the outgoing SIP MESSAGE transport the agent makes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "Diriziv_UserAgent.h"
#include "Sip_SharedObserver.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "preference_keys_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/EventHistory/EventHistoryEmptyStorage.h"
#include "shared/Messaging/MessagingTransports.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/SipMessageTransport.h"
#include "shared/EventHistory/EventAttachment.h"
#include "sip_call_scenario_test_support.h"

namespace {

using Registrator::Agent;
using Registrator::PeerCapability;
using Registrator::PeerCapabilityRecord;
using Registrator::PeerCapabilityState;
using Registrator::SipUserAgent;
using AgentState = Registrator::State::Type;
using Sip::test::have_program;
using Sip::test::kamailio_process;
using Sip::test::sipp_process;
using sip_call_scenario::str;
using Status = Sip::PeerCapabilities::Status;

// User agents on one communicator bound to 127.0.0.1; each engine's network-change notices counted.
class TestHost final : public Registrator::AgentHost {
public:
    // The one shared context made here is passed to every user agent that this host creates, so
    // agents living side by side in a test also share its communicator and its DNS client.
    explicit TestHost(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global,
                                                             krel::make_shared<Rtp::SharedContext>())) {}

    // The settings are taken by value because the local address is overwritten before they are
    // moved into the user agent. The account is ignored, so whatever the tests vary in an account
    // document has to show up through the settings or through the agent itself.
    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings,
                                                  const Registrator::Account&) override {
        // The flag is read on each call, so flipping it affects only user agents asked for later.
        // A refused call returns before anything is added to the observers, which keeps their
        // number equal to the number of user agents made.
        if (refuseUserAgents)
            return nullptr;
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = sockets;
        network.dns = dns;
        auto ua = std::make_unique<SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
        // The observer needs the engine, so it can be attached only once the user agent exists.
        // Entries are not removed when an agent replaces its user agent, so the size of this list
        // counts every user agent built so far, and the rebuild test relies on that.
        observers.push_back(std::make_unique<Sip::SharedObserver>(ua->core().engine()));
        // All engines add to the same counter, so a test that reads it should have a single agent
        // or expect the sum. The callback holds this host by pointer, hence the host must outlive
        // the observers.
        observers.back()->networkParametersChanged = [this] { ++networkChanges; };
        return ua;
    }

    krel::shared_ptr<Diriziv::Private::Shared> shared;
    krel::shared_ptr<krel::network::low_latency::communicator> sockets =
        krel::network::low_latency::make_communicator();
    krel::shared_ptr<krel::network::dns::client> dns = krel::make_shared<krel::network::dns::client>();
    std::vector<std::unique_ptr<Sip::SharedObserver>> observers;
    int networkChanges = 0;
    bool refuseUserAgents = false;
};

std::string accountDocument(std::uint16_t port, const std::string& extra = "", int expires = 300) {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
           std::to_string(port) + "</host><listeningPort>0</listeningPort><expires>" +
           std::to_string(expires) + "</expires>" + extra + "</account>";
}

class AgentHooks : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the host and its communicator exist
    // before the message loop is acquired. Agents come later, from the tests, when both the loop
    // and the pump are up.
    AgentHooks() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    // The order matters here. The agents go first because they refer to the host, the controller
    // and the keys, and the observers follow. The pump then runs whatever that teardown has posted
    // while there is still a pump to run it, and the loop acquired first is released last.
    ~AgentHooks() override {
        agents.clear();
        host.observers.clear();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    Registrator::Account record(const std::string& document) { return feature_test::accountFrom(document, keys); }
    // The list owns each agent through a pointer, so the returned reference stays valid when a
    // test makes more agents. All of them share one controller and one set of keys, so changing
    // either is visible to each agent in the test.
    Agent& makeAgent(const std::string& document) {
        agents.push_back(
            std::make_unique<Agent>(host, nullptr, &controller, record(document), nullptr, &keys));
        return *agents.back();
    }

    std::unique_ptr<krel::message_pump> pump;
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    // The keys read from the container declared just above, so the two declarations must keep this
    // order.
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    TestHost host{global};
    feature_test::WantingController controller;
    std::vector<std::unique_ptr<Agent>> agents;
};

// ---- incoming calls and the user agent

// Every INVITE it is sent is refused with 404, which the call records.
struct Registrar : Sip::test::kamailio_registrar {
    Registrar() : kamailio_registrar("agenthooks") {}
};

// The two accounts differ only in the icm element and register with the same registrar, so a
// difference in their readiness can come from that setting alone.
TEST_F(AgentHooks, IncomingCallsOffIsNeverReadyForIncomingEvenWhileRegistered) {
    if (!have_program("kamailio"))
        GTEST_SKIP() << "kamailio is not installed";
    Registrar kamailio;
    ASSERT_TRUE(kamailio.running());
    controller.wanted = true;
    Agent& awake = makeAgent(accountDocument(kamailio.port, "<icm>keepAwake</icm>"));
    Agent& off = makeAgent(accountDocument(kamailio.port, "<icm>off</icm>"));
    EXPECT_FALSE(awake.readyForIncoming()) << "not registered yet";
    awake.refresh();
    off.refresh();
    // The registrations finish in either order, so the condition waits for both of them. Checking
    // readiness after only one had finished would make the result depend on timing.
    ASSERT_TRUE(pump->run_until(
        [&] {
            return awake.getCurrentRealState() == AgentState::Registered &&
                   off.getCurrentRealState() == AgentState::Registered;
        },
        15000));
    // Before registration this same agent answered false, so registration is needed for incoming
    // calls. The agent with icm off shows that it is not sufficient, while outgoing readiness is
    // the same for both.
    EXPECT_TRUE(awake.readyForIncoming());
    EXPECT_FALSE(off.readyForIncoming());
    EXPECT_TRUE(awake.readyForOutgoing());
    EXPECT_TRUE(off.readyForOutgoing());
}

// The number of observers serves as the count of user agents built. It goes 1 for the new agent, 1
// after an equal account, 2 after expires changes from 300 to 600, and 3 once the registered agent
// has been rebuilt for 900.
TEST_F(AgentHooks, AChangedAccountRebuildsTheUserAgentAtOnceOnlyWhileNotRegistered) {
    if (!have_program("kamailio"))
        GTEST_SKIP() << "kamailio is not installed";
    Registrar kamailio;
    ASSERT_TRUE(kamailio.running());
    const std::string icm = "<icm>keepAwake</icm>";
    Agent& agent = makeAgent(accountDocument(kamailio.port, icm, 300));
    ASSERT_EQ(host.observers.size(), 1u);

    // Not registered: a change the user agent's settings see rebuilds it in the refresh that follows
    // the change; an account with the same settings keeps it.
    ASSERT_TRUE(agent.updateAccount(record(accountDocument(kamailio.port, icm, 300))));
    // The update is accepted and returns true although nothing differs, so the return value does
    // not tell whether the user agent was replaced. Only the count does.
    EXPECT_EQ(host.observers.size(), 1u);
    ASSERT_TRUE(agent.updateAccount(record(accountDocument(kamailio.port, icm, 600))));
    EXPECT_EQ(host.observers.size(), 2u);
    ASSERT_TRUE(agent.hasUserAgent());
    // The controller has not been told to want a registration yet, so the rebuild alone must not
    // start one.
    EXPECT_EQ(agent.getCurrentRealState(), AgentState::NotRegistered);

    // Registered: the running registration is removed first, and only then is the user agent rebuilt
    // and registered again.
    controller.wanted = true;
    agent.refresh();
    ASSERT_TRUE(
        pump->run_until([&] { return agent.getCurrentRealState() == AgentState::Registered; }, 15000));
    // Registering must reuse the user agent already there. Without this check a rebuild during the
    // registration would be mistaken for the one that the next update causes.
    ASSERT_EQ(host.observers.size(), 2u);
    ASSERT_TRUE(agent.updateAccount(record(accountDocument(kamailio.port, icm, 900))));
    // This is checked before the pump runs again, so the registrar has had no chance to answer the
    // removal. A count of 3 here would mean that the old registration was abandoned instead of
    // removed.
    EXPECT_EQ(host.observers.size(), 2u) << "rebuilt under a running registration";
    // Both conditions are needed. The agent may still report Registered from the old registration
    // while the count is 2, so waiting for the state alone could end before the rebuild has
    // happened.
    ASSERT_TRUE(pump->run_until(
        [&] { return host.observers.size() == 3u && agent.getCurrentRealState() == AgentState::Registered; },
        15000))
        << Registrator::State::name(agent.getCurrentRealState());
}

// The refusal has to be set before the agent is made, because the agent asks the host for its user
// agent during construction. Each hook must then give a plain negative answer and leave its
// arguments as they were.
TEST_F(AgentHooks, WithoutAUserAgentNothingReachesItAndNothingIsAnswered) {
    host.refuseUserAgents = true;
    Agent& agent = makeAgent(accountDocument(5060, "<icm>keepAwake</icm>"));
    ASSERT_FALSE(agent.hasUserAgent());
    EXPECT_FALSE(agent.readyForOutgoing());
    EXPECT_FALSE(agent.readyForIncoming());
    PeerCapabilityRecord record;
    record.address = krel::string(krel::string_ref("1234"));
    EXPECT_FALSE(agent.peerCapabilities(record, true));
    // The array starts with one entry because an agent with a user agent replaces the contents. An
    // untouched size of 1 therefore tells "nothing done" apart from "replaced by an empty list".
    krel::array<PeerCapabilityRecord> known;
    known.push_back(record);
    agent.knownPeerCapabilities(known);
    EXPECT_EQ(known.size(), 1) << "left alone without a user agent";
    agent.networkChanged(Rurezizer::Network::Type::Wifi, krel::network::interface_snapshot());
    EXPECT_EQ(host.networkChanges, 0);
}

// The notice reaches the engine within the call itself: the counter is read without running the
// pump. The first snapshot lists one loopback interface and the second none, and each counts once.
TEST_F(AgentHooks, ANetworkChangeReachesTheUserAgentsEngine) {
    Agent& agent = makeAgent(accountDocument(5060));
    ASSERT_TRUE(agent.hasUserAgent());
    krel::network::interface_snapshot interfaces;
    krel::network::network_interface lo;
    lo.name = "lo";
    lo.address.ipv4 = 0x7F000001;
    lo.flags = krel::network::interface_flags::up | krel::network::interface_flags::loopback;
    interfaces.push_back(std::move(lo));
    agent.networkChanged(Rurezizer::Network::Type::Cellular, interfaces);
    EXPECT_EQ(host.networkChanges, 1);
    agent.networkChanged(Rurezizer::Network::Type::Wifi, krel::network::interface_snapshot());
    EXPECT_EQ(host.networkChanges, 2) << "every change goes on, whatever its type";
}

TEST_F(AgentHooks, TheRelayIsHiddenForTheLifeOfAnAgentMadeWhileItIsDisabled) {
    Agent& before = makeAgent(accountDocument(5060));
    // The key is changed between the making of the two agents, which are otherwise built from the
    // same document. Any difference between them therefore comes from the moment at which the key
    // was read.
    keys.pelsoDisabled.overrideDefault(krel::string_ref("1"));
    Agent& after = makeAgent(accountDocument(5060));
    // The const reference selects the const overload of the accessor, which has to hide the
    // feature in the same way as the other one.
    const Agent& reading = after;
    EXPECT_EQ(after.pelsoFeature(), nullptr);
    EXPECT_EQ(reading.pelsoFeature(), nullptr);
    EXPECT_NE(after.balanceFeature(), nullptr) << "only the relay is hidden";
    EXPECT_NE(after.registrationFeature(), nullptr);
    EXPECT_NE(after.pushFeature(), nullptr);
    EXPECT_NE(before.pelsoFeature(), nullptr) << "read when the agent was made";
    // Setting the key back must not bring the feature back for a living agent. The refresh that
    // follows checks that such an agent still runs its ordinary course with the feature hidden.
    keys.pelsoDisabled.overrideDefault(krel::string_ref("0"));
    EXPECT_EQ(after.pelsoFeature(), nullptr);
    after.refresh();
    EXPECT_EQ(after.getCurrentState(), AgentState::NotRegistered);
}

// ---- peer capabilities

TEST_F(AgentHooks, ABareNumberIsQueriedUnderTheSchemeOfTheTransportInUse) {
    const struct {
        const char* name;
        std::string extra;
        const char* contact;
        const char* address;
    } cases[] = {
        {"a number over TLS", "<transport>tls</transport>", "1234", "sips:1234@127.0.0.1"},
        {"a typed number over UDP", "<transport>udp</transport>", "(555) 01-00", "sip:5550100@127.0.0.1"},
        {"the outbound proxy's TLS",
         "<transport>udp</transport><outboundProxy_enabled>1</outboundProxy_enabled>"
         "<outboundProxy_host>127.0.0.1</outboundProxy_host>"
         "<outboundProxy_transport>tls</outboundProxy_transport>",
         "1234", "sips:1234@127.0.0.1"},
        {"a disabled proxy's TLS is not used",
         "<transport>udp</transport>"
         "<outboundProxy_transport>tls</outboundProxy_transport>",
         "1234", "sip:1234@127.0.0.1"},
        {"a SIP address stays", "<transport>tls</transport>", "sip:bob@example.org", "sip:bob@example.org"},
        {"a name is no number", "<transport>tls</transport>", "bob", "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent& agent = makeAgent(accountDocument(5061, c.extra));
        EXPECT_EQ(str(agent.capabilityAddress(krel::string_ref(c.contact))), c.address);
    }

    // The query itself goes to the completed address; the record keeps what was asked.
    Agent& tls = makeAgent(accountDocument(5061, "<transport>tls</transport>"));
    ASSERT_TRUE(tls.hasUserAgent());
    PeerCapabilityRecord record;
    record.address = krel::string(krel::string_ref("1234"));
    // The answer is true as soon as the query is under way, even though nothing is known about the
    // peer yet.
    EXPECT_TRUE(tls.peerCapabilities(record, false));
    EXPECT_EQ(str(record.address), "1234");
    Sip::PeerCapabilities& store = tls.userAgent()->peerCapabilities();
    // The store is keyed by the completed address, so looking under the bare number finds nothing.
    // Code that reads the store directly has to complete the address first, while the record goes
    // on showing what the caller typed.
    EXPECT_EQ(store.status(krel::string_ref("sips:1234@127.0.0.1")), Status::Querying);
    EXPECT_EQ(store.status(krel::string_ref("1234")), Status::Unknown);
}

// sipp as any number of peers: it answers every OPTIONS 200 with a Contact announcing video and the
// MESSAGE method.
class AnsweringPeer {
public:
    // The scenario echoes the request's Via, From, Call-ID and CSeq and adds a tag to To, as a SIP
    // answer must. In the Contact, the video parameter and MESSAGE in the methods list are what
    // the test later expects as the Video and TextMessages capabilities.
    AnsweringPeer() {
        const std::string xml =
            "<recv request=\"OPTIONS\"/>\n"
            "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]u[call_number]\n"
            "[last_Call-ID:]\n[last_CSeq:]\n"
            "Contact: <sip:bob@[local_ip]:[local_port]>;video;methods=\"INVITE,MESSAGE\"\n"
            "Content-Length: 0\n\n]]></send>\n";
        // The u1 mode serves all calls from one UDP socket, so a single port is enough for every
        // query. The timeout ends the process after 120 seconds even if a test never gets to stop
        // it.
        sipp = std::make_unique<sipp_process>(std::vector<std::string>{
            "-sf",
            Sip::test::write_scenario("agent_hooks_options.xml", sip_call_scenario::scenario("uas", xml)),
            "-i", "127.0.0.1", "-t", "u1", "-nostdin", "-timeout", "120s"});
    }
    std::uint16_t port() const { return sipp->port(); }
    std::unique_ptr<sipp_process> sipp;
};

TEST_F(AgentHooks, CapabilitiesComeFromThePeersAnswerAndEachChangeIsAnnounced) {
    if (!have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    AnsweringPeer bob;
    Agent& agent = makeAgent(accountDocument(bob.port(), "<transport>udp</transport>"));
    ASSERT_TRUE(agent.hasUserAgent());
    std::vector<std::string> notices;
    // The notice carries the id of the account and not the peer's address, so a listener has to
    // ask again for the peers it shows.
    agent.onPeerCapabilitiesChanged = [&](const krel::string& id) { notices.push_back(str(id)); };
    Sip::PeerCapabilities& store = agent.userAgent()->peerCapabilities();
    // The address names the port sipp listens on. Being a full SIP address, it is not completed
    // with the account's host, and the store keeps it under exactly this text.
    const std::string address = "sip:bob@127.0.0.1:" + std::to_string(bob.port());

    PeerCapabilityRecord record;
    record.address = krel::string(krel::string_ref(address));
    // The first question returns true with no capabilities: the call does not wait for the peer.
    // The answer arrives only while the pump runs.
    ASSERT_TRUE(agent.peerCapabilities(record, false));
    EXPECT_TRUE(record.capabilities.empty()) << "nothing known yet";
    EXPECT_EQ(store.status(krel::string_ref(address)), Status::Querying);
    ASSERT_TRUE(
        pump->run_until([&] { return store.status(krel::string_ref(address)) == Status::Available; }, 15000));
    ASSERT_TRUE(pump->run_until([&] { return !notices.empty(); }, 5000));
    EXPECT_EQ(notices.front(), "acc1");

    // Known: answered from the store, no new query.
    ASSERT_TRUE(agent.peerCapabilities(record, false));
    EXPECT_EQ(record.state(PeerCapability::Video), PeerCapabilityState::Supported);
    EXPECT_EQ(record.state(PeerCapability::TextMessages), PeerCapabilityState::Supported);
    EXPECT_EQ(store.status(krel::string_ref(address)), Status::Available);
    // Neither a running nor a queued query may exist, otherwise each display of a known peer would
    // cause traffic.
    EXPECT_EQ(store.runningCount() + store.queuedCount(), 0);

    krel::array<PeerCapabilityRecord> known;
    // The blank entry is a marker. If the call appended instead of replacing, the size would be 2
    // and the first address would be empty.
    known.push_back(PeerCapabilityRecord());
    agent.knownPeerCapabilities(known);
    ASSERT_EQ(known.size(), 1) << "the array is replaced";
    EXPECT_EQ(str(known[0].address), address);
    EXPECT_EQ(known[0].state(PeerCapability::Video), PeerCapabilityState::Supported);

    // A refresh answers what is known and asks again; the notice was armed again for its answer.
    PeerCapabilityRecord again;
    again.address = krel::string(krel::string_ref(address));
    // With refresh set, the caller gets the old knowledge at once while the entry goes back to
    // Querying. The status alone therefore does not tell whether capabilities are known.
    ASSERT_TRUE(agent.peerCapabilities(again, true));
    EXPECT_EQ(again.state(PeerCapability::Video), PeerCapabilityState::Supported);
    EXPECT_EQ(store.status(krel::string_ref(address)), Status::Querying);
    known.clear();
    agent.knownPeerCapabilities(known);
    EXPECT_EQ(known.size(), 0) << "an entry waiting for its answer is not listed";
    // The earlier notices stay in the list, so only growth beyond this count proves that the
    // refreshed answer was announced as well.
    const std::size_t before = notices.size();
    ASSERT_TRUE(pump->run_until([&] { return notices.size() > before; }, 15000));
    EXPECT_EQ(store.status(krel::string_ref(address)), Status::Available);
}

// ---- incoming messages and file transfers

// The incoming transport of SIP MESSAGE accounts; it receives only what the test hands it.
class FakeIncoming final : public Rurezizer::Messaging::IncomingTransport::Base {
public:
    // An empty handle means that no fetch is pending. The completion is dropped without being
    // called.
    krel::handle2 fetchNewMessages(FetchCompletion) override { return {}; }
};

class TransportMakers {
public:
    // The makers are shared by the whole process, so they are swapped for the lifetime of this
    // object and put back in the destructor. Otherwise later tests would receive this fake too.
    TransportMakers() {
        using Factory = Rurezizer::Messaging::MessagingTransportFactory;
        Factory::Makers makers;
        makers.incoming = [](Rurezizer::Messaging::TransportKind kind, const Registrator::Account&)
            -> std::unique_ptr<Rurezizer::Messaging::IncomingTransport::Base> {
            // Returning null for the other kinds leaves them without a transport from this maker,
            // so only SIP MESSAGE accounts get the fake.
            if (kind != Rurezizer::Messaging::TransportKind::sipMessage)
                return nullptr;
            return std::make_unique<FakeIncoming>();
        };
        _previous = Factory::setMakers(std::move(makers));
    }
    ~TransportMakers() { Rurezizer::Messaging::MessagingTransportFactory::setMakers(std::move(_previous)); }

private:
    Rurezizer::Messaging::MessagingTransportFactory::Makers _previous;
};

TEST_F(AgentHooks, AnIncomingMessageIsStoredBeforeTheOwnerHearsOfIt) {
    TransportMakers makers;
    Rurezizer::EventHistory::EmptyStorage storage(false);
    for (const bool withHistory : {true, false}) {
        SCOPED_TRACE(withHistory ? "with an event history" : "without one");
        // Each round makes its own agent, so the second one has never been given the storage of
        // the first.
        Agent& agent = makeAgent(accountDocument(5060, "<allowMessage>1</allowMessage>"));
        if (withHistory)
            agent.useEventHistoryStorage(&storage);
        std::vector<std::uint32_t> heard;
        // Setting the notification comes before the message is handed over. The event id seen
        // inside the callback is the evidence: a new event has id 0, and storing it gives it
        // another one, so the value shows what had happened by the time the owner was told.
        agent.setIncomingMessageNotification([&](Agent::MessageEventPointer event) {
            ASSERT_TRUE(event);
            heard.push_back(event->eventId);
        });
        Rurezizer::Messaging::IncomingTransport::Base* transport = agent.getIncomingMessagingTransport();
        ASSERT_NE(transport, nullptr);
        ASSERT_TRUE(transport->onIncomingMessage) << "the agent is the transport's handler";
        Agent::MessageEventPointer event(new Rurezizer::EventHistory::MessageEvent());
        event->accountId = krel::string(krel::string_ref("acc1"));
        transport->onIncomingMessage(*transport, event);
        ASSERT_EQ(heard.size(), 1u);
        if (withHistory)
            EXPECT_NE(heard[0], 0u) << "the owner hears of a stored event";
        else
            EXPECT_EQ(heard[0], 0u);
        // An empty pointer must be ignored before the owner is called, because the callback above
        // requires an event.
        transport->onIncomingMessage(*transport, Agent::MessageEventPointer());
        EXPECT_EQ(heard.size(), 1u) << "no event, no notice";
    }
}

TEST_F(AgentHooks, AFileTransferNoticeReachesTheOwnerOnlyWithoutAForwardAlwaysTarget) {
    // The owner is not told when forwarding is enabled and has a number, whether this comes from
    // the preferences or from the account. One half without the other, such as 5550100 with the
    // switch off, counts as no forwarding.
    const struct {
        const char* name;
        std::string account;
        bool preference;
        const char* preferenceNumber;
        bool told;
    } cases[] = {
        {"no forwarding", "", false, "", true},
        {"the preferences forward", "", true, "5550100", false},
        {"the preferences forward to a SIP address", "", true, "sip:bob@127.0.0.1", false},
        {"forwarding on without a number", "", true, "", true},
        {"a number without forwarding", "", false, "5550100", true},
        {"the account forwards",
         "<forwardingEnabled>1</forwardingEnabled><forwardingNumber>5550100</forwardingNumber>", false, "",
         false},
        {"the account's switched-off forwarding", "<forwardingNumber>5550100</forwardingNumber>", false, "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys live as long as the fixture, so both are written in every round. Leaving one
        // out would carry the previous case's forwarding into the next.
        keys.forwardingEnabled.setValue(c.preference);
        keys.forwardingNumber.setStringValue(krel::string_ref(c.preferenceNumber));
        Agent& agent = makeAgent(accountDocument(5060, c.account));
        int told = 0;
        agent.setIncomingMsrpSessionNotification([&](const Registrator::AgentId& id) {
            EXPECT_EQ(str(id), "acc1");
            ++told;
        });
        agent.onIncomingFileTransferWaiting();
        EXPECT_EQ(told, c.told ? 1 : 0);
        // Reading the waiting session gives null whether or not the owner was told, so an owner
        // must expect null after a notice.
        EXPECT_EQ(agent.readIncomingMsrpSession(), nullptr) << "no session ever waits";
    }
}

// The SIP agent's own outgoing transport: made for an account that allows messages when no maker
// gives one (a maker installed for the kind still wins), and refusing what it cannot send.
class FakeOutgoing final : public Rurezizer::Messaging::OutgoingTransport::Base {};

TEST_F(AgentHooks, SipMessageIsTheAgentsOwnOutgoingTransportUnlessAMakerGivesOne) {
    using Factory = Rurezizer::Messaging::MessagingTransportFactory;
    EXPECT_EQ(makeAgent(accountDocument(5060)).getOutgoingMessagingTransport(), nullptr) << "messages not allowed";

    Agent& allowed = makeAgent(accountDocument(5060, "<allowMessage>1</allowMessage>"));
    Rurezizer::Messaging::OutgoingTransport::Base* own = allowed.getOutgoingMessagingTransport();
    // The cast tells the agent's own transport apart from one given by a maker, since both are
    // returned through the same base class.
    ASSERT_NE(dynamic_cast<Registrator::SipMessageTransport*>(own), nullptr);
    EXPECT_FALSE(own->isWorkInProgress());
    // A message with an attachment, or with nobody to reach, is refused untouched.
    Agent::MessageEventPointer withFile(new Rurezizer::EventHistory::MessageEvent());
    withFile->remoteUsers.push_back(Rurezizer::EventHistory::RemoteUser());
    withFile->remoteUsers[0].transportUri = krel::string(krel::string_ref("sip:bob@127.0.0.1"));
    // The event has a reachable remote user, so the attachment is the only reason left for the
    // refusal. The status must stay DeliveryNone, which means the message was turned down before
    // any delivery was recorded.
    withFile->addAttachment(Rurezizer::EventHistory::EventAttachment());
    EXPECT_FALSE(own->sendMessage(withFile));
    EXPECT_EQ(withFile->remoteUsers[0].status, Rurezizer::EventHistory::DeliveryNone);
    // This event has no remote users at all, so the refusal must come before the first one is
    // looked up.
    EXPECT_FALSE(own->sendMessage(Agent::MessageEventPointer(new Rurezizer::EventHistory::MessageEvent())));

    {
        // The block limits the replaced makers to one agent. They are put back before it ends,
        // because the last part of the test needs the agent's own transport again.
        Factory::Makers makers;
        makers.outgoing = [](Rurezizer::Messaging::TransportKind kind, const Registrator::Account&)
            -> std::unique_ptr<Rurezizer::Messaging::OutgoingTransport::Base> {
            return kind == Rurezizer::Messaging::TransportKind::sipMessage ? std::make_unique<FakeOutgoing>() : nullptr;
        };
        Factory::Makers previous = Factory::setMakers(std::move(makers));
        Agent& made = makeAgent(accountDocument(5060, "<allowMessage>1</allowMessage>"));
        EXPECT_NE(dynamic_cast<FakeOutgoing*>(made.getOutgoingMessagingTransport()), nullptr);
        Factory::setMakers(std::move(previous));
    }

    // Without a user agent no MESSAGE can leave: refused, with the remote user marked failed.
    host.refuseUserAgents = true;
    Agent& bare = makeAgent(accountDocument(5060, "<allowMessage>1</allowMessage>"));
    ASSERT_FALSE(bare.hasUserAgent());
    // The transport exists even without a user agent. The missing user agent is noticed only when
    // something is sent, so callers cannot take a transport that is not null as a sign that
    // sending will work.
    Rurezizer::Messaging::OutgoingTransport::Base* transport = bare.getOutgoingMessagingTransport();
    ASSERT_NE(transport, nullptr);
    int completed = 0;
    transport->onSendCompleted = [&](Rurezizer::Messaging::OutgoingTransport::Base&, Agent::MessageEventPointer,
                                     bool) { ++completed; };
    // The message has a recipient and a body and no attachment, so it passes the checks that
    // refused the earlier two. What remains is the missing user agent, and unlike those refusals
    // this one is written into the event as failed.
    Agent::MessageEventPointer text(new Rurezizer::EventHistory::MessageEvent());
    text->direction = Rurezizer::EventHistory::DirectionOutgoing;
    text->remoteUsers.push_back(Rurezizer::EventHistory::RemoteUser());
    text->remoteUsers[0].transportUri = krel::string(krel::string_ref("sip:bob@127.0.0.1"));
    text->setAttribute(krel::string_ref(Rurezizer::EventHistory::MessageEvent::bodyKey), krel::string_ref("hi"));
    EXPECT_FALSE(transport->sendMessage(text));
    EXPECT_EQ(text->remoteUsers[0].status, Rurezizer::EventHistory::DeliveryFailed);
    EXPECT_EQ(text->messageResult(), Rurezizer::EventHistory::MessageEvent::resultFailed);
    // A completion could have been posted instead of called directly, so the pump has to run
    // before the zero count means anything.
    pump->run_until_idle();
    EXPECT_EQ(completed, 0) << "a refusal is the answer; nothing is reported besides";
    host.refuseUserAgents = false;
}

} // namespace
