// The socket factory's operating-system pieces: the DNS servers read from resolv.conf (behind the local
// stub too) and the system resolver on its worker threads, answered on the test's own message loop.
#include "Posix/krel_net_communicator2_platform.h"

#include "Posix/krel_message_dispatcher_Posix.h"
#include "filesystem_test_support.h"
#include "fuzz_seed_support.h"
#include "net_loopback_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::array;
using krel::handle2;
using krel::make_shared;
using krel::shared_ptr;
using krel::string;
using krel::network::address;
using krel::network::ipv4_answer;
using krel::network::ipv6_address;
using krel::network::ipv6_answer;
using krel::network::name_query;

std::vector<std::string> texts(const array<address>& list) {
    std::vector<std::string> out;
    for (const address& a : list) {
        const string t = address::ip_to_string(a, "-");
        out.emplace_back(t.data(), t.size());
    }
    return out;
}

std::vector<std::string> parsed(const std::string& text) {
    array<address> out;
    krel::posix::parse_resolv_conf(krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())),
                                   out);
    return texts(out);
}

TEST(ResolvConf, ServersComeIPv4FirstThenIPv6WithTheSiteLocalDefaultsOnlyInTheSecondPass) {
    struct row {
        const char* text;
        std::vector<std::string> servers;
    };
    const row rows[] = {
        {"nameserver 192.0.2.53\n", {"192.0.2.53"}},
        {"# comment\n; other comment\nsearch example.test\nnameserver\t192.0.2.1 # trailing\n"
         "  nameserver 192.0.2.2\r\noptions ndots:2\n",
         {"192.0.2.1", "192.0.2.2"}},
        {"nameserver fec0:0:0:ffff::1\nnameserver 2001:db8::53\nnameserver 192.0.2.9",
         {"192.0.2.9", "2001:DB8:0:0:0:0:0:53", "FEC0:0:0:FFFF:0:0:0:1", "2001:DB8:0:0:0:0:0:53"}},
        // Not numeric, scoped, unspecified or misspelt entries are skipped.
        {"nameserver dns.example.test\nnameserver fe80::1%eth0\nnameserver 0.0.0.0\nnameserver ::\n"
         "nameservers 192.0.2.7\nnameserver192.0.2.8\nnameserver 300.1.1.1\n",
         {}},
        {"", {}},
        {"nameserver", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        record_fuzz_seed("resolv_conf_fuzz", std::string_view(r.text));
        EXPECT_EQ(parsed(r.text), r.servers);
    }
}

TEST(ResolvConf, TheLocalStubIsLookedBehind) {
    krel::test::temp_folder dir;
    const std::string conf = dir.path() + "/resolv.conf";
    const std::string stub = dir.path() + "/stub.conf";
    const std::string missing = dir.path() + "/missing.conf";
    const auto servers = [&](const std::string& path, const std::string& behind) {
        array<address> out;
        krel::posix::platform_dns_servers(out, krel::string_ref(path.c_str()), krel::string_ref(behind.c_str()));
        return texts(out);
    };
    std::ofstream(conf) << "nameserver 127.0.0.53\noptions edns0\n";
    std::ofstream(stub) << "nameserver 192.0.2.1\nnameserver 2001:db8::1\n";
    EXPECT_EQ(servers(conf, stub), (std::vector<std::string>{"192.0.2.1", "2001:DB8:0:0:0:0:0:1", "2001:DB8:0:0:0:0:0:1"}));
    // Without the stub's own list the stub itself is all there is.
    EXPECT_EQ(servers(conf, missing), (std::vector<std::string>{"127.0.0.53"}));
    // A file that names other servers besides the stub is taken as it stands.
    std::ofstream(conf) << "nameserver 127.0.0.53\nnameserver 192.0.2.2\n";
    EXPECT_EQ(servers(conf, stub), (std::vector<std::string>{"127.0.0.53", "192.0.2.2"}));
    EXPECT_TRUE(servers(missing, stub).empty());
}

struct v4_result {
    bool done = false;
    name_query query;
    ipv4_answer answer;
};

handle2 ask_a(krel::network::name_resolver& r, const char* name, v4_result& out) {
    return r.query_a(name_query{string(name), 77}, krel::network::ipv4_completion([&out](name_query q, ipv4_answer a) {
                         out.done = true;
                         out.query = std::move(q);
                         out.answer = std::move(a);
                     }));
}

TEST(SystemResolver, LiteralsAreAnsweredWithoutAsking) {
    loopback_test::test_loop l;
    auto resolver = krel::posix::make_system_resolver(l.dispatcher());
    struct row {
        const char* name;
        bool present;
        std::uint32_t value;
    };
    const row rows[] = {{"[192.0.2.7]", true, 0xC0000207}, {"192.0.2.8", true, 0xC0000208}, {"0.0.0.0", false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        v4_result got;
        handle2 h = ask_a(*resolver, r.name, got);
        ASSERT_TRUE(h);
        ASSERT_TRUE(l.run_until([&] { return got.done; }, 10000));
        EXPECT_EQ(got.query.user_value, 77u);
        EXPECT_EQ(std::string(got.query.host_name.data(), got.query.host_name.size()), r.name);
        ASSERT_EQ(static_cast<bool>(got.answer), r.present);
        if (r.present) {
            ASSERT_EQ(got.answer->size(), 1);
            EXPECT_EQ((*got.answer)[0], r.value);
        }
    }
    bool six_done = false;
    ipv6_answer six;
    handle2 h6 = resolver->query_aaaa(name_query{string("[2001:db8::7]"), 1},
                                      krel::network::ipv6_completion([&](name_query, ipv6_answer a) {
                                          six_done = true;
                                          six = std::move(a);
                                      }));
    ASSERT_TRUE(l.run_until([&] { return six_done; }, 10000));
    ASSERT_TRUE(six);
    EXPECT_EQ((*six)[0], (ipv6_address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}));
}

TEST(SystemResolver, LocalhostResolvesThroughTheSystemOncePerAddress) {
    loopback_test::test_loop l;
    auto resolver = krel::posix::make_system_resolver(l.dispatcher());
    v4_result got;
    handle2 h = ask_a(*resolver, "localhost", got);
    ASSERT_TRUE(l.run_until([&] { return got.done; }, 10000));
    ASSERT_TRUE(got.answer);
    ASSERT_GE(got.answer->size(), 1);
    EXPECT_EQ((*got.answer)[0] >> 24, 127u);
    for (std::int32_t i = 1; i < got.answer->size(); ++i) {
        EXPECT_NE((*got.answer)[i], (*got.answer)[0]);
    }
}

TEST(SystemResolver, ANameThatDoesNotResolveAnswersNothing) {
    loopback_test::test_loop l;
    auto resolver = krel::posix::make_system_resolver(l.dispatcher());
    v4_result got;
    // The reserved top-level domain never resolves (RFC 6761 section 6.4).
    handle2 h = ask_a(*resolver, "no-such-host.invalid", got);
    ASSERT_TRUE(l.run_until([&] { return got.done; }, 30000));
    EXPECT_FALSE(got.answer);
}

TEST(SystemResolver, AReleasedHandleOrAGoneResolverMeansNoCompletion) {
    loopback_test::test_loop l;
    auto resolver = krel::posix::make_system_resolver(l.dispatcher());
    v4_result cancelled;
    handle2 h = ask_a(*resolver, "192.0.2.1", cancelled);
    h.reset();
    v4_result later;
    handle2 h2 = ask_a(*resolver, "192.0.2.2", later);
    ASSERT_TRUE(l.run_until([&] { return later.done; }, 10000));
    l.run_for(30);
    EXPECT_FALSE(cancelled.done);

    v4_result orphan;
    handle2 h3 = ask_a(*resolver, "192.0.2.3", orphan);
    resolver.reset();
    l.run_for(50);
    EXPECT_FALSE(orphan.done);
}


// Look-ups the test holds: a name whose look-up the test has not let go blocks its worker, as the C
// library does while it waits out a silent nameserver.
class held_lookups {
public:
    krel::posix::system_lookup lookup() {
        return [this](krel::array_const_ref<char> name, bool) {
            const std::string text(name.data(), static_cast<std::size_t>(name.size()));
            std::unique_lock g(_lock);
            ++_entered;
            _changed.notify_all();
            _changed.wait(g, [&] { return _all || _released.count(text) != 0 || text.rfind("fast", 0) == 0; });
            ++_returned;
            _changed.notify_all();
            krel::posix::system_answer r;
            r.v4 = array<std::uint32_t>{0xC0000201};
            return r;
        };
    }
    void release(const std::string& name) {
        std::lock_guard g(_lock);
        _released.insert(name);
        _changed.notify_all();
    }
    void release_all() {
        std::lock_guard g(_lock);
        _all = true;
        _changed.notify_all();
    }
    // Waits (real time, bounded) until `n` look-ups have begun / returned.
    bool wait_entered(int n) {
        std::unique_lock g(_lock);
        return _changed.wait_for(g, std::chrono::seconds(10), [&] { return _entered >= n; });
    }
    bool wait_returned(int n) {
        std::unique_lock g(_lock);
        return _changed.wait_for(g, std::chrono::seconds(10), [&] { return _returned >= n; });
    }
    int entered() {
        std::lock_guard g(_lock);
        return _entered;
    }
    int returned() {
        std::lock_guard g(_lock);
        return _returned;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::set<std::string> _released;
    bool _all = false;
    int _entered = 0;
    int _returned = 0;
};

// One slow name holds up neither the other names nor the owner's thread: the look-ups run on several
// workers (at most max_system_lookups at once) and destroying the resolver never waits for one.
TEST(SystemResolver, ASlowLookUpHoldsUpNeitherOtherNamesNorTheOwner) {
    loopback_test::test_loop l;
    held_lookups held;
    auto resolver = krel::posix::make_system_resolver(l.dispatcher(), held.lookup());
    v4_result slow, fast;
    handle2 hs = ask_a(*resolver, "slow.test", slow);
    ASSERT_TRUE(held.wait_entered(1));
    handle2 hf = ask_a(*resolver, "fast.test", fast);
    ASSERT_TRUE(l.run_until([&] { return fast.done; }, 10000));
    ASSERT_TRUE(fast.answer);
    EXPECT_EQ((*fast.answer)[0], 0xC0000201u);
    EXPECT_FALSE(slow.done);

    // Should the destructor wait for the held look-up, this lets it go after a while, and the test
    // sees that the look-up returned before the destructor did.
    std::thread watchdog([&] {
        if (!held.wait_returned(2))
            held.release("slow.test");
    });
    resolver.reset();
    EXPECT_EQ(held.returned(), 1) << "the resolver's destruction waited for a look-up";
    held.release("slow.test");
    watchdog.join();
    l.run_for(50);
    EXPECT_FALSE(slow.done);
}

TEST(SystemResolver, AtMostFourLookUpsRunAtOnceAndTheRestFollow) {
    loopback_test::test_loop l;
    held_lookups held;
    auto resolver = krel::posix::make_system_resolver(l.dispatcher(), held.lookup());
    std::vector<v4_result> results(krel::posix::max_system_lookups + 2);
    std::vector<handle2> handles;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string name = "held" + std::to_string(i) + ".test";
        handles.push_back(ask_a(*resolver, name.c_str(), results[i]));
    }
    ASSERT_TRUE(held.wait_entered(krel::posix::max_system_lookups));
    l.run_for(50);
    EXPECT_EQ(held.entered(), krel::posix::max_system_lookups);
    held.release_all();
    ASSERT_TRUE(l.run_until(
        [&] {
            for (const auto& r : results)
                if (!r.done)
                    return false;
            return true;
        },
        10000));
    EXPECT_EQ(held.returned(), static_cast<int>(results.size()));
}

} // namespace
