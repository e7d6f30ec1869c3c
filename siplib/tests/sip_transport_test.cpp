// The transport under the transaction layer, over real UDP sockets on 127.0.0.1: requests sent by client
// transactions reach a peer and its responses come back (sipp as the UAS: INVITE answered 486 and
// acknowledged, MESSAGE answered 200), the retransmission schedules and time-outs on a fake clock,
// datagrams from unknown senders, names resolved by SRV and A through dnsmasq, and the peer registry and
// channel helpers as tables.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "krel_certificate_store.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_socket_error.h"
#include "krel_net_stun.h"
#include "krel_time.h"
#include "sip/sip_builders.h"
#include "sip/sip_error.h"
#include "sip/sip_message_check.h"
#include "sip/sip_peer_registry.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"
#include "sip/sip_transport_channel.h"
#include "sip/sip_udp_channel.h"
#include "sip_log_capture.h"
#include "sip_test_support.h"
#include "sip_transport_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using krel::network::address;
namespace ll = krel::network::low_latency;

// sipp answers each request; the client transaction sees the final response, and for the INVITE sipp
// only ends its scenario successfully once our ACK arrived.
TEST_F(transport_fixture, client_transactions_with_sipp_as_uas) {
    struct {
        std::string method, code, transport;
    } cases[] = {{"INVITE", "486", "udp"},
                 {"MESSAGE", "200", "udp"},
                 {"OPTIONS", "404", "udp"},
                 {"INVITE", "486", "tcp"},
                 {"MESSAGE", "200", "tcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " over " + c.transport);
        responses.clear();
        sent.clear();
        start();
        const std::string scenario = write_scenario(c.method, uas_scenario(c.method, c.code));
        sipp_process sipp({"-sf", scenario, "-i", "127.0.0.1", "-m", "1", "-t", c.transport == "tcp" ? "t1" : "u1",
                           "-nostdin", "-timeout", "10s", "-timeout_error"});
        layer->start_client_transaction(request(c.method, "127.0.0.1", std::to_string(sipp.port()), c.transport));
        ASSERT_TRUE(
            pump_until([&] { return !responses.empty() && (c.method != "INVITE" || sipp.exited()); }));
        EXPECT_EQ(responses, std::vector<std::string>{c.code});
        if (c.method == "INVITE") {
            EXPECT_EQ(sipp.status(), 0);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1].rfind("ACK ", 0), 0u);
        }
        // What the channel changed on the way out.
        ASSERT_FALSE(sent.empty());
        const bool tcp = c.transport == "tcp";
        EXPECT_NE(sent[0].find(tcp ? "Via: SIP/2.0/TCP 127.0.0.1:" : "Via: SIP/2.0/UDP 127.0.0.1:"),
                  std::string::npos)
            << sent[0];
        EXPECT_NE(sent[0].find(";rport"), std::string::npos) << sent[0];
        // RFC 5923: only a connection may be reused in the other direction.
        EXPECT_EQ(sent[0].find(";alias") != std::string::npos, tcp) << sent[0];
        EXPECT_EQ(sent[0].find("transport=tcp>") != std::string::npos, tcp) << sent[0];
        EXPECT_NE(sent[0].find("Max-Forwards: 70"), std::string::npos) << sent[0];
        EXPECT_NE(sent[0].find("User-Agent: transport-test"), std::string::npos) << sent[0];
        // (sipp closes its TCP connection when it ends, which ends our channel too.)
        if (!tcp) {
            EXPECT_EQ(transport->channel_count(), 1);
        }
        std::filesystem::remove(scenario);
        layer.reset();
        transport.reset();
    }
}

// A peer socket on loopback that only counts what it receives, and can answer from where it stands.
struct loopback_peer {
    explicit loopback_peer(ll::communicator& comm, std::uint32_t ip = 0x7F000001) : loopback_peer(comm, ipv4(ip)) {}
    loopback_peer(ll::communicator& comm, const address& at) {
        const krel::optional<address> here = at;
        comm.listen_datagram(socket, &here, {}, {});
        port = socket.endpoints().local->port;
    }
    // Every datagram that has arrived so far.
    std::vector<std::pair<address, std::string>> drain() {
        std::vector<std::pair<address, std::string>> out;
        for (;;) {
            std::vector<std::uint8_t> buffer(9000);
            krel::optional<address> from;
            const auto r = socket.read(krel::array_ref<std::uint8_t>(buffer.data(), 9000), &from);
            if (r.status != ll::datagram_read_status::no_error)
                return out;
            out.emplace_back(*from, std::string(buffer.begin(), buffer.begin() + r.count));
        }
    }
    // Pumps until `n` datagrams have arrived in all (kept in `got`).
    bool wait(krel::message_pump& pump, std::size_t n, int ms = 5000) {
        return pump.run_until(
            [&] {
                for (auto& d : drain())
                    got.push_back(d);
                return got.size() >= n;
            },
            ms);
    }
    void send(const address& to, const std::string& text) {
        const krel::optional<address> dest = to;
        (void)socket.write(
            krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                static_cast<std::int32_t>(text.size())),
            &dest);
    }
    ll::datagram_socket socket;
    std::uint16_t port = 0;
    std::vector<std::pair<address, std::string>> got;
};

// RFC 3261 sections 17.1.1.2 and 17.1.2.2 with this layer's timer values: retransmissions double from
// T1 (capped at T2 for non-INVITE), the transaction times out at 32 s; every copy crosses the socket.
TEST_F(transport_fixture, retransmissions_over_udp_on_a_fake_clock) {
    struct {
        std::string method;
        std::vector<std::int64_t> at;
    } cases[] = {
        {"INVITE", {0, 2000, 6000, 14000, 30000}},
        {"MESSAGE", {0, 2000, 6000, 10000, 14000, 18000, 22000, 26000, 30000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        krel::time::fake_clock clock;
        sent_at.clear();
        errors.clear();
        start();
        loopback_peer peer(*network.sockets);
        const std::int64_t t0 = krel::network::dns::now_ms();
        layer->start_client_transaction(request(c.method, "127.0.0.1", std::to_string(peer.port)));
        // The socket starts on its own thread; the first write follows its notice.
        ASSERT_TRUE(pump_until([&] { return !sent_at.empty(); }));
        for (std::int64_t t = 0; t < 32000; t += 250) {
            clock.advance_ms(250);
            pump->run_until_idle();
        }
        std::vector<std::int64_t> at;
        for (std::int64_t s : sent_at)
            at.push_back(s - t0);
        EXPECT_EQ(at, c.at);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("Transaction Timed Out"), std::string::npos) << errors[0];
        std::size_t received = 0;
        pump_until(
            [&] {
                received += peer.drain().size();
                return received >= c.at.size();
            },
            2000);
        EXPECT_EQ(received, c.at.size());
        layer.reset();
        transport.reset();
    }
}

// Only the destination's IP address (any port) and registered destination peers may answer over UDP;
// a response from elsewhere is dropped before the transaction layer sees it, unless the settings
// accept every sender. Known addresses, when set, take the place of the registered peers.
TEST_F(transport_fixture, responses_from_unknown_senders_are_dropped) {
    struct {
        bool accept_all;
        const char* known; // the settings' known addresses
        bool stranger_taken;
    } cases[] = {{false, "", false}, {true, "", true}, {false, "127.0.0.2", true}, {false, "10.0.0.0/8, ::1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.known) + (c.accept_all ? " accepting all" : ""));
        settings.udp_from_unknown_addresses = c.accept_all;
        settings.known_addresses = krel::make_shared<ip_set>();
        ASSERT_TRUE(settings.known_addresses->parse(c.known));
        responses.clear();
        start();
        loopback_peer peer(*network.sockets);
        loopback_peer stranger(*network.sockets, 0x7F000002);
        loopback_peer other_port(*network.sockets);
        layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
        ASSERT_TRUE(peer.wait(*pump, 1));
        const auto& got = peer.got;
        // Answer with the request's own Via, so that the transaction matches it.
        const std::string& text = got[0].second;
        const std::size_t via = text.find("Via: ");
        const std::string via_line = text.substr(via, text.find("\r\n", via) - via);
        const std::string local_port = via_line.substr(via_line.find("127.0.0.1:") + 10);
        const address ours = ipv4(0x7F000001, static_cast<std::uint16_t>(std::stoi(local_port)));
        const std::string response =
            "SIP/2.0 200 OK\r\n" + via_line +
            "\r\nTo: <sip:bob@example.com>;tag=t\r\nFrom: <sip:alice@example.com>;tag=f1"
            "\r\nCall-ID: transport-MESSAGE\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
        stranger.send(ours, response);
        pump->run_for(200);
        EXPECT_EQ(responses.size(), c.stranger_taken ? 1u : 0u);
        other_port.send(ours, response);
        ASSERT_TRUE(pump_until([&] { return !responses.empty(); }));
        EXPECT_EQ(responses, std::vector<std::string>{"200"});
        layer.reset();
        transport.reset();
    }
}

// The traffic log shows what went over the wire, but never the credentials: the peer gets them,
// the log only the header name and the scheme.
TEST_F(transport_fixture, traffic_log_masks_credentials) {
    for (const std::string kind : {"udp", "tcp"}) {
        SCOPED_TRACE(kind);
        kept_entries kept;
        start();
        std::string wire;
        std::unique_ptr<loopback_peer> udp_peer;
        ll::stream_socket::listener listener;
        ll::stream_socket tcp_peer;
        std::uint16_t port = 0;
        if (kind == "udp") {
            udp_peer = std::make_unique<loopback_peer>(*network.sockets);
            port = udp_peer->port;
        } else {
            const krel::optional<address> here = ipv4(0x7F000001);
            network.sockets->listen_stream(listener, &here, {}, {});
            port = listener.endpoint().local->port;
        }
        layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(port), kind));
        ASSERT_TRUE(pump_until([&] {
            if (udp_peer) {
                for (auto& d : udp_peer->drain())
                    wire += d.second;
            } else if (tcp_peer.is_null()) {
                ll::accept_result a = listener.accept();
                if (a.status == ll::accept_status::no_error)
                    tcp_peer = std::move(a.socket);
            } else {
                std::uint8_t buffer[4096];
                const auto r = tcp_peer.read(krel::array_ref<std::uint8_t>(buffer, 4096));
                if (r.status == ll::stream_read_status::no_error)
                    wire.append(reinterpret_cast<const char*>(buffer), r.count);
            }
            return wire.find("\r\n\r\n") != std::string::npos;
        }));
        EXPECT_NE(wire.find("0123456789abcdef"), std::string::npos) << wire;
        bool flushed = false;
        kept.flush(krel::make_message([&] { flushed = true; }));
        ASSERT_TRUE(pump_until([&] { return flushed; }));
        int traffic = 0;
        for (const auto& e : kept.got) {
            const std::string details = str(e->details.view());
            EXPECT_EQ(details.find("0123456789abcdef"), std::string::npos) << details;
            if (details.find("MESSAGE sip:bob@example.com") != std::string::npos) {
                ++traffic;
                EXPECT_NE(details.find("Authorization: Digest ***\r\n"), std::string::npos) << details;
            }
        }
        EXPECT_GE(traffic, 1);
        layer.reset();
        transport.reset();
    }
}

