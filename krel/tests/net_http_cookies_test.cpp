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

// Takes plain ints so the tables below can use literals without casts. Nothing is range-checked:
// the values are narrowed as they are.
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
    // The members are initialized before this body runs, so now is already set although it is
    // declared after the clock. The factor turns seconds into microseconds.
    HttpCookies() { clock.set_realtime_us(time_::seconds64_from_calendar(now).value * 1000000); }

    // An empty result means that no stored cookie matched. The scheme defaults to http, so a
    // Secure cookie shows only when a test asks for https.
    std::string header(const jar_t& j, const char* host, const char* path, const char* scheme = "http") {
        krel::string out;
        j.cookie_header(out, scheme, host, path);
        return s(out);
    }

    // Declared first, so it is in place before the jar is built and is removed only after the jar
    // is gone.
    time_::fake_clock clock;
    time_::parts now = at(2026, 6, 1, 12);
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    // Has a dispatcher, which the tests of the change message inspect. Jars made without one serve
    // where only their contents matter.
    jar_t jar{dispatcher};
};

TEST_F(HttpCookies, Grammar) {
    const struct {
        const char* value;
        bool ok;
        // The defaults let a refused row stop after ok, and let an accepted row state only the
        // fields it expects to be filled.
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
    };
    // The rows pin down details that are easy to tidy away: quotes remain part of the value,
    // trailing blanks remain part of the path, an unknown attribute is skipped, yet an ill-formed
    // attribute or Max-Age refuses the whole cookie.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Recorded before the parse, so refused values become seeds as well as accepted ones.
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
    // The parser keeps the leading dot. Dropping it and checking the domain against the host is
    // left to the jar, as DomainAndPathRules shows.
    EXPECT_EQ(s(all.domain), ".shop.example");
    EXPECT_TRUE(all.secure && all.httponly && all.partitioned);
    EXPECT_EQ(s(all.samesite), "Lax");
}

