// The legacy HTTP engine behind the client handle, over the socket factory, against a scripted server
// on 127.0.0.1: what each redirect does to method and body, Content-Length and Expect, a final answer
// to the 100-continue wait, and the one resend when a kept connection was closed by the server.
#include "krel_net_http_legacy.h"

#include "http_scripted_server.h"
#include "http_test_support.h"
#include "krel_net_communicator2.h"
#include "net_loopback_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace http = krel::network::http;
using http_test::scripted_server;

// Copies by pointer and length instead of relying on a terminator, so zero bytes inside a body
// survive and gtest can compare and print the result.
std::string text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// The blank line belongs to the head, so this and body_of split a request without gap or overlap:
// for "GET / HTTP/1.1", a blank line and "data", the separator is found at 14, the head is 18
// characters and the body is "data". The request must contain that separator; the scripted
// server's recorded requests are what the tests pass in.
std::string head_of(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// One client handle with its own event loop and socket factory. Tests call run once per request on
// the same handle, so a connection kept by the first request is there for the second.
struct fixture {
    // The options are taken by value because two of them are overwritten here: the engine comes
    // from the legacy parameter, whatever use_legacy the caller set.
    explicit fixture(http::client_options o = {}, bool legacy = true) {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<loopback_test::no_detector>();
        env.hosts_file_path = krel::string();
        factory = std::make_unique<krel::network::communicator2>(std::move(env), loop.dispatcher());
        o.use_legacy = legacy;
        // The scripted replies are sent as written whatever the request asks for, so a test can
        // still answer with gzip; the client inflates that even though it did not ask for it.
        o.accept_compressed = false;
        handle = std::make_unique<http::client>(*factory, nullptr, o, "test ");
    }
    // The order matters: the handle was built on the factory and the factory on the loop's
    // dispatcher, so they go in reverse. The loop then runs a little longer so that work posted
    // during the teardown is delivered while the loop still exists.
    ~fixture() {
        handle.reset();
        factory.reset();
        loop.run_for(10);
    }

    // Starts one request and turns the loop until its completion, at most 10 seconds. The checks
    // do not stop the test, so after a timeout the caller still gets the state, and its own ASSERT
    // on that state ends the test.
    http::client_state run(const char* method, const std::string& url, const std::string& body = "") {
        http::request_body out_body;
        out_body.text = krel::string(krel::array_const_ref<char>(body.data(), static_cast<std::int32_t>(body.size())));
        int calls = 0;
        // Inside the fixture the name answer means the response_body member, not the free function
        // of that name further down.
        EXPECT_TRUE(handle->start(method, std::string_view(url), {}, out_body, answer,
                                  krel::callback<void(http::client&)>([&calls](http::client&) { ++calls; })));
        EXPECT_TRUE(loop.run_until([&] { return calls > 0; }, 10000));
        // The extra turn of the loop is there to catch a completion that is delivered twice;
        // without it the count below would be read right after the first one.
        loop.run_for(5);
        EXPECT_EQ(calls, 1);
        return handle->state();
    }

    loopback_test::test_loop loop;
    std::unique_ptr<krel::network::communicator2> factory;
    std::unique_ptr<http::client> handle;
    http::response_body answer;
};

// Builds a reply sent in one piece. Callers pass as body_bytes the size of the request body that
// comes with the request, 4 for "data", and leave it 0 where no body should reach the server.
scripted_server::reply answer(const std::string& text, std::size_t body_bytes = 0) {
    scripted_server::reply r;
    r.pieces = {text};
    r.body_bytes = body_bytes;
    return r;
}

// Each row sends "data" to /first, is redirected to /next, and checks the head and body of the
// second request against the row.
TEST(HttpLegacy, RedirectsDecideMethodAndBodyOfTheNextRequest) {
    struct row {
        const char* method;
        const char* status;
        // Makes a difference for the two 302 rows alone, which differ in nothing else: true turns
        // POST into GET and drops the body, false repeats the POST with it.
        bool redirect_302_to_get;
        // Compared as a prefix of the second request, so it pins method, target and version and
        // leaves the other headers free.
        std::string next_head_start;
        // Empty means the redirect drops the body. The loop derives keeps_body from it, which in
        // turn sets both the script and the expected Content-Length.
        std::string next_body;
    };
    const row rows[] = {
        {"POST", "303 See Other", true, "GET /next HTTP/1.1\r\n", ""},
        {"POST", "302 Found", true, "GET /next HTTP/1.1\r\n", ""},
        {"POST", "302 Found", false, "POST /next HTTP/1.1\r\n", "data"},
        {"PUT", "307 Temporary Redirect", true, "PUT /next HTTP/1.1\r\n", "data"},
        {"PUT", "308 Permanent Redirect", true, "PUT /next HTTP/1.1\r\n", "data"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.status);
        const bool keeps_body = !r.next_body.empty();
        // The first reply always comes with 4 body bytes, because the first request carries "data"
        // in every row. The second has 4 or 0, depending on whether the redirect kept the body.
        scripted_server server({answer(std::string("HTTP/1.1 ") + r.status + "\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 4),
                                answer("HTTP/1.1 303 See Other\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n",
                                       keeps_body ? 4 : 0)});
        http::client_options o;
        o.max_redirects = 1;
        // The script holds no interim 100 answer, so the body has to go out without waiting for
        // one.
        o.expect_100_continue = false;
        o.redirect_302_to_get = r.redirect_302_to_get;
        fixture f(o);
        // The limit is spent on the first redirect: the second answer is the result.
        ASSERT_EQ(f.run(r.method, "http://127.0.0.1:" + std::to_string(server.port()) + "/first", "data"),
                  http::client_state::done);
        EXPECT_EQ(text(f.handle->get_response().status_code), "303");
        const auto seen = server.requests();
        // Two requests and no third: /again was named in the second answer but not fetched.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(body_of(seen[0]), "data");
        // With a start position of 0, rfind can match only at the very beginning, which makes this
        // a starts-with test that does not search the rest of the head.
        EXPECT_EQ(head_of(seen[1]).rfind(r.next_head_start, 0), 0u) << head_of(seen[1]);
        // A request that lost its body states a length of 0 instead of leaving the header out, and
        // one that kept it states 4 again.
        EXPECT_NE(head_of(seen[1]).find(keeps_body ? "Content-Length: 4\r\n" : "Content-Length: 0\r\n"), std::string::npos);
        EXPECT_EQ(body_of(seen[1]), r.next_body);
    }
}

// With default options a redirect is not followed and is not an error either: the request ends as
// done, with the 301 and its own two-byte body.
TEST(HttpLegacy, WithoutARedirectBudgetTheRedirectIsTheAnswer) {
    scripted_server server({answer("HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nmv")});
    fixture f;
    ASSERT_EQ(f.run("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/"), http::client_state::done);
    EXPECT_EQ(text(f.handle->get_response().status_code), "301");
    // The object handed to start stays empty. The received text is read through get_response_body,
    // which is why the other tests go there as well.
    EXPECT_EQ(text(f.answer.text), "");
    EXPECT_EQ(text(f.handle->get_response_body().text), "mv");
    // An empty body still says so, and asks for no 100-continue.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(seen[0].find("Expect:"), std::string::npos);
}

// The server answers the announced upload with a final status instead of 100, so the client must
// take the 417 as the result and hold back the ten bytes of body.
TEST(HttpLegacy, AFinalAnswerToTheContinueWaitMeansTheBodyIsNeverSent) {
    scripted_server server({answer("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")});
    fixture f;
    ASSERT_EQ(f.run("PUT", "http://127.0.0.1:" + std::to_string(server.port()) + "/up", "never sent"),
              http::client_state::done);
    EXPECT_EQ(text(f.handle->get_response().status_code), "417");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The default options ask for the wait when there is a body, in contrast to the empty-body GET
    // above, which sends no Expect at all.
    EXPECT_NE(seen[0].find("Expect: 100-continue\r\n"), std::string::npos);
    EXPECT_EQ(body_of(seen[0]), "");
}

// Covers the other outcome of the wait: an interim 100 arrives, the whole body follows, and the
// later 201 is the answer.
TEST(HttpLegacy, TheBodyFollowsAHundredContinueThroughTheRing) {
    // More than one ring's worth, so the upload wraps around it.
    std::string body;
    // The numbered lines differ from each other, so a block that was repeated, lost or moved in
    // the upload shows up in the comparison. The loop stops at the first line that reaches 10000
    // bytes, so the size may lie slightly above that and is taken from the string afterwards.
    for (int i = 0; body.size() < 10000; ++i)
        body += "chunk " + std::to_string(i) + "\n";
    scripted_server::reply r = answer("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", body.size());
    r.interim = "HTTP/1.1 100 Continue\r\n\r\n";
    scripted_server server({r});
    std::vector<std::int64_t> progress;
    http::client_options o;
    const auto size = static_cast<std::int64_t>(body.size());
    // Two kinds of report are accepted: any amount with the true total, or 0 sent with a total of
    // -1. An unknown total together with a nonzero amount fails.
    o.on_upload_progress = krel::callback<void(std::int64_t, std::int64_t)>(
        [&progress, size](std::int64_t sent, std::int64_t total) {
            // The header's own report comes first, with the total not known to the basic request.
            EXPECT_TRUE(total == size || (sent == 0 && total == -1)) << sent << " of " << total;
            progress.push_back(sent);
        });
    fixture f(o);
    ASSERT_EQ(f.run("PUT", "http://127.0.0.1:" + std::to_string(server.port()) + "/up", body), http::client_state::done);
    EXPECT_EQ(text(f.handle->get_response().status_code), "201");
    EXPECT_EQ(text(f.handle->get_response_body().text), "ok");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(body_of(seen[0]), body);
    ASSERT_FALSE(progress.empty());
    // The last report must be the full size, so a caller showing progress sees the upload reach
    // its end.
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(body.size()));
}

// The second request must succeed without the caller noticing that its connection was gone: run
// expects one completion, and the state is done.
TEST(HttpLegacy, AKeptConnectionTheServerClosedIsReplacedOnce) {
    scripted_server::reply first = answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    // The reply has no Connection: close header, so nothing in it tells the client that the server
    // is about to close.
    first.close = true;
    scripted_server server({first, answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo")});
    fixture f;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_EQ(f.run("GET", url), http::client_state::done);
    EXPECT_EQ(text(f.handle->get_response_body().text), "one");
    // Let the close arrive, so the next request finds the kept connection gone.
    f.loop.run_for(50);
    ASSERT_EQ(f.run("GET", url), http::client_state::done);
    EXPECT_EQ(text(f.handle->get_response_body().text), "two");
    // One connection for each answer. This also shows that the second request did not reuse the
    // first connection.
    EXPECT_EQ(server.connections(), 2);
}

// No server is needed. run already expects start to return true, so the URL is accepted at first
// and the refusal arrives through the callback as an error state.
TEST(HttpLegacy, ASchemeThatParsesButIsNotHttpFailsInTheCompletion) {
    fixture f;
    ASSERT_EQ(f.run("GET", "ftp://127.0.0.1/file"), http::client_state::error);
    krel::error_stack e;
    f.handle->append_errors(e);
    ASSERT_GE(e.size(), 2);
    // The stack runs from the outer step to its cause: entry 0 names the call that failed, entry 1
    // the reason.
    EXPECT_EQ(text(e[0].note), "_rq.write_header()");
    EXPECT_EQ(text(e[1].note), "Unsupported scheme.");
}

// Runs on both engines, with two kinds of challenge that each look like a reason to try again.
TEST(HttpEngines, ADigestExchangeRestartsAtMostTwiceAndEndsWithTheLast401) {
    // A server that answers every attempt with a fresh challenge must not hold the request: after the
    // first answer and two restarts the engine ends with that 401.
    struct row {
        const char* name;
        bool legacy;
        // A percent sign is replaced by the index of the challenge, so the domain rows get /d0,
        // /d1 and so on. The stale rows have no such sign and repeat stale=true; the nonce changes
        // in both kinds.
        std::string fresh; // what makes challenge i a new one
    };
    const row rows[] = {
        {"legacy, stale", true, "stale=true"},
        {"client2, stale", false, "stale=true"},
        {"legacy, new domain", true, "domain=\"/d%\""},
        {"client2, new domain", false, "domain=\"/d%\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<scripted_server::reply> script;
        // The script is longer than the four requests expected, so an engine that went on
        // restarting would be answered and give a wrong count, instead of stopping because the
        // script ran out.
        for (int i = 0; i < 8; ++i) {
            std::string fresh = r.fresh;
            if (const auto at = fresh.find('%'); at != std::string::npos)
                fresh.replace(at, 1, std::to_string(i));
            script.push_back(answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n" +
                                    std::to_string(i) + "\", qop=\"auth\", " + fresh +
                                    "\r\nContent-Length: 4\r\n\r\nnope"));
        }
        scripted_server server(script);
        http::client_options o;
        o.credentials.user_name = "u";
        o.credentials.password = "p";
        // Shorter than the ten seconds that run waits, so a stalled exchange has time to end as an
        // error of the engine first.
        o.inactivity_timeout_ms = 2000;
        fixture f(o, r.legacy);
        ASSERT_EQ(f.run("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/"), http::client_state::done);
        EXPECT_EQ(text(f.handle->get_response().status_code), "401");
        const auto seen = server.requests();
        // The first request, its answer to the challenge, and two restarts.
        ASSERT_EQ(seen.size(), 4u);
        // Although credentials are set, the first request goes out without them; they are used
        // once a challenge has come.
        EXPECT_EQ(seen[0].find("Authorization:"), std::string::npos);
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_NE(seen[i].find("Authorization: Digest"), std::string::npos) << i;
    }
}

// A reply whose length is ambiguous must fail even where one reading gives a complete body: with
// lengths 5 and 7, "hello" satisfies the first, and in the chunked case the chunk decodes to the 3
// bytes that Content-Length states.
TEST(HttpLegacy, FramingFaultsFailAndTheNextRequestTakesANewConnection) {
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
        {"differing lengths, the first body whole",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello"},
        {"differing lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\nhello"},
        {"chunked beside a length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "3\r\nabc\r\n0\r\n\r\n"},
        {"not HTTP/1.x", "ICY 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server({answer(c.reply), answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")});
        fixture f;
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        EXPECT_EQ(f.run("GET", url), http::client_state::error);
        // These options replace the whole set given by the fixture, so use_legacy has to be set
        // again for the second request to run on the legacy engine.
        http::client_options o;
        o.use_legacy = true;
        f.handle->set_options(o);
        ASSERT_EQ(f.run("GET", url), http::client_state::done);
        EXPECT_EQ(text(f.handle->get_response_body().text), "good");
        // The second request must not go over the first connection, where bytes left from the
        // faulty reply could be taken for the start of the next answer.
        EXPECT_EQ(server.connections(), 2);
    }
}

// The same close is a normal end in one case and an error in the other, and both engines have to
// agree on which.
TEST(HttpEngines, OverPlainTcpTheCloseEndsOnlyABodyWithoutFraming) {
    // Only TLS can tell a cut from an end; over TCP the close is all a close-delimited body has, while a
    // chunked body cut by the close fails, and says why.
    const struct {
        const char* name;
        std::string reply;
        // Selects the branch in the loop: with a text the request must succeed and match it, with
        // null it must fail and name the cause.
        const char* body; // null: the request fails
        const char* cause;
    } cases[] = {
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close", "until the close", ""},
        {"chunked, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nuntil\r\n", nullptr,
         "Unexpected end of stream."},
    };
    for (const bool legacy : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(legacy ? "legacy, " : "client2, ") + c.name);
            scripted_server::reply r = answer(c.reply);
            // The close is what ends both replies. The chunked one holds a complete 5-byte chunk
            // but no final zero chunk, so its framing is still open at that point.
            r.close = true;
            scripted_server server({r});
            fixture f({}, legacy);
            const http::client_state s = f.run("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/");
            if (c.body) {
                ASSERT_EQ(s, http::client_state::done);
                EXPECT_EQ(text(f.handle->get_response_body().text), c.body);
                continue;
            }
            EXPECT_EQ(s, http::client_state::error);
            krel::error_stack e;
            f.handle->append_errors(e);
            bool noted = false;
            // The whole stack is searched because the position of the cause is not part of what
            // this test fixes for the two engines.
            for (std::int32_t i = 0; i < e.size(); ++i)
                noted = noted || text(e[i].note) == c.cause;
            EXPECT_TRUE(noted);
        }
    }
}

