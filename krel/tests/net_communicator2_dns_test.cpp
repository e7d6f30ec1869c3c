// The socket factory's own name look-ups: which source answers (override, hosts file, custom servers,
// system resolver, built-in client with the system's servers), the hosts file's matching rules, SRV
// ordering, cancellation, and the connect sequence fed from the hosts file. The live servers are
// dnsmasq on 127.0.0.1; every server list handed to the factory is loopback only.
#include "krel_net_communicator2.h"

#include "Posix/krel_poll_pump_Posix.h"
#include "child_process_test_support.h"
#include "krel_time.h"
#include "net_loopback_test_support.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace dns = krel::network::dns;
using krel::array;
using krel::auto_ptr;
using krel::callback;
using krel::handle2;
using krel::make_shared;
using krel::shared_ptr;
using krel::string;
using krel::network::address;
using krel::network::communicator2;
using krel::network::name_query;
using loopback_test::free_udp_port;

// Counts the questions; answers nothing by itself, or refuses every query when `refuse` is set.
class counting_resolver final : public krel::network::name_resolver {
public:
    handle2 query_a(name_query, krel::network::ipv4_completion) override { return ask(); }
    handle2 query_aaaa(name_query, krel::network::ipv6_completion) override { return ask(); }
    handle2 ask() {
        ++questions;
        if (refuse)
            return {};
        return krel::make_handle2([]() noexcept {});
    }
    int questions = 0;
    bool refuse = false;
};

struct temp_file {
    std::string path;
    explicit temp_file(const std::string& text) {
        char pattern[] = "/tmp/net_communicator2_dns.XXXXXX";
        const int fd = ::mkstemp(pattern);
        path = pattern;
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        }
    }
    ~temp_file() { ::unlink(path.c_str()); }
};

address server(std::uint16_t port, std::uint32_t ip = 0x7F000001) {
    address a;
    a.ipv4 = ip;
    a.port = port;
    return a;
}

template <class R> struct outcome {
    int calls = 0;
    std::uint64_t context = 0;
    auto_ptr<array<R>> records;
};

template <class R> dns::client::result_callback<R> record_into(outcome<R>& out) {
    return dns::client::result_callback<R>([&out](auto_ptr<dns::request> r, auto_ptr<array<R>> records) {
        ++out.calls;
        out.context = r ? r->context : 0;
        out.records = std::move(records);
    });
}

auto_ptr<dns::request> request(const char* name, std::uint64_t context = 5) {
    auto r = krel::make_auto<dns::request>();
    r->name = string(name);
    r->context = context;
    return r;
}

struct fixture {
    explicit fixture(const std::string& hosts_text = "", array<address> roots = {}) : hosts(hosts_text) {
        resolver = make_shared<counting_resolver>();
        communicator2::environment env;
        env.interface_detector = make_shared<loopback_test::no_detector>();
        env.resolver = resolver;
        env.hosts_file_path = string(hosts.path.c_str());
        env.system_dns_servers = callback<void(array<address>&)>([this](array<address>& out) {
            ++system_server_reads;
            for (const address& a : system_servers)
                out.push_back(a);
        });
        env.root_servers = std::move(roots);
        // The default loop: the built-in client's sending is driven by that loop's ticker.
        factory = std::make_unique<communicator2>(std::move(env));
    }
    ~fixture() {
        factory.reset();
        loop.run_for(10);
    }

    template <class R, class Query>
    outcome<R> run(Query query, const char* name, int ms = 5000) {
        outcome<R> out;
        handle2 h = ((*factory).*query)(request(name), record_into(out));
        EXPECT_TRUE(h);
        loop.run_until([&] { return out.calls > 0; }, ms);
        return out;
    }
    outcome<dns::a::record> a(const char* name, int ms = 5000) {
        return run<dns::a::record>(static_cast<handle2 (communicator2::*)(auto_ptr<dns::request>,
                                                                          dns::client::result_callback<dns::a::record>)>(
                                       &communicator2::dns_query_a),
                                   name, ms);
    }
    outcome<dns::aaaa::record> aaaa(const char* name) {
        return run<dns::aaaa::record>(static_cast<handle2 (communicator2::*)(
                                          auto_ptr<dns::request>, dns::client::result_callback<dns::aaaa::record>)>(
                                          &communicator2::dns_query_aaaa),
                                      name);
    }

    temp_file hosts;
    krel::posix::poll_pump loop;
    shared_ptr<counting_resolver> resolver;
    std::vector<address> system_servers;
    int system_server_reads = 0;
    std::unique_ptr<communicator2> factory;
};

