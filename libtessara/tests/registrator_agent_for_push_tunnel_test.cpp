// The push-only agent over the real tunnel (PelsoClientTransport and the glue layer's SIP user agent)
// against a small relay written in Python on 127.0.0.1: the agent connects, asks for its calls, and
// the relay's NO-INCOMING-CALL body cancels the call a push had announced.
#include "shared/Registrator/PelsoTunnelLink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "../../siplib/tests/sip_peer_support.h"
#include "../../siplib/tests/sip_test_support.h"
#include "event_history_test_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_xml_writer.h"
#include "preference_keys_test_support.h"
#include "push_feature_test_support.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgentForPush.h"

namespace {

using namespace push_test;
using TS = Registrator::PelsoTunnel::State;

// Answers every WANT-INCOMING-CALL with the frame given (hex); writes each first line it receives to
// the log file.
constexpr const char* relayScript = R"PY(
import socket, sys
port, reply, log = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), open(sys.argv[3], "w", buffering=1)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(4)
while True:
    c, _ = srv.accept()
    buf = b""
    while True:
        d = c.recv(65536)
        if not d:
            break
        buf += d
        while True:
            i = buf.find(b"\r\n\r\n")
            if i < 0:
                break
            head = buf[:i].decode("latin-1").split("\r\n")
            n = 0
            for line in head[1:]:
                k, _, v = line.partition(":")
                if k.strip() == "Content-Length":
                    n = int(v)
            if len(buf) < i + 4 + n:
                break
            buf = buf[i + 4 + n:]
            log.write(head[0] + "\n")
            if head[0] == "WANT-INCOMING-CALL":
                c.sendall(reply)
    c.close()
)PY";

// Differs from a production agent only in its surroundings: the call repository, no agent
// collection, a fixed network type and blank call events. The tunnel comes from the factory passed
// in, and the Calls object must outlive the agent.
class TunnelAgent final : public Registrator::AgentForPush {
public:
    TunnelAgent(const Registrator::Account& account, Registrator::PelsoTunnelFactory tunnels, Calls& calls)
        : AgentForPush("", Registrator::pushAgentIdFor(account), nullptr, nullptr, account, nullptr, nullptr,
                       std::move(tunnels)),
          calls(calls) {}
    Calls& calls;

protected:
    Call::Repository* callRepository() const override { return &calls; }
    Registrator::Agents* registratorAgents() const override { return nullptr; }
    Rurezizer::Network::Type currentNetworkType() const override { return Rurezizer::Network::Type::Wifi; }
    CallEvent::Pointer makeCallEvent(const Rurezizer::EventHistory::IncomingSipCall&) override {
        return CallEvent::Pointer(new CallEvent());
    }
};

// Lets the relay take the whole frame, line breaks included, as one command-line argument that it
// turns back with bytes.fromhex. The loop reads unsigned characters, so a byte above 127 cannot
// give a negative index; a carriage return, 13, becomes "0d".
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The headers are either empty or end with their own line break, as "Selector: sel-1\r\n" does,
// because Content-Length follows them directly. The length counts the bytes of the body, which is
// how the relay and the tunnel find the end of a frame.
std::string frame(const std::string& firstLine, const std::string& headers, const std::string& body) {
    return firstLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes a port found free for UDP and keeps it only if TCP does not use it either, in at most 50
// tries. Zero means none was found, and start() stops the test on it.
std::uint16_t freeTcpPort() {
    for (int i = 0; i < 50; ++i)
        if (const std::uint16_t port = Sip::test::free_udp_port(); !Sip::test::port_taken(SOCK_STREAM, port))
            return port;
    return 0;
}

// The SIP engine, the sockets and a relay that answers WANT-INCOMING-CALL with one frame.
class AgentForPushTunnel : public ::testing::Test {
protected:
    AgentForPushTunnel() { krel::message_loop::acquire(); }
    // The order matters. The agent goes first, since its tunnel works on the sockets, and the pump
    // runs so that closing work can finish. The sockets follow with another run, then the relay
    // process. The pump goes before the message loop is released, matching the acquire in the
    // constructor.
    ~AgentForPushTunnel() override {
        agent.reset();
        pump->run_for(20);
        sockets.reset();
        pump->run_for(10);
        relay.reset();
        pump.reset();
        krel::message_loop::release();
    }

    // Starts the relay and the agent of an account whose relay it is.
    void start(const std::string& reply) {
        port = freeTcpPort();
        ASSERT_NE(port, 0);
        relay = std::make_unique<Sip::test::peer_process>(std::vector<std::string>{
            "python3", "-u", "-c", relayScript, std::to_string(port), hex(reply), ::testing::TempDir() + "push_relay.log"});
        // The agent opens its tunnel while it is being constructed, so the relay has to be
        // listening before that point.
        Sip::test::wait_for_port(SOCK_STREAM, port);
        krel::xml::tree document;
        // Both relay addresses name the port just chosen, and the selector is the one that a
        // relayed message must carry. Push mode is given as text here, so the account's own
        // parsing is exercised too.
        const std::string text = "<account id=\"acc\"><username>alice</username><password>secret</password>"
                                 "<host>127.0.0.1</host><selector>sel-1</selector><icm>push</icm>"
                                 "<pelsoTunnelHost>127.0.0.1:" + std::to_string(port) + "</pelsoTunnelHost>"
                                 "<pelsoHost>127.0.0.1:" + std::to_string(port) + "</pelsoHost></account>";
        ASSERT_TRUE(document.parse_keeping_leaf_text(krel::string_ref(text)));
        Registrator::Account account(document, keys);
        agent = std::make_unique<TunnelAgent>(account, Registrator::makePelsoTunnelFactory({shared, sockets.get()}),
                                              calls);
        // Checks that the real factory delivered both halves of the link. The pump has not been
        // run yet, so this says nothing about a connection.
        ASSERT_NE(agent->transport(), nullptr);
        ASSERT_NE(agent->diriziv(), nullptr);
    }
    // A push announced the call and the application took its placeholder.
    Call::SipPushed* announced(const char* id) {
        EXPECT_TRUE(agent->collectPendingCall("sip:bob@example.com", "audio", "Bob", id));
        Call::Base* call = calls.take(agent->readIncomingCall());
        return call ? call->asSipPushed() : nullptr;
    }

    // Held by pointer so that the destructor can end it at a chosen moment, before the message
    // loop is released.
    std::unique_ptr<krel::message_pump> pump = std::make_unique<krel::message_pump>();
    event_test::RecordingStorage storage;
    Rurezizer::EventHistory::ScopedStorage scoped{storage};
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    // Declared before shared, which is built from it; likewise sockets and calls come before the
    // agent that uses them.
    Sip::global_info global;
    krel::shared_ptr<Diriziv::Private::Shared> shared =
        krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>());
    std::unique_ptr<krel::network::communicator2> sockets = std::make_unique<krel::network::communicator2>();
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::peer_process> relay;
    Calls calls;
    std::unique_ptr<TunnelAgent> agent;
};

