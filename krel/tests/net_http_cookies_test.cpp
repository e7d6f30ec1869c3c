// The cookie jar: Set-Cookie grammar, domain and path rules, selection, expiry, the saved form and the
// one-shot change message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "krel_net_http_cookies.h"
#include "krel_time.h"

namespace http = krel::network::http;
namespace time_ = krel::time;
using jar_t = http::cookies;

namespace {

std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

time_::parts at(int y, int mo, int d, int h = 0, int mi = 0, int se = 0, int ms = 0) {
    time_::parts p;
    p.year = static_cast<std::int16_t>(y);
    p.month = static_cast<std::int16_t>(mo);
    p.day = static_cast<std::int16_t>(d);
    p.hour = static_cast<std::uint16_t>(h);
    p.minute = static_cast<std::uint16_t>(mi);
    p.second = static_cast<std::uint16_t>(se);
    p.millisecond = static_cast<std::uint16_t>(ms);
    return p;
}

// A wall clock fixed at 2026-06-01 12:00:00 UTC for every test.
class HttpCookies : public ::testing::Test {
protected:
    HttpCookies() { clock.set_realtime_us(time_::seconds64_from_calendar(now).value * 1000000); }

    std::string header(const jar_t& j, const char* host, const char* path, const char* scheme = "http") {
        krel::string out;
        j.cookie_header(out, scheme, host, path);
        return s(out);
    }

