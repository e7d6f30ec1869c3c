// IP subnets (text form, parser, containment) and the host texts and IPv6 order of network addresses.
#include "krel_net_ip_subnet.h"

#include <string>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"

namespace net = krel::network;

namespace {

// Builds the string from pointer and length, so the viewed characters need no terminating zero.
std::string text_of(krel::array_const_ref<char> s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }
std::string text_of(const krel::string& s) { return text_of(s.view()); }

// Turns a literal into the parsed address for expected values. EXPECT_TRUE does not stop the test:
// a literal that fails to parse is reported with its text, and whatever is in out is still
// returned.
net::ipv6_address v6(const char* text) {
    net::ipv6_address out = {};
    EXPECT_TRUE(net::address::parse_ipv6(out, text)) << text;
    return out;
}

std::uint32_t v4(const char* text) {
    std::uint32_t out = 0;
    EXPECT_TRUE(net::address::parse_ipv4(out, text, true)) << text;
    return out;
}

} // namespace

// Each row gives a text, whether it must parse, and for accepted rows the expected address, prefix
// length and printed form. The nullptr fields of refused rows are never read, because the loop
// moves on before using them.
TEST(IpSubnet, Ipv4ParseAndPrint) {
    const struct {
        const char* text;
        bool ok;
        const char* address;
        std::int32_t prefix;
        const char* printed;
    } cases[] = {
        {"10.0.0.0/8", true, "10.0.0.0", 8, "10.0.0.0/8"},
        {"[10.0.0.0]/8", true, "10.0.0.0", 8, "10.0.0.0/8"},
        {"10.1.2.3", true, "10.1.2.3", 32, "10.1.2.3"},
        {"10.1.2.3/32", true, "10.1.2.3", 32, "10.1.2.3"},
        {"0.0.0.0/0", true, "0.0.0.0", 0, "0.0.0.0/0"},
        {"[192.168.1.0]", true, "192.168.1.0", 32, "192.168.1.0"},
        {"", false, nullptr, 0, nullptr},
        {"/8", false, nullptr, 0, nullptr},
        {"10.0.0.0/", false, nullptr, 0, nullptr},
        {"10.0.0.0/33", false, nullptr, 0, nullptr},
        {"10.0.0.0/8x", false, nullptr, 0, nullptr},
        {"10.0.0.0/-1", false, nullptr, 0, nullptr},
        {"10.0.0.0/+8", false, nullptr, 0, nullptr},
        {"10.0.0.0/8/8", false, nullptr, 0, nullptr},
        {"10.0.0.0/4294967304", false, nullptr, 0, nullptr}, // 2^32 + 8 must not wrap to 8
        {"10.0.0/8", false, nullptr, 0, nullptr},              // only the four-number form
        {"[10.0.0.0/8]", false, nullptr, 0, nullptr},
        {"2001:db8::/32", false, nullptr, 0, nullptr},
        {"[]", false, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Recorded ahead of the assertions, so accepted and refused texts alike become seeds,
        // including a row whose check then fails.
        record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_ipv4_subnet), c.text);
        net::ipv4_subnet subnet{0x01020304, 7};
        ASSERT_EQ(net::parse(subnet, c.text), c.ok);
        if (!c.ok) {
            EXPECT_EQ(subnet, (net::ipv4_subnet{0x01020304, 7}));
            continue;
        }
        EXPECT_EQ(subnet, (net::ipv4_subnet{v4(c.address), c.prefix}));
        krel::string out("x=");
        net::append_to(subnet, out);
        EXPECT_EQ(text_of(out), std::string("x=") + c.printed);
    }
}

TEST(IpSubnet, Ipv6ParseAndPrint) {
    const struct {
        const char* text;
        bool ok;
        const char* address;
        std::int32_t prefix;
        const char* printed;
    } cases[] = {
        {"[2001:db8::]/32", true, "2001:db8::", 32, "2001:DB8:0:0:0:0:0:0/32"},
        {"2001:db8::/32", true, "2001:db8::", 32, "2001:DB8:0:0:0:0:0:0/32"},
        {"2001:db8::1", true, "2001:db8::1", 128, "2001:DB8:0:0:0:0:0:1"},
        {"fe80::/10", true, "fe80::", 10, "FE80:0:0:0:0:0:0:0/10"},
        {"::/0", true, "::", 0, "0:0:0:0:0:0:0:0/0"},
        {"::ffff:192.0.2.1/128", true, "::ffff:192.0.2.1", 128, "0:0:0:0:0:FFFF:C000:201"},
        {"", false, nullptr, 0, nullptr},
        {"2001:db8::/129", false, nullptr, 0, nullptr},
        {"2001:db8::/", false, nullptr, 0, nullptr},
        {"2001:db8::/64 ", false, nullptr, 0, nullptr},
        {"2001:db8::%eth0/64", false, nullptr, 0, nullptr},
        {"10.0.0.0/8", false, nullptr, 0, nullptr},
        {"[2001:db8::", false, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_ipv6_subnet), c.text);
        // The starting value ::9/7 matches no row, so a refused text that still changed the output
        // would show.
        net::ipv6_subnet subnet{v6("::9"), 7};
        ASSERT_EQ(net::parse(subnet, c.text), c.ok);
        if (!c.ok) {
            EXPECT_EQ(subnet, (net::ipv6_subnet{v6("::9"), 7}));
            continue;
        }
        EXPECT_EQ(subnet, (net::ipv6_subnet{v6(c.address), c.prefix}));
        krel::string out;
        net::append_to(subnet, out);
        EXPECT_EQ(text_of(out), c.printed);
        // The printed form reads back as the same subnet.
        net::ipv6_subnet again;
        // For a single address the printed text has no prefix, so this also relies on the parser
        // filling in 128 when the slash is absent.
        EXPECT_TRUE(net::parse(again, out.view()));
        EXPECT_EQ(again, subnet);
    }
}