TEST_F(HttpCookies, ExpiryDates) {
    // A date that does not read drops the Expires attribute only (RFC 6265 section 5.2.1): the cookie
    // stays, without an expiry, and the other attributes still count.
    const struct {
        const char* value;
        // Says whether a date must come out, not whether the cookie parses: every row has to
        // parse. A two-digit year gets its century, so 94 reads as 1994 and 30 as 2030.
        bool has_expiry;
        time_::parts when = {};
    } cases[] = {
        {"a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT", true, at(1994, 11, 6, 8, 49, 37)},
        // RFC 850 and its four-digit-year form, as servers still send them.
        {"a=1; expires=Sunday, 06-Nov-94 08:49:37 GMT", true, at(1994, 11, 6, 8, 49, 37)},
        {"a=1; expires=Wed, 09-Jun-2027 10:18:14 GMT", true, at(2027, 6, 9, 10, 18, 14)},
        {"a=1; expires=Thu, 01-Jan-30 00:00:00 GMT", true, at(2030, 1, 1)},
        {"a=1; expires=Thu, 31-Feb-30 00:00:00 GMT; Path=/p", false},
        {"a=1; expires=Thu, 01-Jan-30 00:00:00 PST; Path=/p", false},
        {"a=1; expires=Thu, 01-Foo-30 00:00:00 GMT; Path=/p", false},
        {"a=1; expires=Thu, 01-Jan-300 00:00:00 GMT; Path=/p", false},
        {"a=1; Expires=Sun, 06 Nov 1994 08:49:37 +0100; Path=/p", false},
        {"a=1; Expires=tomorrow; Path=/p", false},
        // RFC 6265 section 5.1.1: a year before 1601 fails the date.
        {"a=1; Expires=Mon, 01 Jan 1600 00:00:00 GMT; Path=/p", false},
        {"a=1; expires=Fri, 31-Dec-1600 23:59:59 GMT; Path=/p", false},
        {"a=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT", true, at(1601, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        record_fuzz_seed("http_cookie_fuzz", std::string_view(c.value));
        jar_t::cookie out;
        ASSERT_TRUE(jar_t::cookie::parse(c.value, out));
        ASSERT_EQ(out.expiry.has_value(), c.has_expiry);
        // The rows without an expiry all carry Path=/p behind the bad date, so finding that path
        // proves that parsing went on past the date.
        if (c.has_expiry)
            EXPECT_EQ(*out.expiry, c.when);
        else
            EXPECT_EQ(s(out.path), "/p");
    }
    // A cookie whose only date did not read is a session cookie in the jar.
    jar.set_cookie("h.shop.example", "/", "kept=1; Expires=Mon, 01 Jan 1600 00:00:00 GMT", now);
    // Had the year 1600 been read as a date, the cookie would be long expired and the header
    // empty.
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "kept=1");
    // Max-Age and Expires write one expiry: the last one wins.
    jar_t::cookie late;
    ASSERT_TRUE(jar_t::cookie::parse("a=1; Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT", late));
    // The later Expires replaces the 60 seconds, even though it lies in the past.
    EXPECT_EQ(*late.expiry, at(1994, 11, 6, 8, 49, 37));
    ASSERT_TRUE(jar_t::cookie::parse("a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=+60", late));
    // The fixed clock stands at 12:00:00, so 60 seconds give 12:01:00. The plus sign is accepted.
    EXPECT_EQ(*late.expiry, at(2026, 6, 1, 12, 1, 0));
}

TEST_F(HttpCookies, DomainAndPathRules) {
    const struct {
        const char* name;
        // Host and path of the request whose answer sets the cookie. A cookie set from /cart/view
        // without a Path gets /cart, so it goes to /cart and /cart/ but not to /cartoon.
        const char* from_host;
        const char* from_path;
        const char* value;
        std::vector<std::pair<std::string, std::string>> sent; // host + path -> header
    } cases[] = {
        // RFC 6265 section 5.1.4: without Path the cookie takes the request's directory, and paths
        // match on "/" boundaries, letter case included.
        {"host-only cookie bound to the request's directory", "app.shop.example", "/cart/view", "a=1",
         {{"app.shop.example/cart/view/item", "a=1"},
          {"app.shop.example/cart", "a=1"},
          {"app.shop.example/cart/", "a=1"},
          {"app.shop.example/cartoon", ""},
          {"app.shop.example/", ""},
          {"sub.app.shop.example/cart/view", ""},
          {"APP.Shop.Example/cart/x", "a=1"},
          {"app.shop.example/CART/VIEW", ""}}},
        {"request at the root", "h.shop.example", "/index.html", "a=1", {{"h.shop.example/", "a=1"},
                                                                         {"h.shop.example/x/y", "a=1"}}},
        {"path attribute on a boundary", "h.shop.example", "/", "a=1; Path=/admin",
         {{"h.shop.example/admin", "a=1"},
          {"h.shop.example/admin/users", "a=1"},
          {"h.shop.example/administrator", ""},
          {"h.shop.example/adm", ""},
          {"h.shop.example/", ""}}},
        {"path attribute ending in a slash", "h.shop.example", "/", "a=1; Path=/docs/",
         {{"h.shop.example/docs/a", "a=1"}, {"h.shop.example/docs", ""}}},
        {"path attribute without a slash takes the default", "h.shop.example", "/a/b", "a=1; Path=docs",
         {{"h.shop.example/a/x", "a=1"}, {"h.shop.example/docs", ""}}},
        // RFC 6265 section 5.2.3: a leading dot is ignored; the domain and its subdomains get it.
        {"leading dot covers the domain and below", "app.shop.example", "/x", "a=1; Domain=.shop.example; Path=/",
         {{"shop.example/", "a=1"}, {"app.shop.example/y", "a=1"}, {"x.y.shop.example/", "a=1"},
          {"othershop.example/", ""}}},
        {"domain without a dot from a subdomain", "www.example.com", "/", "a=1; Domain=example.com",
         {{"example.com/", "a=1"}, {"www.example.com/", "a=1"}, {"mail.example.com/", "a=1"},
          {"badexample.com/", ""}, {"example.org/", ""}}},
        {"domain in capitals", "www.example.com", "/", "a=1; Domain=EXAMPLE.com", {{"a.example.com/", "a=1"}}},
        {"set by the domain itself", "shop.example", "/", "a=1; Domain=.shop.example",
         {{"shop.example/", "a=1"}, {"app.shop.example/", "a=1"}}},
        {"domain attribute equal to a two-label host", "shop.example", "/", "a=1; Domain=shop.example",
         {{"shop.example/", "a=1"}, {"app.shop.example/", "a=1"}}},
        // Public suffixes (libpsl over the system's list) never hold a cookie shared between sites.
        {"public suffix refused", "evil.co.uk", "/", "a=1; Domain=.co.uk",
         {{"evil.co.uk/", ""}, {"bank.co.uk/", ""}, {"co.uk/", ""}}},
        {"top-level domain refused", "www.example.com", "/", "a=1; Domain=com", {{"www.example.com/", ""},
                                                                                 {"other.com/", ""}}},
        {"wildcard suffix refused", "a.b.ck", "/", "a=1; Domain=b.ck", {{"a.b.ck/", ""}, {"c.b.ck/", ""}}},
        {"private suffix refused", "me.github.io", "/", "a=1; Domain=github.io",
         {{"me.github.io/", ""}, {"you.github.io/", ""}}},
        {"registrable domain under a suffix", "www.bank.co.uk", "/", "a=1; Domain=bank.co.uk",
         {{"bank.co.uk/", "a=1"}, {"online.bank.co.uk/", "a=1"}, {"evil.co.uk/", ""}}},
        {"a suffix naming the host itself is host-only", "localhost", "/", "a=1; Domain=localhost",
         {{"localhost/", "a=1"}, {"x.localhost/", ""}}},
        // Host-only cookies are kept for any host (RFC 6265 section 5.3), and only for that host.
        {"single-label host", "localhost", "/", "a=1", {{"localhost/", "a=1"}, {"x.localhost/", ""}}},
        {"two-label host", "shop.example", "/", "a=1", {{"shop.example/", "a=1"}, {"app.shop.example/", ""}}},
        {"IPv6 host", "::1", "/", "a=1", {{"::1/", "a=1"}}},
        {"IPv4 host", "127.0.0.1", "/", "a=1", {{"127.0.0.1/", "a=1"}, {"27.0.0.1/", ""}}},
        {"IPv4 domain attribute is host-only", "127.0.0.1", "/", "a=1; Domain=127.0.0.1",
         {{"127.0.0.1/", "a=1"}, {"x.127.0.0.1/", ""}}},
        {"IPv4 host cannot widen", "10.0.0.1", "/", "a=1; Domain=0.0.1", {{"10.0.0.1/", ""}}},
        {"domain not covering the host", "app.shop.example", "/", "a=1; Domain=.other.example",
         {{"app.shop.example/", ""}, {"x.other.example/", ""}}},
        {"domain only a suffix of the host's text", "evilshop.example", "/", "a=1; Domain=shop.example",
         {{"evilshop.example/", ""}, {"shop.example/", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new jar for each row, so that a cookie from one row cannot answer for another.
        jar_t j;
        j.set_cookie(c.from_host, c.from_path, c.value, now);
        for (const auto& [target, want] : c.sent) {
            // The first slash parts host from path: "app.shop.example/cart/view" becomes
            // "app.shop.example" and "/cart/view". This works for "::1/" too, as no host contains
            // a slash.
            const auto slash = target.find('/');
            // The temporary strings live until the whole expression is done, so the pointers stay
            // valid during the call. An empty expectation means the cookie must not be sent there.
            EXPECT_EQ(header(j, target.substr(0, slash).c_str(), target.substr(slash).c_str()), want) << target;
        }
    }
}

TEST_F(HttpCookies, Limits) {
    // RFC 6265 section 6.1: 4096 bytes of name and value, 50 cookies per domain, 3000 in all; past a
    // count the earliest stored give way, never the one just set.
    const std::string big(4096 - 1, 'v');
    // 1 byte of name and 4095 of value make exactly 4096, which is still accepted.
    jar.set_cookie("h.shop.example", "/", std::string_view("a=" + big), now);
    EXPECT_EQ(jar.count(), 1);
    // One more letter in the name makes 4097 bytes, and the cookie is not stored; the count stays
    // at the one from before.
    jar.set_cookie("h.shop.example", "/", std::string_view("ab=" + big), now);
    EXPECT_EQ(jar.count(), 1);
    jar.clear();

    // The cookies are spread over /p0, /p1 and /p2 by i % 3, so the cap of 50 is reached only if
    // it counts the whole domain and not each path.
    for (int i = 0; i < 51; ++i)
        jar.set_cookie("h.shop.example", "/",
                       std::string_view("c" + std::to_string(i) + "=1; Path=/p" + std::to_string(i % 3)), now);
    EXPECT_EQ(jar.count(), 50);
    // c50 belongs to /p2 because 50 % 3 is 2, and c0 to /p0. The newest is kept and the first one
    // stored has made room for it.
    EXPECT_NE(header(jar, "h.shop.example", "/p2").find("c50=1"), std::string::npos);
    EXPECT_EQ(header(jar, "h.shop.example", "/p0").find("c0=1"), std::string::npos);
    // An expired cookie goes before a living one.
    jar.clear();
    // All but d10 are session cookies. d10 expires on 3 June, so it is alive when stored on 1 June
    // and expired at the time passed in for the next cookie.
    for (int i = 0; i < 50; ++i)
        jar.set_cookie("h.shop.example", "/",
                       std::string_view("d" + std::to_string(i) + "=1" +
                                        (i == 10 ? "; Expires=Wed, 03 Jun 2026 00:00:00 GMT" : "")),
                       now);
    jar.set_cookie("h.shop.example", "/", "late=1", at(2026, 6, 5));
    EXPECT_EQ(jar.count(), 50);
    // The header is built by the clock, which still says 1 June. d10 would therefore be sent if it
    // were still stored, so its absence shows that it was removed and not merely skipped.
    const std::string sent = header(jar, "h.shop.example", "/");
    EXPECT_EQ(sent.find("d10=1"), std::string::npos);
    EXPECT_NE(sent.find("d0=1"), std::string::npos);
    EXPECT_NE(sent.find("late=1"), std::string::npos);

    jar.clear();
    // 61 hosts with 50 cookies each make 3050, while no host goes over its own cap. The 50 too
    // many are exactly those of h0, the first stored, so that host ends up empty and h60 complete.
    for (int d = 0; d < 61; ++d)
        for (int i = 0; i < 50; ++i)
            jar.set_cookie(std::string_view("h" + std::to_string(d) + ".shop.example"), "/",
                           std::string_view("k" + std::to_string(i) + "=1"), now);
    EXPECT_EQ(jar.count(), 3000);
    EXPECT_EQ(header(jar, "h0.shop.example", "/"), "");
    EXPECT_NE(header(jar, "h60.shop.example", "/").find("k49=1"), std::string::npos);
}

TEST_F(HttpCookies, SelectionOrderAndReplacement) {
    jar.set_cookie("h.shop.example", "/", "b=2; Path=/", now);
    jar.set_cookie("h.shop.example", "/", "a=1; Path=/", now);
    // With equal paths the cookies go out in the order they were stored, not by name.
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "b=2; a=1");
    // The longest matching path wins a name.
    jar.set_cookie("h.shop.example", "/", "a=9; Path=/x", now);
    // Both cookies named a match /x/y, but just the one with the longer path is sent, and it moves
    // to the front. For /y below only the cookies of "/" match.
    EXPECT_EQ(header(jar, "h.shop.example", "/x/y"), "a=9; b=2");
    EXPECT_EQ(header(jar, "h.shop.example", "/y"), "b=2; a=1");
    // A name in other letter case replaces the cookie in place.
    jar.set_cookie("h.shop.example", "/", "B=3; Path=/", now);
    // The replacement keeps the first place of the old cookie and takes over the new spelling of
    // the name.
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "B=3; a=1");
    // Secure cookies go over https only.
    jar.set_cookie("h.shop.example", "/", "s=1; Path=/; Secure", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "http"), "B=3; a=1");
    // The scheme is compared without regard to letter case.
    EXPECT_EQ(header(jar, "h.shop.example", "/", "HTTPS"), "B=3; a=1; s=1");
    // Max-Age 0 or below removes the stored cookie and stores nothing, also within the current second.
    jar.set_cookie("h.shop.example", "/", "a=1; Path=/; Max-Age=-1", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "https"), "B=3; s=1");
    jar.set_cookie("h.shop.example", "/", "s=1; Path=/; Max-Age=0", now);
    EXPECT_EQ(header(jar, "h.shop.example", "/", "https"), "B=3");
    jar.set_cookie("h.shop.example", "/", "new=1; Path=/; Max-Age=0", now);
    // A cookie that arrives already expired must not be stored even for a moment, and it leaves
    // the others alone.
    EXPECT_EQ(header(jar, "h.shop.example", "/", "https"), "B=3");
}