std::vector<std::string> ipv4s(const outcome<dns::a::record>& o) {
    std::vector<std::string> out;
    if (o.records)
        for (const auto& r : *o.records)
            out.push_back(address::ipv4_to_string(r.address).data());
    return out;
}

TEST(Communicator2Dns, TheHostsFileAnswersByFamilyInAnyLetterCaseForFiveMinutes) {
    krel::time::fake_clock clock;
    fixture f("# a comment line\n192.0.2.7 MixedCase.Test alias.test\n2001:db8::7 SixOnly.test\n");
    const auto a = f.a("mixedcase.TEST");
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.context, 5u);
    EXPECT_EQ(ipv4s(a), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ((*a.records)[0].expiry, dns::now_ms() + 300000);
    // The alias after the canonical name answers too (hosts(5)).
    EXPECT_EQ(ipv4s(f.a("ALIAS.test")), std::vector<std::string>{"192.0.2.7"});
    const auto six = f.aaaa("sixonly.test");
    ASSERT_TRUE(six.records);
    ASSERT_EQ(six.records->size(), 1);
    EXPECT_EQ((*six.records)[0].address, (krel::network::ipv6_address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(f.resolver->questions, 0);
    // The IPv6-only entry is no answer to an A query: the next source is asked.
    outcome<dns::a::record> none;
    handle2 pending = f.factory->dns_query_a(request("sixonly.test"), record_into(none));
    EXPECT_EQ(f.resolver->questions, 1);
}

TEST(Communicator2Dns, AKnownAnswerNeverArrivesInsideTheCallNorAfterItsHandleIsReleased) {
    fixture f("192.0.2.7 known.test\n");
    outcome<dns::a::record> kept;
    outcome<dns::a::record> dropped;
    handle2 first = f.factory->dns_query_a(request("known.test"), record_into(kept));
    handle2 second = f.factory->dns_query_a(request("known.test"), record_into(dropped));
    EXPECT_EQ(kept.calls, 0);
    second.reset();
    f.loop.run_until([&] { return kept.calls > 0; }, 5000);
    f.loop.run_for(20);
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(dropped.calls, 0);
}

TEST(Communicator2Dns, TheConnectSequenceDialsWhatTheHostsFileNames) {
    fixture f("127.0.0.1 Service.Test\n");
    loopback_test::tcp_listener listener;
    krel::network::stream_socket_options o;
    const std::int32_t id = f.factory->create_socket(o);
    address remote;
    remote.host = string("service.test");
    remote.port = listener.port;
    int callbacks = 0;
    ASSERT_TRUE(f.factory->connect(id, remote, callback<void(int)>([&](int) { ++callbacks; })));
    ASSERT_TRUE(f.loop.run_until([&] { return callbacks > 0; }, 5000));
    EXPECT_EQ(f.factory->get_state(id), krel::network::socket::state::connected);
    EXPECT_EQ(f.resolver->questions, 0);
    const int peer = listener.accept_one();
    EXPECT_GE(peer, 0);
    ::close(peer);
    f.factory->close(id);
}

TEST(Communicator2Dns, WithoutSystemServersTheBuiltInListStaysEmpty) {
    array<address> roots;
    roots.push_back(server(53, 0x7F000002));
    fixture f("", std::move(roots));
    f.factory->refresh_name_servers();
    EXPECT_TRUE(f.factory->name_servers().empty());
}

// dnsmasq with a small zone, started once for the suite.
class Communicator2DnsLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The port was free when chosen, but any socket may take it before dnsmasq binds it; dnsmasq
        // then ends at once, and a new port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_udp_port();
            start_peer();
            bool up = false;
            krel_test::wait_until([&] {
                up = loopback_test::dns_server_answers(port);
                return up || peer->exited();
            });
            if (up)
                return;
            peer.reset();
        }
        ADD_FAILURE() << "dnsmasq did not start";
    }
    static void start_peer() {
        peer = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                     "--conf-file=/dev/null", "--user=root", "--group=root", "--pid-file",
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port),
                                     "--local=/test/", "--host-record=host.test,192.0.2.1,2001:db8::1",
                                     "--srv-host=_sip._tcp.test,ten-a.test,5060,10,50",
                                     "--srv-host=_sip._tcp.test,ten-b.test,5061,10,50",
                                     "--srv-host=_sip._tcp.test,five.test,5062,5,0",
                                     "--naptr-record=test,10,5,S,SIP+D2T,,_sip._tcp.test"},
            krel_test::child_options{true, true, 1000});
    }
    static void TearDownTestSuite() { peer.reset(); }

    using srv_query = handle2 (communicator2::*)(auto_ptr<dns::request>, dns::client::result_callback<dns::srv::record>);
    using naptr_query =
        handle2 (communicator2::*)(auto_ptr<dns::request>, dns::client::result_callback<dns::naptr::record>);

    // The suite saw the server answer; the factory's client must reach it too before a case counts
    // (SRV, which every configuration sends to the built-in client).
    static void wait_ready(fixture& f) {
        EXPECT_TRUE(krel_test::wait_until([&] {
            f.factory->dns_client().flush_cache();
            return static_cast<bool>(
                f.run<dns::srv::record>(static_cast<srv_query>(&communicator2::dns_query_srv), "_sip._tcp.test", 300)
                    .records);
        })) << "dnsmasq never answered";
        f.factory->dns_client().flush_cache();
    }

    static inline std::uint16_t port = 0;
    static inline std::unique_ptr<krel_test::child_process> peer;
};

