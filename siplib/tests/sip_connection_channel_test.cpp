// The stream channel over a connection of the socket factory (and, where NAT64 is scripted, the one over
// a low-latency stream socket beside it), the transport's traffic counters and the
// account's TLS options, against a Python peer on 127.0.0.1 (plain TCP, and TLS with a test CA): messages
// in both directions, two messages in one segment and a body split over two, the peer closing, an
// ill-formed message, a refused connection reported to the transaction; bytes and datagrams counted per
// channel kind; a TLS version bound and a client certificate that reach the handshake.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krel_net_communicator2.h"
#include "krel_net_nat64_detector.h"
#include "krel_net_socket.h"
#include "krel_net_socket_error.h"
#include "krel_pem.h"
#include "krel_time.h"
#include "sip/sip_error.h"
#include "sip/sip_transport.h"
#include "sip_transport_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using krel::network::address;
namespace ll = krel::network::low_latency;
using krel::network::socket_error;

std::string peer_script() {
    return std::string(SIPLIB_TEST_DATA_DIR) + "/sip_stream_peer.py";
}

std::string error_text(const krel::error_stack& errors) {
    krel::string t;
    errors.to_string(t);
    return str(t.view());
}

const test_certificates& pki() {
    static const test_certificates certificates;
    return certificates;
}

class connection_channel_test : public transport_fixture {
protected:
    connection_channel_test() {
        krel::network::communicator2::environment env;
        env.low_latency = network.sockets;
        network.connections = krel::make_shared<krel::network::communicator2>(std::move(env));
        network.connections->set_certificate_store(pki().store());
        settings.tls_certificate_store = pki().store();
        settings.use_legacy_stream_channel = true;
        // The peer's certificate names the SIP domain; the requests go to its address.
        settings.tls_domain = "pbx.test";
    }

    ~connection_channel_test() override {
        std::filesystem::remove(peer_log);
        std::filesystem::remove(peer_log + ".port");
    }

    // The Python peer, once it listens. It takes a free port itself and names it: a port chosen here could be held by a
    // socket of an earlier case, and a probe could not tell that socket from the peer.
    std::unique_ptr<peer_process> start_peer(const std::string& script, const std::vector<std::string>& extra,
                                             bool udp = false) {
        const std::string ready = peer_log + ".port";
        std::filesystem::remove(ready);
        std::vector<std::string> args{"/usr/bin/python3", peer_script(), "0", script};
        args.insert(args.end(), extra.begin(), extra.end());
        if (udp)
            args.push_back("--udp");
        args.push_back("--ready");
        args.push_back(ready);
        auto p = std::make_unique<peer_process>(args, peer_log);
        krel_test::wait_until([&] { return p->exited() || std::filesystem::exists(ready); },
                              std::chrono::seconds(20));
        if (p->exited() || !std::filesystem::exists(ready)) {
            ADD_FAILURE() << "the Python peer did not start: " << read_file(peer_log);
            return nullptr;
        }
        port = static_cast<std::uint16_t>(std::stoi(read_file(ready)));
        return p;
    }
    std::vector<std::string> tls_server() const {
        return {"--tls", pki().folder + "/pbx.test.pem", pki().folder + "/pbx.test.key"};
    }

    std::uint16_t port = 0;
    // The peer's standard error, for the failure messages.
    const std::string peer_log = (std::filesystem::temp_directory_path() /
                                  ("sip_stream_peer_" + std::to_string(::getpid()) + ".log"))
                                     .string();
};

