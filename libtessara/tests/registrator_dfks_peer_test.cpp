// The feature-key client of a registered SIP agent against sipp as registrar and feature server on
// 127.0.0.1. Once registered the client subscribes to the account's features; the server's first
// NOTIFY (do-not-disturb on, forward-always to a number, forward-busy off, one part each) reaches the
// stored account and the agent; the user's do-not-disturb off goes to the server as a SetDoNotDisturb
// request in a SUBSCRIBE of the same dialog, and the server's answering NOTIFY reaches the account
// again. sipp logs every SUBSCRIBE it receives, which the test reads back as they were on the wire,
// and traces every datagram, from which it counts the answers to each NOTIFY.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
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

// An in-dialog SUBSCRIBE's 2xx, from the headers `request` kept: by then the last message received may
// be the answer to a NOTIFY instead.
std::string answerKept() {
    return "<send><![CDATA[\n\nSIP/2.0 200 OK\nVia:[$via]\nFrom:[$from]\nTo:[$to]\nCall-ID:[$callid]\n"
           "CSeq:[$cseq]\nContact: <sip:features@[local_ip]:[local_port]>\nExpires: 300\n"
           "Content-Length: 0\n\n]]></send>\n";
}

// An empty content type sends no body. Its answer is not waited for here (see `awaitAnswer`).
std::string notify(int cseq, const std::string& contentType, const std::string& body,
                   const std::string& state = "active;expires=300") {
    return "<send><![CDATA[\n\nNOTIFY sip:alice@127.0.0.1:[$cport] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:alice@127.0.0.1:[local_port]>;tag=[pid]n[call_number]\n"
           "To: <sip:alice@127.0.0.1:[local_port]>;tag=[$ftag]\n"
           "Call-ID: [call_id]\nCSeq: " +
           std::to_string(cseq) +
           " NOTIFY\nContact: <sip:features@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
           "Event: as-feature-event\nSubscription-State: " +
           state + "\n" + (contentType.empty() ? "" : "Content-Type: " + contentType + "\n") +
           "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

// The whole request as received ([last_message] is still the message before it while its own
// actions run).
std::string logged() {
    return std::string("<ereg regexp=\".*\" search_in=\"msg\" assign_to=\"whole\"/>\n<log message=\"") + mark +
           "\n[$whole]\"/>\n";
}

// An in-dialog SUBSCRIBE, logged, its headers kept for `answerKept`; `attributes` go on the step.
std::string request(const std::string& attributes = "") {
    std::string xml = "<recv request=\"SUBSCRIBE\"" + attributes + ">\n<action>\n";
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        std::string variable;
        for (const char* c = name; *c; ++c)
            if (*c != '-')
                variable += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        xml += std::string("<ereg regexp=\".*\" search_in=\"hdr\" header=\"") + name + ":\" assign_to=\"" + variable +
               "\"/>\n";
    }
    return xml + logged() + "</action>\n</recv>\n";
}

// The answer to the NOTIFY just sent; when `next`, the client's next SUBSCRIBE too, in either order:
// nothing holds the client's next request back until that answer has left.
std::string awaitAnswer(int n, bool next) {
    if (!next)
        return "<recv response=\"200\"/>\n";
    const std::string answered = "answered" + std::to_string(n);
    const std::string requested = "requested" + std::to_string(n);
    return "<recv response=\"200\" optional=\"true\" next=\"" + answered + "\"/>\n" + request() +
           "<recv response=\"200\"/>\n<nop next=\"" + requested + "\"/>\n<label id=\"" + answered + "\"/>\n" +
           request() + "<label id=\"" + requested + "\"/>\n";
}

// The server's features at subscription time: do-not-disturb on, forward-always to 5551234,
// forward-busy off; no-answer is not reported.
std::string firstReport() {
    return eventParts({dndEvent(true), forwardingEvent("forwardImmediate", true, "5551234"),
                       forwardingEvent("forwardBusy", false, "")});
}

