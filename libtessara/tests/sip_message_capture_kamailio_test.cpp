// The live SIP traffic log against a real registrar: kamailio, started for the suite on 127.0.0.1 and
// stopped by its PID, challenges a REGISTER that siplib's transport sends over UDP and over TLS; the
// capture shows both the request (its credentials masked) and the challenge, each with its direction
// and the addresses of its channel.

#include "shared/Context/SipMessageCapture.h"

#include "sdk_test_support.h"
// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "../../siplib/tests/sip_transport_test_support.h"

#include "krel_net_communicator2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::SipMessage;
using Rurezizer::SipMessageCapture;
using namespace Sip::test;

// kamailio with a registrar configuration over UDP and TLS, on ports of its own.
struct Registrar {
    Registrar() {
        if (!pki.ok) {
            ADD_FAILURE() << "openssl could not make the test PKI";
            return;
        }
        // A port taken by another program between the choice and kamailio's bind makes it exit; it is
        // started again on others.
        for (int attempt = 0; attempt < 5; ++attempt) {
            udp_port = free_udp_port();
            do
                tls_port = free_udp_port();
            while (tls_port == udp_port);
            server = std::make_unique<kamailio_process>("capture");
            const std::string head = "enable_tls=yes\nlisten=udp:127.0.0.1:" + std::to_string(udp_port) +
                                     "\nlisten=tls:127.0.0.1:" + std::to_string(tls_port) + "\n";
            const std::string tls = "loadmodule \"tls.so\"\nmodparam(\"tls\", \"certificate\", \"" + pki.folder +
                                    "/pbx.test.pem\")\nmodparam(\"tls\", \"private_key\", \"" + pki.folder +
                                    "/pbx.test.key\")\nmodparam(\"tls\", \"tls_method\", \"TLSv1.2+\")\n"
                                    "modparam(\"tls\", \"verify_certificate\", 0)\n"
                                    "modparam(\"tls\", \"require_certificate\", 0)\n";
            server->start(kamailio_registrar_config(head, tls));
            if (server->wait_for({{SOCK_DGRAM, udp_port}, {SOCK_STREAM, tls_port}}))
                return;
            server.reset();
        }
        ADD_FAILURE() << "kamailio did not start";
    }

    test_certificates pki;
    std::unique_ptr<kamailio_process> server;
    std::uint16_t udp_port = 0;
    std::uint16_t tls_port = 0;
};

// The SIP layer as the user agent wires it, with the capture on. Built in a child process of its own:
// the TLS channel's workers would otherwise stay in the test process and hang the later tests that fork
// and exit.
class Client final : public transport_fixture {
public:
    explicit Client(const test_certificates& pki) {
        krel::network::communicator2::environment env;
        env.low_latency = network.sockets;
        network.connections = krel::make_shared<krel::network::communicator2>(std::move(env));
        network.connections->set_certificate_store(pki.store());
        settings.tls_certificate_store = pki.store();
        // kamailio's certificate names the SIP domain; the requests go to its address.
        settings.tls_domain = "pbx.test";
        capture.messageCallback = [this](SipMessage& m) { records.push_back(std::move(m)); };
        capture.setCaptureEnabled(true);
    }
    void TestBody() override {}

    void registerOnce(const char* kind, std::uint16_t port) {
        start();
        layer->start_client_transaction(request("REGISTER", "127.0.0.1", std::to_string(port), kind, "sip:pbx.test"));
        ASSERT_TRUE(pump_until([&] { return !responses.empty(); }, 10000)) << "no answer";
        EXPECT_EQ(responses[0], "401");
        bool flushed = false;
        capture.flush(krel::make_message([&] { flushed = true; }));
        ASSERT_TRUE(pump_until([&] { return flushed; }));

        const SipMessage* sent = nullptr;
        const SipMessage* challenge = nullptr;
        for (const SipMessage& m : records) {
            const std::string text = str(m.text.view());
            if (!sent && text.rfind("REGISTER sip:pbx.test SIP/2.0\r\n", 0) == 0)
                sent = &m;
            if (!challenge && text.rfind("SIP/2.0 401 ", 0) == 0)
                challenge = &m;
        }
        ASSERT_NE(sent, nullptr);
        ASSERT_NE(challenge, nullptr);
        EXPECT_EQ(sent->direction, SipMessage::Direction::Outgoing);
        EXPECT_EQ(challenge->direction, SipMessage::Direction::Incoming);
        // The digest response the request carried reached kamailio, never the log.
        EXPECT_EQ(str(sent->text.view()).find("0123456789abcdef"), std::string::npos);
        EXPECT_NE(str(challenge->text.view()).find("WWW-Authenticate: Digest"), std::string::npos);
        for (const SipMessage* m : {sent, challenge}) {
            EXPECT_EQ(m->remoteAddress, ipv4(0x7F000001, port));
            EXPECT_EQ(m->localAddress.ipv4, 0x7F000001u);
            EXPECT_NE(m->localAddress.port, 0);
        }
        EXPECT_EQ(sent->localAddress, challenge->localAddress);
        layer.reset();
        transport.reset();
    }

    SipMessageCapture capture;
    std::vector<SipMessage> records;
};

TEST(CaptureKamailio, RegisterAndChallengeOverUdpAndTls) {
    Registrar registrar;
    ASSERT_TRUE(registrar.server && registrar.server->running());
    const struct {
        const char* kind;
        std::uint16_t port;
    } cases[] = {{"udp", registrar.udp_port}, {"tls", registrar.tls_port}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        sdk_test::inFreshProcess([&] {
            Client client(registrar.pki);
            client.registerOnce(c.kind, c.port);
        });
    }
}

} // namespace