    time_::fake_clock clock;
    time_::parts now = at(2026, 6, 1, 12);
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    jar_t jar{dispatcher};
};

TEST_F(HttpCookies, Grammar) {
    const struct {
        const char* value;
        bool ok;
        const char* name = "";
        const char* val = "";
        const char* path = "";
    } cases[] = {
        {"a=1", true, "a", "1"},
        {"a=1;", true, "a", "1"},
        {"=1", true, "", "1"},
        {"a=", true, "a", ""},
        {"a=\"xy\"", true, "a", "\"xy\""},
        {"a=1; PATH=/x  ", true, "a", "1", "/x  "},
        {"a=1; Comment=x; Path=/p", true, "a", "1", "/p"},
        {"a=1;Secure", true, "a", "1"},
        {"a=1 b", false},
        {"a=\"x y\"", false},
        {"a=1 ;Path=/", false},
        {"a=1, b=2", false},
        {"a=1;;Path=/", false},
        {"a=1; 9x=2", false},
        {"a=1; Pa th=/", false},
        {"a", false},
        {"", false},
        {" a=1", false},
        {"a=1; Max-Age=60s", false},
        {"a=1; Max-Age= 60", false},
        {"a=1; Max-Age=", false},
        {"a=1; Max-Age=99999999999", false},
        {"a=1; Expires=Sun, 06 Nov 1994 08:49:37 +0100", false},
        {"a=1; Expires=tomorrow", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        record_fuzz_seed("http_cookie_fuzz", std::string_view(c.value));
        jar_t::cookie out;
        ASSERT_EQ(jar_t::cookie::parse(c.value, out), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(s(out.name), c.name);
        EXPECT_EQ(s(out.value), c.val);
        EXPECT_EQ(s(out.path), c.path);
    }
    jar_t::cookie all;
    ASSERT_TRUE(jar_t::cookie::parse("id=7; Domain=.shop.example; Secure; HttpOnly; SameSite=Lax; Partitioned", all));
    EXPECT_EQ(s(all.domain), ".shop.example");
    EXPECT_TRUE(all.secure && all.httponly && all.partitioned);
    EXPECT_EQ(s(all.samesite), "Lax");
}

TEST_F(HttpCookies, ExpiryDates) {
    const struct {
        const char* value;
        bool ok;
        time_::parts when = {};
    } cases[] = {
        {"a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT", true, at(1994, 11, 6, 8, 49, 37)},
        // RFC 850 and its four-digit-year form, as servers still send them.
        {"a=1; expires=Sunday, 06-Nov-94 08:49:37 GMT", true, at(1994, 11, 6, 8, 49, 37)},
        {"a=1; expires=Wed, 09-Jun-2027 10:18:14 GMT", true, at(2027, 6, 9, 10, 18, 14)},
        {"a=1; expires=Thu, 01-Jan-30 00:00:00 GMT", true, at(2030, 1, 1)},
        {"a=1; expires=Thu, 31-Feb-30 00:00:00 GMT", false},
        {"a=1; expires=Thu, 01-Jan-30 00:00:00 PST", false},
        {"a=1; expires=Thu, 01-Foo-30 00:00:00 GMT", false},
        {"a=1; expires=Thu, 01-Jan-300 00:00:00 GMT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        record_fuzz_seed("http_cookie_fuzz", std::string_view(c.value));
        jar_t::cookie out;
        ASSERT_EQ(jar_t::cookie::parse(c.value, out), c.ok);
        if (c.ok) {
            ASSERT_TRUE(out.expiry.has_value());
            EXPECT_EQ(*out.expiry, c.when);
        }
    }
    // Max-Age and Expires write one expiry: the last one wins.
    jar_t::cookie late;
    ASSERT_TRUE(jar_t::cookie::parse("a=1; Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT", late));
    EXPECT_EQ(*late.expiry, at(1994, 11, 6, 8, 49, 37));
    ASSERT_TRUE(jar_t::cookie::parse("a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=+60", late));
    EXPECT_EQ(*late.expiry, at(2026, 6, 1, 12, 1, 0));
}

TEST_F(HttpCookies, DomainAndPathRules) {
    const struct {
        const char* name;
        const char* from_host;
        const char* from_path;
        const char* value;
        std::vector<std::pair<std::string, std::string>> sent; // host + path -> header
    } cases[] = {
        {"host-only cookie bound to its path", "app.shop.example", "/cart/view", "a=1",
         {{"app.shop.example/cart/view/item", "a=1"},
          {"app.shop.example/cart/viewer", "a=1"},
          {"app.shop.example/cart", ""},
          {"sub.app.shop.example/cart/view", ""},
          {"APP.Shop.Example/CART/VIEW", "a=1"}}},
        {"leading dot covers the domain and below", "app.shop.example", "/x", "a=1; Domain=.shop.example; Path=/",
         {{"shop.example/", "a=1"}, {"app.shop.example/y", "a=1"}, {"x.y.shop.example/", "a=1"},
          {"othershop.example/", ""}}},
        {"set by the domain itself", "shop.example", "/", "a=1; Domain=.shop.example", {{"shop.example/", "a=1"}}},
        // Host-only cookies are kept for any host (RFC 6265 section 5.3), and only for that host.
        {"single-label host", "localhost", "/", "a=1", {{"localhost/", "a=1"}, {"x.localhost/", ""}}},
        {"two-label host", "shop.example", "/", "a=1", {{"shop.example/", "a=1"}, {"app.shop.example/", ""}}},
        {"IPv6 host", "::1", "/", "a=1", {{"::1/", "a=1"}}},
        {"IPv4 host", "127.0.0.1", "/", "a=1", {{"127.0.0.1/", "a=1"}, {"27.0.0.1/", ""}}},
        {"domain attribute with one dot", "shop.example", "/", "a=1; Domain=shop.example", {{"shop.example/", ""}}},
        {"domain not covering the host", "app.shop.example", "/", "a=1; Domain=.other.example",
         {{"app.shop.example/", ""}, {"x.other.example/", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jar_t j;
        j.set_cookie(c.from_host, c.from_path, c.value, now);
        for (const auto& [target, want] : c.sent) {
            const auto slash = target.find('/');
            EXPECT_EQ(header(j, target.substr(0, slash).c_str(), target.substr(slash).c_str()), want) << target;
        }
    }
}

TEST_F(HttpCookies, SelectionOrderAndReplacement) {
    jar.set_cookie("h.shop.example", "/", "b=2; Path=/", now);
    jar.set_cookie("h.shop.example", "/", "a=1; Path=/", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "b=2; a=1");
    // The longest matching path wins a name.
    jar.set_cookie("h.shop.example", "/", "a=9; Path=/x", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/x/y"), "a=9; b=2");
    EXPECT_EQ(header(jar, "h.shop.example", "/y"), "b=2; a=1");
    // A name in other letter case replaces the cookie in place.
    jar.set_cookie("h.shop.example", "/", "B=3; Path=/", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "B=3; a=1");
    // Secure cookies go over https only.
    jar.set_cookie("h.shop.example", "/", "s=1; Path=/; Secure", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "http"), "B=3; a=1");
    EXPECT_EQ(header(jar, "h.shop.example", "/", "HTTPS"), "B=3; a=1; s=1");
    // Max-Age 0 or below removes the stored cookie and stores nothing, also within the current second.
    jar.set_cookie("h.shop.example", "/", "a=1; Path=/; Max-Age=-1", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "https"), "B=3; s=1");
    jar.set_cookie("h.shop.example", "/", "s=1; Path=/; Max-Age=0", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "https"), "B=3");
    jar.set_cookie("h.shop.example", "/", "new=1; Path=/; Max-Age=0", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "https"), "B=3");
}

TEST_F(HttpCookies, ExpiryBoundaries) {
    jar_t::cookie c;
    ASSERT_TRUE(jar_t::cookie::parse("a=1; Path=/", c));
    c.expiry = now;
    jar.add("h.shop.example", "/", c, at(2026, 1, 1));
    c.name = "b";
    c.expiry = at(2026, 6, 1, 11, 59, 59, 999);
    jar.add("h.shop.example", "/", c, at(2026, 1, 1));
    // Equal to the current time to the millisecond still counts as alive.
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "a=1");
    EXPECT_EQ(jar.remove_expired(now), 1);
    EXPECT_EQ(jar.remove_expired(now), 0);
    EXPECT_EQ(jar.remove_expired(at(2027, 1, 1)), 3); // the cookie, its path entry, its domain entry
    EXPECT_TRUE(jar.domains().empty());
}

TEST_F(HttpCookies, ChangeMessageIsOneShot) {
    int posted_before = static_cast<int>(dispatcher->immediate().size());
    jar.set_change_message(krel::make_message([] {}));
    jar.set_cookie("h.shop.example", "/", "a=1", now);
    jar.set_cookie("h.shop.example", "/", "b=1", now);
    EXPECT_EQ(static_cast<int>(dispatcher->immediate().size()), posted_before + 1);
    // Nothing changes: nothing posted even when armed again.
    jar.set_change_message(krel::make_message([] {}));
    jar.set_cookie("h.shop.example", "/", "bad value", now);
    jar.set_cookie("h.shop.example", "/", "gone=1; Max-Age=0", now);
    EXPECT_EQ(jar.remove_expired(now), 0);
    EXPECT_EQ(static_cast<int>(dispatcher->immediate().size()), posted_before + 1);
    jar.clear();
    EXPECT_EQ(static_cast<int>(dispatcher->immediate().size()), posted_before + 1);
}

TEST_F(HttpCookies, SaveLoadMerge) {
    jar_t empty;
    const krel::array<unsigned char> zero = empty.save();
    EXPECT_EQ(zero.size(), 8);
    EXPECT_EQ(zero.view(), krel::array<unsigned char>({0, 0, 0, 0, 0, 0, 0, 0}).view());

    jar.set_cookie("localhost", "/app", "plain=1", now);
    jar.set_cookie("h.shop.example", "/", "kept=2; Domain=.shop.example; Path=/; Secure; HttpOnly; SameSite=Strict; "
                                          "Expires=Wed, 09-Jun-2027 10:18:14 GMT",
                   now);
    const krel::array<unsigned char> bytes = jar.save();
    record_fuzz_seed("http_cookie_fuzz", std::string(1, '\0') + std::string(bytes.begin(), bytes.end()));

    jar_t back{dispatcher};
    const auto posted = dispatcher->immediate().size();
    back.set_change_message(krel::make_message([] {}));
    ASSERT_TRUE(back.load(bytes));
    EXPECT_EQ(dispatcher->immediate().size(), posted + 1);
    EXPECT_EQ(back.save().view(), bytes.view());
    EXPECT_EQ(header(back, "localhost", "/app/x"), "plain=1");
    EXPECT_EQ(header(back, "a.shop.example", "/", "https"), "kept=2");

    // Refusals leave the jar as it was.
    const std::vector<std::vector<unsigned char>> bad = {
        {0, 0, 0, 0, 0, 0, 0},                                   // shorter than a count
        {0, 0, 0, 0, 0, 0, 0, 0x80},                             // top bit set
        {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0},     // text past the end
        {9, 0, 0, 0, 0, 0, 0, 0},                                // more domains than bytes
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(back.load(krel::array_const_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size()))));
        EXPECT_EQ(back.save().view(), bytes.view());
    }
    for (std::int32_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(back.load(bytes.view().sub(0, cut))) << cut;

    // Merging keeps host-only cookies host-only.
    jar_t merged;
    merged.merge(back);
    EXPECT_EQ(merged.save().view(), bytes.view());
    EXPECT_EQ(header(merged, "x.localhost", "/app"), "");
}

TEST_F(HttpCookies, StoredExpiryOutOfRangeThrows) {
    jar_t::cookie c;
    c.name = "a";
    krel::array<unsigned char> record;
    c.write_to(record);
    // Name (8 + 1 bytes) and empty value (8) come first; then the expiry flag, turned on here with an
    // expiry no calendar holds.
    krel::array<unsigned char> patched;
    patched.append(record.view().sub(0, 17));
    patched.push_back(1);
    krel::append_uint64_le(patched, 0x7FFFFFFFFFFFFFFFULL);
    patched.append(record.view().sub(18));
    krel::array<unsigned char> jar_bytes;
    krel::append_uint64_le(jar_bytes, 1);
    krel::append_uint64_le(jar_bytes, 1);
    jar_bytes.push_back('h');
    krel::append_uint64_le(jar_bytes, 1);
    krel::append_uint64_le(jar_bytes, 1);
    jar_bytes.push_back('/');
    krel::append_uint64_le(jar_bytes, 1);
    krel::append_uint64_le(jar_bytes, static_cast<std::uint64_t>(patched.size()));
    jar_bytes.append(patched.view());
    jar.set_cookie("localhost", "/", "keep=1", now);
    const krel::array<unsigned char> before = jar.save();
    EXPECT_THROW((void)jar.load(jar_bytes), krel::exception);
    EXPECT_EQ(jar.save().view(), before.view());
}

} // namespace