// Keep-alive on UDP is a STUN Binding request to the peer (RFC 5626 section 4.4.2); its answer gives
// the channel its public address, which the user agent hears of. An answer that does not echo the
// request's transaction id is ignored, so a third party cannot plant an address.
TEST_F(transport_fixture, stun_keep_alive_learns_the_mapped_address) {
    krel::time::fake_clock clock;
    start();
    std::vector<address> mapped;
    layer->transport_channel_addresses_changed = [&](krel::auto_ptr<transport_channel_addresses_info> info) {
        mapped.push_back(info->addresses.mapped);
    };
    transport->enable_keep_alive(true, 6000);
    EXPECT_EQ(transport->keep_alive_period(), 2);
    loopback_peer peer(*network.sockets);
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    ASSERT_TRUE(peer.wait(*pump, 1));
    const auto& got = peer.got;
    const address ours = got[0].first;
    namespace stun = krel::network::stun;
    stun::message request_seen;
    krel::array<char> covered;
    for (int step = 0; step < 4 && got.size() < 2; ++step) {
        clock.advance_ms(3000);
        pump->run_until_idle();
        peer.wait(*pump, 2, 300);
    }
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(stun::decode(request_seen, covered, got[1].second.data(), got[1].second.size()));
    EXPECT_EQ(request_seen.message_class, stun::message_class::request);
    EXPECT_EQ(request_seen.method, stun::method::binding);

    const auto answer = [&](const stun::message& to, std::uint32_t ip) {
        stun::message r;
        r.message_class = stun::message_class::success_response;
        std::copy(std::begin(to.transaction_id), std::end(to.transaction_id), std::begin(r.transaction_id));
        address a = ipv4(ip, 40000);
        stun::xor_address(a, r);
        const std::int32_t before = r.attributes.size();
        stun::attribute_ref ref = stun::add_attribute(r.attributes, stun::attribute::xor_mapped_address);
        stun::set_address(r.attributes, ref, a);
        stun::finish_attribute(r.attributes, ref, before + 4, 0);
        krel::array<char> bytes;
        stun::encode(r, bytes, true);
        peer.send(ours, std::string(bytes.data(), static_cast<std::size_t>(bytes.size())));
    };
    stun::message forged = request_seen;
    forged.transaction_id[0] ^= 0xFF;
    answer(forged, 0xC6336401); // 198.51.100.1
    pump->run_for(100);
    EXPECT_TRUE(
        std::none_of(mapped.begin(), mapped.end(), [](const address& a) { return a.ipv4 == 0xC6336401; }));
    answer(request_seen, 0xCB007107); // 203.0.113.7
    ASSERT_TRUE(pump_until([&] { return !mapped.empty() && mapped.back().ipv4 == 0xCB007107; }));
    EXPECT_EQ(mapped.back().port, 40000);
}

// Two requests unanswered for 41 s with nothing heard back: the channel is reported dead and its
// address goes into the failure history; anything received from the peer keeps it alive.
TEST_F(transport_fixture, dead_channel_after_41_seconds_of_silence) {
    for (const bool peer_answers : {false, true}) {
        SCOPED_TRACE(peer_answers);
        krel::time::fake_clock clock;
        failures.clear();
        start();
        transport->enable_keep_alive(true, 30000);
        loopback_peer peer(*network.sockets);
        const std::int64_t t0 = krel::network::dns::now_ms();
        transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
        ASSERT_TRUE(peer.wait(*pump, 1));
        const auto& got = peer.got;
        clock.advance_ms(1000);
        transport->do_send(request("OPTIONS", "127.0.0.1", std::to_string(peer.port)));
        if (peer_answers) {
            peer.send(got[0].first, "\r\n\r\n");
            pump_until([&] { return false; }, 100);
        }
        while (krel::network::dns::now_ms() - t0 < 40000) {
            clock.advance_ms(500);
            pump->run_until_idle();
        }
        EXPECT_TRUE(failures.empty());
        while (krel::network::dns::now_ms() - t0 < 45000) {
            clock.advance_ms(500);
            pump->run_until_idle();
        }
        if (peer_answers) {
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_dead_channel)));
            EXPECT_TRUE(
                global.failures.failed_recently(ipv4(0x7F000001, peer.port), krel::network::dns::now_ms()));
            EXPECT_EQ(transport->channel_count(), 0);
        }
        layer.reset();
        transport.reset();
    }
}

// sipp as the UAC calls us on the channel's own port: the INVITE server transaction answers 486 through
// the channel the INVITE came in on, and retransmits it (on a fake clock) until the ACK comes or
// Timer H gives up.
TEST_F(transport_fixture, invite_server_transaction_with_sipp_as_uac) {
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "with ACK" : "without ACK");
        krel::time::fake_clock clock;
        requests.clear();
        request_ids.clear();
        sent.clear();
        sent_at.clear();
        errors.clear();
        start();
        loopback_peer peer(*network.sockets);
        transport->do_send(request("OPTIONS", "127.0.0.1", std::to_string(peer.port)));
        ASSERT_TRUE(peer.wait(*pump, 1));
        const std::uint16_t ours = peer.got[0].first.port;
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uac\">\n<send><![CDATA[\n\n"
            "INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]sipp[call_number]\n"
            "To: <sip:alice@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
            "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
            "<recv response=\"100\" optional=\"true\" />\n<recv response=\"486\" />\n";
        if (acknowledged)
            xml += "<send><![CDATA[\n\nACK sip:alice@[remote_ip]:[remote_port] "
                   "SIP/2.0\n[last_Via:]\n[last_From:]\n"
                   "[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: "
                   "0\n\n]]></send>\n";
        xml += "</scenario>\n";
        const std::string scenario = write_scenario("uac", xml);
        sipp_process sipp({"127.0.0.1:" + std::to_string(ours), "-sf", scenario, "-i", "127.0.0.1", "-m", "1",
                           "-nostdin", "-timeout", "10s", "-timeout_error"});
        ASSERT_TRUE(pump_until([&] { return !requests.empty(); }));
        EXPECT_EQ(str(attribute(*requests[0], "method")), "INVITE");
        krel::auto_ptr<tree> busy;
        make_response(busy, "486", "Busy Here", *requests[0]);
        set_attribute(child_add(child_add(child_add(*busy, "Headers"), "To"), "Params"), "tag", "uas1");
        sent_at.clear();
        layer->send_server_response(request_ids[0], std::move(busy));
        ASSERT_TRUE(pump_until([&] { return sipp.exited(); }));
        EXPECT_EQ(sipp.status(), 0);
        // sipp may exit before its ACK has crossed the socket thread to the transaction; the fake clock
        // runs in no time, so let real time pass first or the retransmissions race the ACK.
        pump_until([] { return false; }, 300);
        const std::int64_t t0 = krel::network::dns::now_ms();
        for (int step = 0; step < 80; ++step) {
            clock.advance_ms(500);
            pump->run_until_idle();
        }
        std::vector<std::int64_t> at;
        for (std::int64_t t : sent_at)
            at.push_back(t - t0);
        if (acknowledged) {
            EXPECT_EQ(at, std::vector<std::int64_t>{0});
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(at,
                      (std::vector<std::int64_t>{0, 2000, 6000, 10000, 14000, 18000, 22000, 26000, 30000}));
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("Transaction Timed Out"), std::string::npos) << errors[0];
        }
        std::filesystem::remove(scenario);
        layer.reset();
        transport.reset();
    }
}

// While the network is not to be used, messages are held (a repeat of one held is dropped) and the
// channels and keep-alive are given up; when it may be used again, the held messages go out in order.
TEST_F(transport_fixture, messages_are_held_while_communication_is_not_desired) {
    start();
    loopback_peer peer(*network.sockets);
    transport->enable_keep_alive(true, 3000);
    transport->do_send(request("OPTIONS", "127.0.0.1", std::to_string(peer.port)));
    ASSERT_TRUE(peer.wait(*pump, 1));
    transport->set_communication_desired(false);
    EXPECT_EQ(transport->channel_count(), 0);
    EXPECT_EQ(transport->keep_alive_period(), 0);
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    transport->do_send(request("INFO", "127.0.0.1", std::to_string(peer.port)));
    EXPECT_EQ(transport->held_count(), 2);
    pump->run_for(50);
    EXPECT_EQ(peer.drain().size(), 0u);
    transport->set_communication_desired(true);
    EXPECT_EQ(transport->held_count(), 0);
    ASSERT_TRUE(peer.wait(*pump, 3));
    EXPECT_EQ(peer.got[1].second.rfind("MESSAGE ", 0), 0u);
    EXPECT_EQ(peer.got[2].second.rfind("INFO ", 0), 0u);
}

// Requests from the peer are stamped with their source; the top Via gets "received" when its host is
// not the source address and "rport" when it asked for one (RFC 3261 section 18.2.1, RFC 3581).
TEST_F(transport_fixture, received_requests_carry_their_source) {
    start();
    loopback_peer peer(*network.sockets);
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    ASSERT_TRUE(peer.wait(*pump, 1));
    const auto& got = peer.got;
    const address ours = got[0].first;
    const std::string port = std::to_string(peer.port);
    struct {
        std::string via;
        std::string received, rport;
    } cases[] = {
        {"10.0.0.5:5060;branch=z9hG4bK1", "127.0.0.1", ""},
        {"10.0.0.5:5060;rport;branch=z9hG4bK2", "127.0.0.1", port},
        {"127.0.0.1:" + port + ";branch=z9hG4bK3", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        requests.clear();
        peer.send(ours, "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + c.via +
                            "\r\nTo: <sip:alice@example.com>\r\nFrom: <sip:bob@example.com>;tag=p\r\n"
                            "Call-ID: in-" +
                            c.via + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(pump_until([&] { return !requests.empty(); }));
        const tree& m = *requests[0];
        EXPECT_EQ(str(attribute(m, "host")), "127.0.0.1");
        EXPECT_EQ(str(attribute(m, "port")), port);
        EXPECT_EQ(str(attribute(m, "transport")), "udp");
        EXPECT_EQ(str(attribute(m, "localport")), std::to_string(ours.port));
        EXPECT_EQ(str(child(child(m, "Headers"), "X-Origin-Address").data.view()), "127.0.0.1:" + port);
        const tree& params = child(child(child(child(m, "Headers"), "Via-List"), "Via"), "Params");
        EXPECT_EQ(str(attribute(params, "received")), c.received);
        EXPECT_EQ(str(attribute(params, "rport")), c.rport);
    }
}

// A 503 or 408 to a REGISTER means the registrar behind this address is not to be used: the channel
// fails with "Transport Disconnected", the address is noted as failed, and the response is not
// delivered. The same codes for other methods are ordinary responses.
// A registrar's 408 ends the channel, and so does its 503 while another address of the destination is
// left to try; a 503 from the only address is the registrar's answer and reaches the transaction (the
// address still counts as failed), as does every other answer.
TEST_F(transport_fixture, register_failure_responses_end_the_channel) {
    struct {
        std::string method, code;
        bool ends;
        bool banned;
    } cases[] = {{"REGISTER", "503", false, true},
                 {"REGISTER", "408", true, true},
                 {"REGISTER", "504", false, false},
                 {"MESSAGE", "503", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.code);
        // The 408's transaction error stays behind otherwise, and the next case's wait would end at once.
        errors.clear();
        failures.clear();
        responses.clear();
        global = {};
        start();
        loopback_peer peer(*network.sockets);
        layer->start_client_transaction(request(c.method, "127.0.0.1", std::to_string(peer.port)));
        ASSERT_TRUE(peer.wait(*pump, 1));
        const auto& got = peer.got;
        const std::string& text = got[0].second;
        const std::size_t via = text.find("Via: ");
        peer.send(got[0].first,
                  "SIP/2.0 " + c.code + " No\r\n" + text.substr(via, text.find("\r\n", via) - via) +
                      "\r\nTo: <sip:bob@example.com>;tag=t\r\nFrom: <sip:alice@example.com>;tag=f1"
                      "\r\nCall-ID: transport-" +
                      c.method + "\r\nCSeq: 1 " + c.method + "\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(pump_until([&] { return !responses.empty() || !errors.empty() || !failures.empty(); }));
        pump->run_for(20);
        if (c.ends) {
            EXPECT_TRUE(responses.empty());
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)));
            EXPECT_TRUE(
                global.failures.failed_recently(ipv4(0x7F000001, peer.port), krel::network::dns::now_ms()));
        } else {
            EXPECT_EQ(responses, std::vector<std::string>{c.code});
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(transport->channel_count(), 1);
            EXPECT_EQ(global.failures.failed_recently(ipv4(0x7F000001, peer.port), krel::network::dns::now_ms())
                          .has_value(),
                      c.banned);
        }
        layer.reset();
        transport.reset();
    }
}