TEST_F(HttpCookies, ExpiryBoundaries) {
    jar_t::cookie c;
    ASSERT_TRUE(jar_t::cookie::parse("a=1; Path=/", c));
    // Set directly instead of through the parser, because the Expires text has no milliseconds and
    // this test turns on one of them.
    c.expiry = now;
    // The time passed in lies months before the expiry, so both cookies are accepted and only the
    // later checks decide about them.
    jar.add("h.shop.example", "/", c, at(2026, 1, 1));
    c.name = "b";
    // One millisecond before now, the nearest value that already counts as expired.
    c.expiry = at(2026, 6, 1, 11, 59, 59, 999);
    jar.add("h.shop.example", "/", c, at(2026, 1, 1));
    // Equal to the current time to the millisecond still counts as alive.
    EXPECT_EQ(header(jar, "h.shop.example", "/"), "a=1");
    // Only b goes. It was left out of the header above but was still in the jar, since building a
    // header does not clean up.
    EXPECT_EQ(jar.remove_expired(now), 1);
    EXPECT_EQ(jar.remove_expired(now), 0);
    EXPECT_EQ(jar.remove_expired(at(2027, 1, 1)), 3); // the cookie, its path entry, its domain entry
    EXPECT_TRUE(jar.domains().empty());
}

