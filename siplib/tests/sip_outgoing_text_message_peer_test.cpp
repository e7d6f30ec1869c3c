// Outgoing MESSAGE requests of the account's user agent against real peers on 127.0.0.1.
//
// sipp stands where the account's proxy stands and reads the requests as they arrive: a challenge
// answered with the next CSeq and the account's credentials (sipp checks them), a 500 that fails the
// message, and a recipient that never answers, so that the transaction times out. kamailio, as the
// registrar and proxy of alice and bob, relays to baresip registered as bob: the text reaches
// baresip with its content type, an unknown user gets kamailio's 404, and kamailio's own challenge
// of the MESSAGE is answered.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "Sip_UserAgent.h"
#include "baresip_peer_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "sip/sip_error.h"
#include "sip_loopback_user_agent.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = OutgoingTextMessage::State;

krel::auto_ptr<TextMessage> textTo(const std::string& user, const std::string& body) {
    krel::auto_ptr<TextMessage> m(new TextMessage);
    m->contact.user = bytes_of(user);
    m->contact.host = "example.com";
    m->contentType.type = "text/plain";
    m->contentType.params.set(shared_name("charset"), krel::stable_array<char>("UTF-8"));
    m->body = krel::string(bytes_of(body));
    return m;
}

// The value of the first header line of that name; "(none)" without one.
std::string headerLine(const std::string& wire, const std::string& name) {
    const std::string key = "\n" + name + ": ";
    const std::size_t at = wire.find(key);
    if (at == std::string::npos)
        return "(none)";
    const std::size_t from = at + key.size();
    const std::size_t end = wire.find_first_of("\r\n", from);
    return wire.substr(from, end - from);
}

// The requests sipp received, in order, from its message trace.
std::vector<std::string> receivedMessages(const std::string& traceFile) {
    std::ifstream in(traceFile);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    const std::string marker = "message received";
    for (std::size_t at = trace.find(marker); at != std::string::npos; at = trace.find(marker, at + 1)) {
        const std::size_t start = trace.find(":\n\n", at);
        if (start == std::string::npos)
            break;
        const std::size_t next = trace.find("----------------", start);
        out.push_back(trace.substr(start + 3, next == std::string::npos ? std::string::npos : next - start - 3));
    }
    return out;
}

class OutgoingTextMessagePeer : public ::testing::Test {
protected:
    OutgoingTextMessagePeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~OutgoingTextMessagePeer() override {
        messages.clear();
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
        std::error_code ec;
        std::filesystem::remove(traceFile, ec);
    }

    // Sends the message and waits until it has an outcome (or `waitMs` passed).
    OutgoingTextMessage& send(krel::auto_ptr<TextMessage> m, int waitMs = 15000) {
        messages.push_back(ua->sendTextMessage(std::move(m)));
        OutgoingTextMessage& sent = *messages.back();
        const int before = notices;
        sent.notifyStateChanged(krel::make_message([this] { ++notices; }));
        // The notice of the state change is a message of its own, delivered a turn after the change:
        // the wait takes both, or a test reads the count before it could have come.
        pump->run_until([&] { return sent.state() != State::Trying && notices > before; }, waitMs);
        return sent;
    }

    bool run_until(const std::function<bool()>& done, int ms = 15000) { return pump->run_until(done, ms); }

    std::vector<std::string> sippArgs(const std::string& scenario) {
        traceFile = (std::filesystem::temp_directory_path() /
                     ("sip_message_peer_" + std::to_string(::getpid()) + "_" +
                      std::filesystem::path(scenario).stem().string() + ".log"))
                        .string();
        return {"-sf", scenario.find('/') == std::string::npos
                           ? std::string(SIPLIB_TEST_DATA_DIR) + "/sipp/" + scenario + ".xml"
                           : scenario,
                "-i", "127.0.0.1", "-m", "1", "-t", "u1", "-nostdin", "-timeout", "60s", "-timeout_error",
                "-trace_msg", "-message_file", traceFile};
    }

    static std::string errorText(const OutgoingTextMessage& m) {
        krel::error_stack errors;
        m.errors(errors);
        krel::string t;
        errors.to_string(t);
        return str(t.view());
    }