// What the message check refuses on live traffic: a response is dropped before any transaction sees
// it (the valid answer after it still completes the transaction); a request goes on to the layer
// marked with its verdict, for the user agent to answer. A lifetime or a wait past 32 bits is out of
// range, not ill-formed: that answer is delivered, and the one after it is not.
TEST_F(transport_fixture, the_message_check_drops_bad_responses_and_marks_bad_requests) {
    const struct {
        const char* name;
        const char* fault; // header lines, each ending in CR LF
        bool delivered;
    } responses_cases[] = {
        {"a second Call-ID", "Call-ID: another\r\n", false},
        {"an Expires that is no number", "Expires: 12a\r\n", false},
        {"a Contact expires that is no number", "Contact: <sip:a@example.com>;expires=-1\r\n", false},
        {"a Date not in GMT", "Date: Fri, 01 Jan 2010 16:00:00 EST\r\n", false},
        {"a Contact URI with a query outside angle brackets", "Contact: sip:a@example.com?x=y\r\n", false},
        {"an Expires past 32 bits", "Expires: 4294967296\r\n", true},
        {"a Contact expires past 64 bits", "Contact: <sip:a@example.com>;expires=99999999999999999999999\r\n", true},
        {"a Retry-After past 32 bits", "Retry-After: 4294967296\r\n", true},
    };
    for (const auto& c : responses_cases) {
        SCOPED_TRACE(c.name);
        responses.clear();
        failures.clear();
        start();
        loopback_peer peer(*network.sockets);
        layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
        ASSERT_TRUE(peer.wait(*pump, 1));
        const std::string& text = peer.got[0].second;
        const std::size_t via = text.find("Via: ");
        const auto answer = [&](const std::string& status, const std::string& extra) {
            return "SIP/2.0 " + status + "\r\n" + text.substr(via, text.find("\r\n", via) - via) +
                   "\r\nTo: <sip:bob@example.com>;tag=t\r\nFrom: <sip:alice@example.com>;tag=f1"
                   "\r\nCall-ID: transport-MESSAGE\r\nCSeq: 1 MESSAGE\r\n" +
                   extra + "Content-Length: 0\r\n\r\n";
        };
        peer.send(peer.got[0].first, answer("486 Busy Here", c.fault));
        peer.send(peer.got[0].first, answer("200 OK", ""));
        ASSERT_TRUE(pump_until([&] { return !responses.empty(); }));
        pump->run_for(20);
        EXPECT_EQ(responses, std::vector<std::string>{c.delivered ? "486" : "200"});
        EXPECT_TRUE(failures.empty());
        layer.reset();
        transport.reset();
    }

    responses.clear();
    requests.clear();
    start();
    loopback_peer peer(*network.sockets);
    layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    ASSERT_TRUE(peer.wait(*pump, 1));
    const address engine = peer.got[0].first;
    const std::string to_engine = "127.0.0.1:" + std::to_string(engine.port);
    const auto options = [&](const std::string& version, const std::string& branch, const std::string& extra) {
        return "OPTIONS sip:alice@" + to_engine + " " + version + "\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer.port) + ";branch=" + branch +
               "\r\nTo: <sip:alice@example.com>\r\nFrom: <sip:bob@example.com>;tag=b\r\nCall-ID: " + branch +
               "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
    };
    peer.send(engine, options("SIP/2.0", "z9hG4bKgood", ""));
    peer.send(engine, options("SIP/7.0", "z9hG4bKvers", ""));
    peer.send(engine, options("SIP/2.0", "z9hG4bKtwo", "Content-Length: 0\r\n"));
    ASSERT_TRUE(pump_until([&] { return requests.size() == 3; }));
    std::vector<std::string> verdicts;
    for (const auto& r : requests) {
        const std::optional<rejection> verdict = marked_refusal(*r);
        verdicts.push_back(verdict ? std::to_string(verdict->code) + " " + std::string(verdict->why) : "");
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"", "505 unsupported SIP version",
                                                  "400 missing or repeated single-value header"}));
}

// Every port a peer answers from adds a name to the destination; the list is bounded, so a peer that
// sprays datagrams from new ports cannot grow it without end.
TEST_F(transport_fixture, a_peer_cannot_grow_the_destination_names_without_bound) {
    start();
    std::size_t names = 0;
    transport->on_channel_addresses = [&](krel::auto_ptr<abstract_transport::channel_addresses_info> info) {
        names = static_cast<std::size_t>(info->destinations.size());
    };
    loopback_peer peer(*network.sockets);
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    ASSERT_TRUE(peer.wait(*pump, 1));
    const auto& got = peer.got;
    const std::string stray =
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKstray\r\n"
        "To: <sip:a@b>;tag=1\r\nFrom: <sip:c@d>;tag=2\r\nCall-ID: stray\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    std::vector<std::unique_ptr<loopback_peer>> ports;
    for (int i = 0; i < 100; ++i) {
        ports.push_back(std::make_unique<loopback_peer>(*network.sockets));
        ports.back()->send(got[0].first, stray);
    }
    pump_until([&] { return names >= static_cast<std::size_t>(transport_error_info::max_destinations); },
               3000);
    pump->run_for(100);
    EXPECT_EQ(names, static_cast<std::size_t>(transport_error_info::max_destinations));
}

// A TCP peer in the test: the stream is cut by Content-Length, so two responses in one segment come
// out as two, and a body split over two segments as one message once it is complete.
TEST_F(transport_fixture, stream_framing_over_tcp) {
    start();
    stream_test_peer peer(*network.sockets);
    ASSERT_NE(peer.port, 0);
    layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(peer.port), "tcp"));
    const std::string& got = peer.got;
    ASSERT_TRUE(peer.read_until(*pump, [&] { return got.find("\r\n\r\n") != std::string::npos; }));
    const std::size_t via = got.find("Via: ");
    const std::string via_line = got.substr(via, got.find("\r\n", via) - via);
    const auto response = [&](const std::string& code, const std::string& body) {
        return "SIP/2.0 " + code + " R\r\n" + via_line +
               "\r\nTo: <sip:bob@example.com>;tag=t\r\nFrom: <sip:alice@example.com>;tag=f1\r\n"
               "Call-ID: transport-MESSAGE\r\nCSeq: 1 MESSAGE\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    ASSERT_TRUE(peer.write(response("100", "") + response("180", "")));
    ASSERT_TRUE(pump_until([&] { return responses.size() == 2; }));
    const std::string last = response("200", "split body");
    ASSERT_TRUE(peer.write(last.substr(0, last.size() - 4)));
    pump->run_for(100);
    EXPECT_EQ(responses.size(), 2u);
    ASSERT_TRUE(peer.write(last.substr(last.size() - 4)));
    ASSERT_TRUE(pump_until([&] { return responses.size() == 3; }));
    EXPECT_EQ(responses, (std::vector<std::string>{"100", "180", "200"}));
}

// A response with two Content-Length headers could be framed either way, and a proxy that chose the
// other one would see another message after it than we do: the message is refused, the messages before
// it in the same segment still count, and the connection is closed.
TEST_F(transport_fixture, a_stream_message_with_two_content_lengths_ends_the_connection) {
    const struct {
        const char* name;
        const char* lengths;
    } cases[] = {
        {"different values", "Content-Length: 13\r\nContent-Length: 5\r\n"},
        {"equal values, long and compact form", "Content-Length: 5\r\nl: 5\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        responses.clear();
        failures.clear();
        start();
        stream_test_peer peer(*network.sockets);
        ASSERT_NE(peer.port, 0);
        layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(peer.port), "tcp"));
        ASSERT_TRUE(peer.read_until(*pump, [&] { return peer.got.find("\r\n\r\n") != std::string::npos; }));
        const std::size_t via = peer.got.find("Via: ");
        const std::string head = "\r\n" + peer.got.substr(via, peer.got.find("\r\n", via) - via) +
                                 "\r\nTo: <sip:bob@example.com>;tag=t\r\nFrom: <sip:alice@example.com>;tag=f1\r\n"
                                 "Call-ID: transport-MESSAGE\r\nCSeq: 1 MESSAGE\r\n";
        ASSERT_TRUE(peer.write("SIP/2.0 100 Trying" + head + "Content-Length: 0\r\n\r\n" + "SIP/2.0 200 OK" +
                               head + c.lengths + "\r\nabcde" + "SIP/2.0 200 OK" + head +
                               "Content-Length: 0\r\n\r\n"));
        ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
        EXPECT_EQ(responses, std::vector<std::string>{"100"});
        EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::protocol_violation)));
        EXPECT_EQ(transport->channel_count(), 0);
        // Our end of the connection is gone: the peer reads its end.
        bool closed = false;
        ASSERT_TRUE(pump_until([&] {
            std::uint8_t buffer[512];
            const auto r = peer.socket.read(krel::array_ref<std::uint8_t>(buffer, sizeof buffer));
            closed = r.status == ll::stream_read_status::finished || r.status == ll::stream_read_status::general;
            return closed;
        }));
        layer.reset();
        transport.reset();
    }
}

// The debug lines of the transport and its channels, in order, whose text contains `part`.
std::vector<krel::shared_ptr<const krel::incident::entry>> flushed_entries(kept_entries& kept,
                                                                           krel::message_pump& pump,
                                                                           const std::string& part) {
    kept.flush_through(pump);
    std::vector<krel::shared_ptr<const krel::incident::entry>> out;
    for (const auto& e : kept.got)
        if (str(e->message.view()).find(part) != std::string::npos)
            out.push_back(e);
    return out;
}