TEST(IpSubnet, Containment) {
    const struct {
        const char* subnet;
        const char* address;
        bool inside;
    } v4_cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},   {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/8", "10.9.9.9", true},     {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.0", false}, {"192.168.1.128/25", "192.168.1.127", false},
        {"0.0.0.0/0", "255.255.255.255", true}, {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},      {"128.0.0.0/1", "127.255.255.255", false},
    };
    for (const auto& c : v4_cases) {
        net::ipv4_subnet subnet;
        ASSERT_TRUE(net::parse(subnet, c.subnet));
        // The /0 row matters for the mask arithmetic: shifting a 32-bit value by 32 is undefined
        // in C++, yet /0 must hold every address.
        EXPECT_EQ(net::contains(subnet, v4(c.address)), c.inside) << c.subnet << " " << c.address;
    }
    const struct {
        const char* subnet;
        const char* address;
        bool inside;
    } v6_cases[] = {
        {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::", false},
        {"fe80::/10", "febf::1", true},              {"fe80::/10", "fec0::", false},
        {"::/0", "ffff::", true},                    {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},       {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},    {"2001:db8:0:1::/64", "2001:db8:0:1:ffff::", true},
    };
    for (const auto& c : v6_cases) {
        net::ipv6_subnet subnet;
        ASSERT_TRUE(net::parse(subnet, c.subnet));
        // A prefix can end inside a group. For fe80::/10 the first ten bits are 1111111010; febf
        // shares them, while fec0 starts with 1111111011.
        EXPECT_EQ(net::contains(subnet, v6(c.address)), c.inside) << c.subnet << " " << c.address;
    }
    // Prefix lengths out of range contain nothing rather than shifting out of range.
    EXPECT_FALSE(net::contains(net::ipv4_subnet{0, 33}, 0));
    // Subnet and address are both zero here, so they agree in every bit and only the range check
    // can make the answer false.
    EXPECT_FALSE(net::contains(net::ipv4_subnet{0, -1}, 0));
    EXPECT_FALSE(net::contains(net::ipv6_subnet{{}, 129}, {}));
}

TEST(AddressText, HostAndNumericForms) {
    // The IPv4 address is filled in by hand, so the case has both a name and a number without any
    // lookup.
    net::address named = net::address::parse("sip.example.com", 0, true);
    named.ipv4 = v4("192.0.2.7");
    net::address both;
    both.ipv4 = v4("192.0.2.7");
    // With both families set, the expected texts show IPv6 taking precedence over IPv4.
    both.ipv6 = v6("2001:db8::53");
    net::address loopback;
    loopback.ipv6 = v6("::1");
    const net::address empty;
    const struct {
        const net::address* value;
        const char* host;
        const char* ip;
        const char* bracketed;
    } cases[] = {
        {&named, "sip.example.com", "192.0.2.7", "192.0.2.7"},
        {&both, "2001:DB8:0:0:0:0:0:53", "2001:DB8:0:0:0:0:0:53", "[2001:DB8:0:0:0:0:0:53]"},
        {&loopback, "0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", "[0:0:0:0:0:0:0:1]"},
        {&empty, "dflt", "dflt", "dflt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(net::address::host_to_string(*c.value, "dflt")), c.host);
        EXPECT_EQ(text_of(net::address::ip_to_string(*c.value, "dflt")), c.ip);
        // Brackets go around IPv6 only; IPv4 and the default text stay bare.
        EXPECT_EQ(text_of(net::address::ip_to_bracketed_string(*c.value, "dflt")), c.bracketed);
    }
    EXPECT_EQ(text_of(net::address::host_to_string(empty, "")), "");
    // The groups run from one to four hex digits, which checks that leading zeros are dropped and
    // that a zero group still prints as 0.
    EXPECT_EQ(text_of(net::address::ipv6_to_full_string(v6("ffff:abcd:1:10:100:1000:ffff:0")).view()),
              "FFFF:ABCD:1:10:100:1000:FFFF:0");
    // The shortened form that certificates and diagnostics print stays as it was.
    EXPECT_EQ(text_of(net::address::ipv6_to_string(v6("2001:db8::53")).view()), "2001:db8::53");
}

// Groups compare as unsigned numbers from the first one on. A signed comparison would put 8000::
// below 7fff:ffff::, and starting from the last group would put ffff:: below ::ffff.
TEST(AddressText, Ipv6Order) {
    const struct {
        const char* x;
        const char* y;
        int order;
    } cases[] = {
        {"8000::", "7fff:ffff::", 1},  {"7fff:ffff::", "8000::", -1}, {"2001:db8::1", "2001:db8::1", 0},
        {"::1", "::2", -1},            {"ffff::", "::ffff", 1},       {"::", "::", 0},
    };
    // Compares with exactly -1, 0 or 1, so a result with merely the right sign fails.
    for (const auto& c : cases)
        EXPECT_EQ(net::address::compare_ipv6(v6(c.x), v6(c.y)), c.order) << c.x << " " << c.y;
}
