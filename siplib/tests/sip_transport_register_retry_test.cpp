// A registrar that answers one REGISTER with 408 must stay usable: the 408 ends our channel and bans
// the address it used, but the next REGISTER to the same server goes out on a new channel and its
// answer has to reach the client transaction. sipp plays the registrar on 127.0.0.1 (408 first, then
// 200, within one registration Call-ID as a real user agent keeps it). A 503 ends the channel the same
// way only while the destination has another address to try; from the only one it is an answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "krel_net_low_latency_socket.h"
#include "sip/sip_error.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"
#include "sip/sip_udp_channel.h"
#include "sip_test_support.h"
#include "sip_transport_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;

// One registration: the first REGISTER is refused with 408, the refresh after it is accepted.
std::string registrar_scenario() {
    const auto answer = [](const std::string& code) {
        return "<send><![CDATA[\n\nSIP/2.0 " + code +
               " Answer\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg[call_number]\n[last_Call-ID:]\n"
               "[last_CSeq:]\nContact: <sip:alice@127.0.0.1>;expires=60\nContent-Length: 0\n\n]]></send>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
           "<recv request=\"REGISTER\" />\n" +
           answer("408 Request Timeout") + "<recv request=\"REGISTER\" />\n" + answer("200 OK") +
           "</scenario>\n";
}

krel::auto_ptr<tree> register_request(const std::string& host, const std::string& port, const char* cseq,
                                      const char* expires) {
    krel::auto_ptr<tree> r = request("REGISTER", host, port);
    child_add(child_add(*r, "Headers"), "CSeq").data = krel::stable_array<char>(cseq);
    child_add(child_add(*r, "Headers"), "Expires").data = krel::stable_array<char>(expires);
    return r;
}

// The refresh binds the port the registrar answers to again; when another socket took that port in
// the meantime, it goes out from any port rather than failing (the answer is then the other socket's).
// With registration sockets retained, the ended channel's socket must not sit on that port in the
// socket mortuary: the new channel binds it, and takes over how long it is to be held.
TEST_F(transport_fixture, a_register_after_a_408_reaches_the_registrar_and_gets_its_answer) {
    const struct {
        const char* name;
        bool taken_meanwhile;
        bool retain;
    } cases[] = {
        {"port free", false, false},
        {"port taken meanwhile", true, false},
        {"registration sockets retained", false, true},
        {"registration sockets retained, port taken meanwhile", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool taken_meanwhile = c.taken_meanwhile;
        settings.retain_registration_sockets = c.retain;
        global = {};
        failures.clear();
        responses.clear();
        errors.clear();
        sent.clear();
        start();
        const std::string scenario = write_scenario("registrar_408", registrar_scenario());
        sipp_process sipp({"-sf", scenario, "-i", "127.0.0.1", "-m", "1", "-t", "u1", "-nostdin", "-timeout", "10s",
                           "-timeout_error"});
        const std::uint16_t port = sipp.port();
        const address registrar = ipv4(0x7F000001, port);

        const std::int64_t t0 = socket_mortuary::now_seconds();
        layer->start_client_transaction(register_request("127.0.0.1", std::to_string(port), "1", "3600"));
        ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
        pump->run_for(20);
        // The 408 never reaches the transaction: it ends the channel and bans the registrar's address.
        EXPECT_TRUE(responses.empty());
        EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)));
        EXPECT_TRUE(global.failures.failed_recently(registrar, krel::network::dns::now_ms()));
        EXPECT_EQ(transport->channel_count(), 0);
        EXPECT_EQ(global.mortuary->waiting(), 0);
        ASSERT_EQ(sent.size(), 1u);
        const std::string first_port = via_port(sent[0]);
        ASSERT_FALSE(first_port.empty()) << sent[0];

        ll::datagram_socket squatter;
        if (taken_meanwhile) {
            const krel::optional<address> at = ipv4(0x7F000001, static_cast<std::uint16_t>(std::stoi(first_port)));
            network.sockets->listen_datagram(squatter, &at, {}, {});
            ASSERT_FALSE(squatter.is_null());
        }
        layer->start_client_transaction(register_request("127.0.0.1", std::to_string(port), "2", "60"));
        if (taken_meanwhile) {
            ASSERT_TRUE(pump_until([&] { return sipp.exited(); }));
            EXPECT_TRUE(responses.empty());
        } else {
            ASSERT_TRUE(pump_until([&] { return !responses.empty(); })) << "errors: " << errors.size();
            EXPECT_EQ(responses, std::vector<std::string>{"200"});
            EXPECT_TRUE(pump_until([&] { return sipp.exited(); }));
        }
        EXPECT_EQ(sipp.status(), 0);
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(transport->channel_count(), 1);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(via_port(sent[1]) == first_port, !taken_meanwhile) << sent[1];
        // The first registration asked for an hour: a shorter refresh does not cut that short.
        EXPECT_EQ(dynamic_cast<udp_channel&>(transport->channel(0)).socket_deadline() >= t0 + 7200, c.retain);
        std::filesystem::remove(scenario);
        layer.reset();
        transport.reset();
        // The channel that got the 200 retains its socket like any that carried a REGISTER.
        EXPECT_EQ(global.mortuary->waiting(), c.retain ? 1 : 0);
    }
}

} // namespace
} // namespace Sip
