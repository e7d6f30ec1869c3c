#include "krel_url.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_formatter.h"
#include "url_test_cases.h"

namespace {

using krel::array_const_ref;
using krel::url;
using krel::test::url_cases::url_parts;

std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
array_const_ref<char> view(std::string_view s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}
std::string_view sv(array_const_ref<char> s) {
    return std::string_view(s.data(), static_cast<std::size_t>(s.size()));
}

} // namespace

namespace krel::test::url_cases {
void PrintTo(const url_parts& p, std::ostream* os) {
    *os << "{" << p.scheme << " | " << p.user << " | " << p.password << " | " << p.host << " | " << p.port
        << " | " << p.path << " | " << p.query << " | " << p.fragment << "}";
}
} // namespace krel::test::url_cases

namespace {

using namespace krel::test::url_cases;

// Views of the URL's parts, valid while what it views is.
url_parts parts_of(const url::const_ref& u) {
    return {sv(u.scheme), sv(u.user), sv(u.password),   sv(u.host),
            sv(u.port),   sv(u.path), sv(u.query_text), sv(u.fragment)};
}

url_parts split(std::string_view s) {
    return parts_of(url::split(view(s)));
}

std::string plain(std::string_view s) {
    krel::string out;
    url::to_string(out, url::split(view(s)));
    return text_of(out);
}

std::string logged(std::string_view s) {
    krel::string out;
    url::to_log_string(out, url::split(view(s)));
    return text_of(out);
}

TEST(Url, SplitAgreesWithPython) {
    for (const auto& c : python_split_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text), c.expected);
    }
}

TEST(Url, SplitEdgeCases) {
    for (const auto& c : split_edge_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text), c.expected);
        url u;
        EXPECT_TRUE(u.parse(c.text));
        EXPECT_EQ(parts_of(u), c.expected);
    }
}

TEST(Url, ParseRefusesPortsAndHostsNoPeerCouldReach) {
    for (const auto& c : unparseable_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text), c.expected);
        url u;
        ASSERT_TRUE(u.parse("s://kept:1/"));
        EXPECT_FALSE(u.parse(c.text));
        EXPECT_EQ(text_of(u.host), "kept"); // refused texts leave the URL as it was
        EXPECT_EQ(text_of(u.port), "1");
    }
}

TEST(Url, PrintingNormalises) {
    for (const auto& c : print_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plain(c.text), c.printed);
        // A krel::url keeps whether the authority was there.
        url u;
        EXPECT_TRUE(u.parse(c.text));
        krel::string out;
        url::to_string(out, u);
        EXPECT_EQ(text_of(out), c.printed);
    }
    // Printing from a krel::url goes through its views; existing text stays in front.
    url u;
    EXPECT_TRUE(u.parse("sip:alice@example.com"));
    krel::string out("<");
    url::to_string(out, u);
    EXPECT_EQ(text_of(out), "<sip:alice@example.com");

    // Parts set by code: a host brings its "//"; a path that begins with "//" gets an empty authority
    // in front, so that it is never read back as a host.
    url built;
    built.scheme = "s";
    built.path = "//evil.example/x";
    krel::string built_out;
    url::to_string(built_out, built);
    EXPECT_EQ(text_of(built_out), "s:////evil.example/x");
    built.path = "/p";
    built.host = "h";
    built_out.resize(0);
    url::to_string(built_out, built);
    EXPECT_EQ(text_of(built_out), "s://h/p");
}

