// The feature-key client of a registered SIP agent against sipp as registrar and feature server on
// 127.0.0.1. Once registered the client subscribes to the account's features; the server's first
// NOTIFY (do-not-disturb on, forward-always to a number, forward-busy off, one part each) reaches the
// stored account and the agent; the user's do-not-disturb off goes to the server as a SetDoNotDisturb
// request in a SUBSCRIBE of the same dialog, and the server's answering NOTIFY reaches the account
// again. sipp logs every SUBSCRIBE it receives, which the test reads back as they were on the wire.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "registrator_dfks_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/BroadSoft/Dfks.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace {

using Registrator::Agent;
using Sip::test::sipp_process;
using namespace dfks_test;

// Every message of the feature server's dialog is logged between these marks.
const char* const mark = "=====SUBSCRIBE";

std::string answer(const std::string& extra) {
    return "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]n[call_number]\n"
           "[last_Call-ID:]\n[last_CSeq:]\n" +
           extra + "Content-Length: 0\n\n]]></send>\n";
}

std::string notify(int cseq, const std::string& contentType, const std::string& body) {
    return "<send><![CDATA[\n\nNOTIFY sip:alice@127.0.0.1:[$cport] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:alice@127.0.0.1:[local_port]>;tag=[pid]n[call_number]\n"
           "To: <sip:alice@127.0.0.1:[local_port]>;tag=[$ftag]\n"
           "Call-ID: [call_id]\nCSeq: " +
           std::to_string(cseq) +
           " NOTIFY\nContact: <sip:features@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
           "Event: as-feature-event\nSubscription-State: active;expires=300\nContent-Type: " +
           contentType + "\nContent-Length: [len]\n\n" + body + "]]></send>\n<recv response=\"200\"/>\n";
}

// The whole request as received ([last_message] is still the message before it while its own
// actions run).
std::string logged() {
    return std::string("<ereg regexp=\".*\" search_in=\"msg\" assign_to=\"whole\"/>\n<log message=\"") + mark +
           "\n[$whole]\"/>\n";
}

std::string scenario() {
    const std::string first =
        eventParts({dndEvent(true), forwardingEvent("forwardImmediate", true, "5551234"),
                    forwardingEvent("forwardBusy", false, "")});
    return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"feature server\">\n"
                       "<recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n"
                       "<recv request=\"SUBSCRIBE\">\n<action>\n"
                       "<ereg regexp=\"tag=([^;> ]+)\" search_in=\"hdr\" header=\"From:\" assign_to=\"junk,ftag\"/>\n"
                       "<ereg regexp=\"@127.0.0.1:([0-9]+)\" search_in=\"hdr\" header=\"Contact:\" "
                       "assign_to=\"junk2,cport\"/>\n") +
           logged() + "</action>\n</recv>\n" +
           answer("Contact: <sip:features@[local_ip]:[local_port]>\nExpires: 300\n") +
           notify(1, "multipart/mixed;boundary=" + eventBoundary, first) +
           // The set operation, then the state the server made of it.
           "<recv request=\"SUBSCRIBE\">\n<action>\n" + logged() + "</action>\n</recv>\n" +
           answer("Contact: <sip:features@[local_ip]:[local_port]>\nExpires: 300\n") +
           notify(2, "application/x-as-feature-event+xml", dndEvent(false)) + "<nop next=\"end\"/>\n" +
           "<label id=\"register\"/>\n" +
           answer("[last_Contact:];expires=300\nExpires: 300\n") +
           "<label id=\"end\"/>\n<Reference variables=\"junk,junk2,whole\"/>\n</scenario>\n";
}

// The SUBSCRIBEs sipp logged, each as received.
std::vector<std::string> subscribes(const std::string& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<std::string> found;
    for (std::size_t at = all.find(mark); at != std::string::npos;) {
        std::size_t start = at + std::string(mark).size();
        while (start < all.size() && (all[start] == '\r' || all[start] == '\n'))
            ++start;
        const std::size_t next = all.find(mark, start);
        found.push_back(all.substr(start, next == std::string::npos ? std::string::npos : next - start));
        at = next;
    }
    return found;
}

// The value of the first header line of that name ("" when there is none).
std::string header(const std::string& message, const std::string& name) {
    const std::string key = "\n" + name + ":";
    const std::size_t at = message.find(key);
    if (at == std::string::npos)
        return "";
    std::size_t start = at + key.size();
    while (start < message.size() && message[start] == ' ')
        ++start;
    const std::size_t end = message.find_first_of("\r\n", start);
    return message.substr(start, end - start);
}

