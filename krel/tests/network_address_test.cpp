/*
 * Checks krel's IPv4, IPv6, port and endpoint readers and writers against tables of exact results
 * and against the C library's inet_pton, inet_ntop and inet_aton. Small adapters turn the C
 * library's network-order bytes into the form used here: an IPv4 address as one host-order 32-bit
 * number, an IPv6 address as eight 16-bit groups. The random tests build a text, give it to both
 * sides and compare both the verdict and the value. Readers that report failure by returning false
 * are also checked to leave their output untouched.
 */
#include "krel_network_address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "krel_formatter.h"

namespace {

using krel::array_const_ref;
using krel::network::address;
using krel::network::ipv6_address;

// The view borrows the string's characters, so the string must outlive its use. A temporary passed
// in the same expression as the parse call lasts long enough, because it lives until that full
// expression ends.
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}
std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Each group takes two bytes with the high one first, so 0x20, 0x01 becomes 0x2001. The bytes are
// promoted to int before the shift, so the upper eight bits are not lost.
ipv6_address groups_of(const unsigned char (&bytes)[16]) {
    ipv6_address a{};
    for (int k = 0; k < 8; ++k)
        a[k] = static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    return a;
}

// The C library's reading of an IPv6 text, as groups.
bool libc_parse_ipv6(const std::string& text, ipv6_address& out) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return false;
    out = groups_of(bytes);
    return true;
}

// Splits each group back into high and low byte, the reverse of groups_of, because inet_ntop wants
// the address in network order. Casting to unsigned char keeps only the low eight bits: 0x0db8
// gives 0x0d, then 0xb8.
std::string libc_ipv6_text(const ipv6_address& a) {
    unsigned char bytes[16];
    for (int k = 0; k < 8; ++k) {
        bytes[2 * k] = static_cast<unsigned char>(a[k] >> 8);
        bytes[2 * k + 1] = static_cast<unsigned char>(a[k]);
    }
    char text[INET6_ADDRSTRLEN];
    EXPECT_NE(inet_ntop(AF_INET6, bytes, text, sizeof(text)), nullptr);
    return text;
}

std::string libc_ipv4_text(std::uint32_t v) {
    in_addr a{};
    a.s_addr = htonl(v);
    char text[INET_ADDRSTRLEN];
    EXPECT_NE(inet_ntop(AF_INET, &a, text, sizeof(text)), nullptr);
    return text;
}

// inet_aton reads the classic a, a.b, a.b.c and a.b.c.d forms with C-style bases.
bool libc_aton(const std::string& text, std::uint32_t& out) {
    in_addr a{};
    if (inet_aton(text.c_str(), &a) == 0)
        return false;
    // Back to host order, so that the result compares directly with what parse_ipv4 stores.
    out = ntohl(a.s_addr);
    return true;
}

// The long form, which names every part that is set. host_port below picks a single part instead:
// the host name if there is one, else IPv6, else IPv4.
std::string diagnostic(const address& a) {
    krel::string out;
    a.append_to(out);
    return text_of(out);
}
std::string host_port(const address& a) {
    krel::string out;
    a.append_host_port(out);
    return text_of(out);
}

