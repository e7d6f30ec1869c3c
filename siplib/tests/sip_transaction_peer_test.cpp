// The transaction layer's stateless send on the real transport against sipp on 127.0.0.1: the ACK of
// a 2xx belongs to no transaction, and a UAS that waits for it only ends its call once it arrived.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sip/sip_builders.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"
#include "sip_peer_support.h"
#include "sip_test_support.h"
#include "sip_transport_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

std::string branch_in(const std::string& wire) {
    const std::size_t at = wire.find("branch=");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + 7;
    return wire.substr(from, wire.find_first_of(";\r\n", from) - from);
}

TEST_F(transport_fixture, stateless_ack_of_a_2xx_reaches_a_sipp_uas) {
    for (const std::string kind : {"udp", "tcp"}) {
        SCOPED_TRACE(kind);
        sent.clear();
        start();
        std::vector<krel::auto_ptr<tree>> answers;
        layer->response_handler = [&](transaction::id_type, krel::auto_ptr<tree> m) {
            answers.push_back(std::move(m));
        };
        const std::string scenario = write_scenario("INVITE", uas_scenario("INVITE", "200"));
        sipp_process sipp({"-sf", scenario, "-i", "127.0.0.1", "-m", "1", "-t", kind == "tcp" ? "t1" : "u1", "-nostdin",
                           "-timeout", "10s", "-timeout_error"});
        krel::auto_ptr<tree> invite = request("INVITE", "127.0.0.1", std::to_string(sipp.port()), kind);
        const tree invite_copy(*invite);
        layer->start_client_transaction(std::move(invite));
        ASSERT_TRUE(pump_until([&] { return !answers.empty(); }));
        EXPECT_EQ(str(attribute(*answers[0], "code")), "200");
        EXPECT_FALSE(sipp.exited());

        krel::auto_ptr<tree> ack;
        make_ack(ack, invite_copy, *answers[0]);
        layer->send_stateless(std::move(ack));
        ASSERT_TRUE(pump_until([&] { return sipp.exited(); }, 8000));
        EXPECT_EQ(sipp.status(), 0);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].rfind("ACK sip:bob@example.com SIP/2.0", 0), 0u) << sent[1];
        // RFC 3261 section 17.1.1.3: the ACK of a 2xx is a transaction of its own.
        EXPECT_NE(branch_in(sent[1]), branch_in(sent[0]));
        EXPECT_EQ(branch_in(sent[1]).rfind("z9hG4bK", 0), 0u);
        // The INVITE's own transaction stays to absorb 2xx retransmissions (over TCP sipp's hang-up
        // ends it with the connection).
        if (kind == "udp") {
            EXPECT_EQ(layer->client_count(), 1);
        }
        std::filesystem::remove(scenario);
        layer.reset();
        transport.reset();
    }
}

} // namespace
} // namespace Sip