// Printing and reading again gives the same parts, but for what printing drops on purpose (a
// password without a user); printing is then stable. The log form read again has the same parts
// but for the masked password, query and fragment, and never a password in the clear.
TEST(Url, PrintedTextReadsBackTheSame) {
    std::vector<const char*> texts;
    for (const auto& c : python_split_cases)
        texts.push_back(c.text);
    for (const auto& c : split_edge_cases)
        texts.push_back(c.text);
    for (const auto& c : print_cases)
        texts.push_back(c.text);
    for (const auto& c : log_cases)
        texts.push_back(c.text);
    for (const auto& c : resolve_cases)
        texts.push_back(c.resolved);
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_text), text);
        const url::const_ref first = url::split(view(text));
        url_parts expected = parts_of(first);
        if (expected.user.empty())
            expected.password = {};

        const std::string printed = plain(text);
        const url::const_ref again = url::split(view(printed));
        EXPECT_EQ(parts_of(again), expected);
        EXPECT_EQ(again.has_authority, first.has_authority);
        EXPECT_EQ(plain(printed), printed);

        const std::string log = logged(text);
        const url::const_ref from_log = url::split(view(log));
        url_parts log_parts = parts_of(from_log);
        EXPECT_TRUE(log_parts.password.empty() || log_parts.password == "********") << log;
        EXPECT_EQ(from_log.has_authority, first.has_authority);
        log_parts.password = expected.password;
        log_parts.query = expected.query;
        log_parts.fragment = expected.fragment;
        EXPECT_EQ(log_parts, expected) << log;
    }
}

TEST(Url, LogFormHidesPasswordsAndSecretValues) {
    for (const auto& c : log_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logged(c.text), c.printed);
    }
    for (const auto& c : log_query_cases) {
        SCOPED_TRACE(c.query);
        krel::string out("?");
        url::append_log_query(out, c.query);
        EXPECT_EQ(text_of(out), std::string("?") + c.logged);
    }
}

TEST(Url, LogFormNeverShowsAPassword) {
    for (const auto& c : python_split_cases) {
        if (c.expected.password.empty() || c.expected.user.empty() || c.expected.host.empty())
            continue;
        SCOPED_TRACE(c.text);
        const std::string log = logged(c.text);
        EXPECT_EQ(log.find(":" + std::string(c.expected.password) + "@"), std::string::npos);
        EXPECT_NE(log.find(":********@"), std::string::npos);
    }
}

// A secret value is masked whatever the quoting in the pairs before it: behind every arrangement of
// double quotes and backslashes, the token never shows.
TEST(Url, LogQueryMasksSecretsWhateverTheQuotingBefore) {
    static const char pieces[] = "\"\\&=ab ";
    std::mt19937 rng(6749);
    for (int round = 0; round < 3000; ++round) {
        std::string prefix;
        for (std::size_t n = rng() % 12; n > 0; --n)
            prefix.push_back(pieces[rng() % (sizeof pieces - 1)]);
        for (const char* suffix : {"&access_token=SECRET", "&password=SECRET\"", "&x=\"&pwd=SECRET"}) {
            const std::string query = "k=" + prefix + suffix;
            SCOPED_TRACE(testing::PrintToString(query));
            krel::string out;
            url::append_log_query(out, view(query));
            EXPECT_EQ(text_of(out).find("SECRET"), std::string::npos) << text_of(out);
        }
    }
}

TEST(Url, FormatHookChoosesTheLogFormByModifier) {
    const std::string text = "s://u:pw@h/?token=t";
    const url::const_ref u = url::split(view(text));
    for (const char* modifier : {"log", "LOG", "Log", "logging", "log:anything"}) {
        SCOPED_TRACE(modifier);
        krel::string out;
        url::format(out, u, modifier);
        EXPECT_EQ(text_of(out), "s://u:********@h/?token=********");
    }
    for (const char* modifier : {"", "lo", "s", "xlog", "encode:url"}) {
        SCOPED_TRACE(modifier);
        krel::string out;
        url::format(out, u, modifier);
        EXPECT_EQ(text_of(out), text);
    }
}

