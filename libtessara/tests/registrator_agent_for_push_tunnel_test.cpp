// The push-only agent over the real tunnel (PelsoClientTransport and the glue layer's SIP user agent)
// against a small relay written in Python on 127.0.0.1: the agent connects, asks for its calls, and
// the relay's NO-INCOMING-CALL body cancels the call a push had announced.
#include "shared/Registrator/PelsoTunnelLink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "../../siplib/tests/sip_peer_support.h"
#include "event_history_test_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "push_feature_test_support.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgentForPush.h"

namespace {

using namespace push_test;
using TS = Registrator::PelsoTunnel::State;

// Answers every WANT-INCOMING-CALL with NO-INCOMING-CALL carrying the body given; writes each first
// line it receives to the log file.
constexpr const char* relayScript = R"PY(
import socket, sys
port, body, log = int(sys.argv[1]), sys.argv[2].encode(), open(sys.argv[3], "w", buffering=1)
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
                c.sendall(b"NO-INCOMING-CALL\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    c.close()
)PY";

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

std::uint16_t freeTcpPort() {
    for (int i = 0; i < 50; ++i)
        if (const std::uint16_t port = Sip::test::free_udp_port(); !Sip::test::port_taken(SOCK_STREAM, port))
            return port;
    return 0;
}

TEST(AgentForPushTunnel, TheRelaysNoIncomingCallCancelsTheAnnouncedCall) {
    if (!Sip::test::have_program("python3")) GTEST_SKIP() << "python3 missing";
    krel::message_loop::acquire();
    {
        krel::message_pump pump;
        event_test::RecordingStorage storage;
        Rurezizer::EventHistory::ScopedStorage scoped{storage};
        prefs_test::MemoryContainer ring;
        Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
        Sip::global_info global;
        auto shared = krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>());
        auto sockets = std::make_unique<krel::network::communicator2>();

        const std::uint16_t port = freeTcpPort();
        ASSERT_NE(port, 0);
        const std::string log = ::testing::TempDir() + "push_tunnel_relay.log";
        const std::string body =
            "<Body><IncomingCalls><Call><MissedReason>AnsweredElsewhere</MissedReason><CallId>c1</CallId></Call>"
            "</IncomingCalls></Body>";
        Sip::test::peer_process relay({"python3", "-u", "-c", relayScript, std::to_string(port), body, log});
        Sip::test::wait_for_port(SOCK_STREAM, port);

        krel::xml::tree document;
        const std::string text = "<account id=\"acc\"><username>alice</username><password>secret</password>"
                                 "<host>127.0.0.1</host><selector>sel-1</selector><icm>push</icm>"
                                 "<pelsoTunnelHost>127.0.0.1:" + std::to_string(port) + "</pelsoTunnelHost>"
                                 "<pelsoHost>127.0.0.1:" + std::to_string(port) + "</pelsoHost></account>";
        ASSERT_TRUE(document.parse_keeping_leaf_text(krel::string_ref(text)));
        Registrator::Account account(document, keys);

        Calls calls;
        auto agent = std::make_unique<TunnelAgent>(
            account, Registrator::makePelsoTunnelFactory({shared, sockets.get()}), calls);
        ASSERT_NE(agent->transport(), nullptr);
        ASSERT_NE(agent->diriziv(), nullptr);
        ASSERT_TRUE(agent->collectPendingCall("sip:bob@example.com", "audio", "Bob", "c1"));
        Call::Base* call = calls.take(agent->readIncomingCall());
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(str(call->asSipPushed()->event()->attribute(CallEvent::pelsoCallKey).value), "1");

        EXPECT_TRUE(pump.run_until([&] { return agent->transport()->state() == TS::NoIncomingCall; }, 10000))
            << "state " << PelsoClientTransport::stateName(agent->transport()->state()) << " relay "
            << str(agent->transport()->relayAddressText());
        pump.run_until_idle();
        EXPECT_EQ(call->state(), Call::State::IncomingAnsweredElsewhere);
        EXPECT_EQ(stateOf(*agent, "c1"), Registrator::PushedCallState::Completed);
        EXPECT_TRUE(agent->isReadyToDie());

        agent.reset();
        pump.run_for(20);
        sockets.reset();
        pump.run_for(10);
    }
    krel::message_loop::release();
}

} // namespace
