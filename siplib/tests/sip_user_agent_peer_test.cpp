// The account's user agent on its own UDP transport against sipp on 127.0.0.1: sipp's OPTIONS with
// feature tags in its Contact is answered 200 with "Accept: application/sdp" and its Contact
// parameters are learnt; its INVITE waits in the queue until sipp cancels it (200 for the CANCEL, 487
// for the INVITE), and a CANCEL that matches no call gets 481.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "sip_loopback_user_agent.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using krel::network::address;
namespace ll = krel::network::low_latency;

// A request of sipp's with a branch of its own choosing, so that a CANCEL can name its INVITE's.
std::string sipp_request(const std::string& method, const std::string& branch, const std::string& extra = "") {
    return "<send retrans=\"500\"><![CDATA[\n\n" + method +
           " sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=" + branch +
           "\nFrom: <sip:bob@example.com>;tag=[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
           "CSeq: 1 " + method + "\nMax-Forwards: 70\n" + extra + "Content-Length: 0\n\n]]></send>\n";
}

// Points the top Via of a request text at 127.0.0.1:port over UDP and gives it the branch (when it has
// one), keeping its protocol version and whatever follows the sent-by and the branch. The answer's key:
// the branch, or the Call-ID line when the Via has none.
std::string rewrite_top_via(std::string& text, std::uint16_t port, const std::string& branch) {
    std::size_t line = 0;
    while (line < text.size()) {
        const std::size_t end = text.find("\r\n", line);
        if (end == std::string::npos || end == line)
            return {};
        const std::string head = text.substr(line, 4);
        if (head == "Via:" || head == "via:" || text.compare(line, 2, "v:") == 0)
            break;
        line = end + 2;
    }
    const std::size_t end = text.find("\r\n", line);
    const std::size_t protocol = text.find("SIP/", line);
    const std::size_t slash = text.find('/', protocol + 4);
    const std::size_t space = text.find_first_of(" \t", slash);
    if (protocol > end || slash > end || space > end)
        return {};
    std::size_t sentBy = text.find_first_not_of(" \t", space);
    const std::size_t sentByEnd = std::min(text.find_first_of(";,", sentBy), end);
    std::string rest = text.substr(sentByEnd, end - sentByEnd);
    std::string key;
    const std::size_t b = rest.find("branch=");
    if (b != std::string::npos) {
        const std::size_t valueEnd = std::min(rest.find_first_of(";,", b), rest.size());
        rest.replace(b + 7, valueEnd - b - 7, branch);
        key = "branch=" + branch;
    } else {
        const std::size_t callId = text.find("\r\nCall-ID: ");
        if (callId == std::string::npos)
            return {};
        key = text.substr(callId, text.find("\r\n", callId + 2) - callId);
    }
    text.replace(line, end - line, "Via: " + text.substr(protocol, slash - protocol) + "/UDP 127.0.0.1:" +
                                       std::to_string(port) + rest);
    return key;
}

class user_agent_peer_fixture : public ::testing::Test {
protected:
    user_agent_peer_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~user_agent_peer_fixture() override {
        taken.clear();
        probe.reset();
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    void arm() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            while (ua->queuedIncomingCallCount() > 0)
                taken.push_back(ua->takeIncomingCall());
            arm();
        }));
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
    krel::auto_ptr<Shared::ClientRequestId> probe;
    std::vector<krel::auto_ptr<IncomingCall>> taken;
};

TEST_F(user_agent_peer_fixture, options_are_answered_and_learnt_and_a_cancelled_invite_ends_487) {
    const std::string scenario =
        std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"user agent\">\n") +
        // The engine's own OPTIONS opens its channel to sipp.
        "<recv request=\"OPTIONS\" />\n<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
        "[last_To:];tag=[pid]o\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n" +
        sipp_request("OPTIONS", "z9hG4bKopt[call_number]",
                     "Contact: <sip:bob@[local_ip]:[local_port]>;video;+sip.instance=\"<urn:uuid:1>\"\n") +
        "<recv response=\"200\">\n<action>\n<ereg regexp=\"Accept: application/sdp\" search_in=\"msg\" "
        "check_it=\"true\" assign_to=\"a\"/>\n</action>\n</recv>\n" +
        sipp_request("INVITE", "z9hG4bKinv[call_number]", "Contact: <sip:bob@[local_ip]:[local_port]>\n") +
        "<recv response=\"100\" />\n" +
        sipp_request("CANCEL", "z9hG4bKinv[call_number]") +
        // The ACK of the 487 takes that response's To, with our tag.
        "<recv response=\"487\" />\n"
        "<send><![CDATA[\n\nACK sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP "
        "[local_ip]:[local_port];branch=z9hG4bKinv[call_number]\nFrom: <sip:bob@example.com>;tag=[call_number]\n"
        "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
        "<recv response=\"200\" />\n" +
        sipp_request("CANCEL", "z9hG4bKnosuch[call_number]") + "<recv response=\"481\" />\n"
        "<Reference variables=\"a\"/>\n</scenario>\n";
    const std::string path = write_scenario("user_agent", scenario);
    sipp_process sipp({"-sf", path, "-i", "127.0.0.1", "-m", "1", "-t", "u1", "-nostdin", "-timeout", "15s",
                       "-timeout_error"});

    Settings s = account_settings();
    ua = make_loopback_user_agent(global, sipp.port(), "udp", std::move(s));
    arm();
    Shared& e = ua->engine();
    probe = send_to_bob(e, "OPTIONS");

    EXPECT_TRUE(pump->run_until([&] { return sipp.exited(); }, 20000));
    EXPECT_EQ(sipp.status(), 0);
    std::filesystem::remove(path);

    EXPECT_EQ(ua->peerCapabilities().status("sip:bob@example.com"), PeerCapabilities::Status::Available);
    EXPECT_NE(ua->peerCapabilities().capabilities("sip:bob@example.com").find("video"), nullptr);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->state(), IncomingCall::State::Missed);
    EXPECT_EQ(e.activeCallCount(), 1u) << "until the call layer lets the call go";
    taken.clear();
    EXPECT_EQ(e.activeCallCount(), 0u);
}