// Views into the output or into the URL being changed are read before they can move.
TEST(Url, PartsMayViewTheirOwnTarget) {
    krel::string s("https://u:p@h/a?pwd=1#f");
    url::to_string(s, url::split(s));
    EXPECT_EQ(text_of(s), "https://u:p@h/a?pwd=1#fhttps://u:p@h/a?pwd=1#f");
    krel::string l("https://u:p@h/a?pwd=1#f");
    url::to_log_string(l, url::split(l));
    EXPECT_EQ(text_of(l), "https://u:p@h/a?pwd=1#fhttps://u:********@h/a?pwd=********#f");
    krel::string q("a=1&pwd=2");
    url::append_log_query(q, q);
    EXPECT_EQ(text_of(q), "a=1&pwd=2a=1&pwd=********");

    // A base made of pieces of the reference's own path.
    url u;
    EXPECT_TRUE(u.parse("rel/x"));
    u.path = "s://host/dir/file?query";
    u.resolve(url::split(u.path));
    krel::string out;
    url::to_string(out, u);
    EXPECT_EQ(text_of(out), "s://host/dir/s://host/dir/file?query");

    url p;
    EXPECT_TRUE(p.parse("s://h/p"));
    EXPECT_TRUE(p.parse(p.path));
    EXPECT_EQ(text_of(p.path), "/p");
    EXPECT_EQ(text_of(p.scheme), "");
}

TEST(Url, ThroughTheFormatter) {
    url u;
    EXPECT_TRUE(u.parse("https://alice:pw@h/p?token=t&x=1"));
    krel::string out;
    krel::format(out, "GET %{} | %{log} | %{LOG}", u, u, url::split("s://u:p@h"));
    EXPECT_EQ(text_of(out),
              "GET https://alice:pw@h/p?token=t&x=1 | https://alice:********@h/p?token=********&x=1 | "
              "s://u:********@h");
}

TEST(Url, Resolve) {
    for (const auto& c : resolve_cases) {
        SCOPED_TRACE(std::string(c.reference) + " against " + c.base);
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_resolve),
                         std::string(c.reference) + '\0' + c.base);
        krel::string reference(c.reference);
        EXPECT_TRUE(url::resolve_string(reference, c.base));
        EXPECT_EQ(text_of(reference), c.resolved);

        url u;
        EXPECT_TRUE(u.parse(c.reference));
        u.resolve(url::split(view(c.base)));
        krel::string out;
        url::to_string(out, u);
        EXPECT_EQ(text_of(out), c.resolved);
    }
    // The base may be the reference itself.
    krel::string self("s://h/a/b");
    EXPECT_TRUE(url::resolve_string(self, self));
    EXPECT_EQ(text_of(self), "s://h/a/b");
    url u;
    EXPECT_TRUE(u.parse("x/y"));
    u.resolve(u);
    krel::string out;
    url::to_string(out, u);
    EXPECT_EQ(text_of(out), "x/x/y");
}

struct bytes {
    const char* data;
    int size;
    std::string str() const { return std::string(data, static_cast<std::size_t>(size)); }
};

// Python's quote, quote_plus and unquote_to_bytes (tests/data/gen_url_vectors.py).
TEST(Url, PercentEncodingAgreesWithPython) {
    struct encode_vector {
        bytes in, by_default, plus, strict;
    };
    static const encode_vector encode_vectors[] = {
#define KREL_URL_ENCODE_VECTORS
#include "data/url_percent_vectors.inc"
#undef KREL_URL_ENCODE_VECTORS
    };
    const krel::url_encoding by_default;
    const krel::url_encoding plus(by_default.allowed, true);
    const krel::url_encoding strict(array_const_ref<char>(), false);
    for (const auto& v : encode_vectors) {
        SCOPED_TRACE(testing::PrintToString(v.in.str()));
        const std::string in = v.in.str();
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_encoded), in);
        krel::string a, b, c;
        EXPECT_EQ(text_of(url::append_encoded(a, view(in))), v.by_default.str());
        EXPECT_EQ(text_of(url::append_encoded(b, view(in), plus)), v.plus.str());
        EXPECT_EQ(text_of(url::append_encoded(c, view(in), strict)), v.strict.str());
        // Each encoding decodes back to the input.
        krel::string back, back_plus;
        EXPECT_EQ(text_of(url::append_decoded(back, a)), in);
        EXPECT_EQ(text_of(url::append_decoded(back_plus, b, plus)), in);
    }

    struct decode_vector {
        bytes in, decoded, plus;
    };
    static const decode_vector decode_vectors[] = {
#include "data/url_percent_vectors.inc"
    };
    for (const auto& v : decode_vectors) {
        SCOPED_TRACE(testing::PrintToString(v.in.str()));
        const std::string in = v.in.str();
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_encoded), in);
        krel::string a, b;
        EXPECT_EQ(text_of(url::append_decoded(a, view(in))), v.decoded.str());
        EXPECT_EQ(text_of(url::append_decoded(b, view(in), plus)), v.plus.str());
    }
}