// Without a channel for an IP literal, the transport looks for one under the other IP family: an IPv4
// destination under the IPv6 address that the detected NAT64 rule gives for it, a well-known NAT64
// literal under the IPv4 address it stands for. No sockets here: the channels carry nothing.
TEST_F(transport_fixture, ip_literals_are_remapped_across_nat64) {
    kept_entries kept;
    network.sockets = {};
    bool answer = true;
    network.nat64 = krel::make_shared<krel::network::nat64_detector>(krel::network::nat64_detector::query_function_type(
        [&](krel::auto_ptr<krel::network::dns::request>, krel::network::nat64_detector::dns_callback done) {
            auto records = krel::make_auto<krel::array<krel::network::dns::aaaa::record>>();
            krel::network::ipv6_address found{};
            EXPECT_TRUE(address::parse_ipv6(found, "2001:db8:122:344::c000:aa"));
            records->push_back({-1, found});
            if (answer)
                done(krel::make_auto<krel::network::dns::request>(), std::move(records));
            return krel::handle2();
        }));
    network.nat64->detect();
    start();
    const auto names_of = [&](std::int32_t i) {
        krel::string t;
        append_name_list(t, transport->channel(i).dest().info.destinations.view());
        return str(t.view());
    };
    transport->do_send(request("OPTIONS", "[2001:db8:122:344::c000:205]", "5060"));
    ASSERT_EQ(transport->channel_count(), 1);
    // The detector is ready with the prefix it found: 192.0.2.5 is that channel's peer.
    transport->do_send(request("OPTIONS", "192.0.2.5", "5060"));
    EXPECT_EQ(transport->channel_count(), 1);
    // Not ready: the IPv4 literal stays what it is and gets a channel of its own.
    network.nat64->reset();
    transport->do_send(request("OPTIONS", "192.0.2.5", "5060"));
    ASSERT_EQ(transport->channel_count(), 2);
    EXPECT_EQ(names_of(1), "192.0.2.5:5060");
    // A well-known NAT64 literal goes back to the IPv4 address, ready or not.
    transport->do_send(request("INFO", "[64:ff9b::c000:205]", "5060"));
    answer = false; // the rule falls back to 64:ff9b::/96
    network.nat64->detect();
    transport->do_send(request("MESSAGE", "64:ff9b::c000:205", "5060"));
    EXPECT_EQ(transport->channel_count(), 2);
    // Another port is another destination.
    transport->do_send(request("OPTIONS", "[64:ff9b::c000:205]", "5070"));
    EXPECT_EQ(transport->channel_count(), 3);
    EXPECT_EQ(names_of(2), "192.0.2.5:5070");

    std::vector<std::string> lines;
    for (const auto& e : flushed_entries(kept, *pump, "transport::do_send\n")) {
        const std::string text = str(e->message.view());
        lines.push_back(text.substr(text.find('\n') + 1) + " " + str(e->find("Host")->view()));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Trying IPv4 to IPv6 translation. 2001:DB8:122:344:0:0:C000:205",
                         "Reversed IPv4 to IPv6 translation. 192.0.2.5",
                         "Trying IPv4 to IPv6 translation. 64:FF9B:0:0:0:0:C000:205",
                         "Reversed IPv4 to IPv6 translation. 192.0.2.5",
                         "Trying IPv4 to IPv6 translation. 64:FF9B:0:0:0:0:C000:205",
                         "Reversed IPv4 to IPv6 translation. 192.0.2.5",
                     }));
    // The network's translator is found again once communication resumes or the network changed.
    transport->set_communication_desired(false);
    EXPECT_EQ(network.nat64->get_state(), krel::network::nat64_detector::default_state);
    transport->set_communication_desired(true);
    network.nat64->detect();
    transport->do_network_parameters_changed();
    EXPECT_EQ(network.nat64->get_state(), krel::network::nat64_detector::default_state);
}

// A channel without a socket, so that the receive path can be shown messages from any local address.
class receiving_channel final : public transport_channel {
public:
    using transport_channel::transport_channel;
    void deliver(const address& local, const address& sender, krel::auto_ptr<tree> m) {
        receive(nullptr, local, sender, std::move(m));
    }
    void add_traffic_counter(const traffic_counter&) override {}
    void remove_traffic_counter(const traffic_counter&) override {}

protected:
    bool do_send(tree&) override { return true; }
    void send_keep_alive() override {}
};

// On a 464XLAT network (local 192.0.0.2) a translator's SIP helper may have written the IPv6 form of
// addresses of the server's own network into Contact and Record-Route. The receive path notes it and,
// when asked, puts the IPv4 address back; a literal that is the server's own address gets its name.
TEST_F(transport_fixture, the_receive_path_undoes_464xlat_rewrites) {
    struct {
        bool undo;
        std::int32_t bits;
        std::uint32_t local;
        const char* contact_host; // after delivery
        const char* field;        // the Warnings' field
        std::size_t warnings;     // one per rewritten literal
    } cases[] = {
        {true, 24, 0xC0000002, "192.0.2.5", "Undoing", 2},
        {false, 24, 0xC0000002, "[64:ff9b::c000:205]", "NOT Undoing", 2},
        // Only the server's own address shares all 32 bits.
        {true, 32, 0xC0000002, "[64:ff9b::c000:205]", "Undoing", 1},
        {true, 24, 0x0A000002, "[64:ff9b::c000:205]", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " bits " + std::to_string(c.bits));
        kept_entries kept;
        settings.undo_ipv6_sip_alg_in_sip = c.undo;
        settings.undo_ipv6_sip_alg_prefix_bits = c.bits;
        start();
        std::vector<krel::auto_ptr<tree>> got;
        transport->on_request = [&](krel::auto_ptr<tree> m) { got.push_back(std::move(m)); };
        auto d = std::make_unique<destination>();
        destination_entry server;
        server.address = ipv4(0xC0000201, 5060);
        server.address.host = "pbx.example.com";
        d->entries.push_back(server);
        d->info.transport = "udp";
        receiving_channel channel(*transport, std::move(d));
        auto parsed = parse_datagram(
            "OPTIONS sip:alice@192.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\r\n"
            "Record-Route: <sip:[64:ff9b::c000:201];lr>\r\nTo: <sip:alice@example.com>\r\n"
            "From: <sip:bob@example.com>;tag=1\r\nCall-ID: xlat\r\nCSeq: 1 OPTIONS\r\n"
            "Contact: <sip:bob@[64:ff9b::c000:205]:5060>\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(parsed.size(), 1u);
        channel.deliver(ipv4(c.local, 5060), ipv4(0xC0000201, 5060), std::move(parsed[0].message));
        ASSERT_TRUE(pump_until([&] { return !got.empty(); }));
        const tree& headers = child(*got[0], "Headers");
        const tree& contact = child(child(child(headers, "Contact-List"), "Contact"), "Uri");
        EXPECT_EQ(str(attribute(contact, "host")), c.contact_host);
        const tree& route = child(child(child(headers, "Record-Route-List"), "Record-Route"), "Uri");
        EXPECT_EQ(str(attribute(route, "host-name")), c.warnings ? "pbx.example.com" : "");
        const auto warnings = flushed_entries(kept, *pump, "Address rewriting detected.");
        ASSERT_EQ(warnings.size(), c.warnings);
        const std::vector<std::string> expected = {"64:ff9b::c000:205 -> 192.0.2.5", "64:ff9b::c000:201 -> 192.0.2.1"};
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            const krel::stable_array<char>* field = warnings[i]->find(c.field);
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(str(field->view()), expected[i + 2 - c.warnings]);
        }
    }
}

// A STUN server in Python on loopback, with a second socket as its CHANGED-ADDRESS (RFC 3489). It
// logs every Binding request by the socket it came to ("P" primary, "Q" changed, in lower case when left
// unanswered; anything else is "S")
// and answers per mode: "never"; "plain" (our real address, and a MAPPED-ADDRESS that disagrees);
// "late" (the first two go unanswered); "self" (its CHANGED-ADDRESS is its own); "same" (both sockets
// see our real address); "symmetric"
// (the second socket reports another port, as a NAT that maps per destination would); "drift" (each
// answer a new port, as a NAT that lost its binding). Only "same" and "symmetric" offer CHANGED-ADDRESS.
class stun_responder {
public:
    explicit stun_responder(const std::string& mode) {
        const std::string base = (std::filesystem::temp_directory_path() /
                                  ("sip_stun_" + std::to_string(::getpid()) + "_" + mode))
                                     .string();
        _script = base + ".py";
        _ports = base + ".ports";
        _log = base + ".log";
        std::filesystem::remove(_ports);
        std::filesystem::remove(_log);
        std::ofstream(_script) << R"(import os, select, socket, struct, sys
mode, ports_file, log_file = sys.argv[1:4]
def bound():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    return s
primary, changed = bound(), bound()
with open(ports_file + '.tmp', 'w') as f:
    f.write('%d %d\n' % (primary.getsockname()[1], changed.getsockname()[1]))
os.rename(ports_file + '.tmp', ports_file)
def address(kind, port, ip):
    return struct.pack('!HHBBHI', kind, 8, 0, 1, port, ip)
seen = 0
while True:
    ready, _, _ = select.select([primary, changed], [], [])
    for s in ready:
        data, peer = s.recvfrom(2048)
        if len(data) < 20 or struct.unpack('!H', data[:2])[0] != 0x0001:
            with open(log_file, 'a') as f:
                f.write('S')
            continue
        seen += 1
        name = 'P' if s is primary else 'Q'
        ip = struct.unpack('!I', socket.inet_aton(peer[0]))[0]
        port = peer[1]
        if mode == 'symmetric' and s is changed:
            port = port % 65535 + 1
        if mode == 'drift':
            port = port if seen == 1 else (port + seen) % 65535 + 1
        answered = mode != 'never' and not (mode == 'late' and seen <= 2)
        if answered:
            attributes = address(0x0020, port ^ 0x2112, ip ^ 0x2112A442)
            if s is primary and mode in ('same', 'symmetric'):
                attributes += address(0x0005, changed.getsockname()[1], 0x7F000001)
            if mode == 'self':
                attributes += address(0x0005, primary.getsockname()[1], 0x7F000001)
            if mode == 'plain':
                attributes += address(0x0001, 1, 0xC6336401)
            s.sendto(struct.pack('!HH', 0x0101, len(attributes)) + data[4:20] + attributes, peer)
        with open(log_file, 'a') as f:
            f.write(name if answered else name.lower())
)";
        _process = std::make_unique<peer_process>(
            std::vector<std::string>{"/usr/bin/python3", _script, mode, _ports, _log});
        // Both ports are in the file once the responder has bound its sockets.
        krel_test::wait_until([&] { return static_cast<bool>(std::ifstream(_ports) >> port >> changed_port); });
    }
    ~stun_responder() {
        _process.reset();
        for (const std::string& f : {_script, _ports, _log})
            std::filesystem::remove(f);
    }
    // The sockets that got a Binding request, in order.
    std::string requests() const {
        std::string out = read_file(_log);
        for (char& c : out)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    }
    // How many of them it answered (each is logged once its answer is on its way).
    std::size_t answered() const {
        const std::string log = read_file(_log);
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](char c) { return c == 'P' || c == 'Q'; }));
    }

    std::uint16_t port = 0;
    std::uint16_t changed_port = 0;

private:
    std::string _script, _ports, _log;
    std::unique_ptr<peer_process> _process;
};