// The RFC 4475 requests whose fault is the user agent's to refuse, sent by a socket of the test that
// stands where the account's proxy stands: each gets the status the RFC asks for, in live traffic
// through the channel, the transaction layer and the engine. Only the top Via is rewritten (sent-by
// and transport, so that the answer comes back here, and a branch of its own so that no two share a
// transaction); every fault stays as the file has it.
TEST_F(user_agent_peer_fixture, torture_requests_get_the_status_rfc_4475_asks_for) {
    const struct {
        const char* file;
        const char* status;
        const char* also; // text the answer must carry too, or empty
    } cases[] = {
        {"badinv01.dat", "400", ""},   {"scalar02.dat", "400", ""},   {"quotbal.dat", "400", ""},
        {"ltgtruri.dat", "400", ""},   {"lwsruri.dat", "400", ""},    {"lwsstart.dat", "400", ""},
        {"trws.dat", "400", ""},       {"escruri.dat", "400", ""},    {"baddate.dat", "400", "Date not in GMT"},
        {"regbadct.dat", "400", ""},   {"badaspec.dat", "400", ""},   {"badvers.dat", "505", ""},
        {"mismatch01.dat", "400", "CSeq method differs"},             {"mismatch02.dat", "400", ""},
        {"insuf.dat", "400", ""},      {"multi01.dat", "400", ""},    {"mcl01.dat", "400", ""},
        {"unkscm.dat", "416", ""},     {"novelsc.dat", "416", ""},
        {"bext01.dat", "420", "\r\nUnsupported: nothingSupportsThis, nothingSupportsThisEither\r\n"},
        // Legal: an endpoint handles it as usual.
        {"zeromf.dat", "200", ""},
    };
    const auto sockets = ll::make_communicator();
    ll::datagram_socket proxy;
    address here;
    here.ipv4 = 0x7F000001;
    const krel::optional<address> at = here;
    sockets->listen_datagram(proxy, &at, {}, {});
    ASSERT_FALSE(proxy.is_null());
    const std::uint16_t proxyPort = proxy.endpoints().local->port;

    Settings s = account_settings();
    // The messages are addressed to users of their own; the To check would answer 410 first.
    s.Optional_.EnableToHeaderMismatch = true;
    ua = make_loopback_user_agent(global, proxyPort, "udp", std::move(s));
    arm();
    // The engine's own request opens its channel to the proxy and tells the proxy where it is.
    probe = send_to_bob(ua->engine(), "OPTIONS");
    std::vector<std::pair<address, std::string>> got;
    const auto drain = [&] {
        for (;;) {
            std::vector<std::uint8_t> buffer(65536);
            krel::optional<address> from;
            const auto r = proxy.read(krel::array_ref<std::uint8_t>(buffer.data(), 65536), &from);
            if (r.status != ll::datagram_read_status::no_error)
                return;
            got.emplace_back(*from, std::string(buffer.begin(), buffer.begin() + r.count));
        }
    };
    ASSERT_TRUE(pump->run_until([&] { drain(); return !got.empty(); }, 5000));
    const address engine = got[0].first;

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.file);
        const std::string branch = "z9hG4bKtorture" + std::to_string(i);
        std::string text = read_file(torture_dir() / c.file);
        const std::string key = rewrite_top_via(text, proxyPort, branch);
        ASSERT_FALSE(key.empty()) << text;
        const std::size_t before = got.size();
        const krel::optional<address> to = engine;
        (void)proxy.write(krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                              static_cast<std::int32_t>(text.size())),
                          &to);
        std::string answer;
        ASSERT_TRUE(pump->run_until(
            [&] {
                drain();
                for (std::size_t k = before; k < got.size() && answer.empty(); ++k)
                    if (got[k].second.rfind("SIP/2.0 ", 0) == 0 && got[k].second.find(key) != std::string::npos &&
                        got[k].second.rfind("SIP/2.0 100 ", 0) != 0)
                        answer = got[k].second;
                return !answer.empty();
            },
            5000));
        EXPECT_EQ(answer.substr(8, 3), c.status) << answer;
        if (*c.also) {
            EXPECT_NE(answer.find(c.also), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(ua->queuedIncomingCallCount(), 0) << "no refused INVITE became a call";
}

// A flood of OPTIONS from where the account's proxy stands, written while the agent's loop does not
// run, so that its socket holds as many as the system buffers for it: the agent reads them a bounded
// batch a turn, keeps no more server transactions than its bound (past it, answered ones end early and
// the rest are refused 503), and still answers an OPTIONS 200 once it has read them.
TEST_F(user_agent_peer_fixture, an_options_flood_stays_within_the_bounds_and_the_agent_still_answers) {
    constexpr std::int32_t limit = 16;
    constexpr int flood = 600;
    const auto sockets = ll::make_communicator();
    ll::datagram_socket proxy;
    address here;
    here.ipv4 = 0x7F000001;
    const krel::optional<address> at = here;
    sockets->listen_datagram(proxy, &at, {}, {});
    ASSERT_FALSE(proxy.is_null());
    const std::uint16_t proxyPort = proxy.endpoints().local->port;

    Settings s = account_settings();
    add_route(s.RouteSet, "127.0.0.1", std::to_string(proxyPort), "udp");
    transport_settings ts;
    ts.local_address.ipv4 = 0x7F000001;
    transport_network network;
    network.sockets = ll::make_communicator();
    network.dns = krel::make_shared<krel::network::dns::client>();
    const auto transport = krel::make_shared<transport2>(std::move(network), global, std::move(ts));
    ua = std::make_unique<UserAgent>(nullptr, global, transport, krel::auto_ptr<Settings>(new Settings(std::move(s))),
                                     "Test");
    arm();
    Shared& e = ua->engine();
    e.transactionLayer().set_server_limit(limit);
    // The engine's own request opens its channel to the proxy and tells the proxy where it is.
    probe = send_to_bob(e, "OPTIONS");
    std::vector<std::string> got;
    address engine;
    const auto drain = [&] {
        for (;;) {
            std::vector<std::uint8_t> buffer(65536);
            krel::optional<address> from;
            const auto r = proxy.read(krel::array_ref<std::uint8_t>(buffer.data(), 65536), &from);
            if (r.status != ll::datagram_read_status::no_error)
                return;
            engine = *from;
            got.emplace_back(buffer.begin(), buffer.begin() + r.count);
        }
    };
    ASSERT_TRUE(pump->run_until([&] { drain(); return !got.empty(); }, 5000));
    got.clear();

    const auto options = [&](const std::string& branch) {
        const std::string text = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                 std::to_string(proxyPort) + ";branch=" + branch +
                                 "\r\nFrom: <sip:load@example.com>;tag=" + branch + "\r\nTo: <sip:alice@example.com>"
                                 "\r\nCall-ID: " + branch + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                                 "Content-Length: 0\r\n\r\n";
        const krel::optional<address> to = engine;
        return proxy.write(krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                               static_cast<std::int32_t>(text.size())),
                           &to)
                   .status == ll::datagram_write_status::no_error;
    };
    int written = 0;
    for (int i = 0; i < flood; ++i)
        written += options("z9hG4bKflood" + std::to_string(i)) ? 1 : 0;
    ASSERT_GT(written, 0);

    // Read in order, the flood is behind the agent once a probe sent after it is answered 200. The
    // probe goes again after every new answer: one written while the socket was full is lost, one read
    // while the flood's last transactions were still unanswered is refused, and either way more
    // answers follow.
    const auto answers_to = [&](const std::string& key, const char* code) {
        return std::count_if(got.begin(), got.end(), [&](const std::string& m) {
            return m.rfind(std::string("SIP/2.0 ") + code, 0) == 0 && m.find(key) != std::string::npos;
        });
    };
    std::size_t answers_probed = 0;
    int probes = 0;
    ASSERT_TRUE(pump->run_until(
        [&] {
            drain();
            if (answers_to("branch=z9hG4bKprobe", "200") > 0)
                return true;
            if (got.size() > answers_probed || probes == 0) {
                answers_probed = got.size();
                probes += options("z9hG4bKprobe") ? 1 : 0;
            }
            return false;
        },
        20000))
        << probes << " probes, " << got.size() << " answers";

    const transaction& layer = e.transactionLayer();
    ASSERT_GT(layer.servers_ended_early() + layer.requests_refused(), 0u)
        << "the flood reached past the bound (" << got.size() << " answers)";
    EXPECT_LE(layer.server_peak(), limit);
    EXPECT_LE(layer.server_count(), limit);
    // One channel: what one turn read had been taken before the next turn read more.
    EXPECT_LE(transport->waiting_received_peak(), transport2::received_per_turn);
    EXPECT_GT(answers_to("branch=z9hG4bKflood", "200"), 0);
    for (const std::string& m : got)
        if (m.find("branch=z9hG4bKflood") != std::string::npos) {
            EXPECT_TRUE(m.rfind("SIP/2.0 200 ", 0) == 0 || m.rfind("SIP/2.0 503 ", 0) == 0) << m;
        }
    EXPECT_EQ(ua->queuedIncomingCallCount(), 0);
}

} // namespace
} // namespace Sip