// The peer answers with 100 and 180 in one segment and a 200 whose body arrives in a second one, sends
// an OPTIONS of its own and closes: every message comes out whole, the request reaches the layer, and
// the close ends the channel with "Transport Disconnected" and the address noted as failed.
TEST_F(connection_channel_test, messages_both_ways_then_the_peer_closes) {
    ASSERT_TRUE(pki().ok);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        responses.clear();
        requests.clear();
        failures.clear();
        sent.clear();
        global = {};
        start();
        auto peer = start_peer("framing", tls ? tls_server() : std::vector<std::string>{});
        layer->start_client_transaction(
            request("MESSAGE", "127.0.0.1", std::to_string(port), tls ? "tls" : "tcp"));
        ASSERT_TRUE(pump_until(
            [&] { return responses.size() == 3 && requests.size() == 1 && !failures.empty(); }, 10000))
            << responses.size() << " responses, " << requests.size() << " requests, " << errors.size()
            << " errors (" << (errors.empty() ? std::string() : errors[0]) << "), " << failures.size()
            << " failures (" << (failures.empty() ? std::string() : error_text(failures[0]->errors))
            << "), peer: " << read_file(peer_log);
        EXPECT_EQ(responses, (std::vector<std::string>{"100", "180", "200"}));
        EXPECT_EQ(str(attribute(*requests[0], "method")), "OPTIONS");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find(tls ? "Via: SIP/2.0/TLS 127.0.0.1:" : "Via: SIP/2.0/TCP 127.0.0.1:"),
                  std::string::npos)
            << sent[0];
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)))
            << error_text(failures[0]->errors);
        EXPECT_TRUE(global.failures.failed_recently(ipv4(0x7F000001, port), krel::network::dns::now_ms()));
        EXPECT_EQ(transport->channel_count(), 0);
        layer.reset();
        transport.reset();
    }
}

// The responses before an ill-formed message in the same segment are delivered; then the channel ends.
// A message with two Content-Length headers is ill-formed on a stream: nothing after it (here the 200)
// can be framed with confidence.
TEST_F(connection_channel_test, an_ill_formed_message_ends_the_channel) {
    const struct {
        const char* script;
        std::vector<std::string> responses;
    } cases[] = {{"garbage", {"200"}}, {"lengths", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        responses.clear();
        failures.clear();
        start();
        auto peer = start_peer(c.script, {});
        layer->start_client_transaction(request("OPTIONS", "127.0.0.1", std::to_string(port), "tcp"));
        ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
        EXPECT_EQ(responses, c.responses);
        EXPECT_FALSE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)))
            << error_text(failures[0]->errors);
        EXPECT_TRUE(failures[0]->errors.contains(sip_error::make(sip_error::protocol_violation)))
            << error_text(failures[0]->errors);
        EXPECT_EQ(transport->channel_count(), 0);
        layer.reset();
        transport.reset();
    }
}

// Nothing listens: the refusal has no alternative address to move to, so the transaction hears of it
// with the socket's own errors and no "Transport Disconnected".
TEST_F(connection_channel_test, a_refused_connection_fails_the_transaction) {
    start();
    const std::uint16_t closed = free_udp_port();
    layer->start_client_transaction(request("OPTIONS", "127.0.0.1", std::to_string(closed), "tcp"));
    ASSERT_TRUE(pump_until([&] { return !errors.empty(); }));
    EXPECT_NE(errors[0].find("Cannot Connect"), std::string::npos) << errors[0];
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0]->errors.contains(socket_error::make_error_code(socket_error::cannot_connect)));
    EXPECT_FALSE(failures[0]->errors.contains(sip_error::make(sip_error::transport_disconnected)));
    EXPECT_EQ(transport->channel_count(), 0);
    EXPECT_TRUE(responses.empty());
}

