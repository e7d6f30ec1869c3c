#include "krel_peer_address.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_formatter.h"

namespace {

using krel::array_const_ref;
using krel::generic_peer_address;

std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

generic_peer_address parse(const std::string& s) {
    return generic_peer_address::parse(krel::string(view(s)));
}

// "-" stands for an absent part.
std::string or_absent(const krel::optional<array_const_ref<char>>& part) {
    return part.has_value() ? text_of(*part) : "-";
}

std::string uri_of(const generic_peer_address& a, const char* scheme = "sip",
                   const char* domain = "example") {
    krel::string out;
    a.to_uri(out, scheme, krel::string(domain));
    return text_of(out);
}

TEST(PeerAddress, Classification) {
    struct {
        std::string in;
        std::int32_t kind;
        std::string text;
    } const cases[] = {
        {"", generic_peer_address::none, ""},
        {" \t\r\n\v\f", generic_peer_address::none, ""},
        {"\u200e\u200f\u202a\u202b\u202c\u202d\u202e", generic_peer_address::none, ""},
        {"*#06#", generic_peer_address::phone_number, "*#06#"},
        {"***", generic_peer_address::uri, "***"},
        {"-", generic_peer_address::uri, "-"},
        {"9.87", generic_peer_address::phone_number, "987"},
        {"12\u00a03", generic_peer_address::phone_number, "123"},
        {"1\u30002\u20293", generic_peer_address::phone_number, "123"},
        {"+1 (2) 3", generic_peer_address::phone_number, "+123"},
        {" +1 555/123-4567 ", generic_peer_address::phone_number, "+15551234567"},
        {"123,456;7", generic_peer_address::phone_number, "123,456;7"},
        {"123,456;ext", generic_peer_address::uri, "123,456;ext"},
        {"\u0661\u0662\u0663", generic_peer_address::uri, "\u0661\u0662\u0663"}, // Arabic-Indic digits
        {"\uff11\uff12\uff13", generic_peer_address::uri, "\uff11\uff12\uff13"}, // full-width digits
        {"12\u200b3", generic_peer_address::uri, "12\u200b3"},                   // U+200B is no white space
        {"\u200e+1 555 0100\u200e", generic_peer_address::phone_number, "+15550100"}, // copied from RTL text
        {"12\xff"
         "3",
         generic_peer_address::phone_number, "123"}, // a stray byte is dropped
        {"12\xed\xa0\x80"
         "3",
         generic_peer_address::uri,
         "12\xed\xa0\x80"
         "3"},                                                                 // a surrogate is no number
        {"1\xf4\x90\x80\x80", generic_peer_address::uri, "1\xf4\x90\x80\x80"}, // nor a value above U+10FFFF
        {"tel:+1-555", generic_peer_address::uri, "tel:+1-555"},
        {"sip:", generic_peer_address::uri, "sip:"},
        {"sips:", generic_peer_address::uri, "sips:"},
        {"sip:123", generic_peer_address::uri, "sip:123"},
        {"SIP:alice@h", generic_peer_address::uri, "SIP:alice@h"},
        {"  alice  ", generic_peer_address::uri, "alice"},
        // White space next to a dropped byte or mark at an end goes too: the text parses to itself.
        {"alice \xff", generic_peer_address::uri, "alice"},
        {"\u200e alice@h \u200f", generic_peer_address::uri, "alice@h"},
        {"\xff 12 3", generic_peer_address::phone_number, "123"},
        {"Alice Smith", generic_peer_address::uri, "Alice Smith"},
        {std::string("1\0"
                     "2",
                     3),
         generic_peer_address::uri,
         std::string("1\0"
                     "2",
                     3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_peer_address), c.in);
        const generic_peer_address a = parse(c.in);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(text_of(a.text), c.text);
        const generic_peer_address again = generic_peer_address::parse(a.text);
        EXPECT_EQ(again.kind, a.kind);
        EXPECT_EQ(text_of(again.text), c.text);
    }
}

TEST(PeerAddress, IsPhoneNumberDoesNotTrimOrClean) {
    EXPECT_TRUE(generic_peer_address::is_phone_number(" 12 "));
    EXPECT_FALSE(generic_peer_address::is_phone_number(""));
    EXPECT_FALSE(generic_peer_address::is_phone_number("()"));
    EXPECT_FALSE(generic_peer_address::is_phone_number("\xff"
                                                       "1"));
    EXPECT_FALSE(generic_peer_address::is_phone_number("1\xe2\x80")); // truncated sequence
    EXPECT_FALSE(generic_peer_address::is_phone_number("\u200e1"));   // marks are removed only by parse
    EXPECT_EQ(text_of(krel::normalize_dial_string("+1 (555) 12-34;ext=5#")), "+15551234;5#");
}

// SIP and SIPS URIs of RFC 3261 (sections 19.1.3 and 19.1.6) and tel URIs of RFC 3966 (section 6).
// The user part runs to the first "@": a password stays in it, unlike the RFC's user production.
TEST(PeerAddress, RfcExamples) {
    struct {
        const char* in;
        const char* scheme;
        const char* user;
        const char* host;
        const char* uri;
        const char* formatted;
    } const cases[] = {
        {"sip:alice@atlanta.com", "sip", "alice", "atlanta.com", "sip:alice@atlanta.com", nullptr},
        {"sip:alice:secretword@atlanta.com;transport=tcp", "sip", "alice:secretword",
         "atlanta.com;transport=tcp", "sip:alice:secretword@atlanta.com;transport=tcp", nullptr},
        {"sips:alice@atlanta.com?subject=project%20x&priority=urgent", "sips", "alice",
         "atlanta.com?subject=project%20x&priority=urgent",
         "sips:alice@atlanta.com?subject=project%20x&priority=urgent",
         "sips:alice@atlanta.com?subject=project x&priority=urgent"},
        {"sip:+1-212-555-1212:1234@gateway.com;user=phone", "sip", "+1-212-555-1212:1234",
         "gateway.com;user=phone", "sip:+1-212-555-1212:1234@gateway.com;user=phone", nullptr},
        {"sips:1212@gateway.com", "sips", "1212", "gateway.com", "sips:1212@gateway.com", nullptr},
        {"sip:alice@192.0.2.4", "sip", "alice", "192.0.2.4", "sip:alice@192.0.2.4", nullptr},
        {"sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com", "sip",
         "atlanta.com;method=REGISTER?to=alice%40atlanta.com", "-",
         "sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com@example",
         "sip:atlanta.com;method=REGISTER?to=alice@atlanta.com"},
        {"sip:alice;day=tuesday@atlanta.com", "sip", "alice;day=tuesday", "atlanta.com",
         "sip:alice;day=tuesday@atlanta.com", nullptr},
        {"sip:%61lice@atlanta.com;transport=TCP", "sip", "%61lice", "atlanta.com;transport=TCP",
         "sip:%61lice@atlanta.com;transport=TCP", "sip:alice@atlanta.com;transport=TCP"},
        {"tel:+1-201-555-0123", "tel", "+1-201-555-0123", "-", "tel:+1-201-555-0123@example", nullptr},
        {"tel:7042;phone-context=example.com", "tel", "7042;phone-context=example.com", "-",
         "tel:7042;phone-context=example.com@example", nullptr},
        {"tel:863-1234;phone-context=+1-914-555", "tel", "863-1234;phone-context=+1-914-555", "-",
         "tel:863-1234;phone-context=+1-914-555@example", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_peer_address), c.in);
        const generic_peer_address a = parse(c.in);
        EXPECT_EQ(a.kind, generic_peer_address::uri);
        EXPECT_EQ(or_absent(a.scheme()), c.scheme);
        EXPECT_EQ(text_of(a.user_part()), c.user);
        EXPECT_EQ(or_absent(a.host_part()), c.host);
        EXPECT_EQ(uri_of(a), c.uri);
        krel::string formatted;
        generic_peer_address::format(formatted, a, "anything");
        EXPECT_EQ(text_of(formatted), c.formatted ? c.formatted : c.in);
    }
}

