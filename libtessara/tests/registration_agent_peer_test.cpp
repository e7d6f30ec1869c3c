// The registration agent of a SIP account against servers on 127.0.0.1: kamailio as the registrar
// (digest authentication of alice, bindings in memory) over UDP and TCP, and sipp for the answers
// kamailio does not give (refusals, a redirection, Min-Expires, 503, a billing header). The agent's
// account record is read from an account document with the record's own parser; the stored
// accounts are an in-memory account service.

#include <gtest/gtest.h>

#include <map>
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
#include "krel_time.h"
#include "preference_keys_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/Account/AccountService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/SavedRegistrationState.h"
#include "sip/sip_writer.h"

namespace {

using Registrator::Agent;
using Registrator::SipUserAgent;
using AgentState = Registrator::State::Type;
using Sip::test::free_udp_port;
using Sip::test::kamailio_process;
using Sip::test::sipp_process;

std::string s(krel::string_ref t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}
std::string s(const krel::string& t) {
    return s(t.view());
}
std::string s(const krel::stable_array<char>& t) {
    return s(t.view());
}

// The stored accounts, by id; every save replaces the stored tree, and getAccount lends it out for
// changes in place.
class MemoryAccounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(
        const Rurezizer::Account::AccountSelector& account) override {
        const Rurezizer::Account::Xml* tree = getAccount(account);
        return tree ? krel::shared_ptr<const Rurezizer::Account::Xml>(Rurezizer::Mergeable::mergedTreeFromXml(tree->root()).release())
                    : krel::shared_ptr<const Rurezizer::Account::Xml>();
    }
    void updateAccountSettings(const Rurezizer::Account::Xml& settings) override { put(settings.root()); }
    const Rurezizer::Account::Xml* getAccount(const Rurezizer::Account::AccountSelector& account) const override {
        const auto found = trees.find(s(Rurezizer::Account::selectorText(account)));
        return found == trees.end() ? nullptr : found->second.get();
    }
    Rurezizer::Account::Xml* getAccount(const Rurezizer::Account::AccountSelector& account) override {
        const auto found = trees.find(s(Rurezizer::Account::selectorText(account)));
        return found == trees.end() ? nullptr : found->second.get();
    }
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void put(const krel::xml::tree& document) {
        trees[s(document.attributes.value_of(krel::string_ref("id")))] =
            std::shared_ptr<Rurezizer::Account::Xml>(Rurezizer::Mergeable::mergedTreeFromXml(document).release());
    }
    const krel::xml::tree& root(const std::string& id) { return trees.at(id)->root(); }

    std::map<std::string, std::shared_ptr<Rurezizer::Account::Xml>> trees;
};

// The SIP engine side: user agents on the engine's own sockets, bound to 127.0.0.1, each REGISTER
// they send written down as text.
class TestHost final : public Registrator::AgentHost {
public:
    explicit TestHost(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>())) {}

    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings,
                                                  const Registrator::Account&) override {
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        auto ua = std::make_unique<SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
        observers.push_back(std::make_unique<Sip::SharedObserver>(ua->core().engine()));
        observers.back()->registerPreSend = [this](Sip::tree& m) {
            krel::string text;
            Sip::write_message(text, m, false);
            registers.push_back(s(text.view()));
        };
        ++made;
        return ua;
    }
    krel::optional<Registrator::PushTokens> pushTokens() override { return tokens; }

    // Observers go before their engines: the agent's user agents are gone by then.
    void dropObservers() { observers.clear(); }

    krel::shared_ptr<Diriziv::Private::Shared> shared;
    std::vector<std::unique_ptr<Sip::SharedObserver>> observers;
    std::vector<std::string> registers;
    krel::optional<Registrator::PushTokens> tokens;
    int made = 0;
};

std::string accountDocument(std::uint16_t port, const std::string& transport, const std::string& extra = "",
                            const std::string& expires = "300") {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
           std::to_string(port) + "</host><transport>" + transport +
           "</transport><listeningPort>0</listeningPort><expires>" + expires + "</expires>" + extra + "</account>";
}