// The second argument of parse is the port used when the text has none, or has one that is zero,
// out of range or not plain digits: "server:0", "server:65536" and "server:+80" all give 5060.
// Text that is no address becomes the host name, and brackets around it are dropped. Without
// brackets, colons belong to an IPv6 address, so "2001:db8::1:5060" ends in group 0x5060 and keeps
// the default port.
TEST(NetworkAddress, ParseEndpointTexts) {
    struct {
        const char* text;
        bool strict;
        std::string host;
        std::uint32_t ipv4;
        ipv6_address ipv6;
        std::uint16_t port;
    } cases[] = {
        {"server:5061", true, "server", 0, {}, 5061},
        {"server", true, "server", 0, {}, 5060},
        {"server:0", true, "server", 0, {}, 5060},
        {"server:x", true, "server", 0, {}, 5060},
        {"server:65536", true, "server", 0, {}, 5060},
        {"server:+80", true, "server", 0, {}, 5060},
        {"1.2.3.4:80", true, "", 0x01020304, {}, 80},
        {"[1.2.3.4]", true, "", 0x01020304, {}, 5060},
        {"[::1]:5060", true, "", 0, {0, 0, 0, 0, 0, 0, 0, 1}, 5060},
        {"[::1]:7000", true, "", 0, {0, 0, 0, 0, 0, 0, 0, 1}, 7000},
        {"::1", true, "", 0, {0, 0, 0, 0, 0, 0, 0, 1}, 5060},
        {"[::1]", true, "", 0, {0, 0, 0, 0, 0, 0, 0, 1}, 5060},
        {"2001:db8::1:5060", true, "", 0, {0x2001, 0xdb8, 0, 0, 0, 0, 1, 0x5060}, 5060},
        {"::ffff:192.0.2.1", true, "", 0, {0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0201}, 5060},
        {"10.1", false, "", 0x0A000001, {}, 5060},
        {"10.1", true, "10.1", 0, {}, 5060},
        {"0x7f.1", false, "", 0x7F000001, {}, 5060},
        {"0x7f.1", true, "0x7f.1", 0, {}, 5060},
        {"4294967295", false, "", 0xFFFFFFFF, {}, 5060},
        {"4294967295", true, "4294967295", 0, {}, 5060},
        {"017.0.0.1", true, "", 0x0F000001, {}, 5060},
        {"192.168.08.1", false, "192.168.08.1", 0, {}, 5060},
        {"1.2.3.256", false, "1.2.3.256", 0, {}, 5060},
        {"fe80::1%eth0", true, "fe80::1%eth0", 0, {}, 5060},
        {"[fe80::1%eth0]:5062", true, "fe80::1%eth0", 0, {}, 5062},
        {"[sip.example.com]:5062", true, "sip.example.com", 0, {}, 5062},
        {":5060", true, ":5060", 0, {}, 5060},
        {"", true, "", 0, {}, 5060},
    };
    // Strictness is part of the trace because the same text appears twice with different results:
    // "10.1" is 0x0A000001 when lenient but a host name when strict.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.strict ? " strict" : " lenient"));
        const address a = address::parse(c.text, 5060, c.strict);
        EXPECT_EQ(text_of(a.host), c.host);
        EXPECT_EQ(a.ipv4, c.ipv4);
        EXPECT_EQ(a.ipv6, c.ipv6);
        EXPECT_EQ(a.port, c.port);
        EXPECT_TRUE(a.extra.empty());
    }
}