// With a STUN server the first SIP message waits for the start phase: a Binding request to the SIP
// server and one to the STUN server at 0, 200, 400 and 600 ms, the message at 800 ms, whatever the
// server answers. The answers decide the public address the user agent hears of: the server's view,
// unless its second address sees another mapping (a symmetric NAT), which is of no use to other peers.
// A mapping that changes under the same server means the NAT lost our binding: the channel fails so
// that the user agent registers again.
TEST_F(transport_fixture, stun_start_phase_and_nat_check) {
    struct {
        std::string mode;
        bool ignore_symmetric_nat;
        std::string requests; // at the STUN server's two sockets
        bool mapped;          // our address published as the mapped one
        bool symmetric;       // "Symmetric NAT detected." logged
        bool fails;
    } cases[] = {
        {"never", false, "PPPP", false, false, false},
        {"late", false, "PPPP", true, false, false},
        {"same", false, "PQPP", true, false, false},
        {"self", false, "PPPP", true, false, false},
        {"symmetric", false, "PQ", false, true, false},
        {"symmetric", true, "PPPP", true, false, false},
        {"drift", false, "PP", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.ignore_symmetric_nat ? " ignored" : ""));
        krel::time::fake_clock clock;
        kept_entries kept;
        failures.clear();
        stun_responder stun(c.mode);
        ASSERT_NE(stun.port, 0);
        settings.stun_server = ipv4(0x7F000001, stun.port);
        settings.ignore_symmetric_nat = c.ignore_symmetric_nat;
        start();
        std::vector<address> mapped;
        transport->on_channel_addresses = [&](krel::auto_ptr<abstract_transport::channel_addresses_info> info) {
            mapped.push_back(info->addresses.mapped);
        };
        loopback_peer peer(*network.sockets);
        transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
        for (std::size_t sends = 1; sends <= 4; ++sends) {
            ASSERT_TRUE(peer.wait(*pump, sends));
            const std::size_t to_stun = std::min(sends, c.requests.size());
            pump_until([&] { return stun.requests().size() >= to_stun; });
            // The answer is taken before the next beat of the fake clock.
            pump_until([&] {
                return transport->channel_count() == 0 ||
                       static_cast<std::size_t>(
                           dynamic_cast<udp_channel&>(transport->channel(0)).stun_answers()) >= stun.answered();
            });
            clock.advance_ms(udp_channel::stun_retry_ms);
            pump->run_until_idle();
            if (c.fails && !failures.empty())
                break;
        }
        if (c.fails) {
            ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
            EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)));
            EXPECT_EQ(transport->channel_count(), 0);
        } else {
            ASSERT_TRUE(peer.wait(*pump, 5));
            // One transaction id for the whole phase.
            std::vector<std::string> ids;
            for (std::size_t i = 0; i < 4; ++i) {
                krel::network::stun::message m;
                krel::array<char> covered;
                EXPECT_TRUE(krel::network::stun::decode(m, covered, peer.got[i].second.data(), peer.got[i].second.size()))
                    << i;
                ids.emplace_back(std::begin(m.transaction_id), std::end(m.transaction_id));
            }
            EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), 4);
            EXPECT_EQ(peer.got[4].second.rfind("MESSAGE ", 0), 0u);
        }
        EXPECT_EQ(stun.requests(), c.requests);
        const address ours = peer.got[0].first;
        EXPECT_EQ(std::any_of(mapped.begin(), mapped.end(), [&](const address& a) { return a == ours; }), c.mapped);
        EXPECT_TRUE(std::all_of(mapped.begin(), mapped.end(),
                                [&](const address& a) { return a == ours || a == address{}; }));
        EXPECT_EQ(flushed_entries(kept, *pump, "Symmetric NAT detected.").size(), c.symmetric ? 1u : 0u);
        layer.reset();
        transport.reset();
    }
}

// A UDP socket that carried a REGISTER stays bound in the socket mortuary for twice the requested
// registration time after its channel ends, so that no other program takes the port the registrar
// still sends to; an unregistration or an unreadable Expires does not shorten it. Without the setting
// the socket closes with its channel.
TEST_F(transport_fixture, registration_sockets_outlive_their_channel) {
    for (const bool retain : {true, false}) {
        SCOPED_TRACE(retain);
        krel::time::fake_clock clock;
        global = {};
        settings.retain_registration_sockets = retain;
        start();
        loopback_peer peer(*network.sockets);
        int sent_count = 0;
        const auto registration = [&](const char* method, const char* expires) {
            auto m = request(method, "127.0.0.1", std::to_string(peer.port));
            tree& headers = child_add(*m, "Headers");
            child_add(headers, "Expires").data = krel::stable_array<char>(expires);
            child_add(headers, "Call-ID").data = krel::stable_array<char>(std::to_string(++sent_count).c_str());
            transport->do_send(std::move(m));
            ASSERT_TRUE(peer.wait(*pump, static_cast<std::size_t>(sent_count)));
        };
        const std::int64_t t0 = socket_mortuary::now_seconds();
        registration("REGISTER", "3600");
        auto& channel = dynamic_cast<udp_channel&>(transport->channel(0));
        EXPECT_EQ(channel.socket_deadline(), retain ? t0 + 7200 : 0);
        clock.advance_ms(1000 * 1000);
        for (const char* expires : {"0", "3600x", "-5", ""})
            registration("REGISTER", expires);
        registration("OPTIONS", "9999");
        EXPECT_EQ(channel.socket_deadline(), retain ? t0 + 7200 : 0);
        registration("REGISTER", "3600");
        const std::int64_t deadline = t0 + 1000 + 7200;
        EXPECT_EQ(channel.socket_deadline(), retain ? deadline : 0);

        const std::uint16_t local = peer.got[0].first.port;
        layer.reset();
        transport.reset();
        EXPECT_EQ(global.mortuary->waiting(), retain ? 1 : 0);
        // A closed socket's port is given back by the socket thread.
        pump_until([&] { return port_taken(SOCK_DGRAM, local) == retain; }, 2000);
        EXPECT_EQ(port_taken(SOCK_DGRAM, local), retain);
        if (!retain)
            continue;
        clock.advance_ms((deadline - socket_mortuary::now_seconds()) * 1000);
        pump->run_until_idle();
        EXPECT_EQ(global.mortuary->waiting(), 1) << "its second has not passed yet";
        clock.advance_ms(socket_mortuary::tick_ms + 1000);
        pump->run_until_idle();
        EXPECT_EQ(global.mortuary->waiting(), 0);
        EXPECT_FALSE(global.mortuary->ticking());
        EXPECT_TRUE(pump_until([&] { return !port_taken(SOCK_DGRAM, local); }, 2000));
    }
}

// dnsmasq on loopback: a name without a port is looked up by SRV (RFC 3263 section 4.2) and its target
// by A; a name with a port by A only; a name without records fails the destination with
// "Host Name Not Found", which the transaction layer is told of.
class transport_dns : public transport_fixture {
protected:
    static void SetUpTestSuite() {
        // Four different ports: a port handed back by the kernel may come again at the next request.
        std::vector<std::uint16_t> ports;
        while (ports.size() < 4) {
            const std::uint16_t p = free_udp_port();
            if (std::find(ports.begin(), ports.end(), p) == ports.end() && (ports.size() != 1 || hold_closed(p)))
                ports.push_back(p);
        }
        sip_port = ports[0];
        closed_port = ports[1];
        tls_port = ports[2];
        std::uint16_t next_dns_port = ports[3];
        // The port was free when chosen; another process may take it before dnsmasq binds, and then
        // dnsmasq exits. A query sent before dnsmasq holds its port is refused and retried only after a
        // time-out that a loaded machine stretches past a test's wait. So: wait until dnsmasq holds its
        // port, with a new port if it does not come up.
        for (int attempt = 0; attempt < 5; ++attempt) {
            dns_port = next_dns_port;
            server = std::make_unique<peer_process>(dnsmasq_arguments());
            krel_test::wait_until([&] { return server->exited() || port_taken(SOCK_DGRAM, dns_port); },
                                  std::chrono::seconds(3));
            if (!server->exited() && port_taken(SOCK_DGRAM, dns_port))
                return;
            server.reset();
            do
                next_dns_port = free_udp_port();
            while (next_dns_port == sip_port || next_dns_port == closed_port || next_dns_port == tls_port);
        }
        ADD_FAILURE() << "dnsmasq did not start";
    }

    static std::vector<std::string> dnsmasq_arguments() {
        return std::vector<std::string>{
            "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
            "--conf-file=/dev/null", "--user=root", "--group=root", "--pid-file",
            "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dns_port),
            "--local-ttl=300", "--local=/test/", "--host-record=proxy.test,127.0.0.1",
            // The RFC 7050 name, answered from a NAT64 prefix of RFC 6052's examples.
            "--host-record=ipv4only.arpa,2001:db8:122:344::c000:aa",
            // What DNS64 answers for an IPv4-only host: its own A record and the translated AAAA.
            "--host-record=dual.test,127.0.0.1,64:ff9b::7f00:1",
            // A server with an IPv4 and an IPv6 address.
            "--host-record=dual6.test,127.0.0.1,::1",
            "--srv-host=_sip._udp.pbx.test,proxy.test," + std::to_string(sip_port) + ",10,60",
            // TCP first, on a port where nothing listens; then UDP where the peer is.
            "--naptr-record=naptr.test,10,5,S,SIP+D2T,,_sip._tcp.naptr.test",
            "--naptr-record=naptr.test,20,5,S,SIP+D2U,,_sip._udp.naptr.test",
            "--srv-host=_sip._tcp.naptr.test,proxy.test," + std::to_string(closed_port) + ",10,60",
            "--srv-host=_sip._udp.naptr.test,proxy.test," + std::to_string(sip_port) + ",10,60",
            // Clear-text UDP is preferred, but a sips: request must not take it.
            "--naptr-record=secure.test,10,5,S,SIP+D2U,,_sip._udp.secure.test",
            "--naptr-record=secure.test,20,5,S,SIPS+D2T,,_sips._tcp.secure.test",
            "--srv-host=_sip._udp.secure.test,proxy.test," + std::to_string(sip_port) + ",10,60",
            "--srv-host=_sips._tcp.secure.test,proxy.test," + std::to_string(closed_port) + ",10,60",
            // The SIP domain pbx.test is served by proxy.test, which DNS names without authority.
            "--srv-host=_sips._tcp.pbx.test,proxy.test," + std::to_string(tls_port) + ",10,60",
            // A preferred server and a backup, for the failback on a REGISTER's re-resolution.
            "--srv-host=_sip._udp.fb.test,proxy.test," + std::to_string(closed_port) + ",10,60",
            "--srv-host=_sip._udp.fb.test,proxy.test," + std::to_string(sip_port) + ",20,60",
            // Two targets over TCP: the preferred one refuses.
            "--srv-host=_sip._tcp.multi.test,proxy.test," + std::to_string(closed_port) + ",10,60",
            "--srv-host=_sip._tcp.multi.test,proxy.test," + std::to_string(tls_port) + ",20,60"};
    }
    static void TearDownTestSuite() {
        server.reset();
        if (closed_holder >= 0)
            ::close(closed_holder);
        closed_holder = -1;
    }

    // A TCP socket bound to the port and never listening: a connection to the port is refused for as
    // long as the suite runs, and no other process (a test running beside this one) can listen there.
    static bool hold_closed(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        closed_holder = fd;
        return true;
    }

    transport_dns() {
        krel::network::dns::client::options o;
        o.nameservers.push_back(ipv4(0x7F000001, dns_port));
        network.dns->set_options(o);
    }

    static inline std::uint16_t dns_port = 0;
    static inline std::uint16_t sip_port = 0;
    static inline std::uint16_t closed_port = 0;
    static inline int closed_holder = -1;
    static inline std::uint16_t tls_port = 0;

    // The first datagram that reaches the peer on sip_port, or empty when `give_up` came true first.
    std::string first_datagram_at_peer(
        const std::function<void()>& start_request,
        const std::function<bool()>& give_up = [] { return false; }) {
        const krel::optional<address> here = ipv4(0x7F000001, sip_port);
        ll::datagram_socket peer;
        network.sockets->listen_datagram(peer, &here, {}, {});
        EXPECT_FALSE(peer.is_null());
        start_request();
        std::string got;
        pump_until([&] {
            std::vector<std::uint8_t> buffer(9000);
            const auto r = peer.read(krel::array_ref<std::uint8_t>(buffer.data(), 9000), nullptr);
            if (r.status == ll::datagram_read_status::no_error)
                got.assign(buffer.begin(), buffer.begin() + r.count);
            return !got.empty() || give_up();
        });
        return got;
    }
    // dnsmasq answers its queries one at a time, in the order they came: once it has answered one
    // sent now, the answer to every query sent before is waiting at its sender.
    bool dnsmasq_answered_earlier_queries() {
        krel::network::dns::bytes query;
        if (krel::network::dns::build_query_packet(query, krel::array_const_ref<char>("proxy.test", 10),
                                                   krel::network::dns::type::a,
                                                   false) != krel::network::dns::result::success)
            return false;
        loopback_peer asker(*network.sockets);
        asker.send(ipv4(0x7F000001, dns_port), std::string(query.begin(), query.end()));
        // A long deadline: dnsmasq's answer is the condition, and a loaded machine may be slow to give it.
        return asker.wait(*pump, 1, 30000);
    }
    // Moves the fake clock a beat at a time, 20 s at most, until `peer` has `n` datagrams.
    bool advance_until(krel::time::fake_clock& clock, loopback_peer& peer, std::size_t n) {
        for (int i = 0; i < 200 && peer.got.size() < n; ++i) {
            clock.advance_ms(100);
            pump->run_until_idle();
            peer.wait(*pump, n, 10);
        }
        return peer.wait(*pump, n);
    }
    static inline std::unique_ptr<peer_process> server;
};