TEST_F(HttpCookies, ChangeMessageIsOneShot) {
    // Nothing in this test pumps the dispatcher, so the list of immediate messages only grows and
    // its size can be compared.
    int posted_before = static_cast<int>(dispatcher->immediate().size());
    jar.set_change_message(krel::make_message([] {}));
    jar.set_cookie("h.shop.example", "/", "a=1", now);
    jar.set_cookie("h.shop.example", "/", "b=1", now);
    // Two cookies were stored but one message was posted: the first change uses the message up,
    // and the owner has to arm it again.
    EXPECT_EQ(static_cast<int>(dispatcher->immediate().size()), posted_before + 1);
    // Nothing changes: nothing posted even when armed again.
    jar.set_change_message(krel::make_message([] {}));
    jar.set_cookie("h.shop.example", "/", "bad value", now);
    // Max-Age=0 removes a stored cookie, but there is none of this name, so this does not count as
    // a change.
    jar.set_cookie("h.shop.example", "/", "gone=1; Max-Age=0", now);
    EXPECT_EQ(jar.remove_expired(now), 0);
    EXPECT_EQ(static_cast<int>(dispatcher->immediate().size()), posted_before + 1);
    jar.clear();
    // clear() takes out a=1 and b=1 without posting, though a message is armed. A caller that
    // saves on change has to handle clearing itself.
    EXPECT_EQ(static_cast<int>(dispatcher->immediate().size()), posted_before + 1);
}