// Every channel kind counts what it carries in the counters the transport was given: those added
// before the channel and those added while it runs, until they are removed (every entry of that owner).
TEST_F(connection_channel_test, traffic_counters_per_channel_kind) {
    struct {
        const char* name;
        const char* transport;
        bool legacy;
    } cases[] = {{"UDP", "udp", false}, {"TCP socket", "tcp", false}, {"TCP connection", "tcp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.use_legacy_stream_channel = c.legacy;
        responses.clear();
        sent.clear();
        start();
        const bool udp = std::string(c.transport) == "udp";
        auto peer =
            start_peer("answer", {}, udp);
        auto first = krel::make_shared<ll::traffic_meter>();
        auto second = krel::make_shared<ll::traffic_meter>();
        transport->add_traffic_counter(first);
        transport->add_traffic_counter(first);
        const auto options = [&](const std::string& call) {
            auto m = request("OPTIONS", "127.0.0.1", std::to_string(port), c.transport);
            child_add(child_add(*m, "Headers"), "Call-ID").data = krel::stable_array<char>(bytes_of(call));
            const std::size_t before = responses.size();
            layer->start_client_transaction(std::move(m));
            ASSERT_TRUE(pump_until([&] { return responses.size() == before + 1; }));
        };
        options("count-1");
        const std::uint64_t written = sent[0].size();
        // Two entries of the same counter: each counts.
        const ll::traffic_meter::counts once = first->get();
        if (udp) {
            EXPECT_EQ(once.datagrams_written, 2u);
            EXPECT_EQ(once.datagram_bytes_written, 2 * written);
            EXPECT_EQ(once.datagrams_read, 2u);
            EXPECT_GT(once.datagram_bytes_read, 0u);
            EXPECT_EQ(once.stream_bytes_written, 0u);
        } else {
            EXPECT_EQ(once.stream_bytes_written, 2 * written);
            EXPECT_GT(once.stream_bytes_read, 0u);
            EXPECT_EQ(once.datagrams_written, 0u);
        }
        transport->add_traffic_counter(second);
        transport->remove_traffic_counter(first);
        options("count-2");
        EXPECT_EQ(first->get().stream_bytes_written, once.stream_bytes_written);
        EXPECT_EQ(first->get().datagram_bytes_written, once.datagram_bytes_written);
        const ll::traffic_meter::counts later = second->get();
        EXPECT_EQ(udp ? later.datagram_bytes_written : later.stream_bytes_written, sent[1].size());
        EXPECT_GT(udp ? later.datagram_bytes_read : later.stream_bytes_read, 0u);
        layer.reset();
        transport.reset();
    }
}

// The local port the account asks for is busy: both stream channels give it up for any port at once
// (the port is not enforced). Once connected they send a double CRLF (RFC 5626 section 4.4.1) after a
// keep-alive period without traffic, on the shared ticker's fake-clock beat.
TEST_F(connection_channel_test, busy_local_port_and_crlf_keep_alive) {
    // One clock for both cases: a second one would start behind the first's readings.
    krel::time::fake_clock clock;
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "connection" : "socket");
        settings.use_legacy_stream_channel = legacy;
        ll::stream_socket::listener busy;
        const krel::optional<address> any_port = ipv4(0x7F000001);
        network.sockets->listen_stream(busy, &any_port, {}, {});
        ASSERT_FALSE(busy.is_null());
        const std::uint16_t busy_port = busy.endpoint().local->port;
        settings.local_address = ipv4(0x7F000001, busy_port);
        failures.clear();
        start();
        transport->enable_keep_alive(true, 3000);
        stream_test_peer peer(*network.sockets);
        ASSERT_NE(peer.port, 0);
        layer->start_client_transaction(request("MESSAGE", "127.0.0.1", std::to_string(peer.port), "tcp"));
        const std::string& got = peer.got;
        ASSERT_TRUE(peer.read_until(*pump, [&] { return got.find("\r\n\r\n") != std::string::npos; }));
        EXPECT_NE(peer.socket.endpoints().remote->port, busy_port);
        EXPECT_NE(peer.socket.endpoints().remote->port, 0);
        const std::size_t request_size = got.size();
        for (int i = 0; i < 3; ++i) {
            clock.advance_ms(transport2::keep_alive_tick_ms);
            pump->run_until_idle();
        }
        ASSERT_TRUE(peer.read_until(*pump, [&] { return got.size() > request_size; }));
        EXPECT_EQ(got.substr(request_size, 4), "\r\n\r\n");
        EXPECT_TRUE(failures.empty());
        layer.reset();
        transport.reset();
    }
}