// Each new dialog: the SUBSCRIBE, its 2xx and the first report; then one Set request per entry of
// `answers`, each answered by a NOTIFY of that body (multipart when it starts with "--"), after the
// request's 2xx or, when `reportFirst`, before it; then, when `terminate`, one more Set request that
// the server answers only with a NOTIFY that ends the subscription. REGISTERs (a call each) are
// answered with 200.
std::string scenario(const std::vector<std::string>& answers, bool terminate, bool reportFirst = false) {
    const std::size_t requests = answers.size() + (terminate ? 1 : 0);
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"feature server\">\n"
                                  "<recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n"
                                  "<recv request=\"SUBSCRIBE\">\n<action>\n"
                                  "<ereg regexp=\"tag=([^;> ]+)\" search_in=\"hdr\" header=\"From:\" assign_to=\"junk,ftag\"/>\n"
                                  "<ereg regexp=\"@127.0.0.1:([0-9]+)\" search_in=\"hdr\" header=\"Contact:\" "
                                  "assign_to=\"junk2,cport\"/>\n") +
                      logged() + "</action>\n</recv>\n" +
                      answer("Contact: <sip:features@[local_ip]:[local_port]>\nExpires: 300\n") +
                      notify(1, "multipart/mixed;boundary=" + eventBoundary, firstReport()) +
                      awaitAnswer(1, requests > 0);
    int cseq = 2;
    for (const std::string& event : answers) {
        const std::string report =
            notify(cseq, event.rfind("--", 0) == 0 ? "multipart/mixed;boundary=" + eventBoundary
                                                   : std::string("application/x-as-feature-event+xml"),
                   event);
        const bool next = static_cast<std::size_t>(cseq) <= requests;
        const std::string n = std::to_string(cseq);
        if (reportFirst) {
            // The next request can only follow the 2xx, which waits for the report's answer.
            xml += report + awaitAnswer(cseq, false) + answerKept() + (next ? request() : std::string());
        } else {
            // sipp takes no message between two steps that send: one arriving then is unexpected to it
            // and ends the dialog. A queued request follows the 2xx at once, so it is awaited before
            // the report; one that does not come soon is the user's next change, which waits for it.
            xml += answerKept();
            if (next)
                xml += request(" timeout=\"500\" ontimeout=\"late" + n + "\"") + report +
                       "<recv response=\"200\"/>\n<nop next=\"requested" + n + "\"/>\n<label id=\"late" + n +
                       "\"/>\n";
            xml += report + awaitAnswer(cseq, next);
        }
        ++cseq;
    }
    // The last request is not answered: the server ends the subscription instead.
    if (terminate)
        xml += notify(cseq, "", "", "terminated;reason=deactivated") + awaitAnswer(cseq, false);
    return xml + "<nop next=\"end\"/>\n<label id=\"register\"/>\n" + answer("[last_Contact:];expires=300\nExpires: 300\n") +
           "<label id=\"end\"/>\n<Reference variables=\"junk,junk2,whole\"/>\n</scenario>\n";
}

// A server without the package: it refuses the SUBSCRIBE with 489 and answers REGISTERs.
std::string refusingScenario() {
    return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"no feature server\">\n"
                       "<recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n"
                       "<recv request=\"SUBSCRIBE\">\n<action>\n") +
           logged() + "</action>\n</recv>\n" +
           "<send><![CDATA[\n\nSIP/2.0 489 Bad Event\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]n[call_number]\n"
           "[last_Call-ID:]\n[last_CSeq:]\nAllow-Events: message-summary\nContent-Length: 0\n\n]]></send>\n"
           "<nop next=\"end\"/>\n<label id=\"register\"/>\n" + answer("[last_Contact:];expires=300\nExpires: 300\n") +
           "<label id=\"end\"/>\n<Reference variables=\"whole\"/>\n</scenario>\n";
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