TEST_F(AgentForPushTunnel, TheRelaysNoIncomingCallCancelsTheAnnouncedCall) {
    const std::string body =
        "<Body><IncomingCalls><Call><MissedReason>AnsweredElsewhere</MissedReason><CallId>c1</CallId></Call>"
        "</IncomingCalls></Body>";
    start(frame("NO-INCOMING-CALL", "", body));
    Call::SipPushed* call = announced("c1");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(str(call->event()->attribute(CallEvent::pelsoCallKey).value), "1");

    // The limit turns a relay that never answers into a failed test with the tunnel's state in the
    // message, instead of a hang.
    EXPECT_TRUE(pump->run_until([&] { return agent->transport()->state() == TS::NoIncomingCall; }, 10000))
        << "state " << PelsoClientTransport::stateName(agent->transport()->state()) << " relay "
        << str(agent->transport()->relayAddressText());
    // The transport may already show the new state while its notice to the agent is still queued.
    // Running the pump until idle lets the agent read the body and end the call before the checks.
    pump->run_until_idle();
    EXPECT_EQ(call->state(), Call::State::IncomingAnsweredElsewhere);
    EXPECT_EQ(stateOf(*agent, "c1"), Registrator::PushedCallState::Completed);
    EXPECT_TRUE(agent->isReadyToDie());
}

TEST_F(AgentForPushTunnel, APushedCallsInviteComesThroughTheTunnelAndJoinsItsPlaceholder) {
    // X-Push-ID carries the id from the push, c1, while the Call-ID is a different text. The two
    // can therefore be joined only through the push id, and the Call-ID checked at the end proves
    // that it was this INVITE.
    const std::string invite =
        "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKpush1\r\n"
        "From: \"Bob\" <sip:bob@example.com>;tag=bobtag\r\nTo: <sip:alice@example.com>\r\n"
        "Call-ID: sip-call-1\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n"
        "X-Push-ID: c1\r\nContent-Length: 0\r\n\r\n";
    auto parsed = Sip::test::parse_datagram(invite);
    ASSERT_EQ(parsed.size(), 1u);
    // The relay does not send the SIP text itself: the parsed message travels as XML in the body
    // of a SIP-MESSAGE frame, with the account's selector in its header.
    start(frame("SIP-MESSAGE", "Selector: sel-1\r\n", str(krel::xml::to_string(*parsed[0].message).view())));
    Call::SipPushed* call = announced("c1");
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->waitingForSipCall());

    // Waits for the pushed call and not for the tunnel, since reaching Ready does not by itself
    // show that the INVITE was matched with its placeholder.
    EXPECT_TRUE(pump->run_until([&] { return stateOf(*agent, "c1") == Registrator::PushedCallState::Connected; }, 10000))
        << "state " << PelsoClientTransport::stateName(agent->transport()->state());
    EXPECT_EQ(agent->transport()->state(), TS::Ready);
    EXPECT_FALSE(call->waitingForSipCall()) << "the INVITE joined its placeholder";
    ASSERT_NE(call->incomingCall(), nullptr);
    EXPECT_EQ(str(call->incomingCall()->dialogId().callId.view()), "sip-call-1");
    EXPECT_FALSE(agent->isReadyToDie()) << "the call is connected";
    // The INVITE has no final answer yet, so its server transaction is still open.
    EXPECT_EQ(agent->diriziv()->serverTransactionCount(), 1) << "the INVITE's transaction is the engine's";
}

} // namespace
