// The SIP agent's busy-lamp field against kamailio's presence modules on 127.0.0.1
// (blf_kamailio_test_support.h). alice's SIP agent registers and, once registered, its busy-lamp
// field subscribes to bob's dialog state, one subscription per monitored entry; carol (sipp) calls bob
// (sipp) through kamailio, whose presence server NOTIFYs alice. The lamp goes idle, ringing,
// established and idle again. The other cases play the notifier with sipp.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blf_kamailio_test_support.h"
#include "Diriziv_UserAgent.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "registrator_feature_test_support.h"
#include "shared/Account/AccountService.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"

namespace {

using feature_test::str;
using Registrator::SipUserAgent;
using AgentState = Registrator::State::Type;
using Sip::test::kamailio_process;
using Sip::test::sipp_process;

// The stored accounts: none kept, saves ignored (the registration record is not looked at here).
class NoAccounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        return {};
    }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp
    getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                      const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
};

// User agents on the engine's own sockets, bound to 127.0.0.1.
class LoopbackHost final : public Registrator::AgentHost {
public:
    explicit LoopbackHost(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global,
                                                             krel::make_shared<Rtp::SharedContext>())) {}
    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings,
                                                  const Registrator::Account&) override {
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        return std::make_unique<SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
    }
    krel::shared_ptr<Diriziv::Private::Shared> shared;
};

