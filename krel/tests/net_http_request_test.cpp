// The sending half of the client2 engine: the prepared request head, its wire and log forms, and the
// plan of a redirect.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>
#include <algorithm>
#include <memory>

#include "krel_net_http_request.h"
#include "krel_time.h"

namespace http = krel::network::http;

namespace {

// Copies by data and size, so it needs no terminator, and the result owns its bytes. Comparisons
// and failure messages below can therefore use plain std::string operations.
std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// Uses EXPECT because gtest's ASSERT macros can only return from void functions. A failed parse is
// recorded, but the caller still goes on with whatever u holds.
krel::url parse(const char* text) {
    krel::url u;
    EXPECT_TRUE(u.parse(text));
    return u;
}

TEST(HttpRequestHead, PreparedHeaders) {
    http::client_options options;
    options.default_headers.emplace_back(http::header{"User-Agent", "test/1"});
    options.default_headers.emplace_back(http::header{"Accept", "*/*"});
    http::header_list caller;
    // Differs from the default "Accept" only in letter case. The expected head has a single Accept
    // line: the caller's value wins, while the default's spelling and place are kept.
    caller.emplace_back(http::header{"accept", "text/plain"});
    caller.emplace_back(http::header{"Authorization", "Basic abc"});
    caller.emplace_back(http::header{"X-New", "1"});

    http::prepared_request r;
    krel::string note;
    ASSERT_TRUE(http::prepare_request(r, note, options, "POST", parse("http://Example.com/a?b=1"), caller, 5, true,
                                      nullptr));
    krel::string wire;
    http::write_request_head(wire, r, false);
    // The whole head is compared, so order counts as well: defaults first, then the caller's new
    // header, then the generated ones. Host keeps the capital E of the URL and leaves out port 80,
    // the default for http.
    EXPECT_EQ(s(wire), "POST /a?b=1 HTTP/1.1\r\n"
                       "User-Agent: test/1\r\n"
                       "Accept: text/plain\r\n"
                       "X-New: 1\r\n"
                       "Accept-Encoding: gzip, deflate\r\n"
                       "Host: Example.com\r\n"
                       "Content-Length: 5\r\n"
                       "Expect: 100-continue\r\n"
                       "\r\n");
    EXPECT_TRUE(r.expect_continue);
    // The URL names no port, yet the prepared target carries one. The proxy form below relies on
    // it and prints ":80" explicitly.
    EXPECT_EQ(s(r.target.port), "80");

    krel::string through_proxy;
    http::write_request_head(through_proxy, r, true);
    EXPECT_EQ(s(through_proxy).substr(0, s(through_proxy).find('\r')), "POST http://Example.com:80/a?b=1 HTTP/1.1");
}

TEST(HttpRequestHead, UrlDefaultsAndRefusals) {
    // Each refused row still has to pass the parser, since parse() expects success; the refusal
    // and its note come from prepare_request. A port shows up in host_header only when it differs
    // from the scheme's default: 443 is dropped for https, but 80 is kept there. A URL with no
    // path gets the target "/", and one starting with "//" is accepted without a scheme.
    const struct {
        const char* url;
        bool ok;
        const char* host_header;
        const char* target;
        const char* note;
    } cases[] = {
        {"http://h", true, "h", "/", ""},
        {"https://h", true, "h", "/", ""},
        {"HTTPS://h:443/x", true, "h", "/x", ""},
        {"https://h:80/x", true, "h:80", "/x", ""},
        {"http://h:8080", true, "h:8080", "/", ""},
        {"http://[::1]:81/p", true, "[::1]:81", "/p", ""},
        {"//h/p", true, "h", "/p", ""},
        {"ftp://h/", false, "", "", "Unsupported scheme."},
        {"http:///path", false, "", "", "Missing host part."},
        {"relative/path", false, "", "", "Missing host part."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::client_options options;
        // Turned off so that the missing Accept-Encoding can be checked below; the test above
        // leaves the option alone and gets the header.
        options.accept_compressed = false;
        http::prepared_request r;
        krel::string note;
        // ASSERT rather than EXPECT, because the lines below read fields and dereference header
        // lookups that only make sense after the expected outcome.
        ASSERT_EQ(http::prepare_request(r, note, options, "GET", parse(c.url), {}, 0, false, nullptr), c.ok);
        EXPECT_EQ(s(note), c.note);
        if (!c.ok)
            continue;
        EXPECT_EQ(s(*http::find_value_nocase(r.headers, "Host")), c.host_header);
        EXPECT_EQ(s(http::request_target(r.target, false)), c.target);
        // An empty body still gets an explicit length, even for GET.
        EXPECT_EQ(s(*http::find_value_nocase(r.headers, "Content-Length")), "0");
        EXPECT_EQ(http::find_value_nocase(r.headers, "Expect"), nullptr);
        EXPECT_EQ(http::find_value_nocase(r.headers, "Accept-Encoding"), nullptr);
    }
}

TEST(HttpRequestHead, CookiesAndLogForm) {
    http::cookies jar;
    const krel::time::parts now = krel::time::utc_now_calendar();
    // The cookies are stored in the opposite order to the one expected below. The request path
    // /v1/x matches both, and the longer path /v1 goes before /, so pref precedes sid although sid
    // was set first.
    jar.set_cookie("api.shop.example", "/", "sid=s3cret; Path=/", now);
    jar.set_cookie("api.shop.example", "/", "pref=dark; Path=/v1", now);
    http::client_options options;
    // The body has 10 bytes, so with this option off the missing Expect header isn't merely the
    // result of an empty body.
    options.expect_100_continue = false;
    http::header_list caller;
    caller.emplace_back(http::header{"Authorization", "Digest username=\"u\", response=\"abc\""});
    http::prepared_request r;
    krel::string note;
    ASSERT_TRUE(http::prepare_request(r, note, options, "PUT", parse("https://user:pw@api.shop.example/v1/x?token=t"),
                                      caller, 10, false, &jar));
    EXPECT_EQ(s(*http::find_value_nocase(r.headers, "Cookie")), "pref=dark; sid=s3cret");
    EXPECT_EQ(http::find_value_nocase(r.headers, "Expect"), nullptr);

    krel::string log;
    http::write_request_head_for_log(log, r, true);
    const std::string text = s(log);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << text;
    // The scheme word stays readable and only the credentials after it are masked; a cookie has no
    // such word, so its whole value is replaced.
    EXPECT_NE(text.find("Authorization: Digest ********"), std::string::npos) << text;
    EXPECT_NE(text.find("Cookie: ********"), std::string::npos) << text;
}

TEST(HttpRedirects, Plans) {
    const struct {
        const char* name;
        const char* from;
        const char* method;
        const char* status;
        const char* location;
        bool to_get_302;
        const char* url;
        const char* new_method;
        bool drop_body;
        bool other_origin;
    } cases[] = {
        {"relative path", "http://h/a/b", "GET", "301", "c", true, "http://h:80/a/c", "GET", false, false},
        {"303 after POST", "http://h/form", "POST", "303", "/done", true, "http://h:80/done", "GET", true, false},
        {"302 after PUT", "http://h/x", "PUT", "302", "/y", true, "http://h:80/y", "GET", true, false},
        {"302 kept when asked", "http://h/x", "POST", "302", "/y", false, "http://h:80/y", "POST", false, false},
        {"307 keeps the method", "http://h/x", "POST", "307", "/y", true, "http://h:80/y", "POST", false, false},
        {"other host", "http://h/x", "GET", "301", "http://other/y", true, "http://other/y", "GET", false, true},
        {"to https", "http://h/x", "GET", "308", "https://h/x", true, "https://h/x", "GET", false, true},
        {"same origin, explicit default port", "https://h/x", "GET", "301", "https://H:443/z", true, "https://H:443/z",
         "GET", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::client_options options;
        // With this off, the 302 row keeps POST and its body; with it on, even PUT becomes GET.
        options.redirect_302_to_get = c.to_get_302;
        http::prepared_request r;
        krel::string note;
        ASSERT_TRUE(http::prepare_request(r, note, options, c.method, parse(c.from), {}, 0, false, nullptr));
        EXPECT_TRUE(http::is_redirect_status(c.status));
        const http::redirect_plan plan = http::plan_redirect(r, c.status, c.location, options);
        krel::string text;
        krel::url::to_string(text, plan.target);
        EXPECT_EQ(s(text), c.url);
        EXPECT_EQ(s(plan.method), c.new_method);
        EXPECT_EQ(plan.drop_body, c.drop_body);
        EXPECT_EQ(plan.other_origin, c.other_origin);
    }
    // A 3xx code alone isn't enough, as 300 and 304 show, and "3011" makes sure the whole text is
    // matched rather than its first three characters.
    for (const char* status : {"300", "304", "200", "3011", ""})
        EXPECT_FALSE(http::is_redirect_status(status)) << status;
}

// A byte source over a text; seekable unless told otherwise.
class text_source final : public krel::deserializer, public krel::seekable {
public:
    text_source(std::string text, bool can_seek) : _text(std::move(text)), _can_seek(can_seek) {}
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        // Clamps to what is left, so a read at the end copies nothing and returns 0. The
        // subtraction is unsigned and needs _at to be no greater than the text size.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(buffer.size()), _text.size() - _at);
        std::copy_n(_text.data() + _at, n, buffer.data());
        _at += n;
        return static_cast<std::int32_t>(n);
    }
    krel::optional<std::int64_t> remaining_size() override { return static_cast<std::int64_t>(_text.size() - _at); }
    // The class derives from seekable in both modes, so this null is what marks a source as
    // unseekable; a cast would not tell them apart.
    krel::seekable* as_seekable() override { return _can_seek ? this : nullptr; }
    // Stores the position without a range check, so callers must stay within 0 and the text size.
    // The other two seeks end here with an absolute position.
    std::int64_t seek_to(std::int64_t p) override { return static_cast<std::int64_t>(_at = static_cast<std::size_t>(p)); }
    std::int64_t seek_by(std::int64_t d) override { return seek_to(static_cast<std::int64_t>(_at) + d); }
    // The offset is added to the size, so stepping back takes a negative value: for "abc", -1
    // leads to position 2.
    std::int64_t seek_from_end(std::int64_t d) override { return seek_to(static_cast<std::int64_t>(_text.size()) + d); }

private:
    std::string _text;
    std::size_t _at = 0;
    bool _can_seek;
};

TEST(HttpClientContract, StartChecksInOrder) {
    using st = http::client_state;
    // An empty refusal means the start is allowed. The last row breaks three rules at once, with a
    // bad state, no completion and an unseekable source, and expects just the state's note, which
    // pins that check as the first.
    const struct {
        const char* name;
        st state;
        bool has_done;
        bool seekable_source;
        bool unseekable_source;
        const char* refusal;
    } cases[] = {
        {"from ready", st::ready, true, false, false, ""},
        {"from done", st::done, true, true, false, ""},
        {"from error", st::error, true, false, false, "Bad state."},
        {"while busy", st::busy, true, false, false, "Bad state."},
        {"no completion", st::ready, false, false, false, "done.is_null()"},
        {"unseekable source", st::ready, true, false, true, "Seekable body source required."},
        {"state before completion", st::error, false, false, true, "Bad state."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::request_body body;
        // Rows with neither flag leave data_source null. In the unseekable row seekable_source is
        // false, and that value is passed on as can_seek.
        if (c.seekable_source || c.unseekable_source)
            body.data_source = std::make_unique<text_source>("abc", c.seekable_source);
        krel::url parsed;
        const auto refusal = http::check_start(c.state, c.has_done, body, "http://h/", parsed);
        EXPECT_EQ(refusal.has_value(), *c.refusal != 0);
        if (refusal.has_value()) {
            EXPECT_EQ(s((*refusal).note), c.refusal);
            // The refusals share one error value, so only the note tells them apart.
            EXPECT_EQ((*refusal).error, krel::generic_error::make(krel::generic_error::precondition_violation));
        } else {
            EXPECT_EQ(s(parsed.host), "h");
        }
    }
    EXPECT_STREQ(http::client_state_name(2), "Done");
    // A number without a state name yields a placeholder text instead of failing.
    EXPECT_STREQ(http::client_state_name(4), "!!!");
}

TEST(HttpClientContract, UploadChunksAndRewind) {
    std::string text(10000, 'x');
    // The pattern repeats every 26 bytes, and 4096 is not a multiple of 26 (157 * 26 + 14), so a
    // chunk that is repeated or read from the wrong offset changes the result.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    for (bool from_source : {false, true}) {
        SCOPED_TRACE(from_source ? "source" : "text");
        http::request_body body;
        if (from_source) {
            // The source holds 10006 bytes while the body's size is 10000, so the body begins at
            // position 6 and rewind must return there, not to 0.
            body.data_source = std::make_unique<text_source>("prefix" + text, true);
            body.size = static_cast<std::int64_t>(text.size());
            ASSERT_TRUE(body.rewind()); // skips what lies before the body's bytes
        } else {
            body.text = std::string_view(text);
        }
        EXPECT_EQ(body.length(), 10000);
        for (int round = 0; round < 2; ++round) {
            std::string sent;
            krel::string chunk;
            std::vector<std::size_t> sizes;
            while (static_cast<std::int64_t>(sent.size()) < body.length()) {
                // The offset passed is the count of bytes already sent. ASSERT matters here: after
                // a failed chunk sent would stop growing and the loop might never end.
                ASSERT_TRUE(http::next_body_chunk(body, static_cast<std::int64_t>(sent.size()), chunk));
                sizes.push_back(static_cast<std::size_t>(chunk.size()));
                sent += s(chunk);
            }
            EXPECT_EQ(sent, text);
            // 4096 + 4096 + 1808 = 10000, so full chunks come first and the last carries just the
            // remainder.
            EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
            ASSERT_TRUE(body.rewind()); // a retry sends the same bytes again
        }
    }
    http::request_body short_source;
    short_source.data_source = std::make_unique<text_source>("ab", true);
    // Promises 5 bytes from a source of 2. The first call succeeds with what is there; at offset 2
    // three bytes are still owed, but the read returns 0, which must count as failure and not as
    // the end of the body.
    short_source.size = 5;
    krel::string chunk;
    EXPECT_TRUE(http::next_body_chunk(short_source, 0, chunk));
    EXPECT_FALSE(http::next_body_chunk(short_source, 2, chunk)); // the source ran dry early
}

} // namespace
