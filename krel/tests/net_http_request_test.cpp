// The sending half of the client2 engine: the prepared request head, its wire and log forms, and the
// plan of a redirect.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "krel_net_http_request.h"
#include "krel_time.h"

namespace http = krel::network::http;

namespace {

std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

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
    caller.emplace_back(http::header{"accept", "text/plain"});
    caller.emplace_back(http::header{"Authorization", "Basic abc"});
    caller.emplace_back(http::header{"X-New", "1"});

    http::prepared_request r;
    krel::string note;
    ASSERT_TRUE(http::prepare_request(r, note, options, "POST", parse("http://Example.com/a?b=1"), caller, 5, true,
                                      nullptr));
    krel::string wire;
    http::write_request_head(wire, r, false);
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
    EXPECT_EQ(s(r.target.port), "80");

    krel::string through_proxy;
    http::write_request_head(through_proxy, r, true);
    EXPECT_EQ(s(through_proxy).substr(0, s(through_proxy).find('\r')), "POST http://Example.com:80/a?b=1 HTTP/1.1");
}

TEST(HttpRequestHead, UrlDefaultsAndRefusals) {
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
        options.accept_compressed = false;
        http::prepared_request r;
        krel::string note;
        ASSERT_EQ(http::prepare_request(r, note, options, "GET", parse(c.url), {}, 0, false, nullptr), c.ok);
        EXPECT_EQ(s(note), c.note);
        if (!c.ok)
            continue;
        EXPECT_EQ(s(*http::find_value_nocase(r.headers, "Host")), c.host_header);
        EXPECT_EQ(s(http::request_target(r.target, false)), c.target);
        EXPECT_EQ(s(*http::find_value_nocase(r.headers, "Content-Length")), "0");
        EXPECT_EQ(http::find_value_nocase(r.headers, "Expect"), nullptr);
        EXPECT_EQ(http::find_value_nocase(r.headers, "Accept-Encoding"), nullptr);
    }
}

TEST(HttpRequestHead, CookiesAndLogForm) {
    http::cookies jar;
    const krel::time::parts now = krel::time::utc_now_calendar();
    jar.set_cookie("api.shop.example", "/", "sid=s3cret; Path=/", now);
    jar.set_cookie("api.shop.example", "/", "pref=dark; Path=/v1", now);
    http::client_options options;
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
    for (const char* status : {"300", "304", "200", "3011", ""})
        EXPECT_FALSE(http::is_redirect_status(status)) << status;
}

} // namespace