TEST(NetworkAddress, Ipv6Grammar) {
    // Texts the C library refuses as well.
    for (const char* bad : {"1:2:3:4:5:6:7:8:9",
                            "1::2::3",
                            "1:2:3:4:5:6:7:8::",
                            "::1:2:3:4:5:6:7:8",
                            ":1::",
                            "1:",
                            "1:2:3:4:5:6:7:",
                            ":::",
                            "1",
                            ":",
                            "::g",
                            "1.2.3.4",
                            "::1.2.3",
                            "::1.2.3.4.5",
                            "::256.0.0.1",
                            "1::2:1.2.3.4:5",
                            "12345::",
                            "::+1",
                            "::-1",
                            "fe80::1%1",
                            "[::1]",
                            "1:2:3:4:5:6:7:1.2.3.4",
                            "::1.2.3.4:1"}) {
        SCOPED_TRACE(bad);
        // The nines are a marker that no successful parse here would leave behind. If they
        // survive, a refused text has written nothing to the output, not even the groups read
        // before the error.
        ipv6_address out{9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_FALSE(address::parse_ipv6(out, bad));
        EXPECT_EQ(out, (ipv6_address{9, 9, 9, 9, 9, 9, 9, 9}));
        // Confirms the table itself: each text in this list must be refused by inet_pton too, so a
        // text that it reads cannot stay here unnoticed.
        ipv6_address libc{};
        EXPECT_FALSE(libc_parse_ipv6(bad, libc));
    }
    // Texts the C library reads: same groups.
    for (const char* good :
         {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "2001:DB8::a:B",
          "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4", "::ffff:0.0.0.0", "64:ff9b::192.0.2.33",
          "fe80::", "0:0:0:0:0:0:0:0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        SCOPED_TRACE(good);
        ipv6_address ours{}, libc{};
        // The C library goes first, as its groups are the expected value. Both calls are
        // assertions because comparing the groups means nothing after a failed read.
        ASSERT_TRUE(libc_parse_ipv6(good, libc));
        ASSERT_TRUE(address::parse_ipv6(ours, good));
        EXPECT_EQ(ours, libc);
    }
    // More than four digits are read while the value fits.
    ipv6_address long_group{};
    // The limit is on the value, not the digit count: "0000ffff" has eight digits but is 0xFFFF,
    // which fits in 16 bits. "10000" has only five but is 65536, one too many.
    ASSERT_TRUE(address::parse_ipv6(long_group, "00001::0000ffff"));
    EXPECT_EQ(long_group, (ipv6_address{1, 0, 0, 0, 0, 0, 0, 0xFFFF}));
    EXPECT_FALSE(address::parse_ipv6(long_group, "10000::"));
}

// With fewer than four parts, the last part fills all the bytes that remain, and only the lenient
// reader takes such texts. In "1.2.65535" it covers two bytes and gives 0x0102FFFF, while 65536 no
// longer fits. A leading 0 means octal, so "017" is 15 and "08" is refused. A minus sign passes
// only in front of zero.
TEST(NetworkAddress, Ipv4Forms) {
    struct {
        const char* text;
        bool strict_ok, lenient_ok;
        std::uint32_t value;
    } cases[] = {
        {"1.2.3.4", true, true, 0x01020304},
        {"255.255.255.255", true, true, 0xFFFFFFFF},
        {"0x7f.0.0.1", true, true, 0x7F000001},
        {"0X7F.0.0.01", true, true, 0x7F000001},
        {"017.0.0.1", true, true, 0x0F000001},
        {"-0.1.2.3", true, true, 0x00010203},
        {"+1.2.3.4", true, true, 0x01020304},
        {"1.2.65535", false, true, 0x0102FFFF},
        {"1.16777215", false, true, 0x01FFFFFF},
        {"1.2.65536", false, false, 0},
        {"256.1", false, false, 0},
        {"1.2.3.4.5", false, false, 0},
        {"1..2", false, false, 0},
        {"1.2.3.", false, false, 0},
        {"1.2.3.4 ", false, false, 0},
        {" 1.2.3.4", false, false, 0},
        {"0x", false, false, 0},
        {"08", false, false, 0},
        {"4294967296", false, false, 0},
        {"-1.2.3.4", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 77 marks an untouched output, and is not the value of any accepted row.
        std::uint32_t out = 77;
        EXPECT_EQ(address::parse_ipv4(out, c.text, true), c.strict_ok);
        EXPECT_EQ(out, c.strict_ok ? c.value : 77u);
        // The marker is set again because a successful strict read has overwritten it, which would
        // hide a lenient read that writes nothing or writes on failure.
        out = 77;
        EXPECT_EQ(address::parse_ipv4(out, c.text, false), c.lenient_ok);
        EXPECT_EQ(out, c.lenient_ok ? c.value : 77u);
    }
}

// The lenient reader accepts exactly what inet_aton accepts over texts of digits, hexadecimal letters,
// "x" and dots; the strict one exactly the four-part ones among them.
TEST(NetworkAddress, Ipv4AgreesWithInetAton) {
    std::mt19937 rng(20240611);
    const std::string alphabet = "0123456789.....xXaf";
    std::uniform_int_distribution<int> length(1, 20), pick(0, static_cast<int>(alphabet.size()) - 1);
    std::uniform_int_distribution<std::uint32_t> any;
    int accepted = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        if (i % 4 == 0) {
            // Well-formed texts with random bases, then maybe damaged.
            const std::uint32_t v = any(rng);
            // The first two forms have four parts and share one argument list; the shorter ones
            // widen the last argument to fill the remaining bytes. For v = 0x0102FFFF the third
            // form prints "1.2.65535". The order of this list must match the branches on form
            // below.
            const char* const forms[] = {"%u.%u.%u.%u", "0x%x.0%o.%u.0x%X", "%u.%u.%u", "%u.%u", "%u"};
            char buffer[64];
            const int form = static_cast<int>(any(rng) % 5);
            if (form <= 1)
                std::snprintf(buffer, sizeof(buffer), forms[form], v >> 24, v >> 16 & 255, v >> 8 & 255,
                              v & 255);
            else if (form == 2)
                std::snprintf(buffer, sizeof(buffer), forms[form], v >> 24, v >> 16 & 255, v & 0xFFFF);
            else if (form == 3)
                std::snprintf(buffer, sizeof(buffer), forms[form], v >> 24, v & 0xFFFFFF);
            else
                std::snprintf(buffer, sizeof(buffer), forms[form], v);
            text = buffer;
            // About half of the formed texts get one character replaced. The text is never empty
            // here, so the remainder by its size is defined.
            if (any(rng) % 2)
                text[any(rng) % text.size()] = alphabet[static_cast<std::size_t>(pick(rng))];
        } else {
            for (int n = length(rng); n > 0; --n)
                text += alphabet[static_cast<std::size_t>(pick(rng))];
        }
        SCOPED_TRACE(text);
        std::uint32_t libc = 0, lenient = 0, strict = 0;
        const bool libc_ok = libc_aton(text, libc);
        ASSERT_EQ(address::parse_ipv4(lenient, view(text), false), libc_ok);
        // Four parts means exactly three dots. "10.1" has one, so the lenient reader must take it
        // and the strict one must refuse it.
        const bool four_parts = std::count(text.begin(), text.end(), '.') == 3;
        ASSERT_EQ(address::parse_ipv4(strict, view(text), true), libc_ok && four_parts);
        if (libc_ok) {
            ++accepted;
            EXPECT_EQ(lenient, libc);
        }
    }
    // Guards against a run in which both sides refuse nearly everything and so agree trivially. A
    // quarter of the 40000 texts are built from valid forms and about half of those stay
    // undamaged, which gives roughly 5000 before counting damaged or random texts that still read.
    EXPECT_GT(accepted, 5000);
}

TEST(NetworkAddress, TextFormsAgreeWithInetNtop) {
    std::mt19937 rng(5952);
    std::uniform_int_distribution<std::uint32_t> any;
    for (int i = 0; i < 20000; ++i) {
        // Many zero groups, so that runs of every length and position occur.
        ipv6_address a{};
        for (auto& group : a)
            group = any(rng) % 3 == 0 ? static_cast<std::uint16_t>(any(rng) >> (any(rng) % 16)) : 0;
        if (i % 10 == 0) {
            a = {0,
                 0,
                 0,
                 0,
                 0,
                 static_cast<std::uint16_t>(i % 20 == 0 ? 0xFFFF : 0),
                 static_cast<std::uint16_t>(any(rng)),
                 static_cast<std::uint16_t>(any(rng))};
        }
        const std::string expected = libc_ipv6_text(a);
        SCOPED_TRACE(expected);
        // The text must match character for character, including which zero run is shortened and
        // the letter case. The same text is then parsed back to show that nothing was lost.
        ASSERT_EQ(text_of(address::ipv6_to_string(a).view()), expected);
        ipv6_address back{};
        ASSERT_TRUE(address::parse_ipv6(back, view(expected)));
        EXPECT_EQ(back, a);

        const std::uint32_t v4 = any(rng);
        const std::string dotted = libc_ipv4_text(v4);
        ASSERT_EQ(text_of(address::ipv4_to_string(v4).view()), dotted);
        std::uint32_t v4_back = 0;
        ASSERT_TRUE(address::parse_ipv4(v4_back, view(dotted), true));
        EXPECT_EQ(v4_back, v4);
    }
}

// Damaged canonical texts: whatever inet_pton reads we read the same; what we read beyond it is only
// a group of more than four digits or a dotted part with a leading zero.
TEST(NetworkAddress, Ipv6ReaderAgreesWithInetPton) {
    std::mt19937 rng(4291);
    std::uniform_int_distribution<std::uint32_t> any;
    // Colons and dots are repeated so that edits often hit the structure of the address: each
    // makes up 4 of the 32 characters. '%' and 'g' have no place in a text that inet_pton reads.
    const std::string alphabet = "0123456789abcdefABCDEF::::....%g";
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 40000; ++i) {
        ipv6_address a{};
        for (auto& group : a)
            group = any(rng) % 2 ? static_cast<std::uint16_t>(any(rng) >> (any(rng) % 16)) : 0;
        std::string text = libc_ipv6_text(a);
        // Zero, one or two edits, so about a third of the texts stay canonical and must be read by
        // both sides.
        for (std::uint32_t edits = any(rng) % 3; edits > 0; --edits) {
            // The position may be one past the end. That is valid for an insertion, which then
            // appends, but erasing and replacing need an existing character and so check it first.
            // The added one also keeps the divisor above zero if two erasures have emptied "::".
            const std::size_t at = any(rng) % (text.size() + 1);
            const char c = alphabet[any(rng) % alphabet.size()];
            switch (any(rng) % 3) {
            case 0:
                text.insert(at, 1, c);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            default:
                if (at < text.size())
                    text[at] = c;
                break;
            }
        }
        SCOPED_TRACE(text);
        ipv6_address libc{}, ours{};
        const bool libc_ok = libc_parse_ipv6(text, libc);
        const bool ours_ok = address::parse_ipv6(ours, view(text));
        if (libc_ok) {
            ++accepted;
            ASSERT_TRUE(ours_ok);
            EXPECT_EQ(ours, libc);
        } else {
            ++rejected;
            if (ours_ok) {
                // Our documented extensions only.
                bool long_group = false, zero_led_octet = false;
                std::size_t start = 0;
                // Cuts the text at colons and dots and measures each piece. Running to k ==
                // text.size() closes the last piece, which has no separator after it.
                for (std::size_t k = 0; k <= text.size(); ++k) {
                    if (k == text.size() || text[k] == ':' || text[k] == '.') {
                        const std::size_t len = k - start;
                        long_group |= len > 4;
                        zero_led_octet |= len > 1 && text[start] == '0' &&
                                          (text.find('.') != std::string::npos && start > text.rfind(':'));
                        start = k + 1;
                    }
                }
                EXPECT_TRUE(long_group || zero_led_octet);
            }
        }
    }
    // Both floors keep the comparison meaningful: about 13000 texts are unedited and therefore
    // accepted, and the edits must break enough of the rest.
    EXPECT_GT(accepted, 10000);
    EXPECT_GT(rejected, 5000);
}

// The two port readers differ only on zero, which parse_port refuses and parse_port_or_zero
// accepts. Leading zeros do not mean octal here: "05060" is 5060. Signs, spaces and an empty text
// are refused, and so is a number too long for 64 bits, which must not wrap round into range.
TEST(NetworkAddress, PortReaders) {
    struct {
        const char* text;
        bool port_ok, zero_ok;
        std::uint16_t value;
    } cases[] = {
        {"1", true, true, 1},        {"65535", true, true, 65535},
        {"05060", true, true, 5060}, {"0", false, true, 0},
        {"65536", false, false, 0},  {"", false, false, 0},
        {"+5", false, false, 0},     {"5 ", false, false, 0},
        {"-0", false, false, 0},     {"99999999999999999999", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint16_t out = 7;
        EXPECT_EQ(krel::network::parse_port(out, c.text), c.port_ok);
        EXPECT_EQ(out, c.port_ok ? c.value : 7);
        out = 7;
        EXPECT_EQ(krel::network::parse_port_or_zero(out, c.text), c.zero_ok);
        EXPECT_EQ(out, c.zero_ok ? c.value : 7);
    }
    std::uint32_t u = 3;
    EXPECT_TRUE(krel::parse_decimal_uint32(u, "4294967295"));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_FALSE(krel::parse_decimal_uint32(u, "4294967296"));
    EXPECT_FALSE(krel::parse_decimal_uint32(u, "-1"));
    EXPECT_FALSE(krel::parse_decimal_uint32(u, ""));
    // Still the value of the one successful read: the three refused texts have left it alone.
    EXPECT_EQ(u, 4294967295u);
}

// The diagnostic form joins the parts with slashes and puts IPv6 in brackets, so that its colons
// cannot be confused with the one before the port. A port of zero counts as not set and is left
// out together with its colon.
TEST(NetworkAddress, WrittenForms) {
    address resolved;
    resolved.host.assign("sip.example.com");
    resolved.ipv4 = 0xC0000201;
    resolved.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
    resolved.port = 5060;
    EXPECT_EQ(diagnostic(resolved), "sip.example.com/192.0.2.1/[2001:db8::1]:5060");
    EXPECT_EQ(host_port(resolved), "sip.example.com:5060");
    EXPECT_EQ(text_of(krel::string::format("to %{}", resolved)),
              "to sip.example.com/192.0.2.1/[2001:db8::1]:5060");

    // With no host name and both addresses set, the diagnostic form shows both while the host and
    // port form prefers IPv6.
    address numeric;
    numeric.ipv4 = 0xC0000201;
    numeric.ipv6 = resolved.ipv6;
    EXPECT_EQ(diagnostic(numeric), "192.0.2.1/[2001:db8::1]");
    EXPECT_EQ(host_port(numeric), "[2001:db8::1]");

    address v6_only;
    v6_only.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    v6_only.port = 5061;
    EXPECT_EQ(diagnostic(v6_only), "[::1]:5061");
    EXPECT_EQ(host_port(v6_only), "[::1]:5061");

    // With nothing set, the diagnostic form says so in words, while the host and port form falls
    // back to the zero IPv4 address and keeps the usual shape.
    address empty;
    EXPECT_EQ(diagnostic(empty), "(unspecified)");
    EXPECT_EQ(host_port(empty), "0.0.0.0");
    empty.port = 5060;
    EXPECT_EQ(diagnostic(empty), "(unspecified):5060");
    EXPECT_EQ(host_port(empty), "0.0.0.0:5060");

    // What parse reads, append_host_port writes back in canonical form.
    for (const char* text :
         {"[2001:DB8:0:0:0:0:0:1]:5061", "192.0.2.1:80", "host.example:5062", "[::ffff:1.2.3.4]"}) {
        SCOPED_TRACE(text);
        // Zero as the default port lets the text without a port make the round trip: no port is
        // written, and reading it again gives zero once more.
        const address a = address::parse(text, 0, true);
        const address again = address::parse(view(host_port(a)), 0, true);
        EXPECT_EQ(again, a);
    }
    EXPECT_EQ(host_port(address::parse("[2001:DB8:0:0:0:0:0:1]:5061", 0, true)), "[2001:db8::1]:5061");
}

} // namespace
