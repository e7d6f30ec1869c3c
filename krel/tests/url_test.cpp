#include "krel_url.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_formatter.h"

namespace {

using krel::array_const_ref;
using krel::url;

std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

struct parts {
    std::string scheme, user, password, host, port, path, query, fragment;
    bool operator==(const parts&) const = default;
};

void PrintTo(const parts& p, std::ostream* os) {
    *os << "{" << p.scheme << " | " << p.user << " | " << p.password << " | " << p.host << " | " << p.port
        << " | " << p.path << " | " << p.query << " | " << p.fragment << "}";
}

parts parts_of(const url::const_ref& u) {
    return {text_of(u.scheme), text_of(u.user), text_of(u.password),   text_of(u.host),
            text_of(u.port),   text_of(u.path), text_of(u.query_text), text_of(u.fragment)};
}

parts split(const std::string& s) {
    return parts_of(url::split(view(s)));
}

std::string plain(const std::string& s) {
    krel::string out;
    url::to_string(out, url::split(view(s)));
    return text_of(out);
}

std::string logged(const std::string& s) {
    krel::string out;
    url::to_log_string(out, url::split(view(s)));
    return text_of(out);
}

// Python's urllib.parse.urlsplit (tests/data/gen_url_vectors.py).
TEST(Url, SplitAgreesWithPython) {
    struct vector {
        const char* text;
        parts expected;
    };
    static const vector vectors[] = {
#include "data/url_split_vectors.inc"
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(split(v.text), v.expected);
    }
}

TEST(Url, SplitEdgeCases) {
    struct {
        const char* text;
        parts expected;
    } const cases[] = {
        // The user information splits at its first ":", the authority at its last "@".
        {"https://alice:se:cret@example.com:8443/a/b?x=1#top",
         {"https", "alice", "se:cret", "example.com", "8443", "/a/b", "x=1", "top"}},
        {"s://a@b@h", {"s", "a@b", "", "h", "", "", "", ""}},
        {"s://[::1]:5060/x", {"s", "", "", "[::1]", "5060", "/x", "", ""}},
        {"s://[::1]/x", {"s", "", "", "[::1]", "", "/x", "", ""}},
        {"s://fe80::1/x", {"s", "", "", "fe80::1", "", "/x", "", ""}},
        {"s://:5060", {"s", "", "", "", "5060", "", "", ""}},
        {"s://[::1]x:5/", {"s", "", "", "[::1]x:5", "", "/", "", ""}},
        // Unlike Python, a scheme may begin with a digit; its case is kept.
        {"10.0.0.1:5060", {"10.0.0.1", "", "", "", "", "5060", "", ""}},
        {"HTTP://H/P", {"HTTP", "", "", "H", "", "/P", "", ""}},
        {"a:b:c", {"a", "", "", "", "", "b:c", "", ""}},
        {"/x:y", {"", "", "", "", "", "/x:y", "", ""}},
        {":x", {"", "", "", "", "", ":x", "", ""}},
        {"a b:c", {"", "", "", "", "", "a b:c", "", ""}},
        {"s://h?x", {"s", "", "", "h", "", "", "x", ""}},
        {"s:/", {"s", "", "", "", "", "/", "", ""}},
        {"/", {"", "", "", "", "", "/", "", ""}},
        {"", {}},
        {"s://u:p@h:p:q/", {"s", "u", "p", "h:p:q", "", "/", "", ""}},
        {"#a#b?c", {"", "", "", "", "", "", "", "a#b?c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text), c.expected);
        url u;
        EXPECT_TRUE(u.parse(c.text));
        EXPECT_EQ(parts_of(u), c.expected);
    }
}

TEST(Url, PrintingNormalises) {
    struct {
        const char* text;
        const char* printed;
    } const cases[] = {
        {"https://alice:se:cret@example.com:8443/a/b?x=1#top",
         "https://alice:se:cret@example.com:8443/a/b?x=1#top"},
        {"s://h?x", "s://h?x"},
        {"s://h/p?#", "s://h/p"},
        {"f:///a", "f:/a"},
        {"s://h:/p", "s://h/p"},
        {"s://:pw@h/", "s://h/"}, // a password without a user goes with the user information
        {"s://u:@h/", "s://u@h/"},
        {"s://u@/p", "s:/p"}, // no host, no authority
        {"10.0.0.1:5060", "10.0.0.1:5060"},
        {"s://[::1]:5060/x", "s://[::1]:5060/x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plain(c.text), c.printed);
    }
    // Printing from a krel::url goes through its views; existing text stays in front.
    url u;
    u.parse("sip:alice@example.com");
    krel::string out("<");
    url::to_string(out, u);
    EXPECT_EQ(text_of(out), "<sip:alice@example.com");
}

TEST(Url, LogFormHidesPasswordsAndSecretValues) {
    EXPECT_EQ(logged("https://alice:se:cret@example.com:8443/a/b?x=1#top"),
              "https://alice:********@example.com:8443/a/b?x=1#top");
    EXPECT_EQ(logged("https://alice:a@example.com/"), "https://alice:********@example.com/");
    EXPECT_EQ(logged("https://alice@example.com/"), "https://alice@example.com/");

    struct {
        const char* query;
        const char* logged;
    } const cases[] = {
        {"user=bob&PassWord=hunter2&token=abc&lone", "user=bob&PassWord=********&token=********&lone"},
        {"a = 1", "a=1"},
        {" a=1 & b = 2 ", "a=1&b=2"},
        {"a=1&&b=2", ""}, // an empty pair fails the whole split
        {"=x&a=1", ""},
        {"a=1&", "a=1"}, // a trailing "&" adds no pair
        {"a=&b", "a&b"}, // an empty value is written without "="
        {"pwd=", "pwd"},
        {"q=\"a&pwd=b\"&c=1", "q=\"a&pwd=b\"&c=1"}, // "&" inside double quotes stays in its pair
        {"q=\"a\\\"&b\"&pwd=1", "q=\"a\\\"&b\"&pwd=********"},
        {"q=\"open&pwd=1", "q=\"open&pwd=1"},
        {"access_token=t&refresh_TOKEN=r&id_token=i",
         "access_token=********&refresh_TOKEN=********&id_token=********"},
        {"passwd=1&paswd=2&pswrd=3&pword=4&PWD=5&userpassword=6",
         "passwd=********&paswd=********&pswrd=********&pword=********&PWD=********&userpassword=********"},
        {"pass=1&key=2&secret=3&pw=4", "pass=1&key=2&secret=3&pw=4"},
        {"a=1=2&password=x=y", "a=1=2&password=********"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        krel::string out("?");
        url::append_log_query(out, c.query);
        EXPECT_EQ(text_of(out), std::string("?") + c.logged);
    }
    EXPECT_EQ(logged("https://h/p?user=a&pwd=b#x"), "https://h/p?user=a&pwd=********#x");
    EXPECT_EQ(logged("https://h/p?a=1&&pwd=2"), "https://h/p?");
    // Tokens handed back in the fragment (OAuth 2.0 implicit grant) are masked too.
    EXPECT_EQ(logged("app://cb#access_token=abc&state=xyz&token_type=bearer"),
              "app://cb#access_token=********&state=xyz&token_type=********");
    EXPECT_EQ(logged("https://h/doc#section-2"), "https://h/doc#section-2");
}

TEST(Url, LogFormNeverShowsAPassword) {
    struct vector {
        const char* text;
        parts expected;
    };
    static const vector vectors[] = {
#include "data/url_split_vectors.inc"
    };
    for (const auto& v : vectors) {
        if (v.expected.password.empty() || v.expected.user.empty() || v.expected.host.empty())
            continue;
        SCOPED_TRACE(v.text);
        const std::string log = logged(v.text);
        EXPECT_EQ(log.find(":" + v.expected.password + "@"), std::string::npos);
        EXPECT_NE(log.find(":********@"), std::string::npos);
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
    u.parse("rel/x");
    u.path = "s://host/dir/file?query";
    u.resolve(url::split(u.path));
    krel::string out;
    url::to_string(out, u);
    EXPECT_EQ(text_of(out), "s://host/dir/s://host/dir/file?query");

    url p;
    p.parse("s://h/p");
    p.parse(p.path);
    EXPECT_EQ(text_of(p.path), "/p");
    EXPECT_EQ(text_of(p.scheme), "");
}

TEST(Url, ThroughTheFormatter) {
    url u;
    u.parse("https://alice:pw@h/p?token=t&x=1");
    krel::string out;
    krel::format(out, "GET %{} | %{log} | %{LOG}", u, u, url::split("s://u:p@h"));
    EXPECT_EQ(text_of(out),
              "GET https://alice:pw@h/p?token=t&x=1 | https://alice:********@h/p?token=********&x=1 | "
              "s://u:********@h");
}

TEST(Url, Resolve) {
    struct {
        const char* reference;
        const char* base;
        const char* resolved;
    } const cases[] = {
        {"c/d", "s://h/a/b", "s://h/a/c/d"},
        {"c/d", "s://h", "s://h/c/d"},
        {"?q=1", "s://h/a/b?z", "s://h/a/b?q=1"},
        {"", "s://h/a?z#f", "s://h/a?z"},
        {"#g", "s://h/a?z#f", "s://h/a?z#g"},
        {"../x", "s://h/a/b", "s://h/a/../x"},
        {"/x", "s://u:p@h:1/a/b?z", "s://u:p@h:1/x"},
        {"//other/x", "s://h/a/b", "s://other/x"},
        {"t://h2/x", "s://h/a/b", "t://h2/x"},
        {"x", "s:abc", "s:x"}, // a base path without "/" leaves the reference's path
        {"x", "s:/abc", "s:/x"},
        {"x?y", "s://u@h:5/a/b", "s://u@h:5/a/x?y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reference) + " against " + c.base);
        krel::string reference(c.reference);
        EXPECT_TRUE(url::resolve_string(reference, c.base));
        EXPECT_EQ(text_of(reference), c.resolved);

        url u;
        u.parse(c.reference);
        const std::string base = c.base;
        u.resolve(url::split(view(base)));
        krel::string out;
        url::to_string(out, u);
        EXPECT_EQ(text_of(out), c.resolved);
    }
    // The base may be the reference itself.
    krel::string self("s://h/a/b");
    url::resolve_string(self, self);
    EXPECT_EQ(text_of(self), "s://h/a/b");
    url u;
    u.parse("x/y");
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
        url::resolve_string(resolved, "s://h/a/b?c#d");
    }
}

} // namespace
