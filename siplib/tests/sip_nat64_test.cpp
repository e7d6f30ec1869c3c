// The transport's NAT64 rules as tables: synthesis under the rule a detector found in its RFC 7050
// answer (the RFC 6052 section 2.4 vectors for every prefix length), the pruning of DNS64 addresses
// that stand for a listed IPv4 address, the 464XLAT repair of rewritten literals, and the known-address
// sets with their text form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_net_nat64_detector.h"
#include "sip/sip_ip_set.h"
#include "sip/sip_nat64.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using krel::network::address;
namespace dns = krel::network::dns;

krel::network::ipv6_address v6(const char* text) {
    krel::network::ipv6_address a{};
    EXPECT_TRUE(address::parse_ipv6(a, text)) << text;
    return a;
}

address v4_address(std::uint32_t ipv4) {
    address a;
    a.ipv4 = ipv4;
    return a;
}

address v6_address(const char* text) {
    address a;
    a.ipv6 = v6(text);
    return a;
}

// A detector whose RFC 7050 query is answered at once with the given address.
struct answered_detector {
    explicit answered_detector(const char* answer)
        : detector(krel::network::nat64_detector::query_function_type(
              [answer](krel::auto_ptr<dns::request>, krel::network::nat64_detector::dns_callback done) {
                  auto records = krel::make_auto<krel::array<dns::aaaa::record>>();
                  records->push_back({-1, v6(answer)});
                  done(krel::make_auto<dns::request>(), std::move(records));
                  return krel::handle2();
              })) {
        detector.detect();
    }
    krel::network::nat64_detector detector;
};

TEST(nat64, synthesis_under_the_detected_prefix) {
    // The answer for ipv4only.arpa (192.0.0.170 embedded) and RFC 6052's address for 192.0.2.33.
    struct {
        std::int32_t length;
        const char* answer;
        const char* expected;
    } cases[] = {
        {32, "2001:db8:c000:aa::", "2001:db8:c000:221::"},
        {40, "2001:db8:1c0:0:aa::", "2001:db8:1c0:2:21::"},
        {48, "2001:db8:122:c000:0:aa00::", "2001:db8:122:c000:2:2100::"},
        {56, "2001:db8:122:3c0:0:aa::", "2001:db8:122:3c0:0:221::"},
        {64, "2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344:c0:2:2100:0"},
        {96, "2001:db8:122:344::c000:aa", "2001:db8:122:344::192.0.2.33"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        answered_detector d(c.answer);
        ASSERT_EQ(d.detector.get_state(), krel::network::nat64_detector::ready);
        EXPECT_EQ(d.detector.rule().prefix_length, c.length);
        EXPECT_EQ(nat64_synthesize(&d.detector, 0xC0000221), v6(c.expected));
    }
    // Before anything is found, and without a detector at all, the well-known prefix applies.
    EXPECT_EQ(nat64_synthesize(nullptr, 0xC0000201), v6("64:ff9b::c000:201"));
    krel::network::nat64_detector undetected(krel::network::nat64_detector::query_function_type(
        [](krel::auto_ptr<dns::request>, krel::network::nat64_detector::dns_callback) { return krel::handle2(); }));
    EXPECT_EQ(nat64_synthesize(&undetected, 0xC0000201), v6("64:ff9b::c000:201"));
}

TEST(nat64, pruning_keeps_the_direct_ipv4_path) {
    struct {
        std::vector<address> entries;
        std::vector<address> kept;
        std::vector<address> removed;
    } cases[] = {
        {{v4_address(0xC0000201), v6_address("64:ff9b::c000:201")},
         {v4_address(0xC0000201)},
         {v6_address("64:ff9b::c000:201")}},
        // Not a translation of a listed address: an ordinary IPv6 server, or the only way there.
        {{v4_address(0xC0000201), v6_address("2001:db8::1")}, {v4_address(0xC0000201), v6_address("2001:db8::1")}, {}},
        {{v6_address("64:ff9b::c000:201")}, {v6_address("64:ff9b::c000:201")}, {}},
        // Only the well-known prefix is certain to be a translator's.
        {{v4_address(0xC0000201), v6_address("2001:db8:122:344::c000:201")},
         {v4_address(0xC0000201), v6_address("2001:db8:122:344::c000:201")},
         {}},
        {{v6_address("64:ff9b::c000:202"), v4_address(0xC0000201), v6_address("64:ff9b::c000:201"),
          v6_address("2001:db8::7"), v4_address(0xC0000202)},
         {v4_address(0xC0000201), v6_address("2001:db8::7"), v4_address(0xC0000202)},
         {v6_address("64:ff9b::c000:201"), v6_address("64:ff9b::c000:202")}},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(n);
        krel::array<destination_entry> entries;
        for (const address& a : cases[n].entries) {
            destination_entry e;
            e.address = a;
            entries.push_back(e);
        }
        krel::array<address> removed;
        prune_nat64_entries(entries, removed);
        ASSERT_EQ(static_cast<std::size_t>(entries.size()), cases[n].kept.size());
        for (std::size_t i = 0; i < cases[n].kept.size(); ++i)
            EXPECT_EQ(entries[static_cast<std::int32_t>(i)].address, cases[n].kept[i]) << i;
        ASSERT_EQ(static_cast<std::size_t>(removed.size()), cases[n].removed.size());
        for (std::size_t i = 0; i < cases[n].removed.size(); ++i)
            EXPECT_EQ(removed[static_cast<std::int32_t>(i)], cases[n].removed[i]) << i;
    }
}

TEST(nat64, undoing_a_464xlat_rewrite) {
    struct {
        const char* literal;
        std::uint32_t local, other;
        std::int32_t bits;
        std::uint32_t expected; // 0: left alone
    } cases[] = {
        {"64:ff9b::c000:201", 0xC0000002, 0xC0000201, 24, 0xC0000201},
        {"64:ff9b::c000:263", 0xC0000002, 0xC0000201, 24, 0xC0000263},
        {"64:ff9b::c000:263", 0xC0000002, 0xC0000201, 32, 0},
        {"64:ff9b::c000:201", 0xC0000002, 0xC0000201, 32, 0xC0000201},
        {"64:ff9b::c000:205", 0xC0000007, 0xC0000201, 24, 0xC0000205},
        {"64:ff9b::c000:205", 0xC0000008, 0xC0000201, 24, 0}, // outside 192.0.0.0/29
        {"64:ff9b::c000:201", 0x0A000002, 0xC0000201, 24, 0},
        {"64:ff9b::c000:201", 0, 0xC0000201, 24, 0},
        {"64:ff9b::c000:201", 0xC0000002, 0, 24, 0},
        {"64:ff9b::c000:201", 0xC0000002, 0xC0000201, 0, 0},
        {"64:ff9b::c000:201", 0xC0000002, 0xC0000201, 33, 0},
        {"64:ff9b::1:c000:201", 0xC0000002, 0xC0000201, 24, 0},
        {"2001:db8::c000:201", 0xC0000002, 0xC0000201, 24, 0},
        {"64:ff9b::cb00:7105", 0xC0000002, 0xC0000201, 1, 0xCB007105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.literal) + " bits " + std::to_string(c.bits));
        address a = v6_address(c.literal);
        const address before = a;
        EXPECT_EQ(undo_nat64_synthesis(a, v4_address(c.local), v4_address(c.other), c.bits), c.expected != 0);
        if (c.expected != 0) {
            EXPECT_EQ(a.ipv4, c.expected);
            EXPECT_FALSE(a.has_ipv6());
        } else {
            EXPECT_EQ(a, before);
        }
    }
    address plain = v4_address(0xC0000201);
    EXPECT_FALSE(undo_nat64_synthesis(plain, v4_address(0xC0000002), v4_address(0xC0000201), 24));
}