class RegistrationAgentPeer : public ::testing::Test {
protected:
    RegistrationAgentPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~RegistrationAgentPeer() override {
        agent.reset();
        host.dropObservers();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    Registrator::Account record(const std::string& document) { return feature_test::accountFrom(document, keys); }

    // The agent for the stored account, its states written down.
    void makeAgent(const std::string& document) {
        krel::xml::tree doc;
        ASSERT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(document)));
        if (!accounts.trees.count("acc1"))
            accounts.put(doc);
        controller.wanted = false;
        agent = std::make_unique<Agent>(host, nullptr, &controller, record(document), &accounts, &keys);
        agent->addStateListener(this, [this](AgentState state) { states.push_back(state); });
        agent->setRegistrationStateNotification([this](const krel::string& id) {
            EXPECT_EQ(s(id), "acc1");
            ++notices;
        });
    }

    // The collection starts wanting the registration, or stops, and refreshes the agent.
    void start() {
        controller.wanted = true;
        agent->refresh();
    }
    void stop() {
        controller.wanted = false;
        agent->refresh();
    }

    bool settleIn(AgentState wanted, int ms = 15000) {
        if (pump->run_until([&] { return agent->getCurrentRealState() == wanted; }, ms))
            return true;
        // What went wrong, for the failure message.
        std::string sent;
        for (const std::string& r : host.registers)
            sent += r + "\n----\n";
        krel::string error;
        if (agent->userAgent())
            agent->userAgent()->registration().error().to_string(error);
        ADD_FAILURE() << "state " << Registrator::State::name(agent->getCurrentRealState()) << ", error " << s(error)
                      << "\nsent:\n" << sent;
        return false;
    }

    const krel::xml::tree* storedRegistration() {
        const krel::xml::tree& root = accounts.root("acc1");
        const std::int32_t at = root.find_node_index(krel::string_ref("sipRegistrationState"));
        return at < 0 ? nullptr : &root.nodes[at];
    }

    std::unique_ptr<krel::message_pump> pump;
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    MemoryAccounts accounts;
    TestHost host{global};
    feature_test::WantingController controller;
    std::unique_ptr<Agent> agent;
    std::vector<AgentState> states;
    int notices = 0;
};

// kamailio on one port for UDP and TCP.
class Kamailio {
public:
    Kamailio() {
        for (int attempt = 0; attempt < 3 && !_listening; ++attempt) {
            port = free_udp_port();
            _process = std::make_unique<kamailio_process>("agent" + std::to_string(port));
            _process->start(Sip::test::kamailio_registrar_config(
                "tcp_children=1\nlisten=udp:127.0.0.1:" + std::to_string(port) + "\nlisten=tcp:127.0.0.1:" +
                std::to_string(port) + "\n"));
            _listening = _process->wait_for({{SOCK_DGRAM, port}, {SOCK_STREAM, port}});
        }
    }
    bool running() { return _listening && _process && _process->running(); }
    // Stops the server (by its PID); the port is then closed.
    void stop() { _process.reset(); }
    std::uint16_t port = 0;

private:
    std::unique_ptr<kamailio_process> _process;
    bool _listening = false;
};