TEST_F(HttpCookies, SaveLoadMerge) {
    jar_t empty;
    const krel::array<unsigned char> zero = empty.save();
    // An empty jar is not an empty file: it is the 8-byte count of its domains, here zero.
    EXPECT_EQ(zero.size(), 8);
    EXPECT_EQ(zero.view(), krel::array<unsigned char>({0, 0, 0, 0, 0, 0, 0, 0}).view());

    jar.set_cookie("localhost", "/app", "plain=1", now);
    // Carries a domain, both flags, a SameSite value and an expiry, so the round trip covers the
    // optional fields; the plain cookie before it covers their absence.
    jar.set_cookie("h.shop.example", "/", "kept=2; Domain=.shop.example; Path=/; Secure; HttpOnly; SameSite=Strict; "
                                          "Expires=Wed, 09-Jun-2027 10:18:14 GMT",
                   now);
    const krel::array<unsigned char> bytes = jar.save();
    record_fuzz_seed("http_cookie_fuzz", std::string(1, '\0') + std::string(bytes.begin(), bytes.end()));

    jar_t back{dispatcher};
    const auto posted = dispatcher->immediate().size();
    back.set_change_message(krel::make_message([] {}));
    ASSERT_TRUE(back.load(bytes));
    // Loading counts as one change, however many cookies it brings in.
    EXPECT_EQ(dispatcher->immediate().size(), posted + 1);
    // Saving again must give the same bytes, which checks the order and every stored field at
    // once.
    EXPECT_EQ(back.save().view(), bytes.view());
    EXPECT_EQ(header(back, "localhost", "/app/x"), "plain=1");
    // Asked over https because the cookie is Secure; a.shop.example gets it through the domain,
    // although h.shop.example set it.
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
        // Compared after each refusal, so a load that had already replaced something before it
        // found the fault would show here.
        EXPECT_EQ(back.save().view(), bytes.view());
    }
    // Each shorter prefix is tried, from no bytes at all up to one byte missing. None may pass for
    // a smaller jar.
    for (std::int32_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(back.load(bytes.view().sub(0, cut))) << cut;

    // Merging keeps host-only cookies host-only.
    jar_t merged;
    // The target starts empty, so after the merge its saved form must equal that of the source.
    merged.merge(back);
    EXPECT_EQ(merged.save().view(), bytes.view());
    EXPECT_EQ(header(merged, "x.localhost", "/app"), "");
}