TEST(Url, PercentEncodingEdgeCases) {
    krel::string out("x=");
    url::append_encoded(out, "a b/c~");
    EXPECT_EQ(text_of(out), "x=a%20b%2Fc~");

    const krel::url_encoding only_slash(array_const_ref<char>("/"), false);
    krel::string slash;
    url::append_encoded(slash, "a b/c~", only_slash);
    EXPECT_EQ(text_of(slash), "a%20b/c%7E");

    for (const auto& [in, expected] :
         {std::pair{"a%41%4", "aA%4"}, std::pair{"%zz", "%zz"}, std::pair{"a+b", "a+b"},
          std::pair{"%4%41", "%4A"}, std::pair{"%", "%"}}) {
        SCOPED_TRACE(in);
        krel::string decoded;
        EXPECT_EQ(text_of(url::append_decoded(decoded, in)), expected);
    }
    krel::string spaced;
    url::append_decoded(spaced, "a+b", krel::url_encoding(krel::url_encoding().allowed, true));
    EXPECT_EQ(text_of(spaced), "a b");

    // "%00" gives a zero byte inside the text.
    krel::string zero;
    url::append_decoded(zero, "a%00b");
    EXPECT_EQ(text_of(zero), std::string("a\0b", 3));

    // The input may be the output's own text.
    krel::string self("a b");
    url::append_encoded(self, self);
    EXPECT_EQ(text_of(self), "a ba%20b");
    krel::string self_decoded("%41");
    url::append_decoded(self_decoded, self_decoded);
    EXPECT_EQ(text_of(self_decoded), "%41A");
}

std::string written(const url::query& q) {
    krel::string out;
    q.append_to(out);
    return text_of(out);
}

TEST(UrlQuery, ParseAndWriteBack) {
    url::query q;
    ASSERT_TRUE(q.parse("b=2&a=1&b=3&c"));
    EXPECT_EQ(written(q), "a=1&b=2&b=3&c");
    EXPECT_EQ(q.size(), 3);

    url::query round;
    const std::string text = written(q);
    ASSERT_TRUE(round.parse(view(text)));
    EXPECT_EQ(written(round), written(q));

    ASSERT_TRUE(q.parse("k=v=w&e=&x=%41%2b+%zz&a%20b=c%26d"));
    EXPECT_EQ(text_of(q.value("k")), "v=w");
    EXPECT_EQ(text_of(q.value("x")), "A++%zz");
    EXPECT_EQ(text_of(q.value("a b")), "c&d");
    ASSERT_NE(q.find("e"), nullptr);
    EXPECT_EQ(q.find("e")->size(), 1);
    EXPECT_EQ(text_of(q.value("e")), "");

    ASSERT_TRUE(q.parse("a=1&"));
    EXPECT_EQ(written(q), "a=1");
    ASSERT_TRUE(q.parse(""));
    EXPECT_TRUE(q.empty());
}

TEST(UrlQuery, FailedParseKeepsTheMap) {
    url::query q;
    ASSERT_TRUE(q.parse("keep=1"));
    for (const char* bad : {"&a=1", "a=1&&b", "=x", "a=1&=2", "&", "&&"}) {
        SCOPED_TRACE(bad);
        record_fuzz_seed("url_fuzz", fuzz_prefix(fuzz_seed::url_query), bad);
        EXPECT_FALSE(q.parse(bad));
        EXPECT_EQ(written(q), "keep=1");
    }
}