TEST_F(RegistrationAgentPeer, KamailioRegistersSavesTheRecordAndARestartContinuesIt) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        accounts.trees.clear();
        states.clear();
        notices = 0;
        makeAgent(accountDocument(kamailio.port, transport));
        ASSERT_TRUE(agent->hasUserAgent());
        EXPECT_EQ(agent->getCurrentState(), AgentState::NotRegistered);

        // REGISTER, 401, REGISTER with the digest, 200: each state announced once.
        start();
        ASSERT_TRUE(settleIn(AgentState::Registered));
        pump->run_until_idle();
        EXPECT_EQ(states, (std::vector<AgentState>{AgentState::Registering, AgentState::Registered}));
        EXPECT_EQ(notices, 2);
        EXPECT_FALSE(agent->scheduledReconnectMs());
        EXPECT_GT(agent->actualExpires(), 0);

        // The record is stored by the system, above every other writer.
        const krel::xml::tree* saved = storedRegistration();
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(s(saved->attributes.value_of(krel::string_ref("source"))), "system");
        const Sip::Settings::RegistrationState stored = agent->readSavedRegistrationState();
        ASSERT_FALSE(stored.CallId.empty());
        EXPECT_EQ(stored.RegisteredContacts.nodes.size(), 1);
        const std::string callId = s(stored.CallId);
        const long long seqNo = std::stoll(s(stored.SeqNo));

        // A refresh with unchanged settings goes over the same user agent.
        SipUserAgent* ua = agent->userAgent();
        EXPECT_FALSE(agent->mustUnregisterBeforeReregistration());
        agent->reregister();
        ASSERT_TRUE(pump->run_until([&] { return s(agent->readSavedRegistrationState().SeqNo) != std::to_string(seqNo); },
                                    15000));
        ASSERT_TRUE(settleIn(AgentState::Registered));
        EXPECT_EQ(agent->userAgent(), ua);

        // A restart: the new user agent continues the stored registration, numbered a hundred on.
        const Sip::Settings::RegistrationState last = agent->readSavedRegistrationState();
        agent.reset();
        makeAgent(accountDocument(kamailio.port, transport));
        const Sip::Settings::RegistrationState continued = agent->userAgent()->registration().registrationState();
        EXPECT_EQ(s(continued.CallId), callId);
        EXPECT_EQ(s(continued.SeqNo), std::to_string(std::stoll(s(last.SeqNo)) + 100));
        start();
        ASSERT_TRUE(settleIn(AgentState::Registered));
        EXPECT_EQ(s(agent->readSavedRegistrationState().CallId), callId);
        EXPECT_GT(std::stoll(s(agent->readSavedRegistrationState().SeqNo)), std::stoll(s(last.SeqNo)) + 100);

        // Unregistering empties the stored contacts.
        stop();
        ASSERT_TRUE(settleIn(AgentState::NotRegistered));
        pump->run_until_idle();
        EXPECT_TRUE(agent->readSavedRegistrationState().RegisteredContacts.nodes.empty());
        EXPECT_FALSE(agent->scheduledReconnectMs()) << "a deliberate unregistration is not retried";
        agent.reset();
    }
}

TEST_F(RegistrationAgentPeer, ChangedSettingsUnregisterBeforeRegisteringAgain) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    makeAgent(accountDocument(kamailio.port, "udp"));
    start();
    ASSERT_TRUE(settleIn(AgentState::Registered));

    // Only the registration record differs: the same settings to the agent.
    agent->updateAccount(record(accountDocument(kamailio.port, "udp",
                                                "<sipRegistrationState><callId>x</callId></sipRegistrationState>")));
    EXPECT_FALSE(agent->mustUnregisterBeforeReregistration());

    // The changed account unregisters at once (the base's update refreshes the agent).
    states.clear();
    host.registers.clear();
    agent->updateAccount(record(accountDocument(kamailio.port, "udp", "", "600")));
    EXPECT_TRUE(agent->mustUnregisterBeforeReregistration());
    agent->reregister();
    ASSERT_TRUE(pump->run_until([&] { return host.made == 2 && agent->getCurrentRealState() == AgentState::Registered; },
                                15000));
    ASSERT_GE(host.registers.size(), 3u);
    EXPECT_NE(host.registers[0].find("Expires: 0\r\n"), std::string::npos) << host.registers[0];
    EXPECT_NE(host.registers.back().find("Expires: 600\r\n"), std::string::npos) << host.registers.back();
    EXPECT_EQ(states.back(), AgentState::Registered);
    EXPECT_FALSE(agent->mustUnregisterBeforeReregistration());
}

// A sipp registrar answering successive REGISTERs: each step's status line and extra header lines,
// after checking the request against the step's regular expression when it has one.
struct Step {
    std::string reply;
    std::string headers;
    std::string mustMatch;
};

std::string scenario(const std::vector<Step>& steps) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n";
    std::string variables;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string n = std::to_string(i);
        xml += "<recv request=\"REGISTER\">\n";
        if (!steps[i].mustMatch.empty()) {
            variables += (variables.empty() ? "m" : ",m") + n;
            xml += "<action><ereg regexp=\"" + steps[i].mustMatch +
                   "\" search_in=\"msg\" check_it=\"true\" assign_to=\"m" + n + "\"/></action>\n";
        }
        xml += "</recv>\n<send><![CDATA[\n\nSIP/2.0 " + steps[i].reply +
               "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n[last_CSeq:]\n" +
               // A 2xx gives the binding back.
               (steps[i].reply.starts_with("200") ? "[last_Contact:]\n" : "") + steps[i].headers +
               "Content-Length: 0\n\n]]></send>\n";
    }
    if (!variables.empty())
        xml += "<Reference variables=\"" + variables + "\"/>\n";
    return xml + "</scenario>\n";
}

