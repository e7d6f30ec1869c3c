// The response cache's rules without a network: freshness over stored heads, what may be stored,
// the directive reader and what the cache key separates.
#include "shared/H2/Caching/Cache.h"

#include <gtest/gtest.h>

#include <string>

#include "krel_net_http_cookies.h"
#include "krel_time.h"
#include "krel_time_format.h"
#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "h2_cache_test_support.h"

#include <functional>
#include <memory>

namespace {

using Rurezizer::H2::Caching::Cache;
namespace http = krel::network::http;

// The length comes from the view, so no terminating zero is needed, and gtest can compare and
// print the result as a std::string.
std::string s(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// 2024-01-01 00:00:00 UTC and HTTP dates around it.
constexpr std::int64_t now = 1704067200;
// Writes epoch seconds as an HTTP date: date(now - 60) becomes "Sun, 31 Dec 2023 23:59:00 GMT".
krel::string date(std::int64_t seconds) {
    return krel::time::format_rfc1123(krel::time::calendar_from_seconds64(krel::time::unix_timestamp64{seconds}));
}

// The rows are judged against the fixed now, so the result does not hang on when the test runs.
// The limit is inclusive: with max-age=60 an age of 60 is fresh and 61 is not. An age of 0, from
// Date or from Age, counts as not fresh.
TEST(CacheRules, FreshnessOfStoredHeads) {
    struct {
        const char* what;
        // The status code can cap the lifetime below max-age: with max-age=1000 a 404 is fresh at
        // 300 seconds and stale at 301, and a 429 is already stale at 6.
        const char* code;
        // The two heuristic rows have no max-age. From Last-Modified to Date they span 91 and 90
        // seconds, a tenth being 9.1 and 9, so the age of 9 is still fresh and the age of 10 is
        // not.
        http::header_list headers;
        // A value that cannot be read, such as Age "3x", max-age "ten" or a max-age beyond 32
        // bits, must end as false here and not be skipped as if the header were missing.
        bool fresh;
    } cases[] = {
        {"max-age 60, one second old", "200", {{"Date", date(now - 1)}, {"Cache-Control", "max-age=60"}}, true},
        {"max-age 60, sixty seconds old", "200", {{"Date", date(now - 60)}, {"Cache-Control", "max-age=60"}}, true},
        {"max-age 60, 61 seconds old", "200", {{"Date", date(now - 61)}, {"Cache-Control", "max-age=60"}}, false},
        {"in the second of its Date", "200", {{"Date", date(now)}, {"Cache-Control", "max-age=60"}}, false},
        {"dated in the future", "200", {{"Date", date(now + 5)}, {"Cache-Control", "max-age=60"}}, false},
        {"max-age without any date or age", "200", {{"Cache-Control", "max-age=60"}}, false},
        {"Age 0", "200", {{"Age", "0"}, {"Cache-Control", "max-age=60"}}, false},
        {"Age 30 beats the Date", "200", {{"Age", "30"}, {"Date", date(now - 100)}, {"Cache-Control", "max-age=60"}}, true},
        {"Age not a number", "200", {{"Age", "3x"}, {"Cache-Control", "max-age=60"}}, false},
        {"heuristic: a tenth of the age since Last-Modified",
         "200", {{"Date", date(now - 9)}, {"Last-Modified", date(now - 100)}}, true},
        {"heuristic: past a tenth", "200", {{"Date", date(now - 10)}, {"Last-Modified", date(now - 100)}}, false},
        {"Expires ahead but only the heuristic", "200", {{"Date", date(now - 10)}, {"Expires", date(now + 100)}}, false},
        {"Expires passed", "200", {{"Date", date(now - 10)}, {"Cache-Control", "max-age=60"}, {"Expires", date(now - 1)}}, false},
        {"Expires ahead with max-age", "200", {{"Date", date(now - 10)}, {"Cache-Control", "max-age=60"}, {"Expires", date(now + 1)}}, true},
        {"404 within 300 seconds", "404", {{"Date", date(now - 300)}, {"Cache-Control", "max-age=1000"}}, true},
        {"404 past 300 seconds", "404", {{"Date", date(now - 301)}, {"Cache-Control", "max-age=1000"}}, false},
        {"429 past 5 seconds", "429", {{"Date", date(now - 6)}, {"Cache-Control", "max-age=1000"}}, false},
        {"Pragma no-cache", "200", {{"Date", date(now - 5)}, {"Cache-Control", "max-age=60"}, {"Pragma", "No-Cache"}}, false},
        {"no-cache", "200", {{"Date", date(now - 5)}, {"Cache-Control", "no-cache, max-age=60"}}, false},
        {"max-age -1", "200", {{"Date", date(now - 5)}, {"Cache-Control", "max-age=-1"}}, false},
        {"max-age not a number", "200", {{"Date", date(now - 5)}, {"Cache-Control", "max-age=ten"}}, false},
        {"max-age out of 32 bits", "200", {{"Date", date(now - 5)}, {"Cache-Control", "max-age=9999999999"}}, false},
        {"unreadable Cache-Control", "200", {{"Date", date(now - 5)}, {"Cache-Control", ", max-age=60"}}, false},
        {"Date not in GMT", "200", {{"Date", "Sun, 31 Dec 2023 23:59:50 +0100"}, {"Cache-Control", "max-age=60"}}, false},
        {"Vary *", "200", {{"Date", date(now - 5)}, {"Cache-Control", "max-age=60"}, {"Vary", "*"}}, false},
    };
    for (const auto& c : cases) {
        // A failed expectation below prints only two booleans, so the trace says which row it was.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Cache::isFresh(c.code, c.headers, now), c.fresh);
    }
}

TEST(CacheRules, WhatMayBeStored) {
    struct {
        const char* code;
        http::header_list headers;
        // Parts the two 304 rows: a 304 brings no body of its own, so it may be kept only when it
        // answers a revalidation of an entry already held.
        bool revalidating;
        // A Cache-Control that cannot be parsed forbids storing, as no-store does. With repeated
        // headers one is enough to refuse: "Vary: *" counts although "Vary: Accept" stands before
        // it.
        bool storable;
    } cases[] = {
        {"200", {}, false, true},
        {"404", {{"Cache-Control", "max-age=5"}}, false, true},
        {"206", {}, false, false},
        {"500", {}, false, false},
        {"304", {}, false, false},
        {"304", {}, true, true},
        {"200", {{"Cache-Control", "private, No-Store"}}, false, false},
        {"200", {{"Cache-Control", ",max-age=5"}}, false, false},
        {"200", {{"Cache-Control", "max-age=5,"}}, false, true}, // a comma at the very end is allowed
        {"200", {{"Vary", "Accept"}, {"Vary", "*"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Cache::isStorable(c.code, c.headers, c.revalidating), c.storable);
    }
    // Header name and directive are both matched without regard to case, and the directive need
    // not come first.
    EXPECT_TRUE(Cache::isOnlyIfCached({{"cache-control", "max-stale, ONLY-IF-CACHED"}}));
    // The leading comma makes the whole header unreadable, so the directive behind it does not
    // count.
    EXPECT_FALSE(Cache::isOnlyIfCached({{"Cache-Control", ",only-if-cached"}}));
}

// A comma inside quotes does not split, and an escaped quote does not end the quoted part. Quotes
// and backslashes stay in the value. The first "=" ends the name, so "a=1=2" gives the name a and
// the value "1=2". An empty item fails the whole text unless it comes from one comma at the very
// end.
TEST(CacheRules, DirectivesSplitOutsideQuotes) {
    struct {
        const char* text;
        // Pairs in the order of the text; a directive without "=" has an empty value.
        std::vector<std::pair<std::string, std::string>> expect;
        // When false the parser must return no value at all, not the directives read up to the
        // fault, and expect is not looked at.
        bool ok;
    } cases[] = {
        {"", {}, true},
        {"no-cache", {{"no-cache", ""}}, true},
        {" max-age = 60 , private ", {{"max-age", "60"}, {"private", ""}}, true},
        {"a=\"x,y\", b", {{"a", "\"x,y\""}, {"b", ""}}, true},
        {"a=\"x\\\",y\", b", {{"a", "\"x\\\",y\""}, {"b", ""}}, true},
        {"a=1=2", {{"a", "1=2"}}, true},
        {"a,", {{"a", ""}}, true},
        {",a", {}, false},
        {"a,,b", {}, false},
        {"=1", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("cache_directives_fuzz", std::string_view(c.text));
        const auto parsed = Cache::parseDirectives(krel::array_const_ref<char>(c.text));
        // This has to be an ASSERT: for a row that should parse, the lines below dereference the
        // result.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok)
            continue;
        // The sizes are compared first, and fatally, so that the indices in the loop stay in range
        // for both lists.
        ASSERT_EQ(parsed->size(), static_cast<std::int32_t>(c.expect.size()));
        for (std::size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(s((*parsed)[static_cast<std::int32_t>(i)].name), c.expect[i].first);
            EXPECT_EQ(s((*parsed)[static_cast<std::int32_t>(i)].value), c.expect[i].second);
        }
    }
}

// Gives a plain GET with only the URL set. Callers add the one header, metadata entry, body or
// cookie jar their case is about, so a changed result can be put down to that.
Rurezizer::H2::Interceptors::RunningRequest running(const char* url) {
    Rurezizer::H2::Interceptors::RunningRequest r;
    r.request.get(krel::array_const_ref<char>(url));
    return r;
}

// Two requests that another user could make differently must never share an entry.
TEST(CacheRules, TheKeySeparatesUsersAndWhatTheyAccept) {
    const auto base = s(Cache::computeCacheKey(running("https://h.test/a?x=1")));
    EXPECT_EQ(base.size(), 64u);
    // A second request built from the same URL must give the same key, so the key may depend only
    // on the request's content and not on the object.
    EXPECT_EQ(s(Cache::computeCacheKey(running("https://h.test/a?x=1"))), base);
    EXPECT_NE(s(Cache::computeCacheKey(running("https://h.test/a?x=2"))), base);

    auto withHeader = [](const char* name, const char* value) {
        // Each call starts from a new request, so headers do not pile up and the key differs from
        // base by this one header at most.
        auto r = running("https://h.test/a?x=1");
        r.request.setHeader(krel::array_const_ref<char>(name), krel::array_const_ref<char>(value));
        return s(Cache::computeCacheKey(r));
    };
    EXPECT_NE(withHeader("Authorization", "Basic YTpi"), base);
    EXPECT_NE(withHeader("Accept", "text/plain"), base);
    EXPECT_NE(withHeader("Accept-Language", "de"), base);
    // A header that does not select the answer must leave the key alone, or equal requests would
    // miss each other's entries.
    EXPECT_EQ(withHeader("X-Other", "1"), base);

    // The single sign-on token, under the header the request names.
    auto withToken = [](const char* token) {
        auto r = running("https://h.test/a?x=1");
        // The metadata says "X-Token" while the header below is set as "x-token", so alice and bob
        // get different keys only if the token header is found regardless of case.
        r.request.setMetadata("SSOHeaderName", "X-Token");
        if (token)
            r.request.setHeader("x-token", krel::array_const_ref<char>(token));
        return s(Cache::computeCacheKey(r));
    };
    EXPECT_NE(withToken("alice"), withToken("bob"));
    EXPECT_EQ(withToken("alice"), withToken("alice"));
    // A missing token is a case of its own: the answer given without one must not be served to
    // alice.
    EXPECT_NE(withToken(nullptr), withToken("alice"));
    // The same header without the request naming it as the token is no key part.
    EXPECT_EQ(withHeader("X-Token", "alice"), base);

    // Cookies the jar sends for the URL.
    http::cookies jar;
    auto r = running("https://h.test/a?x=1");
    // The request only points to the jar, so the set_cookie calls below change the key of this
    // same request. The jar is declared before the request and so outlives it.
    r.cookieJar = &jar;
    const auto empty = s(Cache::computeCacheKey(r));
    jar.set_cookie("h.test", "/", "session=one; Path=/", krel::time::utc_now_calendar());
    const auto one = s(Cache::computeCacheKey(r));
    jar.set_cookie("h.test", "/", "session=two; Path=/", krel::time::utc_now_calendar());
    EXPECT_NE(one, empty);
    // The cookie keeps its name and changes only its value, which must be enough for a new key.
    EXPECT_NE(s(Cache::computeCacheKey(r)), one);
    jar.set_cookie("other.test", "/", "x=1; Path=/", krel::time::utc_now_calendar());
    EXPECT_EQ(s(Cache::computeCacheKey(r)), s(Cache::computeCacheKey(r)));
}


namespace agent {

using Rurezizer::H2::Response;
using Rurezizer::H2::StatusLine;
using Rurezizer::H2::Caching::Storage;

std::int32_t write(krel::serializer& sink, const std::string& text) {
    return sink.write(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                                           static_cast<std::int32_t>(text.size())));
}

// Reads only the bytes held in memory; a body still in its sink would show as empty text.
std::string text(const Response& r) {
    return std::string(reinterpret_cast<const char*>(r.body.bytes.data()), static_cast<std::size_t>(r.body.bytes.size()));
}

// The connection's side of an exchange, step by step: the head may come after the first body bytes
// (the client posts it), and a failed exchange arrives without its sink.
class CacheAgent : public ::testing::Test {
protected:
    CacheAgent() {
        krel::array<unsigned char> key;
        key.resize(32);
        storage = std::make_unique<Storage>(Storage::defaultSizeLimit,
                                            krel::filesystem2::path(krel::string_ref(folder.path("h2"))),
                                            key.mutable_view());
        Rurezizer::H2::Options o;
        cache = std::make_unique<Cache>(o);
    }

    // The cache must be given its storage by prepare() before lookup(). A null result means the
    // request has to go out, and lookup() may by then have changed it, adding the response sink
    // and If-None-Match. The tests check the request as well as the result for that reason.
    krel::auto_ptr<Response> start(Rurezizer::H2::Interceptors::RunningRequest& r) {
        cache->prepare(storage.get(), "agent");
        return cache->lookup(r);
    }

    // Ends the exchange as the connection does: the body in the response's sink, or lost with it.
    Response finish(Rurezizer::H2::Interceptors::RunningRequest& r, const char* code, http::header_list headers,
                    bool failed = false) {
        Response response;
        if (failed) {
            // The sink goes before the cache hears of the end, so onResponseDone() sees an error
            // and no sink. The code and headers passed in are unused on this path.
            r.request.responseSink.reset();
            response.errors.push(krel::error_value(3, krel::generic_error::get_domain()), KREL_LOCATION, "cut");
        } else {
            response.statusLine = StatusLine{"HTTP/1.1", code, "X"};
            response.headers = std::move(headers);
            // Marks the body as lying in the sink and not in bytes, the state the cache has to
            // undo for a caller that wanted it in memory.
            response.body.sunk = 1;
            // Hands the sink that lookup() put into the request back to the cache by way of the
            // response.
            response.body.sink = std::move(r.request.responseSink);
        }
        // The cache may rewrite the response in place, for example turning a 304 into the stored
        // 200 with its body, so the tests look at what is returned after this call.
        cache->onResponseDone(response);
        return response;
    }

    // Members are destroyed from last to first: the cache goes before the storage it was given,
    // and both go while the shifted clock is still installed and the folder still exists. Keep
    // this order.
    krel_test::temp_folder folder;
    h2_cache_test::ShiftedClock clock;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<Cache> cache;
};

// The steps build on one another: all requests share one URL and thus one entry, and each step
// checks what the one before left in it.
TEST_F(CacheAgent, StoresWhileStreamingServesFreshAndKeepsTheOldEntryWhenAReplacementFails) {
    const http::header_list head = {{"Date", date(krel::time::now_seconds64().value)},
                                    {"Cache-Control", "max-age=60"},
                                    {"ETag", "\"1\""}};
    auto r = running("https://h.test/x");
    ASSERT_FALSE(start(r));
    // A miss has put the cache's sink into the request, so the body is taken in while it streams.
    ASSERT_TRUE(r.request.responseSink);
    write(*r.request.responseSink, "hello "); // before the head is known
    cache->onResponseHead(StatusLine{"HTTP/1.1", "200", "OK"}, head);
    write(*r.request.responseSink, "world");
    const Response first = finish(r, "200", head);
    EXPECT_EQ(first.body.sunk, 0); // asked for in memory, handed over in memory
    EXPECT_EQ(text(first), "hello world");

    // Five seconds are well inside max-age=60, and some advance is needed because an answer in the
    // very second of its Date is not fresh.
    clock.advanceSeconds(5);
    auto again = running("https://h.test/x");
    auto fresh = start(again);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(s(fresh->statusLine.code), "200");
    EXPECT_EQ(text(*fresh), "hello world");

    // Stale: revalidated with the stored ETag; the new body is cut off.
    clock.advanceSeconds(100);
    // The entry is now 105 seconds old against a max-age of 60. The lookup gives no answer but
    // adds the stored ETag to the request.
    auto replace = running("https://h.test/x");
    ASSERT_FALSE(start(replace));
    EXPECT_EQ(s(*http::find_value_nocase(replace.request.headers, "If-None-Match")), "\"1\"");
    cache->onResponseHead(StatusLine{"HTTP/1.1", "200", "OK"},
                          {{"Date", date(krel::time::now_seconds64().value)}, {"ETag", "\"2\""}});
    write(*replace.request.responseSink, "a new bo");
    finish(replace, "", {}, true);

    // The old head still revalidates; a 304 spelt in lower case refreshes nothing but is answered
    // with the whole old body.
    auto revalidate = running("https://h.test/x");
    ASSERT_FALSE(start(revalidate));
    EXPECT_EQ(s(*http::find_value_nocase(revalidate.request.headers, "If-None-Match")), "\"1\"");
    cache->onResponseHead(StatusLine{"HTTP/1.1", "304", "Not Modified"}, {{"etag", "\"3\""}, {"date", "x"}});
    const Response answered = finish(revalidate, "304", {{"etag", "\"3\""}});
    EXPECT_EQ(s(answered.statusLine.code), "200");
    // The ETag is still the first one, so neither the cut-off replacement nor the lower-case 304
    // has touched the stored head.
    EXPECT_EQ(s(*http::find_value_nocase(answered.headers, "ETag")), "\"1\"");
    EXPECT_EQ(text(answered), "hello world");

    // A 304 with proper names updates the stored head.
    auto refreshed = running("https://h.test/x");
    ASSERT_FALSE(start(refreshed));
    cache->onResponseHead(StatusLine{"HTTP/1.1", "304", "Not Modified"}, {{"ETag", "\"4\""}, {"X-Other", "no"}});
    finish(refreshed, "304", {});
    auto later = running("https://h.test/x");
    // The 304 carried no Date, so the stored one still makes the entry stale. That forces another
    // revalidation, whose If-None-Match shows the ETag now stored.
    ASSERT_FALSE(start(later));
    EXPECT_EQ(s(*http::find_value_nocase(later.request.headers, "If-None-Match")), "\"4\"");
    ASSERT_EQ(storage->records().size(), 1);
    // find_key_nocase() returns the list's size when nothing matches, so this says that X-Other
    // was not taken over from the 304.
    EXPECT_EQ(http::find_key_nocase(storage->records()[0].headers, "X-Other"), storage->records()[0].headers.size());
}

TEST_F(CacheAgent, RequestsThatAreNotPlainGetsPassUntouched) {
    struct {
        const char* what;
        // Each row spoils a plain GET in one way only. The body row uses an empty body, so having
        // a body source is enough, whatever its length.
        std::function<void(Rurezizer::H2::Interceptors::RunningRequest&)> make;
    } cases[] = {
        {"POST", [](auto& r) { r.request.method = Rurezizer::H2::Request::Method::Post; }},
        {"HEAD", [](auto& r) { r.request.method = Rurezizer::H2::Request::Method::Head; }},
        {"Range", [](auto& r) { r.request.setHeader("range", "bytes=0-1"); }},
        {"body", [](auto& r) {
             r.request.setBodySource(std::make_unique<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
                 krel::array<unsigned char>()));
         }},
        {"scheme", [](auto& r) { r.request.url.scheme = "ftp"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = running("https://h.test/y");
        c.make(r);
        EXPECT_FALSE(start(r));
        EXPECT_FALSE(r.request.responseSink);
        // The cache must add no header, such as a condition. The Range row counts 1 for the header
        // it set itself; std::string makes the comparison one of text and not of pointers.
        EXPECT_EQ(r.request.headers.size(), c.what == std::string("Range") ? 1 : 0);
    }
    EXPECT_TRUE(storage->records().empty());
}

} // namespace agent

} // namespace
