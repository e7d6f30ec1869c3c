/*
 * Checks how an IPv4 address is placed into an IPv6 prefix, taken out again, and used to find the
 * prefix of a synthesized address. The helpers turn text into addresses and back, so the cases
 * read like the tables they come from. Where a call must fail, the output variable is often preset
 * to an unlikely value such as -7 or 5, and the test checks that it is still there.
 */
#include "krel_nat64.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "krel_formatter.h"

namespace {

using krel::network::address;
using krel::network::ipv6_address;
using krel::network::ipv6_prefix;

// A bad literal is reported with its text but does not stop the test, which then goes on with
// whatever the address holds.
ipv6_address v6(const char* text) {
    ipv6_address a{};
    EXPECT_TRUE(address::parse_ipv6(a, text)) << text;
    return a;
}

std::uint32_t v4(const char* text) {
    std::uint32_t v = 0;
    EXPECT_TRUE(address::parse_ipv4(v, text, true)) << text;
    return v;
}

std::string text_of(const ipv6_address& a) {
    return std::string(address::ipv6_to_string(a).view());
}

// Sets the length without checking it, which lets a test build a prefix with an unsupported length
// such as 33.
ipv6_prefix prefix(const char* text, std::int32_t length) {
    ipv6_prefix p;
    const ipv6_address a = v6(text);
    for (int k = 0; k < 8; ++k)
        p.groups[k] = a[k];
    p.length = length;
    return p;
}

// RFC 6052 section 2.4, table: 192.0.2.33 embedded under each prefix length.
struct rfc6052_example {
    const char* prefix;
    std::int32_t length;
    const char* synthesized;
};
const rfc6052_example rfc6052_examples[] = {
    {"2001:db8::", 32, "2001:db8:c000:221::"},
    {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
    {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
    {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
    {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
    {"2001:db8:122:344::", 96, "2001:db8:122:344::c000:221"},
    {"64:ff9b::", 96, "64:ff9b::c000:221"},
};

TEST(Nat64, Rfc6052ExamplesSynthesizeExtractAndFind) {
    const std::uint32_t embedded = v4("192.0.2.33");
    for (const auto& e : rfc6052_examples) {
        SCOPED_TRACE(std::string(e.prefix) + "/" + std::to_string(e.length));
        const ipv6_prefix p = prefix(e.prefix, e.length);
        const ipv6_address synthesized = p.synthesize(embedded);
        EXPECT_EQ(text_of(synthesized), e.synthesized);

        std::uint32_t back = 0;
        ASSERT_TRUE(p.extract(back, synthesized));
        EXPECT_EQ(back, embedded);

        ipv6_prefix found;
        // find gets no length: it has to work out from the position of the known IPv4 address
        // which prefix length was used.
        ASSERT_TRUE(ipv6_prefix::find(found, synthesized, embedded, 32));
        EXPECT_EQ(found.length, e.length);
        EXPECT_EQ(found.to_address(), p.to_address());
    }
}

TEST(Nat64, WellKnownDiscovery) {
    struct {
        const char* synthesized;
        bool ok;
        const char* prefix;
        std::int32_t length;
    } cases[] = {
        {"64:ff9b::c000:aa", true, "64:ff9b::", 96},
        {"64:ff9b::192.0.0.171", true, "64:ff9b::", 96},
        {"2001:db8:c000:aa::", true, "2001:db8::", 32},
        {"2001:db8:c0:0:aa::", true, "2001:db8::", 40},
        {"2001:db8:122:c000:0:aa00::", true, "2001:db8:122::", 48},
        {"2001:db8:122:3c0:0:aa::", true, "2001:db8:122:300::", 56},
        {"2001:db8:122:344:c0:0:aa00:0", true, "2001:db8:122:344::", 64},
        {"64:ff9b::c000:ac", false, "", 0},
        {"64:ff9b::c000:221", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.synthesized);
        ipv6_prefix found;
        // No valid length is negative, so -7 shows below that a failed search wrote nothing.
        found.length = -7;
        ASSERT_EQ(ipv6_prefix::find_well_known(found, v6(c.synthesized)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(found.length, -7);
            continue;
        }
        EXPECT_EQ(found.length, c.length);
        EXPECT_EQ(text_of(found.to_address()), c.prefix);
    }

    // The u octet and a suffix stay in the found prefix.
    ipv6_prefix with_suffix;
    // Only the 32 bits c000:aa are cleared in the result; the groups behind them, ff:0:0:9, are
    // kept.
    ASSERT_TRUE(ipv6_prefix::find_well_known(with_suffix, v6("2001:db8:c000:aa:ff:0:0:9")));
    EXPECT_EQ(with_suffix.length, 32);
    EXPECT_EQ(text_of(with_suffix.to_address()), "2001:db8::ff:0:0:9");
    krel::string printed;
    with_suffix.append_to(printed);
    EXPECT_EQ(std::string(printed.view()), "2001:db8::ff:0:0:9/32");
    EXPECT_EQ(std::string(krel::string::format("%{}", prefix("64:ff9b::", 96)).view()), "64:ff9b::/96");
}

TEST(Nat64, FindMaskLength) {
    const ipv6_address synthesized = v6("64:ff9b::c000:221");
    ipv6_prefix found;
    // A mask length must lie between 1 and 32; 0 and 33 are refused although the address itself
    // would match.
    EXPECT_FALSE(ipv6_prefix::find(found, synthesized, v4("192.0.2.33"), 0));
    EXPECT_FALSE(ipv6_prefix::find(found, synthesized, v4("192.0.2.33"), 33));
    // Any address of the /24 matches with a 24-bit mask, none outside it.
    EXPECT_TRUE(ipv6_prefix::find(found, synthesized, v4("192.0.2.200"), 24));
    EXPECT_EQ(found.length, 96);
    EXPECT_FALSE(ipv6_prefix::find(found, synthesized, v4("192.0.3.33"), 24));
    // 192 and 193 differ only in the eighth bit, so with a 7-bit mask they count as equal.
    EXPECT_TRUE(ipv6_prefix::find(found, synthesized, v4("193.0.0.0"), 7));
}

TEST(Nat64, ExtractChecksEveryBitOutsideTheAddress) {
    const ipv6_prefix p40 = prefix("2001:db8:100::", 40);
    std::uint32_t out = 5;
    // A different suffix, a set u octet, a different prefix byte.
    for (const char* other : {"2001:db8:1c0:2:21::1", "2001:db8:1c0:2:121::", "2001:db9:1c0:2:21::"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(p40.extract(out, v6(other)));
        EXPECT_EQ(out, 5u);
    }
    // A length outside the table.
    EXPECT_FALSE(p40.extract(out, v6("2001:db8:1c0:2:21::"), 33));
    const ipv6_prefix odd = prefix("2001:db8::", 33);
    // With an unsupported length nothing is embedded and the prefix address comes back as it is.
    EXPECT_EQ(odd.synthesize(v4("1.2.3.4")), odd.to_address());

    // Under a /64 prefix the u octet is not compared.
    const ipv6_prefix p64 = prefix("2001:db8:122:344::", 64);
    // In ffc0 the byte ff is the u octet and c0 the first address byte. The last address below
    // fails because the suffix is still compared.
    ASSERT_TRUE(p64.extract(out, v6("2001:db8:122:344:ffc0:2:2100:0")));
    EXPECT_EQ(out, v4("192.0.2.33"));
    EXPECT_FALSE(p64.extract(out, v6("2001:db8:122:344:c0:2:2100:1")));
}

TEST(Nat64, FixedForms) {
    std::uint32_t out = 0;
    ASSERT_TRUE(krel::network::extract_well_known_nat64(out, v6("64:ff9b::c000:201")));
    EXPECT_EQ(out, v4("192.0.2.1"));
    out = 9;
    // The third group is 1, so this lies outside 64:ff9b::/96 although it starts alike.
    EXPECT_FALSE(krel::network::extract_well_known_nat64(out, v6("64:ff9b:1::c000:201")));
    EXPECT_FALSE(krel::network::extract_well_known_nat64(out, v6("::ffff:192.0.2.1")));
    EXPECT_EQ(out, 9u);

    ASSERT_TRUE(krel::network::extract_ipv4_mapped(out, v6("::ffff:192.0.2.1")));
    EXPECT_EQ(out, v4("192.0.2.1"));
    out = 9;
    // Without the ffff group in front, the address is not a mapped one.
    EXPECT_FALSE(krel::network::extract_ipv4_mapped(out, v6("::192.0.2.1")));
    EXPECT_EQ(out, 9u);

    EXPECT_EQ(text_of(krel::network::make_ipv4_mapped(v4("192.0.2.1"))), "::ffff:192.0.2.1");
}

} // namespace