// From sipp's trace of every datagram: per NOTIFY of the server's (Call-ID and CSeq number), how
// often it went out (sipp retransmits one left unanswered) and how many 200s came back for it.
struct NotifyCount {
    int sent = 0;
    int answered = 0;
};
std::map<std::string, NotifyCount> notifyCounts(const std::string& trace) {
    std::ifstream in(trace);
    std::map<std::string, NotifyCount> counts;
    std::string line;
    std::string direction, start, callId, cseq;
    const auto flush = [&] {
        if (cseq.size() > 7 && cseq.compare(cseq.size() - 7, 7, " NOTIFY") == 0) {
            NotifyCount& c = counts[callId + " " + cseq];
            if (direction == "sent" && start.rfind("NOTIFY ", 0) == 0)
                ++c.sent;
            else if (direction == "received" && start.rfind("SIP/2.0 200 ", 0) == 0)
                ++c.answered;
        }
        direction.clear(), start.clear(), callId.clear(), cseq.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("-----", 0) == 0)
            flush();
        else if (line.find(" message sent") != std::string::npos)
            direction = "sent";
        else if (line.find(" message received") != std::string::npos)
            direction = "received";
        else if (start.empty() && !line.empty() && !direction.empty())
            start = line;
        else if (line.rfind("Call-ID:", 0) == 0)
            callId = line.substr(8);
        else if (line.rfind("CSeq:", 0) == 0)
            cseq = line.substr(5);
    }
    flush();
    return counts;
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
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        if (!log.empty() && !::testing::Test::HasFailure()) {
            std::filesystem::remove(log, ignored);
            std::filesystem::remove(log + ".wire", ignored);
        }
    }

    // sipp on the scenario, its SUBSCRIBEs logged. No call count: every account change registers
    // again, each REGISTER a call of its own.
    void startServer(const std::vector<std::string>& answers, bool terminate, bool reportFirst = false) {
        startServer(scenario(answers, terminate, reportFirst));
    }
    void startServer(const std::string& xml) {
        path = Sip::test::write_scenario("dfks_server.xml", xml);
        log = (std::filesystem::temp_directory_path() /
               ("dfks_sipp_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log"))
                  .string();
        sipp = std::make_unique<sipp_process>(std::vector<std::string>{"-sf", path, "-i", "127.0.0.1", "-t", "u1",
                                                                       "-nostdin", "-timeout", "30s", "-timeout_error",
                                                                       "-trace_logs", "-log_file", log, "-trace_msg", "-message_file",
                                                                       log + ".wire"});
        port = std::to_string(sipp->port());
    }
    std::string document(const std::string& items) const {
        return "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" + port +
               "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
               "<dfks>1</dfks>" +
               items + "</account>";
    }
    // The agent on the stored account, registering.
    void registerAgent(const std::string& items) {
        stored.put(document(items));
        agent = std::make_unique<Agent>(host, nullptr, &controller, feature_test::accountFrom(document(items), keys),
                                        &stored, &keys);
        controller.wanted = true;
        agent->refresh();
    }
    // The same; true once the first report is in the stored account.
    bool startAgent(const std::string& items) {
        registerAgent(items);
        return agent->dfksClient() && storedBecomes("immediateDnd", "1 (gui)");
    }
    bool storedBecomes(const char* key, const std::string& value) {
        return pump->run_until([&] { return stored.key("acc1", key) == value || sipp->exited(); }, 20000) &&
               stored.key("acc1", key) == value;
    }
    // As the user's edit reaches the agent: stored first, then applied.
    void change(const std::string& items) {
        stored.put(document(items));
        ASSERT_TRUE(agent->updateAccount(feature_test::accountFrom(document(items), keys)));
    }
    // The SUBSCRIBEs sipp received, once it has been stopped (its log is complete then).
    std::vector<std::string> received() {
        EXPECT_FALSE(sipp->exited()) << sipp->output();
        sipp->terminate();
        return subscribes(log);
    }
    // Two changes queued behind each other, then one that the server cuts short by ending the
    // subscription; the server reports each change after its request's 2xx or, when `reportFirst`,
    // before it (while the request is still in flight).
    void changesGoOneAtATime(bool reportFirst);

    std::unique_ptr<krel::message_pump> pump;
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    LoopbackHost host{global};
    feature_test::WantingController controller;
    StoredAccounts stored;
    std::string path;
    std::string log;
    std::unique_ptr<sipp_process> sipp;
    std::string port;
    std::unique_ptr<Agent> agent;
};

// The Set request's root element and its children as "name=text".
std::vector<std::string> setRequest(const std::string& message) {
    const std::size_t at = message.find("\r\n\r\n");
    krel::xml::tree request;
    if (at == std::string::npos || !request.parse(krel::string_ref(message.substr(at + 4))))
        return {"(no XML body)"};
    std::vector<std::string> fields{str(request.name.view())};
    for (const krel::xml::tree& field : request.nodes)
        fields.push_back(str(field.name.view()) + "=" + str(field.data.view()));
    return fields;
}