sipp_process startSipp(const std::string& name, const std::vector<Step>& steps) {
    return sipp_process({"-sf", Sip::test::write_scenario(name, scenario(steps)), "-i", "127.0.0.1", "-m", "1", "-t",
                         "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
}

// Refusals end in their states; failures are retried on a back-off the fake clock runs, a refused
// password only after an hour; a forbidden server is reported to the owner.
TEST_F(RegistrationAgentPeer, SippRefusalsAndRetries) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        AgentState refused;
        krel::optional<std::int32_t> retryMs;
        bool reported;
    } cases[] = {
        {"forbidden server", {{"403 Forbidden SIP Server", "", ""}, {"200 OK", "", ""}}, AgentState::Error, 500, true},
        {"forbidden", {{"403 Forbidden", "", ""}, {"200 OK", "", ""}}, AgentState::Unauthorized, 3600 * 1000, false},
        {"min expires",
         {{"423 Interval Too Brief", "Min-Expires: 900\n", ""}, {"200 OK", "", "Expires: 900"}},
         AgentState::Registered,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::time::fake_clock clock;
        sipp_process sipp = startSipp("agent_registrar.xml", c.steps);
        accounts.trees.clear();
        states.clear();
        makeAgent(accountDocument(sipp.port(), "udp"));
        std::vector<krel::error> errors;
        agent->setRegistrationErrorNotification([&](const krel::string&, const krel::error& e) { errors.push_back(e); });
        start();
        ASSERT_TRUE(settleIn(c.refused, 10000));
        pump->run_until_idle();
        EXPECT_EQ(agent->scheduledReconnectMs(), c.retryMs);
        ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(s(errors[0].origin), "SIP");
            EXPECT_EQ(errors[0].code, 3);
            EXPECT_EQ(s(errors[0].summary), "Registration error");
            EXPECT_EQ(s(errors[0].details), "Forbidden SIP server");
        }
        if (c.retryMs) {
            clock.advance_ms(*c.retryMs - 1);
            pump->run_until_idle();
            EXPECT_EQ(agent->getCurrentRealState(), c.refused) << "not retried before its time";
            clock.advance_ms(1);
            ASSERT_TRUE(settleIn(AgentState::Registered, 10000));
            EXPECT_FALSE(agent->scheduledReconnectMs());
        }
        EXPECT_EQ(states.back(), AgentState::Registered);
        ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
        EXPECT_EQ(sipp.status(), 0) << sipp.output();
        agent.reset();
    }
}

// 503 with Retry-After is the SIP registration's own wait: no error, no reconnect of the agent's;
// the next registration the agent asks for goes out at once.
TEST_F(RegistrationAgentPeer, SippUnavailableRegistrarIsWaitedFor) {
    sipp_process sipp = startSipp("agent_registrar_503.xml",
                                  {{"503 Service Unavailable", "Retry-After: 120\n", ""}, {"200 OK", "", ""}});
    makeAgent(accountDocument(sipp.port(), "udp"));
    start();
    ASSERT_TRUE(pump->run_until([&] { return host.registers.size() == 1; }, 10000));
    pump->run_for(300);
    EXPECT_EQ(agent->getCurrentRealState(), AgentState::Registering);
    EXPECT_FALSE(agent->scheduledReconnectMs());
    agent->reregister();
    ASSERT_TRUE(settleIn(AgentState::Registered, 10000));
    // The listeners hear of the state on a later turn of the loop than the one that set it.
    pump->run_until([&] { return states.size() >= 2; }, 2000);
    EXPECT_EQ(states, (std::vector<AgentState>{AgentState::Registering, AgentState::Registered}));
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
}

// An unauthenticated 301 names another proxy in maddr: this registration follows it, but the stored
// account never learns it (it would outrank provisioning for good).
TEST_F(RegistrationAgentPeer, RedirectionIsFollowedInMemoryOnly) {
    sipp_process target = startSipp("agent_registrar_target.xml", {{"200 OK", "", ""}});
    sipp_process redirecting = startSipp(
        "agent_registrar_301.xml",
        {{"301 Moved Permanently",
          "Contact: <sip:alice@elsewhere.example:" + std::to_string(target.port()) + ";maddr=127.0.0.1>\n", ""}});
    makeAgent(accountDocument(redirecting.port(), "udp"));
    start();
    ASSERT_TRUE(settleIn(AgentState::Registered, 10000));
    EXPECT_EQ(agent->account().proxy.ipv4, 0x7F000001u);
    EXPECT_EQ(agent->account().proxy.port, target.port());
    EXPECT_LT(accounts.root("acc1").find_node_index(krel::string_ref("proxy")), 0) << "nothing persisted";
    EXPECT_FALSE(agent->readSavedRegistrationState().CallId.empty());
    ASSERT_TRUE(pump->run_until([&] { return target.exited() && redirecting.exited(); }, 10000));
    EXPECT_EQ(target.status(), 0) << target.output();
    EXPECT_EQ(redirecting.status(), 0) << redirecting.output();
}