// An IPv6-only network as both stream channels see it: stream sockets of the socket factory (for the
// channel over a connection) and of the low-latency communicator (for the channel over a stream
// socket) whose connects end as the test scripts them by remote address (nothing leaves the machine),
// interfaces with IPv6 only, and a NAT64 detector whose look-up of ipv4only.arpa the test answers when
// it chooses.
struct nat64_network {
    struct outcome {
        std::int32_t error = -1; // a KREL-SOCKET code, or -1 to connect
        address local;           // what the connected socket reports as its end
    };

    // Records the dialled address and gives its scripted outcome (a refusal when there is none).
    outcome dial(const address& remote) {
        const std::string ip = str(address::ip_to_string(remote, "-").view());
        dialled.push_back(ip);
        const auto it = outcomes.find(ip);
        return it == outcomes.end() ? outcome{socket_error::cannot_connect, {}} : it->second;
    }

    // A low-latency stream socket whose connect has ended: connected (writable, nothing to read;
    // everything written is taken) or failed with the scripted error.
    class scripted_stream {
    public:
        scripted_stream(const outcome& o, const address& remote) : _local(o.local), _remote(remote) {
            if (o.error >= 0) {
                _errors.push(socket_error::make_error_code(o.error), krel::location::current());
                _flags = ll::socket_flags::error;
            }
        }
        std::uint32_t flags() { return _flags; }
        std::uint32_t set_flags_changed_callback(ll::flags_changed_callback&& c) {
            _changed = std::move(c);
            return _flags;
        }
        void get_errors(krel::error_stack& out) { out.append(_errors.entries()); }
        void fail(krel::error_stack&& e) {
            _errors = std::move(e);
            _flags |= ll::socket_flags::error;
        }
        void post_flags_changed() {
            if (_changed)
                _changed({});
        }
        void construct_object(ll::background_object::holder&) {}
        void* query(const krel::guid&) { return nullptr; }
        void set_would_block(std::uint32_t mask) { _flags |= mask; }
        ll::endpoints endpoints() {
            ll::endpoints e;
            if (!(_flags & ll::socket_flags::error)) {
                e.local = _local;
                e.remote = _remote;
                e.status = ll::endpoints_status::no_error;
            }
            return e;
        }
        void add_traffic_meter(const krel::weak_ptr<ll::traffic_meter>&) {}
        void remove_traffic_meter(const krel::weak_ptr<ll::traffic_meter>&) {}
        ll::stream_read_result read(krel::array_ref<std::uint8_t>) { return {0, ll::stream_read_status::would_block}; }
        ll::stream_write_result write(krel::array_const_ref<std::uint8_t> d) {
            return {static_cast<std::uint32_t>(d.size()), ll::stream_write_status::no_error};
        }
        ll::stream_socket_flags finish_write() { return _flags; }

    private:
        std::uint32_t _flags = ll::socket_flags::read_would_block;
        krel::error_stack _errors;
        address _local;
        address _remote;
        ll::flags_changed_callback _changed;
    };

    class scripted_communicator final : public ll::communicator {
    public:
        explicit scripted_communicator(nat64_network& n) : _network(n) {}
        void connect_stream(ll::stream_socket& out, const krel::optional<address>*, const krel::optional<address>* remote,
                            const krel::network::stream_socket_options&, krel::array_const_ref<char>) override {
            const address to = remote && remote->has_value() ? **remote : address{};
            out = ll::stream_socket(
                std::make_unique<ll::stream_socket::model<scripted_stream>>(std::in_place, _network.dial(to), to));
        }
        void listen_stream(ll::stream_socket::listener& out, const krel::optional<address>*,
                           const krel::network::stream_socket_options&, krel::array_const_ref<char>) override {
            out = {};
        }
        void connect_datagram(ll::datagram_socket& out, const krel::optional<address>*, const krel::optional<address>*,
                              const krel::network::datagram_socket_options&, krel::array_const_ref<char>) override {
            out = {};
        }
        void listen_datagram(ll::datagram_socket& out, const krel::optional<address>*,
                             const krel::network::datagram_socket_options&, krel::array_const_ref<char>) override {
            out = {};
        }
        void construct_object(ll::background_object::holder&, krel::array_const_ref<char>) override {}