TEST_F(transport_dns, names_resolve_through_srv_and_a) {
    struct {
        std::string host, port;
    } cases[] = {{"pbx.test", ""}, {"PROXY.test", std::to_string(sip_port)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        start();
        const krel::optional<address> here = ipv4(0x7F000001, sip_port);
        ll::datagram_socket peer;
        network.sockets->listen_datagram(peer, &here, {}, {});
        ASSERT_FALSE(peer.is_null());
        layer->start_client_transaction(request("OPTIONS", c.host, c.port));
        std::string got;
        ASSERT_TRUE(pump_until([&] {
            std::vector<std::uint8_t> buffer(9000);
            const auto r = peer.read(krel::array_ref<std::uint8_t>(buffer.data(), 9000), nullptr);
            if (r.status == ll::datagram_read_status::no_error)
                got.assign(buffer.begin(), buffer.begin() + r.count);
            return !got.empty();
        }));
        EXPECT_EQ(got.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u);
        EXPECT_TRUE(failures.empty());
        layer.reset();
        transport.reset();
    }
}

TEST_F(transport_dns, a_name_without_records_fails_its_destination) {
    start();
    layer->start_client_transaction(request("OPTIONS", "nothing.test", "5060"));
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
    const abstract_transport::error_info& e = *failures[0];
    EXPECT_TRUE(e.errors.contains(
        krel::network::socket_error::make_error_code(krel::network::socket_error::host_name_not_found)));
    krel::string names;
    append_name_list(names, e.destinations.view());
    EXPECT_EQ(str(names.view()), "nothing.test:5060");
    EXPECT_EQ(transport->query_count(), 0);
    EXPECT_EQ(transport->channel_count(), 0);
}

// RFC 3263 section 4.1: the NAPTR order picks TCP first; its connection cannot be made, so the
// transaction moves on to the UDP entry by itself and the user agent hears nothing of the failure.
TEST_F(transport_dns, naptr_order_with_failover_to_the_next_transport) {
    start();
    std::vector<std::string> reported;
    layer->transport_error = [&](krel::auto_ptr<transport_error_info> e) {
        reported.push_back(str(e->transport.view()));
    };
    const std::string got = first_datagram_at_peer(
        [&] { layer->start_client_transaction(request("OPTIONS", "NAPTR.test", "", "")); });
    EXPECT_EQ(got.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u) << got;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(str(failures[0]->transport.view()), "tcp");
    EXPECT_TRUE(failures[0]->errors.contains(
        krel::network::socket_error::make_error_code(krel::network::socket_error::cannot_connect)));
    pump->run_for(50);
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(layer->client_count(), 1);
}

// The transaction layer's Debug lines show what NAPTR answered for a host and when a host without a
// usable answer falls back to the best-effort transports.
TEST_F(transport_dns, naptr_answers_are_logged_by_the_transaction_layer) {
    kept_entries kept;
    start();
    const std::string got = first_datagram_at_peer(
        [&] { layer->start_client_transaction(request("OPTIONS", "NAPTR.test", "", "")); });
    EXPECT_EQ(got.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u) << got;
    layer->start_client_transaction(request("OPTIONS", "nothing.test", "", ""));
    ASSERT_TRUE(pump_until([&] { return failures.size() >= 2; }));
    std::vector<std::string> lines;
    for (const auto& e : flushed_entries(kept, *pump, "sip::layer::transaction::DnsNaptrDone\n"))
        lines.push_back(str(e->message.view()));
    for (const auto& e : flushed_entries(kept, *pump, "Querying DNS NAPTR record for"))
        lines.push_back(str(e->message.view()));
    const std::string done = "krel::network::sip::layer::transaction::DnsNaptrDone\n";
    const std::string ask = "krel::network::sip::transaction::start_client_transaction\nQuerying DNS NAPTR record for ";
    ASSERT_GE(lines.size(), 4u);
    // The records in the order the answer gave them.
    const std::string listed = done + "DNS NAPTR query provided the following records:";
    EXPECT_TRUE(lines[0] == listed + "\nSIP+D2T: _sip._tcp.naptr.test\nSIP+D2U: _sip._udp.naptr.test" ||
                lines[0] == listed + "\nSIP+D2U: _sip._udp.naptr.test\nSIP+D2T: _sip._tcp.naptr.test")
        << lines[0];
    EXPECT_EQ(lines[lines.size() - 3],
              done + "DNS NAPTR record for 'nothing.test' is unusable or not available.\nUsing best effort "
                     "transport(s).");
    EXPECT_EQ(lines[lines.size() - 2], ask + "'naptr.test'.");
    EXPECT_EQ(lines[lines.size() - 1], ask + "'nothing.test'.");
}

// A sips: Request-URI resolves to TLS only, even when the host prefers clear-text UDP; with no TLS
// transport to be had the transaction fails rather than fall back to clear text.
TEST_F(transport_dns, sips_requests_never_take_a_clear_text_naptr_entry) {
    start();
    const std::string got = first_datagram_at_peer(
        [&] {
            layer->start_client_transaction(
                request("OPTIONS", "secure.test", "", "auto", "sips:bob@example.com"));
        },
        [&] { return !errors.empty(); });
    EXPECT_TRUE(got.empty()) << got;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(str(failures[0]->transport.view()), "tls");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Cannot Connect"), std::string::npos) << errors[0];
    EXPECT_EQ(layer->client_count(), 0);
    // A sip: request to the same host takes the host's first entry, UDP.
    const std::string plain = first_datagram_at_peer(
        [&] { layer->start_client_transaction(request("OPTIONS", "secure.test", "", "")); });
    EXPECT_EQ(plain.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u) << plain;
}

// A refused connection moves the channel to the destination's next address; the refused one is noted
// as failed, so a later channel starts with the address that worked.
TEST_F(transport_dns, a_refused_connection_moves_to_the_next_address) {
    // Both stream channels: the one over a socket, and the one over a connection of the socket factory.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "connection" : "socket");
        settings.use_legacy_stream_channel = legacy;
        if (legacy) {
            krel::network::communicator2::environment env;
            env.low_latency = network.sockets;
            network.connections = krel::make_shared<krel::network::communicator2>(std::move(env));
        }
        global = {};
        sent.clear();
        start();
        ll::stream_socket::listener listener;
        const krel::optional<address> here = ipv4(0x7F000001, tls_port);
        network.sockets->listen_stream(listener, &here, {}, {});
        ASSERT_FALSE(listener.is_null());
        layer->start_client_transaction(request("OPTIONS", "multi.test", "", "tcp"));
        ll::stream_socket peer;
        // The refusal and the move to the next address take a few turns of the loop and the socket
        // thread each; on a machine running the whole suite at once that has taken over 5 s, so the
        // wait is the suite's usual generous one.
        ASSERT_TRUE(pump_until(
            [&] {
                ll::accept_result a = listener.accept();
                if (a.status == ll::accept_status::no_error)
                    peer = std::move(a.socket);
                return !peer.is_null();
            },
            10000));
        ASSERT_TRUE(pump_until([&] { return !sent.empty(); }));
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(transport->channel_count(), 1);
        address refused = ipv4(0x7F000001, closed_port);
        refused.host = "proxy.test";
        refused.extra = "multi.test";
        EXPECT_TRUE(global.failures.failed_recently(refused, krel::network::dns::now_ms()));
        layer.reset();
        transport.reset();
    }
}

// Once a destination's DNS data is older than its lifetime (at least 600 s), the next REGISTER still
// goes out but has it resolved again; when a more desired server that has not failed in the last ten
// minutes is listed before the one in use, the channel is given up so that the next one fails back.
TEST_F(transport_dns, register_re_resolution_fails_back_to_the_preferred_server) {
    struct {
        std::int64_t preferred_failed_at; // seconds after the start
        bool fails_back;
    } cases[] = {{0, true}, {300, false}};
    // One clock for both cases: a second one would start behind the first's readings.
    krel::time::fake_clock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred_failed_at);
        network.dns->flush_cache();
        global = {};
        failures.clear();
        start();
        const std::int64_t t0 = krel::network::dns::now_ms();
        address preferred = ipv4(0x7F000001, closed_port);
        preferred.host = "proxy.test";
        preferred.extra = "fb.test";
        global.failures.record(preferred, t0);
        // The DNS client sends from the shared ticker's beat, which only the fake clock moves.
        const auto settle = [&](const std::function<bool()>& done) {
            for (int i = 0; i < 200 && !done(); ++i) {
                clock.advance_ms(100);
                pump->run_until_idle();
                pump_until(done, 10);
            }
            return done();
        };
        // An ACK opens the channel: it is not counted as an unanswered request, so the REGISTER ten
        // minutes later does not make the silent channel look dead.
        transport->do_send(request("ACK", "fb.test", ""));
        ASSERT_TRUE(settle([&] { return transport->channel_count() == 1; }));
        clock.advance_ms(c.preferred_failed_at * 1000);
        if (c.preferred_failed_at != 0)
            global.failures.record(preferred, krel::network::dns::now_ms());
        clock.advance_ms(602000 - c.preferred_failed_at * 1000);
        pump->run_until_idle();
        transport->do_send(request("REGISTER", "fb.test", ""));
        EXPECT_EQ(transport->query_count(), 1);
        ASSERT_TRUE(settle([&] { return transport->query_count() == 0; }));
        pump->run_until_idle();
        if (c.fails_back) {
            ASSERT_EQ(failures.size(), 1u);
            krel::string text;
            failures[0]->errors.to_string(text);
            EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_failback_attempt)))
                << str(text.view());
            EXPECT_EQ(transport->channel_count(), 0);
        } else {
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(transport->channel_count(), 1);
        }
        layer.reset();
        transport.reset();
    }
}

// A registrar that answers 503 is banned: the next REGISTER to the name goes to its other server (the
// SRV backup of fb.test), from the port the first one left from, and that server's 200 reaches the
// client transaction.
TEST_F(transport_dns, a_register_after_a_503_goes_to_the_other_server) {
    network.dns->flush_cache();
    start();
    const std::string refusing = write_scenario("fb_503", uas_scenario("REGISTER", "503"));
    const std::string accepting = write_scenario("fb_200", uas_scenario("REGISTER", "200"));
    const auto sipp_at = [](const std::string& scenario, std::uint16_t port) {
        return std::vector<std::string>{"sipp", "-sf",  scenario, "-i",       "127.0.0.1", "-p",
                                        std::to_string(port),     "-m", "1", "-t",        "u1",
                                        "-nostdin", "-timeout", "10s", "-timeout_error"};
    };
    peer_process preferred(sipp_at(refusing, closed_port));
    peer_process backup(sipp_at(accepting, sip_port));
    wait_for_port(SOCK_DGRAM, closed_port);
    wait_for_port(SOCK_DGRAM, sip_port);

    layer->start_client_transaction(request("REGISTER", "fb.test", ""));
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
    EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)));
    address banned = ipv4(0x7F000001, closed_port);
    banned.host = "proxy.test";
    banned.extra = "fb.test";
    EXPECT_TRUE(global.failures.failed_recently(banned, krel::network::dns::now_ms()));

    layer->start_client_transaction(request("REGISTER", "fb.test", ""));
    ASSERT_TRUE(pump_until([&] { return !responses.empty(); }));
    EXPECT_EQ(responses, std::vector<std::string>{"200"});
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(pump_until([&] { return preferred.exited() && backup.exited(); }));
    EXPECT_EQ(preferred.status(), 0);
    EXPECT_EQ(backup.status(), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(via_port(sent[0]).empty()) << sent[0];
    EXPECT_EQ(via_port(sent[1]), via_port(sent[0]));
    std::filesystem::remove(refusing);
    std::filesystem::remove(accepting);
}