// What the agent adds to REGISTER (push tokens, reachability, location) and reads from the answer
// (the billing header).
TEST_F(RegistrationAgentPeer, RegisterCarriesTheAgentsHeadersAndTheAnswerItsBalance) {
    keys.sendReachabilityStatusHeader.overrideDefault("1");
    ring.stored["regLocationPolicy"] = "optional";
    host.tokens = Registrator::PushTokens{krel::string("tok-in"), krel::string("tok-other"), krel::string("app-in"),
                                          krel::string("app-other")};
    sipp_process sipp = startSipp(
        "agent_registrar_headers.xml",
        {{"200 OK", "PortaBilling: available-funds:12.50 currency:EUR\n",
          "X-Tarv-Token-Incoming-Call: tok-in"}});
    makeAgent(accountDocument(sipp.port(), "udp", "<pushInfoInRegister>1</pushInfoInRegister><selector>sel-1</selector>"));
    agent->setLocation(Registrator::RegistrationLocation{50.5, 14.25, 30});
    int balanceNotices = 0;
    agent->onBalanceChanged = [&](const krel::string&) { ++balanceNotices; };
    start();
    ASSERT_TRUE(settleIn(AgentState::Registered, 10000));
    ASSERT_EQ(host.registers.size(), 1u);
    const std::string& sent = host.registers[0];
    for (const char* line : {"X-Tarv-Selector: sel-1\r\n", "X-Tarv-Token-Incoming-Call: tok-in\r\n",
                             "X-Tarv-Appid-Incoming-Call: app-in\r\n", "X-Tarv-Token-Other: tok-other\r\n",
                             "X-Tarv-Appid-Other: app-other\r\n", "X-Reachability-Status: WiFi\r\n",
                             "X-Location: geo:50.5,14.25;u=30\r\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << sent;
    EXPECT_EQ(sent.find("X-Tarv-Token:"), std::string::npos) << "the tokens differ: only the split headers";
    pump->run_until_idle();
    EXPECT_EQ(balanceNotices, 1);
    EXPECT_EQ(s(agent->balance().text), "EUR 12.50");
    // The balance feature answers the header's balance too, for the collection and the context.
    EXPECT_TRUE(agent->getBalance().valid);
    EXPECT_EQ(s(agent->getBalance().balanceString), "EUR 12.50");
    EXPECT_FLOAT_EQ(agent->getBalance().balance, 12.5f);
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
}

} // namespace

namespace {

// A stored record that no CSeq can continue (a hostile or corrupt settings file): the account
// registers afresh, with a Call-ID of its own, and the stored record is replaced.
TEST_F(RegistrationAgentPeer, StoredRecordPastTheLargestCSeqStartsAFreshRegistration) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    makeAgent(accountDocument(kamailio.port, "udp",
                              "<sipRegistrationState><rinstance>r1</rinstance><callId>old-call</callId>"
                              "<seqNo>99999999999</seqNo><Contact-List/></sipRegistrationState>"));
    // The SIP layer draws the new Call-ID.
    const Sip::Settings::RegistrationState first = agent->userAgent()->registration().registrationState();
    EXPECT_FALSE(first.CallId.empty());
    EXPECT_NE(s(first.CallId), "old-call");
    EXPECT_EQ(s(first.SeqNo), "1");
    start();
    ASSERT_TRUE(settleIn(AgentState::Registered));
    const Sip::Settings::RegistrationState stored = agent->readSavedRegistrationState();
    EXPECT_FALSE(stored.CallId.empty());
    EXPECT_NE(s(stored.CallId), "old-call");
    EXPECT_LE(std::stoll(s(stored.SeqNo)), 3);
    ASSERT_NE(host.registers.size(), 0u);
    EXPECT_NE(host.registers[0].find("CSeq: 1 REGISTER"), std::string::npos) << host.registers[0];
}

} // namespace