    private:
        nat64_network& _network;
    };

    class scripted_socket final : public krel::network::socket {
    public:
        scripted_socket(nat64_network& n, krel::shared_ptr<krel::message::dispatcher> d)
            : _network(n), _notices(d), _work(d) {}
        std::int32_t open(krel::callback<void(int)> notify, std::int32_t id) override {
            _notify = std::move(notify);
            _id = id;
            _state = state::not_connected;
            return open_ok;
        }
        void set_local_address(const address&) override {}
        void connect(const address& remote) override {
            const outcome o = _network.dial(remote);
            change(state::connecting);
            _work.post(krel::make_message([this, o] {
                _local = o.local;
                if (o.error < 0)
                    return change(state::connected);
                _errors.push(socket_error::make_error_code(o.error), krel::location::current());
                change(state::error);
            }));
        }
        void disconnect() override { change(state::disconnected); }
        void notify_writable(krel::callback<void(int)>) override {}
        transfer_result write(krel::array_const_ref<unsigned char> d) override { return {d.size(), 0}; }
        void notify_readable(krel::callback<void(int)>) override {}
        transfer_result read(krel::array_ref<unsigned char>) override { return {0, 2}; }
        krel::message::source& message_source() override { return _notices; }
        state get_state() const override { return _state; }
        void get_errors(krel::error_stack& out) const override { out.append(_errors.entries()); }
        std::int32_t id() const override { return _id; }
        bool get_local_host(address& out) const override {
            out = _local;
            return true;
        }
        void set_traffic_callback(krel::callback<void(int, int)>) override {}

    private:
        void change(state s) {
            _state = s;
            _notices.cancel_all();
            _notices.post(krel::auto_ptr<krel::message>(new notify_msg(_notify, _id)));
        }
        nat64_network& _network;
        state _state = state::invalid;
        krel::callback<void(int)> _notify;
        std::int32_t _id = -1;
        address _local;
        krel::error_stack _errors;
        krel::message::source _notices;
        krel::message::source _work;
    };

    class ipv6_only final : public krel::network::interface_detector_base {
    public:
        void do_get_all_interfaces(krel::network::interface_snapshot& out) override {
            krel::network::network_interface i;
            (void)address::parse_ipv6(i.address.ipv6, text_ref("2001:db8:1::2"));
            i.flags = krel::network::interface_flags::up;
            out.clear();
            out.push_back(std::move(i));
        }
        address get_local_address_for(const address&) override { return {}; }
        bool is_monitoring_network_parameters() const override { return false; }
        void do_enable_notify_network_parameters_changed(bool) override {}
        void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
        void reset_network_parameters_changed_message() override {}
    };

    // The factory's and the detector's parts of `network`, and with `legacy` off the settings' choice of
    // the channel over a low-latency stream socket, whose communicator the scripted one replaces.
    void install(transport_network& network, transport_settings& settings, bool legacy) {
        settings.use_legacy_stream_channel = legacy;
        if (!legacy)
            network.sockets = krel::make_shared<scripted_communicator>(*this);
        krel::network::communicator2::environment env;
        env.low_latency = network.sockets;
        env.interface_detector = interfaces;
        env.stream_maker = krel::network::communicator2::stream_socket_maker(
            [this, d = network.dispatcher](const krel::network::stream_socket_options&) {
                return krel::auto_ptr<krel::network::socket>(new scripted_socket(*this, d));
            });
        network.connections = krel::make_shared<krel::network::communicator2>(std::move(env));
        network.interfaces = interfaces;
        network.nat64 = krel::make_shared<krel::network::nat64_detector>(
            krel::network::nat64_detector::query_function_type(
                [this](krel::auto_ptr<krel::network::dns::request> r,
                       krel::network::nat64_detector::dns_callback done) {
                    question = std::move(r);
                    answer = std::move(done);
                    return krel::handle2(krel::make_shared<int>(0));
                }));
    }

