// The DNS client against live servers on loopback: dnsmasq (Debian) with A, AAAA, CNAME, SRV, NAPTR,
// MX and the RFC 7050 name, and a small Python server (python3-dnslib) that drops, delays, truncates,
// forges and refers; and a scripted UDP and TCP server of the test's own (dns_test_support.h) that
// the test steps with a fake clock, for the transport's TCP path and its retransmission schedule.
// Every nameserver and root hint is a loopback address: no query leaves the host.
#include "Posix/krel_poll_pump_Posix.h"
#include "krel_nat64.h"
#include "krel_time.h"
#include "krel_net_dns_client.h"
#include "krel_net_dns_transport2.h"
#include "child_process_test_support.h"
#include "dns_test_support.h"
#include "fuzz_seed_support.h"
#include "net_loopback_test_support.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace dns = krel::network::dns;
using krel::network::address;
using loopback_test::free_udp_port;

std::string text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The peers are found on PATH and keep their standard error; each is stopped within a second.
class child_process : public krel_test::child_process {
public:
    explicit child_process(const std::vector<std::string>& args)
        : krel_test::child_process(args, krel_test::child_options{true, true, 1000}) {}
};

struct temp_dir {
    std::string path;
    temp_dir() {
        char pattern[] = "/tmp/dns_client_test.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// One instance of the Python server.
class python_server {
public:
    python_server(const temp_dir& dir, const std::string& name, const std::string& mode, const char* ip = "127.0.0.1",
                  std::uint16_t port = 0, const std::string& zone = "test.")
        : _port_file(dir.path + "/" + name + ".port"), _log(dir.path + "/" + name + ".log") {
        if (port != 0)
            std::ofstream(_port_file) << port;
        std::ofstream(_log).flush();
        _process = std::make_unique<child_process>(std::vector<std::string>{
            "/usr/bin/python3", std::string(KREL_TEST_DATA_DIR) + "/dns_test_server.py", ip, _port_file, _log, mode, zone});
        // The server writes "<port> ready" once its socket is bound.
        krel_test::wait_until([&] {
            std::stringstream content(read_file(_port_file));
            int number = 0;
            std::string state;
            if (content >> number >> state && state == "ready")
                _port = static_cast<std::uint16_t>(number);
            return _port != 0;
        });
    }
    std::uint16_t port() const { return _port; }
    std::vector<std::string> queries() const {
        std::vector<std::string> lines;
        std::stringstream s(read_file(_log));
        for (std::string line; std::getline(s, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string _port_file;
    std::string _log;
    std::unique_ptr<child_process> _process;
    std::uint16_t _port = 0;
};

address loopback(std::uint16_t port, std::uint32_t ip = 0x7F000001) {
    address a;
    a.ipv4 = ip;
    a.port = port;
    return a;
}

template <class R> struct outcome {
    bool done = false;
    bool had_records = false;
    krel::auto_ptr<krel::array<R>> records;
};

struct harness {
    krel::posix::poll_pump pump;
    dns::client client;

    template <class R, class Query>
    krel::handle2 start(Query query, const std::string& name, outcome<R>& out) {
        auto r = krel::make_auto<dns::request>();
        r->name = krel::array_const_ref<char>(name);
        r->context = 7;
        return (client.*query)(std::move(r), dns::client::result_callback<R>(
                                                 [&out](krel::auto_ptr<dns::request> req, krel::auto_ptr<krel::array<R>> records) {
                                                     EXPECT_EQ(req->context, 7u);
                                                     out.done = true;
                                                     out.had_records = static_cast<bool>(records);
                                                     out.records = std::move(records);
                                                 }));
    }
    template <class R, class Query> outcome<R> run(Query query, const std::string& name, int timeout_ms = 5000) {
        outcome<R> out;
        krel::handle2 h = start<R>(query, name, out);
        pump.run_until([&] { return out.done; }, timeout_ms);
        return out;
    }
    outcome<dns::a::record> a(const std::string& name, int timeout_ms = 5000) {
        return run<dns::a::record>(&dns::client::query_a, name, timeout_ms);
    }
};

std::vector<std::string> ipv4s(const outcome<dns::a::record>& o) {
    std::vector<std::string> out;
    if (o.records)
        for (const auto& r : *o.records)
            out.push_back(address::ipv4_to_string(r.address).data());
    return out;
}

} // namespace

namespace {

// dnsmasq serving a small zone, started once for the suite.
class dns_client_dnsmasq : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The port was free when chosen, but any socket may take it before dnsmasq binds it; dnsmasq
        // then ends at once, and a new port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_udp_port();
            start_server();
            bool up = false;
            krel_test::wait_until([&] {
                up = loopback_test::dns_server_answers(port);
                return up || server->exited();
            });
            if (up)
                return;
            server.reset();
        }
        ADD_FAILURE() << "dnsmasq did not start";
    }
    static void start_server() {
        server = std::make_unique<child_process>(std::vector<std::string>{
            "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll", "--conf-file=/dev/null",
            "--user=root", "--group=root", "--pid-file", "--listen-address=127.0.0.1", "--bind-interfaces",
            "--port=" + std::to_string(port), "--local-ttl=300", "--local=/test/", "--local=/arpa/",
            "--host-record=host.test,192.0.2.1,2001:db8::1", "--host-record=second.test,192.0.2.2",
            "--cname=alias.test,host.test", "--cname=chain.test,alias.test",
            "--srv-host=_sip._udp.test,host.test,5060,10,60", "--srv-host=_sip._udp.test,second.test,5062,20,0",
            "--naptr-record=test,20,5,S,SIP+D2T,,_sip._tcp.test", "--naptr-record=test,10,9,S,SIP+D2U,,_sip._udp.test",
            "--naptr-record=test,10,1,S,SIPS+D2T,,_sips._tcp.test", "--mx-host=test,mail.test,10",
            "--host-record=ipv4only.arpa,64:ff9b::c000:aa,64:ff9b::c000:ab"});
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        dns::client::options o;
        o.nameservers.push_back(loopback(port));
        h.client.set_options(o);
        // The suite saw the server answer; the client under test must reach it too before a case counts.
        ASSERT_TRUE(krel_test::wait_until([&] {
            h.client.flush_cache();
            return h.a("second.test", 500).had_records;
        })) << "dnsmasq never answered";
        h.client.flush_cache();
    }

    static inline std::uint16_t port = 0;
    static inline std::unique_ptr<child_process> server;
    harness h;
};

TEST_F(dns_client_dnsmasq, address_records_and_cname_chains) {
    EXPECT_EQ(ipv4s(h.a("host.test")), (std::vector<std::string>{"192.0.2.1"}));
    auto v6 = h.run<dns::aaaa::record>(&dns::client::query_aaaa, "HOST.test");
    ASSERT_TRUE(v6.records);
    ASSERT_EQ(v6.records->size(), 1);
    EXPECT_EQ(std::string(address::ipv6_to_string((*v6.records)[0].address).data()), "2001:db8::1");

    // chain.test -> alias.test -> host.test in one answer: followed inside the answer, cached under
    // the name asked.
    const std::int32_t before = h.client.cache_size(dns::type::a);
    const std::uint32_t transactions = h.client.transaction_counter();
    EXPECT_EQ(ipv4s(h.a("chain.test")), (std::vector<std::string>{"192.0.2.1"}));
    EXPECT_EQ(h.client.cache_size(dns::type::a), before + 1);
    EXPECT_EQ(h.client.transaction_counter(), transactions + 1);
}

TEST_F(dns_client_dnsmasq, srv_naptr_and_nat64_records) {
    auto srv = h.run<dns::srv::record>(&dns::client::query_srv, "_sip._udp.test");
    ASSERT_TRUE(srv.records);
    ASSERT_EQ(srv.records->size(), 2);
    krel::array<dns::srv::record> ordered = *srv.records;
    dns::order_srv_records(ordered);
    EXPECT_EQ(text(ordered[0].target), "host.test");
    EXPECT_EQ(ordered[0].port, 5060);
    EXPECT_EQ(text(ordered[1].target), "second.test");
    for (const auto& r : *srv.records)
        for (const auto& a : r.a_records)
            EXPECT_EQ(a.address, r.port == 5060 ? 0xC0000201u : 0xC0000202u); // addresses only of their own target

    auto naptr = h.run<dns::naptr::record>(&dns::client::query_naptr, "test");
    ASSERT_TRUE(naptr.records);
    ASSERT_EQ(naptr.records->size(), 3);
    EXPECT_EQ((*naptr.records)[0].preference, 1);
    EXPECT_EQ(text((*naptr.records)[0].protocol), "SIPS");
    EXPECT_EQ((*naptr.records)[1].preference, 9);
    EXPECT_EQ((*naptr.records)[2].order, 20);

    auto nat64 = h.run<dns::aaaa::record>(&dns::client::query_aaaa, "ipv4only.arpa");
    ASSERT_TRUE(nat64.records);
    krel::network::ipv6_prefix rule;
    ASSERT_TRUE(krel::network::ipv6_prefix::find_well_known(rule, (*nat64.records)[0].address));
    krel::string rule_text;
    rule.append_to(rule_text);
    EXPECT_EQ(text(rule_text), "64:ff9b::/96");
}

TEST_F(dns_client_dnsmasq, cache_joins_and_negative_answers) {
    const std::uint32_t first = h.client.transaction_counter();
    // Two queries differing in case share one transaction and each gets its own copy.
    outcome<dns::a::record> x, y;
    auto hx = h.start<dns::a::record>(&dns::client::query_a, "second.test", x);
    auto hy = h.start<dns::a::record>(&dns::client::query_a, "SECOND.TEST", y);
    h.pump.run_until([&] { return x.done && y.done; }, 5000);
    EXPECT_EQ(ipv4s(x), (std::vector<std::string>{"192.0.2.2"}));
    EXPECT_EQ(ipv4s(y), (std::vector<std::string>{"192.0.2.2"}));
    EXPECT_EQ(h.client.transaction_counter(), first + 1);

    // From the cache: no transaction.
    EXPECT_EQ(ipv4s(h.a("Second.Test")), (std::vector<std::string>{"192.0.2.2"}));
    EXPECT_EQ(h.client.transaction_counter(), first + 1);

    // A name the zone lacks: null, and the failure is cached until the network changes.
    auto missing = h.a("missing.test");
    EXPECT_TRUE(missing.done);
    EXPECT_FALSE(missing.had_records);
    EXPECT_EQ(h.client.transaction_counter(), first + 2);
    EXPECT_FALSE(h.a("missing.test").had_records);
    EXPECT_EQ(h.client.transaction_counter(), first + 2);
    h.client.network_parameters_changed();
    EXPECT_FALSE(h.a("missing.test").had_records);
    EXPECT_EQ(h.client.transaction_counter(), first + 3);
    EXPECT_EQ(ipv4s(h.a("second.test")), (std::vector<std::string>{"192.0.2.2"})); // the answer stayed
    EXPECT_EQ(h.client.transaction_counter(), first + 3);
}

TEST_F(dns_client_dnsmasq, answers_without_a_query) {
    const std::uint32_t first = h.client.transaction_counter();
    auto lo = h.a("LOCALHOST");
    EXPECT_EQ(ipv4s(lo), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_GT((*lo.records)[0].expiry, dns::now_ms() + 604000000);
    auto lo6 = h.run<dns::aaaa::record>(&dns::client::query_aaaa, "localhost");
    ASSERT_TRUE(lo6.records);
    EXPECT_EQ((*lo6.records)[0].address, (krel::network::ipv6_address{0, 0, 0, 0, 0, 0, 0, 1}));
    // A label of 64 bytes cannot be asked: null at once, nothing sent.
    auto bad = h.a(std::string(64, 'x') + ".test");
    EXPECT_TRUE(bad.done);
    EXPECT_FALSE(bad.had_records);
    EXPECT_EQ(h.client.transaction_counter(), first);

    // A released handle: the callback never runs, the transaction still fills the cache.
    {
        outcome<dns::a::record> dropped;
        { auto handle = h.start<dns::a::record>(&dns::client::query_a, "host.test", dropped); }
        h.pump.run_for(400);
        EXPECT_FALSE(dropped.done);
    }
    EXPECT_EQ(ipv4s(h.a("host.test")), (std::vector<std::string>{"192.0.2.1"}));
    EXPECT_EQ(h.client.transaction_counter(), first + 1);
}

class dns_client_python : public ::testing::Test {
protected:
    temp_dir dir;
};

TEST_F(dns_client_python, forged_and_broken_answers) {
    struct test_case {
        const char* mode;
        std::vector<std::string> expected;
    };
    // Forged answers (another port, another identifier, another question) are ignored and the
    // genuine one that follows is taken; an answer that cannot be parsed is no answer; an address
    // offered only in the additional section is not taken; a truncated answer is never used as it
    // is (this server has no TCP side to ask again).
    const test_case cases[] = {{"answer", {"192.0.2.77"}},       {"spoof_port", {"192.0.2.77"}},
                               {"wrong_id", {"192.0.2.77"}},     {"wrong_question", {"192.0.2.77"}},
                               {"pointer_loop", {}},             {"additional_only", {}},
                               {"truncated", {}},                {"delay", {"192.0.2.77"}},
                               {"rcode3", {}}};
    for (const auto& c : cases) {
        python_server server(dir, c.mode, c.mode);
        ASSERT_NE(server.port(), 0) << c.mode;
        harness h;
        dns::client::options o;
        o.nameservers.push_back(loopback(server.port()));
        h.client.set_options(o);
        auto result = h.a("www.test", 8000);
        EXPECT_TRUE(result.done) << c.mode;
        EXPECT_EQ(ipv4s(result), c.expected) << c.mode;
        if (std::string(c.mode) == "delay") {
            // The server answers one query at a time: the retransmission waits in its socket until
            // the first answer has gone, so it may be logged only after our client has finished.
            krel_test::wait_until([&] { return server.queries().size() >= 2; });
            EXPECT_GE(server.queries().size(), 2u) << "retransmitted after 500 ms";
        }
    }
}

TEST_F(dns_client_python, error_answer_moves_on_to_the_next_nameserver) {
    python_server failing(dir, "rcode3", "rcode3");
    python_server good(dir, "answer", "answer");
    harness h;
    dns::client::options o;
    o.nameservers.push_back(loopback(failing.port()));
    o.nameservers.push_back(loopback(good.port()));
    h.client.set_options(o);
    EXPECT_EQ(ipv4s(h.a("www.test")), (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(failing.queries().size(), 1u);
}

TEST_F(dns_client_python, referrals_take_glue_only_inside_the_zone) {
    python_server authoritative(dir, "auth", "answer");
    ASSERT_NE(authoritative.port(), 0);
    // Listens where the out-of-zone glue points (127.0.0.2, same port): it must hear nothing.
    python_server outside(dir, "outside", "answer", "127.0.0.2", authoritative.port());
    python_server root(dir, "root", "referral");
    ASSERT_NE(root.port(), 0);
    harness h;
    krel::array<address> roots;
    roots.push_back(loopback(root.port()));
    h.client.set_root_nameservers(std::move(roots));
    h.client.set_referral_port(authoritative.port());
    EXPECT_EQ(ipv4s(h.a("www.test")), (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(root.queries(), (std::vector<std::string>{"www.test A"}));
    EXPECT_EQ(authoritative.queries(), (std::vector<std::string>{"www.test A"}));
    EXPECT_TRUE(outside.queries().empty());
}

// A referral is followed only towards the name asked and below the referring server's zone; any
// other is refused, nothing it names is asked and no answer is cached for the name from it. The root
// refers to root_zone at the first server (127.0.0.1); that one refers to next_zone at the second
// (127.0.0.2, same port), which answers every question.
TEST_F(dns_client_python, referrals_lead_only_towards_the_name_below_the_referring_zone) {
    struct test_case {
        const char* what;
        const char* root_zone;
        const char* next_zone;
        std::vector<std::string> expected;
        std::vector<std::string> second_hears;
    };
    const test_case cases[] = {
        {"deeper each time", "test.", "www.test.", {"192.0.2.77"}, {"www.test A"}},
        {"root refers to a zone that does not hold the name", "evil.", "www.test.", {}, {}},
        {"server of test. refers to test. again", "test.", "test.", {}, {}},
        {"server of test. refers upwards to the root", "test.", "", {}, {}},
        {"server of test. refers sideways", "test.", "other.", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        python_server first(dir, "first" + std::to_string(&c - cases), "next_referral", "127.0.0.1", 0, c.next_zone);
        ASSERT_NE(first.port(), 0);
        python_server second(dir, "second" + std::to_string(&c - cases), "answer", "127.0.0.2", first.port());
        ASSERT_NE(second.port(), 0);
        python_server root(dir, "root" + std::to_string(&c - cases), "referral", "127.0.0.1", 0, c.root_zone);
        ASSERT_NE(root.port(), 0);
        harness h;
        krel::array<address> roots;
        roots.push_back(loopback(root.port()));
        h.client.set_root_nameservers(std::move(roots));
        h.client.set_referral_port(first.port());
        const auto result = h.a("www.test", 8000);
        EXPECT_TRUE(result.done);
        EXPECT_EQ(ipv4s(result), c.expected);
        EXPECT_EQ(second.queries(), c.second_hears);
    }
}

// The machine's resolv.conf is read by the socket factory's platform layer (its tests cover the
// file's syntax); the client itself only knows the root hints.
TEST(dns_client_nameservers, root_hints) {
    krel::array<address> roots;
    dns::append_root_nameservers(roots);
    ASSERT_EQ(roots.size(), 13);
    EXPECT_EQ(text(roots[0].host), "a.root-servers.net");
    EXPECT_FALSE(roots[4].has_ipv6()); // e
    EXPECT_FALSE(roots[6].has_ipv6()); // g
    for (const auto& r : roots) {
        EXPECT_TRUE(r.ipv4 != 0 && r.port == 53);
    }
}

} // namespace

namespace {

// Silence from the nameserver, on a fake clock: the query is sent at once and then after pauses of
// 0.5, 1, 2 and 4 s; 10 s after the start the transaction times out, the failure is cached for 2 s
// only.
TEST_F(dns_client_python, silent_nameserver_times_out_and_is_retried_after_two_seconds) {
    python_server server(dir, "drop", "drop");
    ASSERT_NE(server.port(), 0);
    krel::time::fake_clock clock;
    harness h;
    dns::client::options o;
    o.nameservers.push_back(loopback(server.port()));
    h.client.set_options(o);
    auto advance_until = [&](auto done, int max_ms) {
        for (int t = 0; t < max_ms && !done(); t += 100) {
            clock.advance_ms(100);
            h.pump.run_until_idle();
        }
    };
    outcome<dns::a::record> first;
    auto handle = h.start<dns::a::record>(&dns::client::query_a, "www.test", first);
    advance_until([&] { return first.done; }, 12000);
    ASSERT_TRUE(first.done);
    EXPECT_FALSE(first.had_records);
    {
        // The server logs its queries in the order they reach its socket: once a query sent after
        // the transaction ended is logged, every one the transaction sent has been.
        harness marker;
        marker.client.set_options(o);
        outcome<dns::a::record> unanswered;
        auto sent = marker.start<dns::a::record>(&dns::client::query_a, "marker.test", unanswered);
        marker.pump.run_until_idle();
        ASSERT_TRUE(krel_test::wait_until([&] {
            const auto q = server.queries();
            return !q.empty() && q.back() == "marker.test A";
        }));
    }
    const auto logged = server.queries();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "www.test A"), 5); // at 0, 0.5, 1.5, 3.5 and 7.5 s

    const std::uint32_t transactions = h.client.transaction_counter();
    EXPECT_FALSE(h.a("www.test", 200).had_records); // the cached failure
    EXPECT_EQ(h.client.transaction_counter(), transactions);
    clock.advance_ms(2100);
    outcome<dns::a::record> again;
    auto second = h.start<dns::a::record>(&dns::client::query_a, "www.test", again);
    EXPECT_EQ(h.client.transaction_counter(), transactions + 1);
}

} // namespace

namespace {

// An answer holding only a CNAME: the transaction restarts on the target, and both names are
// answered (and cached) when it finishes.
TEST_F(dns_client_python, cname_without_records_restarts_on_the_target) {
    python_server server(dir, "cname", "cname");
    ASSERT_NE(server.port(), 0);
    harness h;
    dns::client::options o;
    o.nameservers.push_back(loopback(server.port()));
    h.client.set_options(o);
    EXPECT_EQ(ipv4s(h.a("alias.test")), (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(server.queries(), (std::vector<std::string>{"alias.test A", "www.test A"}));
    EXPECT_EQ(h.client.transaction_counter(), 1u); // one transaction followed the alias
    EXPECT_EQ(ipv4s(h.a("www.test")), (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(ipv4s(h.a("ALIAS.test")), (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(server.queries().size(), 2u); // both from the cache
}

} // namespace

namespace {

// A client destroyed while queries wait: each still gets its (null) result, spread over time.
TEST_F(dns_client_python, destroyed_client_answers_waiting_queries_with_null) {
    python_server server(dir, "drop", "drop");
    ASSERT_NE(server.port(), 0);
    krel::posix::poll_pump pump;
    auto client = std::make_unique<dns::client>();
    dns::client::options o;
    o.nameservers.push_back(loopback(server.port()));
    client->set_options(o);
    std::vector<outcome<dns::a::record>> results(3);
    std::vector<krel::handle2> handles;
    const char* names[] = {"a.test", "b.test", "c.test"};
    for (int i = 0; i < 3; ++i) {
        auto r = krel::make_auto<dns::request>();
        r->name = names[i];
        auto* out = &results[static_cast<std::size_t>(i)];
        handles.push_back(client->query_a(std::move(r), dns::client::result_callback<dns::a::record>(
                                                            [out](krel::auto_ptr<dns::request>, krel::auto_ptr<krel::array<dns::a::record>> records) {
                                                                out->done = true;
                                                                out->had_records = static_cast<bool>(records);
                                                            })));
    }
    pump.run_for(50);
    client.reset();
    const auto start = std::chrono::steady_clock::now();
    pump.run_until([&] { return results[0].done && results[1].done && results[2].done; }, 2000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const auto& r : results) {
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.had_records);
    }
    EXPECT_GE(elapsed, std::chrono::milliseconds(55)); // two gaps of 30 to 70 ms
}

} // namespace

namespace {

using dns_test::answer_to;
using dns_test::message_bytes;
using dns_test::scripted_server;

// The client against a scripted server on a fake clock: each step lets the server take what came,
// then moves the clock by one tick and runs what is due.
struct scripted : ::testing::Test {
    krel::time::fake_clock clock;
    std::unique_ptr<harness> h;

    void use(scripted_server& server, scripted_server* second = nullptr) {
        h.reset();
        h = std::make_unique<harness>();
        dns::client::options o;
        o.nameservers.push_back(loopback(server.port()));
        if (second)
            o.nameservers.push_back(loopback(second->port()));
        h->client.set_options(o);
        server.clock = [] { return dns::now_ms(); };
        if (second)
            second->clock = [] { return dns::now_ms(); };
    }
    // Steps until `done` holds, at most `max_ms` of the fake clock; the fake milliseconds taken.
    template <class Done> std::int64_t step_until(Done done, std::vector<scripted_server*> servers, int max_ms = 15000) {
        const std::int64_t start = dns::now_ms();
        for (int t = 0; t < max_ms && !done(); t += 100) {
            for (auto* s : servers)
                s->service();
            clock.advance_ms(100);
            h->pump.run_until_idle();
        }
        return dns::now_ms() - start;
    }
    outcome<dns::a::record> ask(const std::string& name, std::vector<scripted_server*> servers, int max_ms = 15000) {
        outcome<dns::a::record> out;
        krel::handle2 handle = h->start<dns::a::record>(&dns::client::query_a, name, out);
        step_until([&] { return out.done; }, servers, max_ms);
        return out;
    }
};

std::vector<std::uint32_t> many_addresses(int n) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(0xC0000200u + static_cast<std::uint32_t>(i % 250) + 1);
    return out;
}

// A datagram that is no answer to the query (QR clear, another opcode) is ignored even with the
// right identifier, question and sender; the genuine answer after it is taken.
TEST_F(scripted, only_answers_count) {
    struct test_case {
        const char* what;
        std::uint8_t clear, set; // flag bits of byte 2 changed in the forged datagram
    };
    const test_case cases[] = {{"QR clear: a query sent back", 0x80, 0}, {"another opcode", 0, 0x10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_server server;
        server.udp = [&](const message_bytes& q) {
            message_bytes forged = answer_to(q, {0x06060606});
            forged[2] = static_cast<std::uint8_t>((forged[2] & ~c.clear) | c.set);
            record_fuzz_seed("dns_answer_fuzz", fuzz_prefix(fuzz_seed::dns_answer_a), forged);
            record_fuzz_seed("dns_answer_fuzz", fuzz_prefix(fuzz_seed::dns_answer_a), answer_to(q, {0xC0000201}));
            return std::vector<message_bytes>{forged, answer_to(q, {0xC0000201})};
        };
        use(server);
        EXPECT_EQ(ipv4s(ask("www.test", {&server})), (std::vector<std::string>{"192.0.2.1"}));
    }
}

// A truncated answer (TC), or one longer than the receive buffer, is asked again over TCP of the
// same server; the TCP answer comes with its length prefix in any pieces. A failing TCP exchange
// ends the query with nothing, never with the partial UDP answer, and nothing partial is cached.
TEST_F(scripted, truncated_answers_are_asked_again_over_tcp) {
    enum class tcp_side { answers, pieces, closes_early, wrong_id, truncated_again, not_listening, silent, never_connects };
    struct test_case {
        const char* what;
        int udp_records; // records in the UDP answer
        bool udp_tc;
        tcp_side tcp;
        std::size_t expected; // addresses in the result (0: null)
    };
    const test_case cases[] = {
        {"TC, whole answer over TCP", 1, true, tcp_side::answers, 3},
        {"TC, answer in pieces of 1, 1, 3 bytes then the rest", 1, true, tcp_side::pieces, 3},
        {"datagram of 200 records without TC, cut by the buffer", 200, false, tcp_side::answers, 200},
        {"TC, connection closed inside the answer", 1, true, tcp_side::closes_early, 0},
        {"TC, TCP answer with another identifier", 1, true, tcp_side::wrong_id, 0},
        {"TC, TCP answer truncated too", 1, true, tcp_side::truncated_again, 0},
        {"TC, nothing listens on TCP", 1, true, tcp_side::not_listening, 0},
        {"TC, TCP server never answers", 1, true, tcp_side::silent, 0},
        {"TC, connection never completes", 1, true, tcp_side::never_connects, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int backlog = c.tcp == tcp_side::not_listening ? -1 : c.tcp == tcp_side::never_connects ? 0 : 8;
        scripted_server server(backlog, c.tcp == tcp_side::never_connects);
        ASSERT_NE(server.port(), 0);
        server.udp = [&](const message_bytes& q) {
            // The partial answer names an address the whole one does not hold.
            return std::vector<message_bytes>{answer_to(q, c.udp_records == 1 ? std::vector<std::uint32_t>{0x06060606}
                                                                               : many_addresses(c.udp_records),
                                                        c.udp_tc)};
        };
        const std::vector<std::uint32_t> whole = c.udp_records == 1 ? many_addresses(3) : many_addresses(c.udp_records);
        server.tcp = [&](const message_bytes& q) {
            message_bytes a = answer_to(q, whole, c.tcp == tcp_side::truncated_again);
            if (c.tcp == tcp_side::wrong_id)
                a[1] = static_cast<std::uint8_t>(a[1] + 1);
            return c.tcp == tcp_side::silent ? message_bytes() : a;
        };
        if (c.tcp == tcp_side::pieces)
            server.tcp_pieces = {1, 1, 3};
        if (c.tcp == tcp_side::closes_early)
            server.tcp_close_after = 2 + 20;
        use(server);
        const auto result = ask("www.test", {&server});
        ASSERT_TRUE(result.done);
        EXPECT_EQ(server.udp_queries.size(), 1u);
        EXPECT_EQ(result.records ? static_cast<std::size_t>(result.records->size()) : 0u, c.expected);
        if (result.records)
            for (const auto& r : *result.records) {
                EXPECT_NE(r.address, 0x06060606u);
            }
        const bool reaches_tcp = c.tcp != tcp_side::not_listening && c.tcp != tcp_side::never_connects;
        EXPECT_EQ(server.tcp_queries.size(), reaches_tcp ? 1u : 0u);
        if (reaches_tcp) {
            EXPECT_EQ(server.tcp_queries[0], server.udp_queries[0]) << "the same query, identifier and all";
        }
        // Asked again later: a success comes from the cache, a failure was kept for 2 s only and
        // nothing partial was kept at all.
        clock.advance_ms(2100);
        const std::uint32_t transactions = h->client.transaction_counter();
        const auto again = ask("www.test", {&server});
        EXPECT_EQ(h->client.transaction_counter(), transactions + (c.expected ? 0 : 1));
        if (again.records)
            for (const auto& r : *again.records) {
                EXPECT_NE(r.address, 0x06060606u);
            }
        h.reset();
    }
}

// The TCP exchange has a limit of its own: a server that takes the connection and the query and
// then says nothing is given up after 5 s of the fake clock.
TEST_F(scripted, tcp_exchange_times_out) {
    scripted_server server;
    server.udp = [](const message_bytes& q) { return std::vector<message_bytes>{answer_to(q, {0x06060606}, true)}; };
    use(server);
    outcome<dns::a::record> out;
    krel::handle2 handle = h->start<dns::a::record>(&dns::client::query_a, "www.test", out);
    const std::int64_t taken = step_until([&] { return out.done; }, {&server});
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.records);
    EXPECT_EQ(server.tcp_queries.size(), 1u);
    EXPECT_GE(taken, dns::client::transport2::stream_timeout_ms);
    EXPECT_LT(taken, dns::client::transport2::stream_timeout_ms + 1000);
}

// Once its queries are answered the transport leaves the loop alone: no beat runs while it idles,
// and the next query is sent and answered as the first was.
TEST_F(scripted, an_idle_transport_lets_the_loop_sleep) {
    scripted_server server;
    server.udp = [](const message_bytes& q) { return std::vector<message_bytes>{answer_to(q, {0xC0000201})}; };
    use(server);
    EXPECT_EQ(ipv4s(ask("www.test", {&server})), (std::vector<std::string>{"192.0.2.1"}));
    h->pump.run_until_idle();
    std::size_t ran = 0;
    for (int step = 0; step < 30; ++step) {
        clock.advance_ms(100);
        ran += h->pump.run_until_idle();
    }
    EXPECT_EQ(ran, 0u) << "something kept waking the idle loop";
    EXPECT_EQ(ipv4s(ask("other.test", {&server})), (std::vector<std::string>{"192.0.2.1"}));
}

// Silent servers are asked with growing pauses (0.5, 1, 2, 4 s), the second one starting 0.5 s
// after the first, until the transaction expires after 10 s.
TEST_F(scripted, retransmissions_back_off) {
    scripted_server first, second;
    use(first, &second);
    const std::int64_t start = dns::now_ms();
    const auto result = ask("www.test", {&first, &second});
    EXPECT_TRUE(result.done);
    EXPECT_FALSE(result.records);
    auto relative = [&](const scripted_server& s) {
        std::vector<std::int64_t> out;
        for (std::int64_t t : s.udp_query_times)
            out.push_back(t - start);
        return out;
    };
    EXPECT_EQ(relative(first), (std::vector<std::int64_t>{0, 500, 1500, 3500, 7500}));
    EXPECT_EQ(relative(second), (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000}));
    const std::pair<std::int32_t, std::int32_t> pauses[] = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 4000}, {40, 4000}};
    for (const auto& [sends, pause] : pauses) {
        EXPECT_EQ(dns::client::transport2::retransmit_interval(sends), pause) << sends;
    }
}

} // namespace