TEST(PeerAddress, PartsAndUris) {
    struct {
        const char* in;
        const char* scheme;
        const char* user;
        const char* host;
        const char* uri;
    } const cases[] = {
        {"123", "-", "123", "-", "sip:123@example"},
        {"alice", "-", "alice", "-", "sip:alice@example"},
        {"alice@h2", "-", "alice", "h2", "sip:alice@h2"},
        {"sips:bob@h3", "sips", "bob", "h3", "sips:bob@h3"},
        {"tel:+123", "tel", "+123", "-", "tel:+123@example"},
        {"sip:host", "sip", "host", "-", "sip:host@example"},
        {"sip:a@h;transport=tcp", "sip", "a", "h;transport=tcp", "sip:a@h;transport=tcp"},
        {"sip:a@", "sip", "a", "", "sip:a@example"},
        {"alice:smith", "alice", "smith", "-", "alice:smith@example"},
        {":x", "", "x", "-", "x@example"}, // an empty own scheme writes no ":"
        {"Mixed+Case.9-x:y@h", "Mixed+Case.9-x", "y", "h", "Mixed+Case.9-x:y@h"},
        {"a b:c", "-", "a b:c", "-", "sip:a b:c@example"},
        {"@h", "-", "", "h", "sip:@h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_peer_address), c.in);
        const generic_peer_address a = parse(c.in);
        EXPECT_EQ(or_absent(a.scheme()), c.scheme);
        EXPECT_EQ(text_of(a.user_part()), c.user);
        EXPECT_EQ(or_absent(a.host_part()), c.host);
        EXPECT_EQ(uri_of(a), c.uri);
    }
    // Without a default scheme neither a scheme nor ":" is written.
    EXPECT_EQ(uri_of(parse("alice"), ""), "alice@example");
    EXPECT_EQ(uri_of(parse("sip:alice"), ""), "sip:alice@example");
    // A number has no scheme of its own, whatever its text.
    EXPECT_FALSE(parse("123").scheme().has_value());
    EXPECT_FALSE(generic_peer_address().scheme().has_value());
    EXPECT_EQ(uri_of(generic_peer_address()), "sip:@example");
}

TEST(PeerAddress, Matching) {
    struct {
        const char* a;
        const char* b;
        bool match;
    } const cases[] = {
        {"sip:alice@a", "alice", true},
        {"+123", "sip:+123@h", true},
        {"+1 (23)", "tel:+123", true},
        {"sip:alice@a", "sip:alice@b", false},
        {"sip:alice@a", "sip:Alice@a", false},
        {"sip:alice@a", "sip:alice@a", true},
        {"sip:alice@a", "sips:alice", true},
        {"sip:a@", "sip:a@h", true}, // an empty host part does not count as a host
        {"", "", true},
        {"", "sip:@h", true}, // both user parts are empty
        {"123", "1234", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(parse(c.a).matches(parse(c.b)), c.match);
        EXPECT_EQ(parse(c.b).matches(parse(c.a)), c.match);
    }
}

TEST(PeerAddress, FormatDecodesWhateverTheModifier) {
    for (const char* modifier : {"", "log", "encode:url"}) {
        krel::string out("to ");
        generic_peer_address::format(out, parse("sip:J%C3%B6rg@h"), modifier);
        EXPECT_EQ(text_of(out), "to sip:J\u00f6rg@h");
    }
}

TEST(PeerAddress, ThroughTheFormatter) {
    krel::string out;
    krel::format(out, "call %{} now", parse("sip:J%C3%B6rg@h"));
    EXPECT_EQ(text_of(out), "call sip:J\u00f6rg@h now");
}

// Hostile input: random bytes from the classes that steer the parser, in exactly sized buffers. The
// result must be consistent with its kind and its parts must lie in its text.
TEST(PeerAddress, HostileInputStaysInBounds) {
    std::mt19937 rng(3261);
    static const char pieces[][5] = {"1",
                                     "+",
                                     "#",
                                     "*",
                                     ";",
                                     ",",
                                     "-",
                                     "(",
                                     " ",
                                     "\t",
                                     "@",
                                     ":",
                                     "s",
                                     "A",
                                     "\xc2\xa0",
                                     "\xe2\x80\x8e",
                                     "\xe2\x80",
                                     "\xff",
                                     "\xed\xa0\x80",
                                     "\xf4\x90\x80\x80",
                                     "\xd9\xa1",
                                     "sip:",
                                     "tel:",
                                     "\x00"};
    for (int round = 0; round < 4000; ++round) {
        std::string s;
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
            const char* p = pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            s += *p ? std::string(p) : std::string(1, '\0');
        }
        SCOPED_TRACE(testing::PrintToString(s));
        std::vector<char> exact(s.begin(), s.end());
        const generic_peer_address a = generic_peer_address::parse(
            krel::string(array_const_ref<char>(exact.data(), static_cast<std::int32_t>(exact.size()))));
        ASSERT_EQ(a.kind == generic_peer_address::none, a.text.size() == 0);
        if (a.kind == generic_peer_address::phone_number) {
            ASSERT_EQ(text_of(krel::normalize_dial_string(a.text)), text_of(a.text));
            ASSERT_NE(text_of(a.text).find_first_of("0123456789"), std::string::npos);
        }
        const auto inside = [&](array_const_ref<char> part) {
            return part.size() == 0 || (part.data() >= a.text.data() &&
                                        part.data() + part.size() <= a.text.data() + a.text.size());
        };
        ASSERT_TRUE(inside(a.user_part()));
        if (a.scheme().has_value()) {
            ASSERT_TRUE(inside(*a.scheme()));
        }
        if (a.host_part().has_value()) {
            ASSERT_TRUE(inside(*a.host_part()));
        }
        krel::string uri, formatted;
        a.to_uri(uri, "sip", krel::string("d"));
        ASSERT_LE(uri.size(), a.text.size() + 6);
        generic_peer_address::format(formatted, a, "");
        ASSERT_LE(formatted.size(), a.text.size());
        EXPECT_TRUE(a.matches(a));
    }
}

} // namespace