// A STUN server on the SIP server's own address and port tells all the start phase could learn with
// its first answer: the phase ends at the next beat.
TEST_F(transport_fixture, stun_on_the_sip_server_ends_the_start_phase_early) {
    krel::time::fake_clock clock;
    stun_responder stun("plain");
    ASSERT_NE(stun.port, 0);
    settings.stun_server = ipv4(0x7F000001, stun.port);
    start();
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(stun.port)));
    ASSERT_TRUE(pump_until([&] { return stun.answered() == 2; }));
    auto& channel = dynamic_cast<udp_channel&>(transport->channel(0));
    ASSERT_TRUE(pump_until([&] { return channel.stun_answers() == 2; }));
    // XOR-MAPPED-ADDRESS wins over a MAPPED-ADDRESS that says otherwise.
    EXPECT_EQ(channel.stun_mapped_address().ipv4, 0x7F000001u);
    clock.advance_ms(udp_channel::stun_retry_ms);
    pump->run_until_idle();
    EXPECT_TRUE(pump_until([&] { return stun.requests() == "PPS"; }));
}

// After the start phase every keep-alive is a Binding request to the server in use and, with the
// setting, to every other address of the destination too, so that a NAT keeps a binding open toward
// each server that may send to us (here the SRV backup of fb.test).
TEST_F(transport_dns, keep_alives_reach_every_address_of_the_destination_when_asked) {
    krel::time::fake_clock clock;
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        network.dns->flush_cache();
        global = {};
        settings.udp_pings_to_all_known_addresses = all;
        start();
        const krel::optional<address> here = ipv4(0x7F000001, sip_port);
        ll::datagram_socket backup;
        network.sockets->listen_datagram(backup, &here, {}, {});
        ASSERT_FALSE(backup.is_null());
        transport->enable_keep_alive(true, 3000);
        transport->do_send(request("ACK", "fb.test", ""));
        std::vector<std::string> got;
        for (int i = 0; i < 200 && got.empty(); ++i) {
            clock.advance_ms(100);
            pump->run_until_idle();
            pump_until(
                [&] {
                    std::vector<std::uint8_t> buffer(2048);
                    const auto r = backup.read(krel::array_ref<std::uint8_t>(buffer.data(), 2048), nullptr);
                    if (r.status == ll::datagram_read_status::no_error)
                        got.emplace_back(buffer.begin(), buffer.begin() + r.count);
                    return !got.empty();
                },
                10);
        }
        ASSERT_EQ(transport->channel_count(), 1);
        EXPECT_EQ(got.size(), all ? 1u : 0u);
        if (!got.empty()) {
            EXPECT_TRUE(krel::network::stun::is_stun_message(got[0].data(), got[0].size()));
        }
        layer.reset();
        transport.reset();
    }
}

// An IPv6 socket may have to reach IPv4 peers through the network's translator, so its first datagram
// waits until NAT64 detection (RFC 7050: the AAAA records of ipv4only.arpa, which dnsmasq answers with
// a prefix of its own) has ended; the transport then holds the discovered rule.
//
// The detector's look-up goes through the test, which notes that it started and holds dnsmasq's answer
// back until the test lets it through: "detecting" is a passing state that a quick answer would end
// before the test could see it, and with the answer held nothing but the channel itself can let the
// datagram out early. What is left to real time (the socket's notice that starts the detection,
// dnsmasq's answer, the datagram's way to the peer) is waited for with a long deadline, which only a
// failing run reaches.
TEST_F(transport_dns, an_ipv6_channel_waits_for_nat64_detection) {
    constexpr int deadline_ms = 60000;
    using detector = krel::network::nat64_detector;
    using records = krel::array<krel::network::dns::aaaa::record>;
    using dns_request = krel::network::dns::request;
    struct look_up {
        bool started = false;
        bool answered = false;
        krel::auto_ptr<dns_request> request;
        krel::auto_ptr<records> found;
        detector::dns_callback done;
    };
    const auto held = std::make_shared<look_up>();
    krel::time::fake_clock clock;
    network.nat64 = krel::make_shared<detector>(detector::query_function_type(
        [dns = network.dns, held](krel::auto_ptr<dns_request> r, detector::dns_callback done) {
            held->started = true;
            held->done = std::move(done);
            using answer = krel::network::dns::client::result_callback<krel::network::dns::aaaa::record>;
            return dns->query_aaaa(std::move(r), answer([held](krel::auto_ptr<dns_request> req,
                                                               krel::auto_ptr<records> found) {
                held->answered = true;
                held->request = std::move(req);
                held->found = std::move(found);
            }));
        }));
    address loopback6;
    loopback6.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    settings.local_address = loopback6;
    start();
    loopback_peer peer(*network.sockets, loopback6);
    transport->do_send(request("OPTIONS", "[::1]", std::to_string(peer.port)));
    // The channel starts the detection once its socket's thread reports the socket up.
    ASSERT_TRUE(pump_until([&] { return held->started; }, deadline_ms)) << "NAT64 detection never started";
    EXPECT_EQ(network.nat64->get_state(), detector::detecting);
    // The query leaves at once or on a beat of the ticker, which only the fake clock moves; the clock
    // also runs the query's time-outs, so once the query has left it stays until dnsmasq has answered,
    // and a slow answer on a loaded machine cannot lose to a time-out moved on by the test. A beat then
    // takes the answer.
    for (int i = 0; i < 50 && network.dns->transaction_counter() == 0; ++i) {
        clock.advance_ms(100);
        pump->run_until_idle();
    }
    ASSERT_GT(network.dns->transaction_counter(), 0u);
    ASSERT_TRUE(dnsmasq_answered_earlier_queries());
    for (int i = 0; i < 50 && !held->answered; ++i) {
        clock.advance_ms(100);
        pump_until([&] { return held->answered; }, 100);
    }
    ASSERT_TRUE(held->answered);
    ASSERT_TRUE(held->found) << "dnsmasq gave no AAAA record for ipv4only.arpa";
    // Detection has not ended: the datagram waits.
    EXPECT_FALSE(peer.wait(*pump, 1, 200));
    EXPECT_EQ(network.nat64->get_state(), detector::detecting);
    EXPECT_TRUE(peer.got.empty());

    held->done(std::move(held->request), std::move(held->found));
    EXPECT_EQ(network.nat64->get_state(), detector::ready);
    ASSERT_TRUE(peer.wait(*pump, 1, deadline_ms));
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0].second.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u) << peer.got[0].second;
    krel::string rule;
    network.nat64->rule().append_to(rule);
    EXPECT_EQ(str(rule.view()), "2001:db8:122:344::/96");
}

// A STUN server given by name is looked up before the start phase begins. The DNS client sends the
// query from inside the call that asks, and in that same call takes an answer that is already back:
// dnsmasq on loopback may answer that fast, most often on a loaded machine, where our thread is slow
// to reach its read. Any later answer is taken on a beat of the ticker, which only the fake clock
// moves; moved before dnsmasq answered, it would run the query's time-outs meanwhile. So the clock
// stays until dnsmasq is known to have answered.
TEST_F(transport_dns, a_stun_server_by_name_is_looked_up_first) {
    krel::time::fake_clock clock;
    stun_responder stun("never");
    ASSERT_NE(stun.port, 0);
    settings.stun_server.host = "proxy.test";
    settings.stun_server.port = stun.port;
    start();
    loopback_peer peer(*network.sockets);
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    // The query leaves once the channel's socket is up.
    ASSERT_TRUE(pump_until([&] { return network.dns->transaction_counter() > 0; }));
    ASSERT_TRUE(dnsmasq_answered_earlier_queries());
    const auto answer_taken = [&] { return network.dns->cache_size(krel::network::dns::type::a) > 0; };
    // Nothing leaves before the answer is taken (its record is cached first).
    const bool taken = answer_taken();
    for (auto& d : peer.drain())
        peer.got.push_back(d);
    EXPECT_TRUE(taken || peer.got.empty()) << peer.got.size() << " datagrams left before the look-up's answer";
    // One beat takes the waiting answer, and the first Binding requests leave at once.
    clock.advance_ms(100);
    pump->run_until_idle();
    EXPECT_TRUE(answer_taken());
    EXPECT_TRUE(peer.wait(*pump, 1));
    ASSERT_TRUE(advance_until(clock, peer, 5));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(krel::network::stun::is_stun_message(peer.got[i].second.data(), peer.got[i].second.size())) << i;
    EXPECT_EQ(peer.got[4].second.rfind("MESSAGE ", 0), 0u);
    // Every round had the STUN server's address, the first one included.
    EXPECT_TRUE(pump_until([&] { return stun.requests().size() >= 4; }));
    EXPECT_EQ(stun.requests(), "PPPP");
}

// A STUN server whose name has no address (no A, no AAAA record): the start phase pings the SIP server
// alone, and nothing is sent toward an address the look-up never found.
TEST_F(transport_dns, a_stun_server_name_without_records_leaves_the_sip_server_alone_pinged) {
    krel::time::fake_clock clock;
    loopback_peer stun_port(*network.sockets);
    settings.stun_server.host = "nowhere.test";
    settings.stun_server.port = stun_port.port;
    start();
    loopback_peer peer(*network.sockets);
    transport->do_send(request("MESSAGE", "127.0.0.1", std::to_string(peer.port)));
    // A, then AAAA: each answered by dnsmasq before the beat that takes it.
    for (std::uint32_t asked = 1; asked <= 2; ++asked) {
        ASSERT_TRUE(pump_until([&] { return network.dns->transaction_counter() >= asked; })) << asked;
        ASSERT_TRUE(dnsmasq_answered_earlier_queries());
        clock.advance_ms(100);
        pump->run_until_idle();
    }
    ASSERT_TRUE(advance_until(clock, peer, 5));
    EXPECT_EQ(peer.got[4].second.rfind("MESSAGE ", 0), 0u);
    EXPECT_FALSE(stun_port.wait(*pump, 1, 100));
}

// Reports the loopback interface with its IPv6 address: destinations may then use IPv6 (AAAA).
class ipv6_loopback_interfaces final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override {
        krel::network::network_interface lo;
        lo.name = krel::stable_array<char>("lo");
        lo.address.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
        lo.prefix_length = 128;
        lo.kind = krel::network::interface_kind::loopback;
        lo.flags = krel::network::interface_flags::up | krel::network::interface_flags::loopback;
        out = {};
        out.push_back(lo);
    }
    address get_local_address_for(const address&) override { return local; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}

    // What the channels bind to when the settings name no local address.
    address local;
};