namespace {

// Registered, the agent subscribes to the account's message summaries (as the voice-mail user when
// the account names one) and the owner hears of the summary the server notifies; losing the
// registration drops the subscription.
TEST_F(RegistrationAgentPeer, MessageSummaryIsSubscribedWhileRegisteredAndNotified) {
    ring.stored["vmcheck"] = "1";
    const std::string xml =
        // Two calls of one scenario: the REGISTER dialog, answered at "reg", and the SUBSCRIBE dialog.
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voicemail\">\n"
        "<recv request=\"REGISTER\" optional=\"true\" next=\"reg\"/>\n"
        "<recv request=\"SUBSCRIBE\">\n<action>\n"
        "<ereg regexp=\"SUBSCRIBE sip:vm@127.0.0.1:[0-9]+ SIP/2.0\" search_in=\"msg\" check_it=\"true\" assign_to=\"u\"/>\n"
        "<ereg regexp=\"Event: message-summary\" search_in=\"msg\" check_it=\"true\" assign_to=\"e\"/>\n"
        "<ereg regexp=\"Accept: application/simple-message-summary\" search_in=\"msg\" check_it=\"true\" assign_to=\"a\"/>\n"
        "<ereg regexp=\"sip:alice@[0-9.]+:[0-9]+\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" assign_to=\"c\"/>\n"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"f\"/>\n"
        "</action>\n</recv>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]vm\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContact: <sip:vm@[local_ip]:[local_port]>\nExpires: 300\nContent-Length: 0\n\n]]></send>\n"
        "<send><![CDATA[\n\nNOTIFY [$c] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:vm@[local_ip]:[local_port]>;tag=[pid]vm\nTo: [$f]\n[last_Call-ID:]\nCSeq: 1 NOTIFY\n"
        "Contact: <sip:vm@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: message-summary\n"
        "Subscription-State: active;expires=300\nContent-Type: application/simple-message-summary\n"
        "Content-Length: [len]\n\nMessages-Waiting: yes\nMessage-Account: sip:*97@127.0.0.1:[local_port]\n"
        "Voice-Message: 2/8 (0/2)\n]]></send>\n"
        "<recv response=\"200\"/>\n"
        "<nop next=\"end\"/>\n"
        "<label id=\"reg\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n"
        "[last_CSeq:]\n[last_Contact:]\nContent-Length: 0\n\n]]></send>\n"
        "<label id=\"end\"/>\n"
        "<Reference variables=\"u,e,a,c,f\"/>\n</scenario>\n";
    sipp_process sipp({"-sf", Sip::test::write_scenario("agent_voicemail.xml", xml), "-i", "127.0.0.1", "-m", "2", "-t",
                       "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
    makeAgent(accountDocument(sipp.port(), "udp", "<voiceMailSubscriptionUsername>vm</voiceMailSubscriptionUsername>"));
    int summaries = 0;
    agent->setVoicemailNotification([&](const krel::string& id) {
        EXPECT_EQ(s(id), "acc1");
        ++summaries;
    });
    start();
    ASSERT_TRUE(settleIn(AgentState::Registered, 10000));
    // The registration's state is read from the SIP layer at once, while the agent hears of the change
    // from a posted notice: the subscription follows in that notice's turn.
    EXPECT_TRUE(pump->run_until([&] { return agent->hasMessageSummarySubscription(); }, 5000));
    ASSERT_TRUE(pump->run_until([&] { return summaries == 1; }, 10000)) << sipp.output();
    const Registrator::MessageSummary& summary = agent->messageSummary();
    EXPECT_TRUE(summary.known);
    EXPECT_TRUE(summary.waiting);
    EXPECT_EQ(summary.newMessages, 2);
    EXPECT_EQ(summary.oldMessages, 8);
    EXPECT_EQ(s(summary.account), "*97") << "the account's own server";
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();

    // The same summary again is no news; the registration gone, the subscription goes too.
    const std::string again = "Messages-Waiting: yes\r\nMessage-Account: sip:*97@127.0.0.1:" +
                              std::to_string(sipp.port()) + "\r\nVoice-Message: 2/8 (0/2)\r\n";
    agent->onMessageSummary(krel::string_ref(again));
    EXPECT_EQ(summaries, 1);
    agent->onMessageSummary("Messages-Waiting: no\r\nVoice-Message: 0/10\r\n");
    EXPECT_EQ(summaries, 2);
    EXPECT_FALSE(agent->messageSummary().waiting);
    agent->unregister();
    EXPECT_FALSE(agent->hasMessageSummarySubscription());
}

} // namespace

namespace {

// A server that redirects to itself is followed once; the second redirection to the same proxy is an
// error retried on the back-off, not an immediate loop.
TEST_F(RegistrationAgentPeer, RedirectionToTheSameProxyIsNotFollowedAgain) {
    krel::time::fake_clock clock;
    const std::string self = "Contact: <sip:alice@elsewhere.example:[local_port];maddr=127.0.0.1>\n";
    sipp_process sipp = startSipp("agent_registrar_301_self.xml",
                                  {{"301 Moved Permanently", self, ""}, {"301 Moved Permanently", self, ""}});
    makeAgent(accountDocument(sipp.port(), "udp"));
    start();
    ASSERT_TRUE(settleIn(AgentState::Error, 10000));
    pump->run_until_idle();
    EXPECT_EQ(host.registers.size(), 2u) << "followed once";
    EXPECT_EQ(agent->account().proxy.port, sipp.port());
    EXPECT_EQ(agent->scheduledReconnectMs(), krel::optional<std::int32_t>(500));
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
}

} // namespace

namespace {

// The registration feature drives the SIP agent: a refused password waits an hour before the next
// REGISTER; a registrar that went away is retried after 0.5, 1, 2, seven times 4, then every 20 s.
TEST_F(RegistrationAgentPeer, WrongPasswordWaitsAnHourAndAStoppedKamailioIsRetriedOnTheBackOff) {
    krel::time::fake_clock clock;
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    {
        SCOPED_TRACE("wrong password");
        std::string document = accountDocument(kamailio.port, "udp");
        document.replace(document.find("secret"), 6, "wrong");
        makeAgent(document);
        start();
        ASSERT_TRUE(settleIn(AgentState::Unauthorized));
        pump->run_until_idle();
        EXPECT_EQ(agent->scheduledReconnectMs(), krel::optional<std::int32_t>(3600 * 1000));
        const std::size_t sent = host.registers.size();
        clock.advance_ms(3600 * 1000 - 1);
        pump->run_for(200);
        EXPECT_EQ(host.registers.size(), sent) << "nothing before the hour";
        clock.advance_ms(1);
        ASSERT_TRUE(pump->run_until([&] { return host.registers.size() > sent; }, 10000));
        ASSERT_TRUE(settleIn(AgentState::Unauthorized));
        agent.reset();
        accounts.trees.clear();
    }

    // A registration over TCP proves the port; then kamailio stops and a new agent finds it closed.
    makeAgent(accountDocument(kamailio.port, "tcp"));
    start();
    ASSERT_TRUE(settleIn(AgentState::Registered));
    agent.reset();
    accounts.trees.clear();
    kamailio.stop();

    makeAgent(accountDocument(kamailio.port, "tcp"));
    start();
    // The refused connection fails the transaction on the SIP layer's own timers: the fake clock runs
    // them a second at a time until the agent is in Error with a reconnect scheduled.
    const auto failed = [&] {
        for (int second = 0; second < 120 && !agent->scheduledReconnectMs(); ++second) {
            pump->run_for(5);
            if (!agent->scheduledReconnectMs())
                clock.advance_ms(1000);
        }
        return agent->scheduledReconnectMs().has_value();
    };
    std::vector<std::int32_t> delays;
    const std::vector<std::int32_t> expected{500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 20000, 20000};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(failed()) << "attempt " << i << ", state " << Registrator::State::name(agent->getCurrentRealState());
        EXPECT_EQ(agent->getCurrentRealState(), AgentState::Error);
        const std::int32_t delay = *agent->scheduledReconnectMs();
        delays.push_back(delay);
        clock.advance_ms(delay - 1);
        pump->run_until_idle();
        EXPECT_TRUE(agent->scheduledReconnectMs()) << "not retried before its time";
        clock.advance_ms(1);
        pump->run_until_idle();
        EXPECT_NE(agent->getCurrentRealState(), AgentState::Error) << "attempt " << i << " retried";
    }
    EXPECT_EQ(delays, expected);
}

} // namespace