TEST_F(HttpCookies, StoredExpiryOutOfRangeThrows) {
    // Only the name is set, so the saved record is short and the position of its expiry flag can
    // be worked out by hand.
    jar_t::cookie c;
    c.name = "a";
    krel::array<unsigned char> record;
    c.write_to(record);
    // Name (8 + 1 bytes) and empty value (8) come first; then the expiry flag, turned on here with an
    // expiry no calendar holds.
    krel::array<unsigned char> patched;
    // 8 + 1 + 8 = 17 bytes, positions 0 to 16, are taken over unchanged.
    patched.append(record.view().sub(0, 17));
    patched.push_back(1);
    krel::append_uint64_le(patched, 0x7FFFFFFFFFFFFFFFULL);
    // Goes on at 18, since position 17 held the old flag that the 1 above replaces. With the flag
    // off no expiry follows it, so the patched record is 8 bytes longer than the original.
    patched.append(record.view().sub(18));
    krel::array<unsigned char> jar_bytes;
    // Builds the jar around the record by hand: one domain, its name with length 1, one path, its
    // text with length 1, one cookie, then the record behind its own length. This must follow the
    // layout that save() writes.
    krel::append_uint64_le(jar_bytes, 1);
    krel::append_uint64_le(jar_bytes, 1);
    jar_bytes.push_back('h');
    krel::append_uint64_le(jar_bytes, 1);
    krel::append_uint64_le(jar_bytes, 1);
    jar_bytes.push_back('/');
    krel::append_uint64_le(jar_bytes, 1);
    // The length of the patched record, not of the original one; otherwise the load could fail on
    // the framing before it reached the expiry.
    krel::append_uint64_le(jar_bytes, static_cast<std::uint64_t>(patched.size()));
    jar_bytes.append(patched.view());
    // Gives the jar something to lose, so the comparison at the end means more than two empty jars
    // being equal.
    jar.set_cookie("localhost", "/", "keep=1", now);
    const krel::array<unsigned char> before = jar.save();
    // Unlike the malformed inputs in SaveLoadMerge, which return false, an expiry outside the
    // calendar throws. A caller of load() has to be ready for both.
    EXPECT_THROW((void)jar.load(jar_bytes), krel::exception);
    // The exception must leave the old contents in place, just as a refusal does.
    EXPECT_EQ(jar.save().view(), before.view());
}

} // namespace