// A name whose AAAA record is only DNS64's translation of its A record: with the setting the direct
// IPv4 address is the only candidate, without it the translated one stays behind it.
TEST_F(transport_dns, nat64_addresses_of_a_listed_ipv4_address_are_pruned_when_asked) {
    network.interfaces = krel::make_shared<ipv6_loopback_interfaces>();
    for (const bool avoid : {true, false}) {
        SCOPED_TRACE(avoid);
        kept_entries kept;
        network.dns->flush_cache();
        settings.avoid_nat64_if_possible = avoid;
        start();
        const std::string got = first_datagram_at_peer(
            [&] { layer->start_client_transaction(request("OPTIONS", "dual.test", std::to_string(sip_port))); });
        EXPECT_EQ(got.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u) << got;
        ASSERT_EQ(transport->channel_count(), 1);
        const auto& entries = transport->channel(0).dest().entries;
        ASSERT_EQ(entries.size(), avoid ? 1 : 2);
        EXPECT_EQ(entries[0].address.ipv4, 0x7F000001u);
        const auto pruned = flushed_entries(kept, *pump, "Discarded the following NAT64 addresses:");
        ASSERT_EQ(pruned.size(), avoid ? 1u : 0u);
        if (avoid) {
            EXPECT_NE(str(pruned[0]->message.view()).find(":\n64:FF9B:0:0:0:0:7F00:1"), std::string::npos);
        } else {
            EXPECT_EQ(str(address::ip_to_string(entries[1].address, "").view()), "64:FF9B:0:0:0:0:7F00:1");
        }
        layer.reset();
        transport.reset();
    }
}

// The resolution of a name without records, as its Debug lines tell it: SRV first (RFC 3263), then the
// host with the default port, A, AAAA (skipped: no IPv6 here), and the failure with the names.
TEST_F(transport_dns, the_resolution_steps_are_logged) {
    kept_entries kept;
    start();
    transport->do_send(request("OPTIONS", "nothing.test", ""));
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
    std::vector<std::string> lines;
    const std::string prefix = "krel::network::sip::layer::transport::";
    for (const auto& e : flushed_entries(kept, *pump, prefix)) {
        const std::string text = str(e->message.view());
        if (text.find('\n') != std::string::npos && text.find("udp_channel2") == std::string::npos)
            lines.push_back(text.substr(prefix.size()));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "do_send\nNo matching channel found.",
                         "do_send\nQuerying DNS SRV record for '_sip._udp.nothing.test'.",
                         "dns_srv_done\nDNS SRV record for '_sip._udp.nothing.test' is unusable or not available.\n"
                         "Using default address 'nothing.test:5060'.",
                         "dns_a\nQuerying DNS A record for 'nothing.test'.",
                         "dns_a_done\nDNS A query finished.",
                         "dns_aaaa\nSkipping DNS AAAA query for 'nothing.test'.",
                         "dns_aaaa_done\nDNS AAAA query finished.",
                         "dns_finished\nCould not obtain any usable IP address for the following destination(s):\n"
                         "nothing.test",
                     }));
}

// On a NAT64 network the local address toward an IPv4 server is an IPv6 one: a server that is
// reachable over IPv6 as well is then reached directly, and its IPv4 address counts as failed.
TEST_F(transport_dns, a_channel_behind_nat64_switches_to_the_servers_ipv6_address) {
    auto interfaces = krel::make_shared<ipv6_loopback_interfaces>();
    interfaces->local.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    network.interfaces = interfaces;
    settings.local_address = {};
    kept_entries kept;
    start();
    address loopback6;
    loopback6.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    loopback_peer peer(*network.sockets, loopback6);
    const std::uint16_t port = peer.port;
    transport->do_send(request("OPTIONS", "dual6.test", std::to_string(port)));
    ASSERT_TRUE(peer.wait(*pump, 1));
    EXPECT_EQ(peer.got[0].second.rfind("OPTIONS sip:bob@example.com SIP/2.0\r\n", 0), 0u) << peer.got[0].second;
    ASSERT_EQ(transport->channel_count(), 1);
    EXPECT_EQ(transport->channel(0).remote_address().ipv6, loopback6.ipv6);
    address ipv4_side = ipv4(0x7F000001, port);
    ipv4_side.host = "dual6.test";
    EXPECT_TRUE(global.failures.failed_recently(ipv4_side, krel::network::dns::now_ms()));
    EXPECT_EQ(flushed_entries(kept, *pump, "switching to IPv6.").size(), 1u);
}

// With no local address toward an IPv4-only server on a network that has IPv6, the channel tries the
// translator's IPv6 form of the server (here the well-known prefix, no detector being set) and accepts
// answers from it; with no local address for that either, the destination fails as unreachable.
TEST_F(transport_fixture, an_unreachable_ipv4_server_is_tried_through_the_nat64_prefix) {
    network.interfaces = krel::make_shared<ipv6_loopback_interfaces>();
    settings.local_address = {};
    start();
    transport->do_send(request("OPTIONS", "127.0.0.1", "5060"));
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
    EXPECT_TRUE(failures[0]->errors.contains(
        krel::network::socket_error::make_error_code(krel::network::socket_error::network_unreachable)));
    address synthesized;
    ASSERT_TRUE(address::parse_ipv6(synthesized.ipv6, "64:ff9b::7f00:1"));
    const peer_record* p = global.peers.find(synthesized);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is_destination);
}

// RFC 5922 section 7.3: a TLS server must prove the SIP domain the request is for. The SRV answer
// that names proxy.test is unauthenticated, so a certificate for proxy.test alone is refused unless
// the user chose to trust names from DNS.
TEST_F(transport_dns, tls_servers_must_name_the_sip_domain) {
    static const test_certificates pki;
    ASSERT_TRUE(pki.ok);
    struct {
        const char* certificate;
        bool discovered_names;
        bool connects;
    } cases[] = {{"pbx.test", false, true}, {"proxy.test", false, false}, {"proxy.test", true, true}};
    krel::network::communicator2::environment env;
    env.low_latency = network.sockets;
    network.connections = krel::make_shared<krel::network::communicator2>(std::move(env));
    network.connections->set_certificate_store(pki.store());
    for (const bool legacy : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.certificate) + (c.discovered_names ? " with discovered names" : "") +
                         (legacy ? " (connection)" : ""));
            settings.use_legacy_stream_channel = legacy;
            settings.tls_certificate_store = pki.store();
            settings.use_discovered_names_to_verify_certificates = c.discovered_names;
            sent.clear();
            failures.clear();
            errors.clear();
            start();
            const std::string name = pki.folder + "/" + c.certificate;
            peer_process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port),
                                 "-naccept", "1", "-cert", name + ".pem", "-key", name + ".key", "-rev"});
            wait_for_port(SOCK_STREAM, tls_port);
            layer->start_client_transaction(request("OPTIONS", "pbx.test", "", "", "sips:bob@pbx.test"));
            ASSERT_TRUE(pump_until([&] { return !sent.empty() || !failures.empty(); }, 10000));
            EXPECT_EQ(!sent.empty(), c.connects) << (failures.empty() ? std::string() : [&] {
                krel::string t;
                failures[0]->errors.to_string(t);
                return str(t.view());
            }());
            if (!c.connects) {
                ASSERT_FALSE(failures.empty());
                EXPECT_EQ(str(failures[0]->transport.view()), "tls");
            }
            layer.reset();
            transport.reset();
        }
}

TEST(peer_registry, records_names_and_purge) {
    peer_registry r;
    address both = ipv4(0xC0000201);
    both.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
    r.get_or_add(both).last_use = 5;
    EXPECT_EQ(r.ipv6_count(), 1);
    EXPECT_EQ(r.ipv4_count(), 0);

    peer_record& p = r.get_or_add(ipv4(0xC0000202));
    EXPECT_TRUE(peer_registry::add_name(p, "pbx"));
    EXPECT_FALSE(peer_registry::add_name(p, "PBX"));
    EXPECT_TRUE(peer_registry::add_name(p, "Alpha"));
    EXPECT_TRUE(peer_registry::add_name(p, "zeta"));
    ASSERT_EQ(p.names.size(), 3);
    EXPECT_EQ(str(p.names[0].view()), "Alpha");
    EXPECT_EQ(str(p.names[1].view()), "pbx");
    EXPECT_EQ(str(p.names[2].view()), "zeta");
    p.last_use = 0;

    for (std::uint32_t i = 0; i < 1000; ++i)
        r.get_or_add(ipv4(0x0A000000 + i)).last_use = 1000;
    EXPECT_EQ(r.ipv4_count(), 1001);
    r.purge(peer_registry::lifetime_ms);
    EXPECT_NE(r.find(ipv4(0xC0000202)), nullptr); // exactly a day old stays
    r.purge(peer_registry::lifetime_ms + 1);
    EXPECT_EQ(r.find(ipv4(0xC0000202)), nullptr);
    EXPECT_EQ(r.ipv4_count(), 1000);
    r.purge(peer_registry::lifetime_ms + 2000);
    EXPECT_EQ(r.ipv4_count(), 0);
    EXPECT_EQ(r.ipv6_count(), 0);

    // Traffic from strangers adds records only up to the bound; a known peer is still noted after it.
    r.get_or_add(ipv4(0xC0000203)).is_destination = true;
    for (std::uint32_t i = 0; i < 2 * peer_registry::max_heard_records; ++i)
        r.note_use(ipv4(0x0B000000 + i), 7);
    EXPECT_EQ(r.ipv4_count(), peer_registry::max_heard_records);
    r.note_use(ipv4(0xC0000203), 9);
    EXPECT_EQ(r.find(ipv4(0xC0000203))->last_use, 9);
}

TEST(transport_channel_helpers, transport_names) {
    struct {
        const char* name;
        const char* uri;
        const char* via;
        bool encrypted;
    } cases[] = {{"udp", "udp", "UDP", false},     {"tcp", "tcp", "TCP", false}, {"tls", "tcp", "TLS", true},
                 {"tls+sip:", "tls", "TLS", true}, {"TLS", "udp", "UDP", false}, {"", "udp", "UDP", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(str(uri_transport_param(c.name)), c.uri);
        EXPECT_EQ(str(via_transport(c.name)), c.via);
        EXPECT_EQ(transport2::is_encrypted_transport(c.name), c.encrypted);
    }
}

TEST(transport_channel_helpers, public_addresses) {
    struct {
        const char* text;
        bool is_public;
    } cases[] = {{"203.0.113.7", true},
                 {"[203.0.113.7]", true},
                 {"10.1.2.3", false},
                 {"100.64.0.1", false},
                 {"192.0.0.1", false},
                 {"169.254.1.1", false},
                 {"127.0.0.1", false},
                 {"172.20.0.1", false},
                 {"192.168.1.1", false},
                 {"0.0.0.0", false},
                 {"2001:db8::5", true},
                 {"fe80::1", false},
                 {"fd00::1", false},
                 {"::1", false},
                 {"::", false},
                 {"pbx.example.com", false},
                 {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_public_address(c.text), c.is_public);
    }
}

TEST(transport_channel_helpers, destination_lifetime_is_clamped) {
    struct {
        std::vector<std::int32_t> ttls;
        std::int32_t seconds;
    } cases[] = {{{30, 700, 90000}, 600}, {{3000, 5000}, 3000}, {{200000}, 86400}, {{}, 86400}};
    for (const auto& c : cases) {
        krel::array<destination_entry> entries;
        for (std::int32_t t : c.ttls) {
            destination_entry e;
            e.ttl = t;
            entries.push_back(e);
        }
        EXPECT_EQ(destination_lifetime(entries.view()), c.seconds);
    }
}

} // namespace
} // namespace Sip