TEST_F(DfksPeer, TheServersFeaturesReachTheAccountAndTheUsersChangeReachesTheServer) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    // The server takes the change and reports a change of its own with it.
    startServer({eventParts({dndEvent(false), forwardingEvent("forwardImmediate", false, "")})}, false);
    // Registered, subscribed, and the first NOTIFY merged into the stored account.
    ASSERT_TRUE(startAgent("<immediateDnd>0</immediateDnd><forwardingEnabled>0</forwardingEnabled>"
                           "<forwardingNumber>111</forwardingNumber>"))
        << sipp->output();
    EXPECT_EQ(agent->dfksClient()->state(), Broadsoft::Dfks::synchronised);
    EXPECT_EQ(stored.key("acc1", "forwardingEnabled"), "1 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingNumber"), "5551234 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingBusyEnabled"), "0 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingBusyNumber"), "-");
    EXPECT_TRUE(agent->account().immediateDnd);
    EXPECT_TRUE(agent->account().forwardingEnabled);
    EXPECT_EQ(str(agent->account().forwardingNumber.text.view()), "5551234");

    // The user switches do-not-disturb off: one Set request, in the subscription's dialog. The
    // no-answer forwarding, pushed into the client as off but never reported, is not asked for.
    change("<immediateDnd>0</immediateDnd><forwardingEnabled>1</forwardingEnabled>"
           "<forwardingNumber>5551234</forwardingNumber><forwardingBusyEnabled>0</forwardingBusyEnabled>");
    ASSERT_TRUE(storedBecomes("forwardingEnabled", "0 (gui)")) << sipp->output();
    EXPECT_EQ(stored.key("acc1", "immediateDnd"), "0 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingNumber"), "5551234") << "kept while the forwarding is off";
    EXPECT_FALSE(agent->account().immediateDnd);
    EXPECT_FALSE(agent->account().forwardingEnabled);
    EXPECT_EQ(agent->dfksClient()->queuedRequests(), 0);

    const std::vector<std::string> requests = received();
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
    EXPECT_NE(set.find("xmlns=\"" + eventNamespace + "\""), std::string::npos);
    EXPECT_EQ(setRequest(set), (std::vector<std::string>{"SetDoNotDisturb", "device=alice", "doNotDisturbOn=false"}));
}

