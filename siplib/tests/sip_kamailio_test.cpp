// The transport against kamailio on 127.0.0.1: a configuration generated for the suite (ports of its
// own, no database, logging to a file beside it) answers OPTIONS itself with a stateless 200 over UDP,
// TCP and TLS (its tls module with a server certificate from the suite's test CA). An OPTIONS client
// transaction through each channel kind, the connection-based stream channel included, gets its 200.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krel_net_communicator2.h"
#include "sip/sip_transport.h"
#include "sip_transport_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

class kamailio_test : public transport_fixture {
protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<test_certificates>();
        if (!pki->ok) {
            ADD_FAILURE() << "openssl could not make the test PKI";
            return;
        }
        folder = pki->folder + "/kamailio";
        std::filesystem::create_directories(folder);
        // A port taken by another program between the choice and kamailio's bind makes it exit; then
        // it is started again on others.
        for (int attempt = 0; attempt < 5; ++attempt) {
            sip_port = free_udp_port();
            do
                tls_port = free_udp_port();
            while (tls_port == sip_port);
            write_config();
            server = std::make_unique<peer_process>(
                std::vector<std::string>{"kamailio", "-f", folder + "/kamailio.cfg", "-DD", "-E", "-Y",
                                         folder, "-P", folder + "/kamailio.pid", "-w", folder, "-m", "32",
                                         "-M", "8"},
                folder + "/kamailio.log");
            const auto up = [] {
                return port_taken(SOCK_DGRAM, sip_port) && port_taken(SOCK_STREAM, sip_port) &&
                       port_taken(SOCK_STREAM, tls_port);
            };
            krel_test::wait_until([&] { return server->exited() || up(); });
            if (!server->exited() && up())
                return;
            server->terminate();
            server.reset();
        }
        ADD_FAILURE() << "kamailio did not start; see " << folder << "/kamailio.log";
    }
    static void TearDownTestSuite() {
        if (server)
            server->terminate();
        server.reset();
        pki.reset();
    }

    static void write_config() {
        const std::string p = std::to_string(sip_port);
        std::ofstream(folder + "/kamailio.cfg")
            << "#!KAMAILIO\n"
               "debug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nenable_tls=yes\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:"
            << p << "\nlisten=tcp:127.0.0.1:" << p << "\nlisten=tls:127.0.0.1:" << tls_port
            << "\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"tls.so\"\nloadmodule \"sl.so\"\n"
               "modparam(\"tls\", \"certificate\", \""
            << pki->folder << "/pbx.test.pem\")\nmodparam(\"tls\", \"private_key\", \"" << pki->folder
            << "/pbx.test.key\")\n"
               "modparam(\"tls\", \"tls_method\", \"TLSv1.2+\")\n"
               "modparam(\"tls\", \"verify_certificate\", 0)\nmodparam(\"tls\", \"require_certificate\", 0)\n"
               "request_route {\n"
               "    if (method == \"OPTIONS\") {\n        sl_send_reply(\"200\", \"OK\");\n        exit;\n   "
               " }\n"
               "    sl_send_reply(\"404\", \"Not Here\");\n}\n";
    }

    kamailio_test() {
        krel::network::communicator2::environment env;
        env.low_latency = network.sockets;
        network.connections = krel::make_shared<krel::network::communicator2>(std::move(env));
        if (pki && pki->ok) {
            network.connections->set_certificate_store(pki->store());
            settings.tls_certificate_store = pki->store();
        }
        // kamailio's certificate names the SIP domain; the requests go to its address.
        settings.tls_domain = "pbx.test";
    }

    static inline std::unique_ptr<test_certificates> pki;
    static inline std::string folder;
    static inline std::unique_ptr<peer_process> server;
    static inline std::uint16_t sip_port = 0;
    static inline std::uint16_t tls_port = 0;
};

TEST_F(kamailio_test, options_answered_over_every_transport) {
    ASSERT_TRUE(server && !server->exited());
    struct {
        const char* transport;
        bool legacy;
    } cases[] = {{"udp", false}, {"tcp", false}, {"tls", false}, {"tcp", true}, {"tls", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + (c.legacy ? " over a connection" : ""));
        settings.use_legacy_stream_channel = c.legacy;
        responses.clear();
        errors.clear();
        failures.clear();
        start();
        const bool tls = std::string(c.transport) == "tls";
        layer->start_client_transaction(request("OPTIONS", "127.0.0.1",
                                                std::to_string(tls ? tls_port : sip_port), c.transport,
                                                tls ? "sips:bob@pbx.test" : "sip:bob@example.com"));
        ASSERT_TRUE(pump_until([&] { return !responses.empty() || !errors.empty(); }, 10000));
        EXPECT_EQ(responses, std::vector<std::string>{"200"}) << (errors.empty() ? std::string() : errors[0]);
        EXPECT_TRUE(failures.empty());
        layer.reset();
        transport.reset();
    }
}

} // namespace
} // namespace Sip