// The limit applies to the bytes held after decoding. For the gzip reply the short compressed size
// is what Content-Length states, while the 3 MiB it inflates to are what is measured.
TEST(HttpEngines, HeldAndInflatedBodiesAreCapped) {
    // 3 MiB lies between the two limits used for the inflated cases, 1 MiB and 4 MiB, so the same
    // reply fails under one and passes under the other.
    const std::string zeros(3 * 1024 * 1024, '\0');
    const std::string bomb = http_test::compressed(zeros, 31);
    const std::string gzip_reply =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
    const struct {
        const char* name;
        bool legacy;
        // The limit is inclusive: with 1000, a body of 1000 bytes passes and one of 1001 fails.
        std::int64_t limit;
        std::string reply;
        bool ok;
    } cases[] = {
        {"legacy, held text past the limit", true, 1000,
         "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'), false},
        {"legacy, held text at the limit", true, 1000,
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), true},
        {"legacy, inflated past the limit", true, 1024 * 1024, gzip_reply, false},
        {"legacy, inflated within the limit", true, 4 * 1024 * 1024, gzip_reply, true},
        {"client2, inflated past the limit", false, 1024 * 1024, gzip_reply, false},
        {"client2, inflated within the limit", false, 4 * 1024 * 1024, gzip_reply, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server({answer(c.reply)});
        http::client_options o;
        o.max_body_bytes = c.limit;
        fixture f(o, c.legacy);
        EXPECT_EQ(f.run("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                  c.ok ? http::client_state::done : http::client_state::error);
        krel::error_stack e;
        f.handle->append_errors(e);
        bool too_large = false;
        for (std::int32_t i = 0; i < e.size(); ++i)
            too_large = too_large || text(e[i].note) == "Response body too large.";
        // Checked in both directions: a failure must come from the size limit and not from
        // something else, and a success must not leave that note behind.
        EXPECT_EQ(too_large, !c.ok);
        if (c.ok) {
            // The cases that succeed have two possible sizes: 3145728 bytes for the inflated reply
            // and 1000 for the plain one.
            EXPECT_EQ(static_cast<std::size_t>(f.handle->get_response_body().text.size()),
                      c.reply == gzip_reply ? zeros.size() : std::size_t{1000});
        }
    }
}

} // namespace