void DfksPeer::changesGoOneAtATime(bool reportFirst) {
    // The first answer reports a change of the server's own, while the second request is still on
    // its way; the second answer gives the target in the server's form.
    startServer({eventParts({dndEvent(false), forwardingEvent("forwardImmediate", false, "")}),
                 forwardingEvent("forwardBusy", true, "0042")},
                true, reportFirst);
    const std::string first = "<immediateDnd>1</immediateDnd><forwardingEnabled>1</forwardingEnabled>"
                              "<forwardingNumber>5551234</forwardingNumber>";
    ASSERT_TRUE(startAgent(first)) << sipp->output();

    // Two items changed at once: the second request waits for the first one's answer, since the
    // subscription carries one body per SUBSCRIBE.
    change("<immediateDnd>0</immediateDnd><forwardingEnabled>1</forwardingEnabled>"
           "<forwardingNumber>5551234</forwardingNumber><forwardingBusyEnabled>1</forwardingBusyEnabled>"
           "<forwardingBusyNumber>42</forwardingBusyNumber>");
    EXPECT_EQ(agent->dfksClient()->queuedRequests(), 1);
    // The server's report on the other features does not undo the busy forwarding still asked for.
    ASSERT_TRUE(storedBecomes("forwardingEnabled", "0 (gui)")) << sipp->output();
    EXPECT_EQ(stored.key("acc1", "forwardingBusyEnabled"), "1 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingBusyNumber"), "42 (gui)");
    ASSERT_TRUE(storedBecomes("forwardingBusyNumber", "0042 (gui)")) << sipp->output();
    EXPECT_EQ(stored.key("acc1", "immediateDnd"), "0 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingBusyEnabled"), "1 (gui)");

    // The next change meets a server that ends the subscription instead of answering; the client
    // subscribes again in a new dialog, without the request that was cut short, and takes the
    // server's states of then.
    change("<immediateDnd>1</immediateDnd><forwardingEnabled>0</forwardingEnabled>"
           "<forwardingNumber>5551234</forwardingNumber><forwardingBusyEnabled>1</forwardingBusyEnabled>"
           "<forwardingBusyNumber>0042</forwardingBusyNumber>");
    ASSERT_TRUE(storedBecomes("forwardingBusyEnabled", "0 (gui)")) << sipp->output();
    EXPECT_EQ(stored.key("acc1", "immediateDnd"), "1 (gui)");
    EXPECT_EQ(stored.key("acc1", "forwardingEnabled"), "1 (gui)");
    EXPECT_EQ(agent->dfksClient()->state(), Broadsoft::Dfks::synchronised);

    // sipp writes a message to its trace after sending it, so the last report can be taken here
    // before its lines are in the trace, and stopping sipp then loses them: wait for them first.
    EXPECT_TRUE(pump->run_until([&] { return notifyCounts(log + ".wire").size() >= 5; }, 10000));
    const std::vector<std::string> requests = received();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(setRequest(requests[1]), (std::vector<std::string>{"SetDoNotDisturb", "device=alice", "doNotDisturbOn=false"}));
    EXPECT_EQ(header(requests[1], "CSeq"), "2 SUBSCRIBE");
    EXPECT_EQ(setRequest(requests[2]),
              (std::vector<std::string>{"SetForwarding", "device=alice", "forwardingType=forwardBusy",
                                        "activateForward=true", "forwardDN=42"}));
    EXPECT_EQ(header(requests[2], "CSeq"), "3 SUBSCRIBE");
    EXPECT_EQ(header(requests[2], "Call-ID"), header(requests[0], "Call-ID"));
    EXPECT_EQ(setRequest(requests[3]), (std::vector<std::string>{"SetDoNotDisturb", "device=alice", "doNotDisturbOn=true"}));
    EXPECT_NE(header(requests[4], "Call-ID"), header(requests[0], "Call-ID")) << "a new dialog";
    EXPECT_EQ(header(requests[4], "To").find(";tag="), std::string::npos);
    EXPECT_EQ(header(requests[4], "Content-Length"), "0") << requests[4];

    // No report was answered twice, whichever came first: its answer or the request it answers. (The
    // scenario itself waits for the answer to each one but the last, which sipp may not have read yet
    // when it is stopped.)
    const std::map<std::string, NotifyCount> notifies = notifyCounts(log + ".wire");
    EXPECT_EQ(notifies.size(), 5u) << "four in the first dialog, the first report of the second";
    for (const auto& [which, count] : notifies) {
        EXPECT_GE(count.sent, 1) << which;
        EXPECT_LE(count.answered, count.sent) << which;
    }
}

TEST_F(DfksPeer, ChangesGoOneAtATimeAndAnEndedSubscriptionIsRenewed) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    changesGoOneAtATime(false);
}

// A report may overtake the 2xx of the request it answers: it is taken (and answered once) while the
// request is in flight, and the next request still waits for that 2xx.
TEST_F(DfksPeer, AReportBeforeTheRequestsAnswerIsTakenAndTheQueueStillWaits) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    changesGoOneAtATime(true);
}

TEST_F(DfksPeer, AServerWithoutThePackageRefusesOnceAndNothingChanges) {
    if (!Sip::test::have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    startServer(refusingScenario());
    registerAgent("<immediateDnd>1</immediateDnd>");
    ASSERT_NE(agent->dfksClient(), nullptr);
    ASSERT_TRUE(pump->run_until([&] { return agent->dfksClient()->failed() || sipp->exited(); }, 20000))
        << sipp->output();
    EXPECT_EQ(agent->dfksClient()->state(), Broadsoft::Dfks::idle);
    EXPECT_EQ(agent->getCurrentRealState(), Registrator::State::Type::Registered);
    EXPECT_EQ(stored.key("acc1", "immediateDnd"), "1");

    // Another change of the account neither subscribes again nor sends the change anywhere.
    change("<immediateDnd>0</immediateDnd>");
    pump->run_until_idle();
    EXPECT_TRUE(agent->dfksClient()->failed());
    EXPECT_EQ(received().size(), 1u);
}

} // namespace