class DialogInfoPeer : public ::testing::Test {
protected:
    DialogInfoPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~DialogInfoPeer() override {
        sip.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // kamailio on a port of its own, routing bob's calls to `bob`.
    bool startKamailio(std::uint16_t bob) {
        server = blf_test::startNotifier("blf", port, bob);
        return server != nullptr;
    }
    // The agent's own busy-lamp field, and bob's lamp in it.
    Registrator::AgentWithDialogInfo& lamps() { return *sip->dialogInfoFeature(); }
    std::string lamp(const char* who = "bob") { return str(lamps().get(krel::string_ref(who)).state.to_string()); }

    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<kamailio_process> server;
    std::uint16_t port = 0;
    Sip::global_info global;
    feature_test::Accounts accounts;
    NoAccounts stored;
    LoopbackHost host{global};
    feature_test::WantingController controller;
    std::unique_ptr<Registrator::Agent> sip;
};

TEST_F(DialogInfoPeer, LampFollowsTheWatchedAccountsCall) {
    if (!blf_test::haveBlfPeers())
        GTEST_SKIP() << "kamailio's presence modules or sipp are not installed";
    sipp_process bob({"-sf", Sip::test::write_scenario("blf_bob.xml", blf_test::bobScenario), "-i", "127.0.0.1", "-m",
                      "1", "-nostdin", "-timeout", "30s", "-timeout_error"});
    ASSERT_TRUE(startKamailio(bob.port())) << "kamailio did not start";

    const std::string document =
        "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
        std::to_string(port) +
        "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
        "<blf><item><uri>bob</uri></item></blf></account>";
    sip = std::make_unique<Registrator::Agent>(host, nullptr, &controller, accounts(document), &stored, &accounts.keys);
    std::vector<std::string> seen;
    lamps().changeNotifier().set(krel::callback<void()>([&] {
        const std::string now = lamp();
        if (seen.empty() || seen.back() != now)
            seen.push_back(now);
    }));
    controller.wanted = true;
    sip->refresh();
    // Registered, the agent subscribes by itself; the first NOTIFY (no call yet) makes bob's record.
    ASSERT_TRUE(pump->run_until([&] { return sip->getCurrentRealState() == AgentState::Registered; }, 15000));
    ASSERT_TRUE(pump->run_until([&] { return !lamps().records().empty(); }, 15000));
    EXPECT_EQ(lamp(), "Idle");

    sipp_process carol({"-sf", Sip::test::write_scenario("blf_carol.xml", blf_test::carolScenario), "-i", "127.0.0.1",
                        "-m", "1", "-nostdin", "-timeout", "30s", "-timeout_error",
                        "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(
        pump->run_until([&] { return carol.exited() && seen.size() >= 4 && seen.back() == "Idle"; }, 30000))
        << ::testing::PrintToString(seen) << "\ncarol: " << carol.output() << "\nbob: " << bob.output();
    EXPECT_EQ(carol.status(), 0) << carol.output();
    EXPECT_EQ(seen, (std::vector<std::string>{"Idle", "Ringing", "Established", "Idle"}));
}

// The resets the registration's coming and going makes: "Soft" ends bob's subscription but keeps it,
// and the next heartbeat subscribes it again; "Hard" drops it, and the next heartbeat makes a new
// one. Either way bob waits for his first status until the notifier's next report.
TEST_F(DialogInfoPeer, ResetSubscriptionsAreMadeAgainByTheNextHeartbeat) {
    if (!blf_test::haveBlfPeers())
        GTEST_SKIP() << "kamailio's presence modules or sipp are not installed";
    ASSERT_TRUE(startKamailio(Sip::test::free_udp_port())) << "kamailio did not start";
    const std::string document =
        "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
        std::to_string(port) +
        "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
        "<blf><item><uri>bob</uri></item></blf></account>";
    sip = std::make_unique<Registrator::Agent>(host, nullptr, &controller, accounts(document), &stored, &accounts.keys);
    controller.wanted = true;
    sip->refresh();
    ASSERT_TRUE(pump->run_until([&] { return sip->getCurrentRealState() == AgentState::Registered; }, 15000));
    ASSERT_TRUE(pump->run_until([&] { return !lamps().records().empty(); }, 15000));
    auto* separate = dynamic_cast<Registrator::DialogSubscriptionAgentSeparate*>(lamps().subscriptionAgent());
    ASSERT_NE(separate, nullptr);
    using Reset = Registrator::DialogSubscriptionAgent::ResetType;
    for (const Reset& type : {Reset::Soft(), Reset::Hard()}) {
        SCOPED_TRACE(str(type.to_string()));
        lamps().resetDialogEvents(type);
        EXPECT_EQ(separate->subscriptionCount(), type.get() == Reset::id::Soft ? 1u : 0u);
        ASSERT_EQ(lamps().waiting().size(), 1u) << "bob waits for his first status";
        EXPECT_EQ(lamp(), "Idle") << "the record stays through a short outage";
        lamps().heartBeatDialogEvents();
        EXPECT_EQ(separate->subscriptionCount(), 1u);
        ASSERT_TRUE(pump->run_until([&] { return lamps().waiting().empty(); }, 15000)) << "no new report";
        EXPECT_EQ(lamp(), "Idle");
    }
}

} // namespace

namespace {

const std::string bobRings =
    "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
    "state=\"full\" entity=\"sip:bob@127.0.0.1\"><dialog id=\"d1\" direction=\"recipient\">"
    "<state>early</state></dialog></dialog-info>";

// A registrar and notifier played by sipp: the REGISTER is answered at "reg"; the SUBSCRIBE (which
// must match every one of `checks`) gets `answer`, and with 200 two NOTIFYs follow, `first` (bob's phone
// rings by default) and then `second`, both of `type`.
std::string notifierScenario(const std::string& answer, const std::string& second,
                             const std::string& first = bobRings,
                             const std::string& type = "application/dialog-info+xml",
                             const std::vector<std::string>& checks = {"Event: dialog"}) {
    const std::string notify = "<send><![CDATA[\n\nNOTIFY [$c] SIP/2.0\nVia: SIP/2.0/[transport] "
                               "[local_ip]:[local_port];branch=[branch]\n"
                               "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]blf\nTo: "
                               "[$f]\n[last_Call-ID:]\nCSeq: [cseq] NOTIFY\n"
                               "Contact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: dialog\n"
                               "Subscription-State: active;expires=300\nContent-Type: " +
                               type +
                               "\n"
                               "Content-Length: [len]\n\n";
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"notifier\">\n"
        "<recv request=\"REGISTER\" optional=\"true\" next=\"reg\"/>\n"
        "<recv request=\"SUBSCRIBE\">\n<action>\n"
        "<ereg regexp=\"sip:alice@[0-9.]+:[0-9]+\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" "
        "assign_to=\"c\"/>\n"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"f\"/>\n";
    std::string references = "c,f";
    for (std::size_t i = 0; i < checks.size(); ++i) {
        xml += "<ereg regexp=\"" + checks[i] + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"e" +
               std::to_string(i) + "\"/>\n";
        references += ",e" + std::to_string(i);
    }
    xml += "</action>\n</recv>\n"
           "<send><![CDATA[\n\nSIP/2.0 " +
           answer +
           " Answer\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]blf\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>\nExpires: 300\nContent-Length: "
           "0\n\n]]></send>\n";
    if (answer == "200")
        xml += "<pause milliseconds=\"100\"/>\n" + notify + first +
               "\n]]></send>\n<recv response=\"200\"/>\n" + notify + second +
               "\n]]></send>\n<recv response=\"200\"/>\n";
    return xml +
           "<nop next=\"end\"/>\n<label id=\"reg\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 "
           "OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n"
           "[last_CSeq:]\n[last_Contact:]\nContent-Length: 0\n\n]]></send>\n"
           "<label id=\"end\"/>\n<Reference variables=\"" +
           references + "\"/>\n</scenario>\n";
}

class DialogInfoNotifier : public DialogInfoPeer {
protected:
    // alice registers with the notifier and subscribes to bob; true once the scenario has ended.
    bool runWith(sipp_process& notifier, const std::string& blf = "<blf><item><uri>bob</uri></item></blf>") {
        const std::string document =
            "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
            std::to_string(notifier.port()) +
            "</host><transport>udp</transport><listeningPort>0</listeningPort>" + blf + "</account>";
        sip = std::make_unique<Registrator::Agent>(host, nullptr, &controller, accounts(document), &stored, &accounts.keys);
        controller.wanted = true;
        sip->refresh();
        return pump->run_until([&] { return notifier.exited(); }, 15000);
    }
};

// A notifier that breaks off its report: the broken NOTIFY is answered, logged and changes nothing.
TEST_F(DialogInfoNotifier, TruncatedReportIsLoggedAndTheLampKept) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    struct Errors final : krel::incident::consumer {
        Errors()
            : consumer(krel::make_shared<krel::incident::filter_function>(
                  [](const krel::incident::filter_input& in) {
                      return in.level >= 4 ? krel::incident::filter_result::deliver
                                           : krel::incident::filter_result::none;
                  })) {}
        void consume(krel::shared_ptr<const krel::incident::entry> e) override {
            lines.push_back(str(e->message.view()));
        }
        std::vector<std::string> lines;
    } errors;
    const std::string truncated =
        "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
        "version=\"2\" state=\"full\" entity=\"sip:bob@127.0.0.1\"><dialog id=\"d1\"><state>term";
    sipp_process notifier(
        {"-sf", Sip::test::write_scenario("blf_truncated.xml", notifierScenario("200", truncated)), "-i",
         "127.0.0.1", "-m", "2", "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
    ASSERT_TRUE(runWith(notifier)) << notifier.output();
    EXPECT_EQ(notifier.status(), 0) << notifier.output();
    pump->run_until_idle();
    EXPECT_EQ(lamp(), "Ringing");
    ASSERT_EQ(lamps().records().size(), 1u);
    EXPECT_EQ(lamps().records()[0].version, 1);
    bool logged = false;
    for (const std::string& line : errors.lines)
        logged = logged || line.find("failed to parse dialog XML") != std::string::npos;
    EXPECT_TRUE(logged) << ::testing::PrintToString(errors.lines);
}

// A notifier that does not know the entity: its lamp reads "Not Found".
TEST_F(DialogInfoNotifier, RefusedSubscriptionAnswersNotFound) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    sipp_process notifier({"-sf", Sip::test::write_scenario("blf_refused.xml", notifierScenario("404", "")),
                           "-i", "127.0.0.1", "-m", "2", "-t", "u1", "-nostdin", "-timeout", "15s",
                           "-timeout_error"});
    ASSERT_TRUE(runWith(notifier)) << notifier.output();
    ASSERT_TRUE(pump->run_until([&] { return lamp() == "Not Found"; }, 5000)) << lamp();
}

// A list subscription (RFC 4662): one SUBSCRIBE to the list URI that asks for event lists, and one
// multipart NOTIFY whose dialog-info parts each set their entity's lamp.
TEST_F(DialogInfoNotifier, ListSubscriptionReportsEveryEntityOfItsMultipartNotify) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    const std::string carolTalks =
        "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
        "version=\"4\" state=\"full\" entity=\"sip:carol@127.0.0.1\"><dialog id=\"c1\">"
        "<state>confirmed</state></dialog></dialog-info>";
    const std::string list =
        "--bnd\nContent-Type: application/rlmi+xml\n\n<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
        "uri=\"sip:blf-list@127.0.0.1\" version=\"1\" fullState=\"true\"/>\n"
        "--bnd\nContent-Type: application/dialog-info+xml\n\n" +
        bobRings +
        "\n"
        "--bnd\nContent-Type: application/dialog-info+xml\n\n" +
        carolTalks + "\n--bnd--";
    sipp_process notifier(
        {"-sf",
         Sip::test::write_scenario(
             "blf_list.xml", notifierScenario("200", list, list,
                                              "multipart/related;type=\"application/rlmi+xml\";boundary=bnd",
                                              {"SUBSCRIBE sip:blf-list@127.0.0.1:[0-9]+ SIP/2.0",
                                               "Supported: .*eventlist", "Accept: .*multipart/related"})),
         "-i", "127.0.0.1", "-m", "2", "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
    ASSERT_TRUE(runWith(notifier, "<blfMonitoredListUri>sip:blf-list@127.0.0.1</blfMonitoredListUri>"
                                  "<blf><item><uri>bob</uri></item><item><uri>carol</uri></item></blf>"))
        << notifier.output();
    EXPECT_EQ(notifier.status(), 0) << notifier.output();
    EXPECT_EQ(lamp("bob"), "Ringing");
    EXPECT_EQ(lamp("carol"), "Established");
}

// With "maxActiveSipSubscribeTransactions" at 1, the per-entry agent keeps one SUBSCRIBE in flight and
// starts the next entry's at a heartbeat after the previous one was answered.
TEST_F(DialogInfoNotifier, OneSubscribeInFlightAtATime) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"subscriptions\">\n"
        "<recv request=\"REGISTER\" optional=\"true\" next=\"reg\"/>\n"
        "<recv request=\"SUBSCRIBE\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 "
        "OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]s[call_number]\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContact: <sip:s@[local_ip]:[local_port]>\nExpires: 300\nContent-Length: "
        "0\n\n]]></send>\n"
        "<nop next=\"end\"/>\n<label id=\"reg\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 "
        "OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n"
        "[last_CSeq:]\n[last_Contact:]\nContent-Length: 0\n\n]]></send>\n<label id=\"end\"/>\n</scenario>\n";
    sipp_process notifier({"-sf", Sip::test::write_scenario("blf_one_at_a_time.xml", xml), "-i", "127.0.0.1",
                           "-m", "4", "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
    const std::string document =
        "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
        std::to_string(notifier.port()) +
        "</host><transport>udp</transport><listeningPort>0</listeningPort><blf><item><uri>bob</uri>"
        "</item><item><uri>carol</uri></item><item><uri>dave</uri></item></blf></account>";
    accounts.keys.maxActiveSipSubscribeTransactions.setStringValue(krel::string_ref("1"));
    sip = std::make_unique<Registrator::Agent>(host, nullptr, &controller, accounts(document), &stored, &accounts.keys);
    controller.wanted = true;
    sip->refresh();
    ASSERT_TRUE(pump->run_until([&] { return sip->getCurrentRealState() == AgentState::Registered; }, 15000));
    auto* separate = dynamic_cast<Registrator::DialogSubscriptionAgentSeparate*>(lamps().subscriptionAgent());
    ASSERT_NE(separate, nullptr);
    // The agent subscribes as it becomes registered; asking again changes nothing while one is in flight.
    lamps().subscribeForDialogEvents();
    EXPECT_EQ(separate->subscriptionCount(), 1u);
    lamps().heartBeatDialogEvents();
    EXPECT_EQ(separate->subscriptionCount(), 1u) << "the first is still in flight";
    std::vector<std::size_t> counts;
    ASSERT_TRUE(pump->run_until(
        [&] {
            lamps().heartBeatDialogEvents();
            if (counts.empty() || counts.back() != separate->subscriptionCount())
                counts.push_back(separate->subscriptionCount());
            return separate->subscriptionCount() == 3 && notifier.exited();
        },
        15000))
        << notifier.output();
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3})) << "one more per answered SUBSCRIBE";
    EXPECT_EQ(notifier.status(), 0) << notifier.output();
}

} // namespace