TEST_F(Communicator2DnsLive, CustomServersReplaceTheSystemResolverButNotTheHostsFile) {
    fixture f("192.0.2.9 local.test\n");
    array<address> custom;
    custom.push_back(server(port));
    f.factory->set_dns_settings(custom, 0, false);
    wait_ready(f);
    EXPECT_EQ(ipv4s(f.a("host.test")), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(ipv4s(f.a("local.test")), std::vector<std::string>{"192.0.2.9"});
    EXPECT_EQ(f.resolver->questions, 0);
    EXPECT_EQ(f.system_server_reads, 0);
    // A custom server without a port is asked on 53.
    custom.push_back(server(0, 0x7F000002));
    f.factory->set_dns_settings(custom, 30, true);
    ASSERT_EQ(f.factory->get_network_parameters().custom_dns_servers.size(), 2);
    EXPECT_EQ(f.factory->get_network_parameters().custom_dns_servers[1].port, 53);
    EXPECT_EQ(f.factory->dns_client().get_options().min_ttl, 30u);
}

TEST_F(Communicator2DnsLive, BuiltInOnlyAsksTheSystemServersThenTheRootServers) {
    array<address> roots;
    roots.push_back(server(port, 0x7F000004));
    fixture f("", std::move(roots));
    f.system_servers = {server(port), server(0, 0x7F000003)};
    f.factory->set_dns_settings({}, 0, true);
    wait_ready(f);
    const auto a = f.a("host.test");
    EXPECT_EQ(ipv4s(a), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(f.resolver->questions, 0);
    EXPECT_GT(f.system_server_reads, 0);
    std::vector<std::string> list;
    for (const address& s : f.factory->name_servers()) {
        string text;
        s.append_to(text);
        list.emplace_back(text.data(), static_cast<std::size_t>(text.size()));
    }
    EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1:" + std::to_string(port), "127.0.0.3:53",
                                              "127.0.0.4:" + std::to_string(port)}));
}

TEST_F(Communicator2DnsLive, ASystemResolverThatCannotTakeTheQueryFallsBackToTheBuiltInClient) {
    fixture f;
    f.resolver->refuse = true;
    f.system_servers = {server(port)};
    wait_ready(f);
    const auto six = f.aaaa("host.test");
    ASSERT_TRUE(six.records);
    EXPECT_EQ((*six.records)[0].address, (krel::network::ipv6_address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}));
    EXPECT_GT(f.resolver->questions, 0);
}

TEST_F(Communicator2DnsLive, SrvAndNaptrAskOnlyTheServersAndSrvComesOrderedForUse) {
    // The hosts file and the system resolver know nothing of SRV and NAPTR names.
    fixture f("192.0.2.9 _sip._tcp.test\n");
    f.system_servers = {server(port)};
    wait_ready(f);
    const int questions_before = f.resolver->questions;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        f.factory->dns_client().flush_cache();
        const auto srv = f.run<dns::srv::record>(static_cast<srv_query>(&communicator2::dns_query_srv), "_sip._tcp.test");
        ASSERT_TRUE(srv.records);
        ASSERT_EQ(srv.records->size(), 3);
        EXPECT_EQ((*srv.records)[0].priority, 5);
        EXPECT_EQ(std::string((*srv.records)[0].target.data()), "five.test");
        EXPECT_EQ((*srv.records)[1].priority, 10);
        EXPECT_EQ((*srv.records)[2].priority, 10);
    }
    const auto naptr = f.run<dns::naptr::record>(static_cast<naptr_query>(&communicator2::dns_query_naptr), "test");
    ASSERT_TRUE(naptr.records);
    ASSERT_EQ(naptr.records->size(), 1);
    EXPECT_EQ(std::string((*naptr.records)[0].replacement.data()), "_sip._tcp.test");
    EXPECT_EQ(f.resolver->questions, questions_before);
}

} // namespace