TEST(ip_set, text_form_and_membership) {
    struct {
        const char* text;
        bool ok;
        const char* written; // after a successful parse
    } cases[] = {
        {"10.0.0.0/8 , 2001:db8::/32", true, "10.0.0.0/8,2001:DB8:0:0:0:0:0:0/32"},
        {"", true, ""},
        {"0.0.0.0", true, ""},
        {"::, 0.0.0.0/0, 192.0.2.1", true, "192.0.2.1"},
        {"\t192.0.2.0/24,,[2001:db8::1]", true, "192.0.2.0/24,2001:DB8:0:0:0:0:0:1"},
        {"2001:db8::/32, 10.0.0.0/8", true, "10.0.0.0/8,2001:DB8:0:0:0:0:0:0/32"},
        {"10.0.0.0/8, pbx.example.com", false, nullptr},
        {"10.0.0.0/33", false, nullptr},
        {"2001:db8::/129", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ip_set set;
        ASSERT_TRUE(set.parse("198.51.100.0/24"));
        EXPECT_EQ(set.parse(c.text), c.ok);
        krel::string out;
        set.append_to(out);
        EXPECT_EQ(str(out.view()), c.ok ? c.written : "198.51.100.0/24");
        ip_set again;
        ASSERT_TRUE(again.parse(out.view()));
        EXPECT_EQ(again, set);
    }

    ip_set set;
    ASSERT_TRUE(set.parse("10.0.0.0/8, 192.0.2.7, 2001:db8:8000::/33, fd00::/7"));
    struct {
        address a;
        bool in;
    } members[] = {
        {v4_address(0x0A010203), true},         {v4_address(0x0B000001), false},
        {v4_address(0xC0000207), true},         {v4_address(0xC0000208), false},
        {v6_address("2001:db8:8000::1"), true}, {v6_address("2001:db8:7fff::1"), false},
        {v6_address("fc01::1"), true},          {v6_address("fe00::1"), false},
        {address{}, false},
    };
    for (const auto& m : members) {
        SCOPED_TRACE(str(address::ip_to_string(m.a, "none").view()));
        EXPECT_EQ(set.contains(m.a), m.in);
    }
    // The last covering subnet is the one found.
    ASSERT_TRUE(set.parse("2001:db8::/32, 2001:db8:1::/48, ::1"));
    EXPECT_EQ(ip_set_find_ipv6(set.ipv6.view(), v6("2001:db8:1::5")), 1);
    EXPECT_EQ(ip_set_find_ipv6(set.ipv6.view(), v6("2001:db8:2::5")), 0);
    EXPECT_EQ(ip_set_find_ipv6(set.ipv6.view(), v6("2001:db9::5")), 3);
}

} // namespace
} // namespace Sip