    std::map<std::string, outcome> outcomes;
    std::vector<std::string> dialled;
    krel::shared_ptr<ipv6_only> interfaces = krel::make_shared<ipv6_only>();
    krel::auto_ptr<krel::network::dns::request> question;
    krel::network::nat64_detector::dns_callback answer;
};

class nat64_channel_test : public connection_channel_test {
protected:
    // Each channel kind starts afresh: an address an earlier run noted as failed would order the
    // destination's entries otherwise.
    void forget_earlier_runs() {
        global = {};
        sent.clear();
        failures.clear();
    }
    // The queued request went out once, after the addresses `dialled` were tried in turn, with `via`
    // naming the local end of the last one; then the transport goes.
    void expect_one_request(const nat64_network& net, const std::vector<std::string>& dialled, const char* via) {
        ASSERT_TRUE(pump_until([&] { return !sent.empty() || !failures.empty(); }));
        EXPECT_EQ(net.dialled, dialled);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find(via), std::string::npos) << sent[0];
        EXPECT_TRUE(failures.empty());
        layer.reset();
        transport.reset();
    }
};

address ipv6(const char* text, std::uint16_t port = 0) {
    address a;
    EXPECT_TRUE(address::parse_ipv6(a.ipv6, text_ref(text)));
    a.port = port;
    return a;
}

// On an IPv6-only network an IPv4-only destination is unreachable; the channel waits for the NAT64
// detector instead of failing, and once the detector has found the translator's prefix (RFC 7050) it
// dials the address synthesised under it (RFC 6052) and the queued request goes out. Both stream
// channels; without a detector the failure is reported at once.
TEST_F(nat64_channel_test, an_ipv4_destination_is_reached_through_nat64) {
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "over a connection" : "over a stream socket");
        forget_earlier_runs();
        nat64_network net;
        net.outcomes["192.0.2.1"] = {socket_error::network_unreachable, {}};
        net.outcomes["2001:DB8:64:0:0:0:C000:201"] = {-1, ipv6("2001:db8:1::2", 40000)};
        net.install(network, settings, legacy);
        settings.local_address = {};
        start();
        layer->start_client_transaction(request("OPTIONS", "192.0.2.1", "5060", "tcp"));
        ASSERT_TRUE(pump_until([&] { return bool(net.answer); }));
        EXPECT_EQ(net.dialled, std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(str(net.question->name.view()), "ipv4only.arpa");
        pump->run_for(50);
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(sent.empty());
        auto records = krel::make_auto<krel::array<krel::network::dns::aaaa::record>>();
        records->push_back({-1, ipv6("2001:db8:64::c000:aa").ipv6});
        krel::network::nat64_detector::dns_callback answer = std::move(net.answer);
        answer(std::move(net.question), std::move(records));
        expect_one_request(net, {"192.0.2.1", "2001:DB8:64:0:0:0:C000:201"},
                           "Via: SIP/2.0/TCP [2001:DB8:1:0:0:0:0:2]:40000");

        // No detector to find the prefix: "Network Unreachable" reaches the transaction layer.
        network.nat64 = {};
        net.dialled.clear();
        start();
        layer->start_client_transaction(request("OPTIONS", "192.0.2.1", "5060", "tcp"));
        ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
        EXPECT_EQ(net.dialled, std::vector<std::string>{"192.0.2.1"});
        EXPECT_TRUE(failures[0]->errors.contains(socket_error::make_error_code(socket_error::network_unreachable)))
            << error_text(failures[0]->errors);
        layer.reset();
        transport.reset();
    }
}