    // Before the pump: a test that runs the transaction timers on it makes a new pump after it.
    std::optional<krel::time::fake_clock> clock;
    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
    std::vector<krel::auto_ptr<OutgoingTextMessage>> messages;
    int notices = 0;
    std::string traceFile;
};

TEST_F(OutgoingTextMessagePeer, a_challenged_message_is_sent_again_with_credentials_and_delivered) {
    sipp_process sipp(sippArgs("message_uas_digest_401"));
    ua = make_loopback_user_agent(global, sipp.port(), "udp");
    OutgoingTextMessage& m = send(textTo("bob", "Hello over the wire"));
    ASSERT_EQ(m.state(), State::Delivered) << errorText(m) << sipp.output();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(str(m.lastResponse().code.view()), "200");
    ASSERT_NE(m.responseHeader("X-Stored-As"), nullptr);
    EXPECT_EQ(str(m.responseHeader("X-Stored-As")->data.view()), "42");
    ASSERT_TRUE(run_until([&] { return sipp.exited(); }));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();

    const std::vector<std::string> received = receivedMessages(traceFile);
    ASSERT_EQ(received.size(), 2u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& wire = received[i];
        EXPECT_EQ(wire.rfind("MESSAGE sip:bob@example.com SIP/2.0\r\n", 0), 0u) << wire;
        EXPECT_EQ(headerLine(wire, "To"), "<sip:bob@example.com>");
        EXPECT_EQ(headerLine(wire, "From").rfind("<sip:alice@example.com>;tag=", 0), 0u) << wire;
        EXPECT_EQ(headerLine(wire, "Max-Forwards"), "70");
        EXPECT_EQ(headerLine(wire, "CSeq"), std::to_string(i + 1) + " MESSAGE");
        EXPECT_EQ(headerLine(wire, "Content-Type"), "text/plain;charset=UTF-8");
        EXPECT_EQ(headerLine(wire, "Content-Length"), "19");
        EXPECT_EQ(headerLine(wire, "Contact"), "(none)");
        EXPECT_NE(wire.find("\r\n\r\nHello over the wire"), std::string::npos) << wire;
        EXPECT_EQ(headerLine(wire, "Call-ID"), headerLine(received[0], "Call-ID"));
        EXPECT_EQ(headerLine(wire, "From"), headerLine(received[0], "From"));
    }
    EXPECT_EQ(headerLine(received[0], "Authorization"), "(none)");
    EXPECT_EQ(headerLine(received[1], "Authorization").rfind("Digest username=\"alice\",realm=\"example.com\"", 0), 0u)
        << received[1];
}

TEST_F(OutgoingTextMessagePeer, a_server_error_fails_the_message_with_the_response) {
    const std::string scenario = write_scenario("message_uas_500.xml", uas_scenario("MESSAGE", "500"));
    sipp_process sipp(sippArgs(scenario));
    ua = make_loopback_user_agent(global, sipp.port(), "udp");
    OutgoingTextMessage& m = send(textTo("bob", "Are you there?"));
    EXPECT_EQ(m.state(), State::Error) << sipp.output();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(str(m.lastResponse().code.view()), "500");
    EXPECT_EQ(str(m.lastResponse().phrase.view()), "Answer");
    krel::error_stack errors;
    m.errors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.contains(sip_error::make(sip_error::general)));
    EXPECT_EQ(str(errors[0].note.view()).rfind("SIP/2.0 500 Answer\n", 0), 0u) << errorText(m);
    ASSERT_TRUE(run_until([&] { return sipp.exited(); }));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
    std::filesystem::remove(scenario);
}

TEST_F(OutgoingTextMessagePeer, a_recipient_that_never_answers_times_the_message_out) {
    // Timer F is 64 T1 = 32 s of retransmissions: the transaction's timers run on a clock of the
    // test's own, while the datagrams still go to sipp, which takes them in silence for 3 s.
    pump.reset();
    clock.emplace();
    pump = std::make_unique<krel::message_pump>();
    sipp_process sipp(sippArgs("message_uas_silent"));
    ua = make_loopback_user_agent(global, sipp.port(), "udp");
    messages.push_back(ua->sendTextMessage(textTo("bob", "Anyone?")));
    OutgoingTextMessage& m = *messages.back();
    m.notifyStateChanged(krel::make_message([this] { ++notices; }));
    pump->run_until_idle();
    for (int ms = 0; ms <= 40000 && (m.state() == State::Trying || notices == 0); ms += 250) {
        clock->advance_ms(250);
        pump->run_until_idle();
    }
    EXPECT_EQ(m.state(), State::Error) << sipp.output();
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(m.lastResponse().code.empty());
    krel::error_stack errors;
    m.errors(errors);
    EXPECT_TRUE(errors.contains(sip_error::make(sip_error::transaction_timed_out))) << errorText(m);
    // sipp's own pause runs on the real clock.
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 20000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
    // Retransmissions reached sipp; it took them for the one request.
    EXPECT_GE(receivedMessages(traceFile).size(), 2u);
}