TEST(UrlQuery, Access) {
    url::query q;
    ASSERT_TRUE(q.parse("lone&x=1&x=2&B=3&ab=4&a=5"));
    // Byte order: upper case before lower case, a prefix before its extensions.
    EXPECT_EQ(written(q), "B=3&a=5&ab=4&lone&x=1&x=2");

    EXPECT_TRUE(q.contains("lone"));
    EXPECT_EQ(text_of(q.value("lone")), "");
    EXPECT_FALSE(q.get("lone").has_value());
    EXPECT_EQ(q.find("lone")->size(), 0);

    EXPECT_FALSE(q.contains("missing"));
    EXPECT_EQ(q.find("missing"), nullptr);
    EXPECT_FALSE(q.get("missing").has_value());
    EXPECT_FALSE(q.contains("b"));

    ASSERT_TRUE(q.get("x").has_value());
    EXPECT_EQ(text_of(*q.get("x")), "1");

    q.add("new", "v");
    q.add("x", "3");
    EXPECT_EQ(q.values("fresh").size(), 0);
    EXPECT_EQ(written(q), "B=3&a=5&ab=4&fresh&lone&new=v&x=1&x=2&x=3");

    // Keys and values are written with letters and digits only.
    url::query strict;
    strict.add("a.b c", "~-_");
    EXPECT_EQ(written(strict), "a%2Eb%20c=%7E%2D%5F");
    krel::string prefixed("p=1");
    strict.append_to(prefixed);
    EXPECT_EQ(text_of(prefixed), "p=1&a%2Eb%20c=%7E%2D%5F");

    // A value that views the map itself.
    url::query self;
    self.add("k", "value");
    for (int i = 0; i < 10; ++i)
        self.add(view("k" + std::to_string(i)), self.value("k"));
    EXPECT_EQ(text_of(self.value("k9")), "value");
}

// Hostile input: random mixtures of the characters that steer the parsers, in exactly sized heap
// buffers so that ASan sees any read past the end. Every part must be a piece of the input, the parts
// must not overlap, and nothing may grow beyond a small multiple of the input.
TEST(Url, HostileInputStaysInBounds) {
    std::mt19937 rng(3986);
    static const char chars[] = ":/?#@[]%&=\"\\ +aZ09.-\t\x80\xff";
    for (int round = 0; round < 4000; ++round) {
        std::vector<char> in(rng() % 40);
        for (char& c : in)
            c = chars[rng() % (sizeof chars - 1)];
        const array_const_ref<char> text(in.data(), static_cast<std::int32_t>(in.size()));
        const std::string as_string(in.begin(), in.end());
        SCOPED_TRACE(testing::PrintToString(as_string));

        const url::const_ref p = url::split(text);
        std::int32_t total = 0;
        for (array_const_ref<char> part :
             {p.scheme, p.user, p.password, p.host, p.port, p.path, p.query_text, p.fragment}) {
            total += part.size();
            if (part.size() > 0) {
                ASSERT_GE(part.data(), text.data());
                ASSERT_LE(part.data() + part.size(), text.data() + text.size());
            }
        }
        ASSERT_LE(total, text.size());

        krel::string printed, log, decoded, encoded;
        url::to_string(printed, p);
        url::to_log_string(log, p);
        ASSERT_LE(printed.size(), text.size() + 4);
        // What is printed reads back as the same host and path, and prints the same again.
        const url::const_ref again = url::split(printed);
        EXPECT_EQ(sv(again.host), sv(p.host));
        EXPECT_EQ(sv(again.path), sv(p.path));
        krel::string reprinted;
        url::to_string(reprinted, again);
        EXPECT_EQ(text_of(reprinted), text_of(printed));
        ASSERT_LE(log.size(), text.size() + 4 + 8 * (text.size() + 1));
        url::append_decoded(decoded, text);
        ASSERT_LE(decoded.size(), text.size());
        url::append_encoded(encoded, text);
        ASSERT_LE(encoded.size(), 3 * text.size());

        url::query q;
        if (q.parse(text)) {
            url::query again;
            krel::string out;
            q.append_to(out);
            ASSERT_TRUE(again.parse(out));
            krel::string out_again;
            again.append_to(out_again);
            EXPECT_EQ(text_of(out_again), text_of(out));
        }

        krel::string resolved(text);
        // Hostile text only has to be handled safely; whether it resolves does not matter here.
        (void)url::resolve_string(resolved, "s://h/a/b?c#d");
    }
}

} // namespace