class DfksPeer : public ::testing::Test {
protected:
    DfksPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~DfksPeer() override {
        agent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    std::unique_ptr<krel::message_pump> pump;
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    LoopbackHost host{global};
    feature_test::WantingController controller;
    StoredAccounts stored;
    std::unique_ptr<Agent> agent;
};

TEST_F(DfksPeer, TheServersFeaturesReachTheAccountAndTheUsersChangeReachesTheServer) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    const std::string path = Sip::test::write_scenario("dfks_server.xml", scenario());
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("dfks_sipp_" + std::to_string(::getpid()) + ".log"))
                                .string();
    // No call count: every account change registers again, each REGISTER a call of its own.
    sipp_process sipp({"-sf", path, "-i", "127.0.0.1", "-t", "u1", "-nostdin", "-timeout", "30s",
                       "-timeout_error", "-trace_logs", "-log_file", log});
    const std::string port = std::to_string(sipp.port());
    auto document = [&](const std::string& items) {
        return "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" + port +
               "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
               "<dfks>1</dfks>" +
               items + "</account>";
    };
    const std::string before = "<immediateDnd>0</immediateDnd><forwardingEnabled>0</forwardingEnabled>"
                               "<forwardingNumber>111</forwardingNumber>";
    stored.put(document(before));
    agent = std::make_unique<Agent>(host, nullptr, &controller, feature_test::accountFrom(document(before), keys),
                                    &stored, &keys);
    ASSERT_NE(agent->dfksClient(), nullptr);
    controller.wanted = true;
    agent->refresh();

    // Registered, subscribed, and the first NOTIFY merged into the stored account.
    ASSERT_TRUE(pump->run_until([&] { return stored.key("acc1", "immediateDnd") == "1 (gui)" || sipp.exited(); },
                                20000))
        << sipp.output();
    EXPECT_EQ(agent->dfksClient()->state(), Broadsoft::Dfks::synchronised);
    EXPECT_EQ(stored.key("acc1", "forwardingEnabled"), "1 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingNumber"), "5551234 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingBusyEnabled"), "0 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingBusyNumber"), "-");
    EXPECT_TRUE(agent->account().immediateDnd);
    EXPECT_TRUE(agent->account().forwardingEnabled);
    EXPECT_EQ(str(agent->account().forwardingNumber.text.view()), "5551234");

    // The user switches do-not-disturb off: one Set request, in the subscription's dialog.
    const std::string now = "<immediateDnd>0</immediateDnd><forwardingEnabled>1</forwardingEnabled>"
                            "<forwardingNumber>5551234</forwardingNumber><forwardingBusyEnabled>0</forwardingBusyEnabled>";
    ASSERT_TRUE(agent->updateAccount(feature_test::accountFrom(document(now), keys)));
    ASSERT_TRUE(pump->run_until([&] { return stored.key("acc1", "immediateDnd") == "0 (gui)" || sipp.exited(); },
                                20000))
        << sipp.output();
    EXPECT_EQ(stored.key("acc1", "immediateDnd"), "0 (gui)");
    EXPECT_FALSE(agent->account().immediateDnd);
    EXPECT_EQ(agent->dfksClient()->queuedRequests(), 0);
    EXPECT_FALSE(sipp.exited()) << sipp.output();
    sipp.terminate();

    const std::vector<std::string> requests = subscribes(log);
    ASSERT_EQ(requests.size(), 2u) << "an answered report must not be echoed back to the server";
    const std::string& subscribe = requests[0];
    EXPECT_EQ(subscribe.substr(0, subscribe.find_first_of("\r\n")), "SUBSCRIBE sip:alice@127.0.0.1:" + port + " SIP/2.0");
    EXPECT_EQ(header(subscribe, "Event"), "as-feature-event");
    EXPECT_EQ(header(subscribe, "Accept"), "application/x-as-feature-event+xml");
    EXPECT_EQ(header(subscribe, "To"), "<sip:alice@127.0.0.1:" + port + ">");
    EXPECT_EQ(header(subscribe, "From").rfind("<sip:alice@127.0.0.1:" + port + ">;tag=", 0), 0u) << header(subscribe, "From");
    EXPECT_EQ(header(subscribe, "Expires"), "300");
    EXPECT_EQ(header(subscribe, "Content-Length"), "0");
    EXPECT_NE(header(subscribe, "Contact").find("@127.0.0.1:"), std::string::npos);

    const std::string& set = requests[1];
    EXPECT_EQ(set.substr(0, set.find(' ')), "SUBSCRIBE");
    EXPECT_EQ(header(set, "Call-ID"), header(subscribe, "Call-ID"));
    EXPECT_EQ(header(set, "CSeq"), "2 SUBSCRIBE");
    EXPECT_EQ(header(set, "Event"), "as-feature-event");
    EXPECT_EQ(header(set, "Content-Type"), "application/x-as-feature-event+xml");
    EXPECT_NE(header(set, "To").find(";tag="), std::string::npos) << "sent in the dialog";
    const std::string body = set.substr(set.find("\r\n\r\n") + 4);
    krel::xml::tree request;
    ASSERT_TRUE(request.parse(krel::string_ref(body))) << body;
    EXPECT_EQ(str(request.name.view()), "SetDoNotDisturb");
    EXPECT_EQ(str(request.attributes.value_of(krel::string_ref("xmlns")).view()), eventNamespace);
    ASSERT_EQ(request.nodes.size(), 2);
    EXPECT_EQ(str(request.nodes[0].data.view()), "alice");
    EXPECT_EQ(str(request.nodes[1].name.view()), "doNotDisturbOn");
    EXPECT_EQ(str(request.nodes[1].data.view()), "false");

    std::filesystem::remove(path);
    std::filesystem::remove(log);
}

} // namespace