// ---- through kamailio to baresip

// The MESSAGE baresip's SIP trace shows it received, from the request line to the end of its body.
std::string receivedByBaresip(const baresip_process& b, const std::string& body) {
    const std::string log = b.log();
    // kamailio relays to the contact baresip registered ("sip:bob-0x...@127.0.0.1:port").
    const std::size_t at = log.find("\nMESSAGE sip:bob");
    if (at == std::string::npos)
        return "";
    const std::size_t end = log.find(body, at);
    return end == std::string::npos ? log.substr(at) : log.substr(at, end + body.size() - at);
}

class OutgoingTextMessageBaresip : public OutgoingTextMessagePeer {
protected:
    void start(const std::string& checks = "") {
        if (!have_program("kamailio") || !have_program("baresip"))
            GTEST_SKIP() << "kamailio or baresip is not installed";
        proxy = std::make_unique<kamailio_proxy>(checks);
        ASSERT_TRUE(proxy->running());
        bob = std::make_unique<baresip_process>("<sip:bob@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                                                std::to_string(proxy->port()) + "\";regint=600");
        ASSERT_TRUE(bob->running()) << bob->log();
        ASSERT_TRUE(run_until([&] { return bob->registered(); })) << bob->log();
        ua = make_loopback_user_agent(global, proxy->port(), "udp");
    }

    std::unique_ptr<kamailio_proxy> proxy;
    std::unique_ptr<baresip_process> bob;
};

TEST_F(OutgoingTextMessageBaresip, a_message_reaches_baresip_and_one_to_an_unknown_user_gets_404) {
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    OutgoingTextMessage& m = send(textTo("bob", "Lunch at noon?"));
    ASSERT_EQ(m.state(), State::Delivered) << errorText(m) << bob->log();
    EXPECT_EQ(str(m.lastResponse().code.view()), "200");
    const std::string got = receivedByBaresip(*bob, "Lunch at noon?");
    ASSERT_FALSE(got.empty()) << bob->log();
    EXPECT_NE(got.find("Content-Type: text/plain;charset=UTF-8\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\nLunch at noon?"), std::string::npos) << got;
    EXPECT_NE(got.find("From: <sip:alice@example.com>;tag="), std::string::npos) << got;

    OutgoingTextMessage& lost = send(textTo("carol", "Hello?"));
    EXPECT_EQ(lost.state(), State::Error);
    EXPECT_EQ(str(lost.lastResponse().code.view()), "404");
    EXPECT_EQ(str(lost.lastResponse().phrase.view()), "Not Found");
    EXPECT_NE(errorText(lost).find("SIP/2.0 404 Not Found\n"), std::string::npos) << errorText(lost);
    EXPECT_EQ(notices, 2);
}

TEST_F(OutgoingTextMessageBaresip, kamailios_challenge_of_the_message_is_answered) {
    start("    if (is_method(\"MESSAGE\")) {\n"
          "        if (!pv_proxy_authenticate(\"$fd\", \"$sht(users=>$au)\", \"0\")) {\n"
          "            proxy_challenge(\"$fd\", \"1\");\n            exit;\n        }\n"
          "        consume_credentials();\n    }\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    OutgoingTextMessage& m = send(textTo("bob", "Behind the gate"));
    ASSERT_EQ(m.state(), State::Delivered) << errorText(m) << bob->log();
    const std::string got = receivedByBaresip(*bob, "Behind the gate");
    ASSERT_FALSE(got.empty()) << bob->log();
    EXPECT_NE(got.find("CSeq: 2 MESSAGE"), std::string::npos) << "the challenged request went again as CSeq 2\n" << got;
    EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos) << "kamailio consumed the credentials\n" << got;
}

} // namespace
} // namespace Sip