// Connected from a 464XLAT client address (RFC 6877) to the destination's IPv4 address while DNS gave
// it an IPv6 address too: the channel leaves the translator and reconnects to the IPv6 address before
// it sends anything.
TEST_F(nat64_channel_test, a_translated_connection_moves_to_the_ipv6_address) {
    std::unique_ptr<peer_process> dns;
    std::uint16_t dns_port = 0;
    for (int attempt = 0; attempt < 5 && !dns; ++attempt) {
        dns_port = free_udp_port();
        dns = std::make_unique<peer_process>(std::vector<std::string>{
            "/usr/bin/python3", std::string(SIPLIB_TEST_DATA_DIR) + "/sip_dns_peer.py",
            std::to_string(dns_port), "192.0.2.1", "2001:db8::5"});
        krel_test::wait_until([&] { return dns->exited() || port_taken(SOCK_DGRAM, dns_port); });
        if (dns->exited() || !port_taken(SOCK_DGRAM, dns_port))
            dns.reset();
    }
    ASSERT_TRUE(dns);
    krel::network::dns::client::options o;
    o.nameservers.push_back(ipv4(0x7F000001, dns_port));
    network.dns->set_options(o);
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "over a connection" : "over a stream socket");
        forget_earlier_runs();
        nat64_network net;
        net.outcomes["192.0.2.1"] = {-1, ipv4(0xC0000001, 40000)};
        net.outcomes["2001:DB8:0:0:0:0:0:5"] = {-1, ipv6("2001:db8:1::2", 40001)};
        net.install(network, settings, legacy);
        settings.local_address = {};
        start();
        layer->start_client_transaction(request("OPTIONS", "dual.test", "5060", "tcp"));
        expect_one_request(net, {"192.0.2.1", "2001:DB8:0:0:0:0:0:5"}, "Via: SIP/2.0/TCP [2001:DB8:1:0:0:0:0:2]:40001");
    }
}

krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data> client_identity() {
    auto pem = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    const std::string text = read_file(pki().folder + "/client.identity");
    krel::public_key_cryptography::pem::decode(
        *pem, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
    return pem;
}

// The account's TLS settings reach the handshake of both stream channels: a server limited to TLS 1.2
// is refused when the account asks for TLS 1.3 at least, and a server that requires a client
// certificate accepts only the account that has one.
TEST_F(connection_channel_test, account_tls_options_reach_the_handshake) {
    ASSERT_TRUE(pki().ok);
    struct {
        const char* name;
        bool server_max_tls12;
        bool server_wants_client_certificate;
        bool account_min_tls13;
        bool account_identity;
        bool answered;
    } cases[] = {
        {"TLS 1.2 server, defaults", true, false, false, false, true},
        {"TLS 1.2 server, TLS 1.3 asked", true, false, true, false, false},
        {"client certificate required, none", false, true, false, false, false},
        {"client certificate required, given", false, true, false, true, true},
    };
    for (const bool legacy : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (legacy ? " (connection)" : " (socket)"));
            settings.use_legacy_stream_channel = legacy;
            settings.tls_options = {};
            if (c.account_min_tls13) {
                settings.tls_options = krel::make_shared<krel::network::tls_options>();
                settings.tls_options->min_version = krel::protocol::tls::tls_1_3;
            }
            settings.tls_client_identity = c.account_identity ? client_identity() : nullptr;
            responses.clear();
            failures.clear();
            start();
            std::vector<std::string> extra = tls_server();
            if (c.server_max_tls12)
                extra.push_back("--max-tls12");
            if (c.server_wants_client_certificate) {
                extra.push_back("--client-ca");
                extra.push_back(pki().folder + "/ca.pem");
            }
            auto peer = start_peer("answer", extra);
            layer->start_client_transaction(request("OPTIONS", "127.0.0.1", std::to_string(port), "tls"));
            ASSERT_TRUE(pump_until([&] { return !responses.empty() || !failures.empty(); }, 10000));
            EXPECT_EQ(!responses.empty(), c.answered)
                << (failures.empty() ? std::string() : error_text(failures[0]->errors));
            layer.reset();
            transport.reset();
        }
}

} // namespace
} // namespace Sip
