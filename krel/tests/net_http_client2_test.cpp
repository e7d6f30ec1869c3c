// The client2 engine over a scripted connection: the test plays the server, reads what the engine
// sends and answers; posted messages run when the test pumps its dispatcher.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "http_test_support.h"
#include "krel_net_http_client.h"
#include "krel_net_http_client2.h"
#include "krel_net_http_error.h"
#include "krel_time.h"

namespace http = krel::network::http;
using krel::message;

namespace {

// Copies by the explicit size rather than up to a terminator, so a zero byte inside a body would
// still show in a comparison.
std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

using queue_dispatcher = http_test::queue_dispatcher;

// The test holds the state and the engine reads it through these overrides. Changing a field tells
// the engine nothing by itself: a new state is noticed only once the connector's flags_changed()
// runs the stored notification.
class scripted_connection final : public http::client2_connection {
public:
    std::uint32_t flags() const override { return state; }
    // Bytes pile up until take_sent() clears them, so one check can cover several sends in a row.
    void send(krel::array_const_ref<char> bytes) override { sent.append(bytes.data(), static_cast<std::size_t>(bytes.size())); }
    // The send side looks drained at every moment, so an upload is paced only by the engine and by
    // the notifications the test fires.
    bool sending() const override { return false; }
    // Only counts the request. Bytes arrive when the test calls answer(), asked for or not, so the
    // counter is the one sign that the engine wants to go on reading.
    void read_at_least(std::int32_t) override { ++reads_asked; }
    void set_flags_notification(krel::callback<void()> changed) override { notify = std::move(changed); }
    std::int64_t read_time_ms() const override { return read_time; }
    // The engine takes the reading time and zeroes it, so a test sets read_time again before each
    // delivery that should cost something.
    void reset_read_time() override { read_time = 0; }
    bool ended_without_close_notify() const override { return cut; }
    void append_errors(krel::error_stack& out) const override {
        // The bit is tested, not the whole value, and without it nothing is added. A test that
        // expects the note must put the connection into the error state first.
        if (state & error)
            out.push(krel::generic_error::make(krel::generic_error::subcomponent_failure), KREL_LOCATION,
                     "connection failed");
    }

    // Connected from the outset, so the request goes out inside start() and take_sent() can be
    // read right after it without a notification.
    std::uint32_t state = connected;
    std::int64_t read_time = 0;
    bool cut = false; // a TLS close without close_notify
    int reads_asked = 0;
    std::string sent;
    krel::callback<void()> notify;
};

// Plays the network for one engine. It keeps raw pointers to the latest connection and its buffer,
// both replaced by the next connect(), so after a reconnect answer() and flags_changed() act on
// the new connection only.
class scripted_connector final : public http::client2_connector {
public:
    // Ownership of the connection goes to the engine, and the test keeps only an observing
    // pointer. The hosts list grows by one entry per call, so its size tells how many connections
    // were opened; the port is not recorded.
    std::unique_ptr<http::client2_connection> connect(const krel::network::address& to, bool tls, http::body_buffer& io,
                                                      krel::callback<void()> data_received) override {
        auto c = std::make_unique<scripted_connection>();
        current = c.get();
        hosts.push_back(s(to.host) + (tls ? " tls" : ""));
        _io = &io;
        _data = std::move(data_received);
        return c;
    }
    // The server's bytes arrive.
    void answer(std::string_view bytes, bool close = false) {
        // Data and end flag are both in place before the callback runs, because the engine looks
        // at the buffer from inside it.
        _io->data.append(krel::array_const_ref<char>(bytes));
        // Assigned on each call, so an answer without close also clears the flag that an earlier
        // one set on this buffer.
        _io->end_of_stream = close;
        _data();
    }
    // What the engine sent since the last call.
    std::string take_sent() {
        std::string out = current->sent;
        current->sent.clear();
        return out;
    }
    void flags_changed() {
        // Called through a copy: the notification can make the engine replace this connection, and
        // the member callback would then be destroyed while it is still running.
        auto n = current->notify;
        n();
    }

    scripted_connection* current = nullptr;
    std::vector<std::string> hosts;

private:
    http::body_buffer* _io = nullptr;
    krel::callback<void()> _data;
};

// Tests change options before they build the engine or pass them in by a reset. The engines are
// locals of the test bodies, so they are gone before the dispatcher and the connector they refer
// to.
class HttpClient2 : public ::testing::Test {
protected:
    HttpClient2() { options.inactivity_timeout_ms = 1000; }

    bool start(http::client2& c, const char* method, const char* url, std::string body = "",
               http::header_list headers = {}) {
        http::request_body b;
        b.text = std::string_view(body);
        http::response_body r;
        // The completion only counts, which lets a test tell a missing completion from one
        // delivered twice. Delivery needs dispatcher->pump().
        return c.start(method, url, std::move(headers), b, r, krel::make_message([this] { ++completions; }));
    }

    // Gives the note of entry 0, where the engine's own error stands ahead of what the connection
    // adds, or an empty string when nothing failed.
    std::string first_error(const http::client2& c) {
        krel::error_stack e;
        c.append_errors(e);
        return e.empty() ? "" : s(e[0].note);
    }

    krel::shared_ptr<queue_dispatcher> dispatcher = krel::make_shared<queue_dispatcher>();
    scripted_connector connector;
    http::client_options options;
    int completions = 0;
};

TEST_F(HttpClient2, KeptAliveRequestsAndTheirCompletion) {
    http::cookies jar;
    http::client2 c(dispatcher, connector, options, &jar);
    ASSERT_TRUE(start(c, "GET", "http://h.shop.example/a"));
    EXPECT_EQ(c.state(), http::client_state::busy);
    EXPECT_EQ(connector.hosts, std::vector<std::string>{"h.shop.example"});
    const std::string sent = connector.take_sent();
    // Cutting at the first carriage return leaves just the request line, so the check does not
    // depend on which headers follow or in what order.
    EXPECT_EQ(sent.substr(0, sent.find('\r')), "GET /a HTTP/1.1");
    // Head, cookie and body come in one delivery: a chunk of 5 bytes, then the zero chunk that
    // ends the body without the connection closing, which is what lets it be kept.
    connector.answer("HTTP/1.1 200 OK\r\nSet-Cookie: sid=1; Path=/\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(completions, 0); // never inside a callback
    dispatcher->pump();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(c.state(), http::client_state::done);
    EXPECT_EQ(s(c.get_response().status_code), "200");
    EXPECT_EQ(s(c.get_response_body().text), "hello");

    // The next request goes out on the same connection and carries the cookie.
    ASSERT_TRUE(start(c, "GET", "http://h.shop.example/b"));
    // Still one entry: the second start() did not call connect() again.
    EXPECT_EQ(connector.hosts.size(), 1u);
    EXPECT_NE(connector.take_sent().find("Cookie: sid=1\r\n"), std::string::npos);
    // A 204 has no body, so the head alone completes the request.
    connector.answer("HTTP/1.1 204 No Content\r\n\r\n");
    dispatcher->pump();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(c.state(), http::client_state::done);
    EXPECT_EQ(dispatcher->timers(), 0u); // the tick ends with the request
}

// The cases share one engine. An engine in the error state refuses another start, so each case has
// to end with a reset before the next can begin.
TEST_F(HttpClient2, RefusalsAndFailures) {
    http::client2 c(dispatcher, connector, options);
    http::request_body b;
    http::response_body r;
    // Without a completion there is nobody to report to later, so this failure comes back at once
    // as false, with the failed condition as its note.
    EXPECT_FALSE(c.start("GET", "http://h/", {}, b, r, krel::auto_ptr<message>()));
    EXPECT_EQ(c.state(), http::client_state::error);
    EXPECT_EQ(first_error(c), "done.is_null()");
    EXPECT_FALSE(start(c, "GET", "http://h/"));
    EXPECT_EQ(first_error(c), "done.is_null()"); // "Bad state." is not added to the first error
    c.reset(options);

    // Here start() returns true although the request cannot work, so a caller must not take true
    // for more than a promise that the completion will come.
    ASSERT_TRUE(start(c, "GET", "ftp://h/")); // found after the start: reported through the completion
    dispatcher->pump();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(first_error(c), "Unsupported scheme.");
    c.reset(options);

    ASSERT_TRUE(start(c, "GET", "http://h/"));
    // The chunk of 3 bytes is whole, but the zero chunk is missing when the stream ends. The body
    // is therefore incomplete even though no chunk was cut.
    connector.answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true);
    dispatcher->pump();
    EXPECT_EQ(c.state(), http::client_state::error);
    EXPECT_EQ(first_error(c), "Unexpected end of stream.");
    c.reset(options);

    ASSERT_TRUE(start(c, "GET", "http://h/"));
    // Replaces the connected bit instead of adding to it, and has no effect until the notification
    // on the next statement.
    connector.current->state = scripted_connection::error;
    connector.flags_changed();
    // The state changes inside the notification, before any pump; only the completion waits for
    // the dispatcher. No retry is made here, unlike for a kept connection that went stale.
    EXPECT_EQ(c.state(), http::client_state::error);
    krel::error_stack e;
    c.append_errors(e);
    // The engine's own entry comes first and the one from the connection's append_errors() second.
    ASSERT_EQ(e.size(), 2);
    EXPECT_EQ(s(e[1].note), "connection failed");
    c.reset(options);

    // Silence beyond the inactivity limit times the request out; activity puts the limit off.
    {
        // The clock exists before start(), so the request's first timestamp is taken from it, and
        // the inner scope ends its effect with this case. Ticks are called by hand instead of
        // through the dispatcher's timers.
        krel::time::fake_clock clock;
        ASSERT_TRUE(start(c, "GET", "http://h/"));
        // 8 steps of 100 ms make 800 ms of silence, below the limit of 1000.
        for (int i = 0; i < 8; ++i) {
            clock.advance_ms(100);
            c.tick();
        }
        EXPECT_EQ(c.state(), http::client_state::busy);
        connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        // Another 900 ms brings the total since the start to 1700 ms. The request is still busy
        // only because the partial answer at 800 ms started the count again.
        for (int i = 0; i < 9; ++i) {
            clock.advance_ms(100);
            c.tick();
        }
        EXPECT_EQ(c.state(), http::client_state::busy);
        // 900 + 200 = 1100 ms since the last bytes, past the limit of 1000, so this tick fails the
        // request.
        clock.advance_ms(200);
        c.tick();
    }
    EXPECT_EQ(c.state(), http::client_state::error);
    krel::error_stack timeout;
    c.append_errors(timeout);
    EXPECT_EQ(timeout[0].error, http::error::make(http::error::request_timed_out));

    // Reset while busy: the completion is never delivered.
    const int before = completions;
    c.reset(options);
    ASSERT_TRUE(start(c, "GET", "http://h/"));
    c.reset(options);
    // No pump has run since the truncated answer above, so the count would also rise here if the
    // resets had left behind the completions of the failed connection or of the timeout.
    dispatcher->pump();
    EXPECT_EQ(completions, before);
    EXPECT_EQ(c.state(), http::client_state::ready);
}

// Three uploads on one engine: the server agrees, the server stays silent, and the server answers
// too early. The first two must deliver the body exactly once; the last must not pass for a
// success.
TEST_F(HttpClient2, UploadWaitsForContinue) {
    http::client2 c(dispatcher, connector, options);
    const std::string body(5000, 'b');
    ASSERT_TRUE(start(c, "POST", "http://h/up", body));
    const std::string head = connector.take_sent();
    EXPECT_NE(head.find("Expect: 100-continue\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: 5000\r\n"), std::string::npos);
    // This notification would normally let the engine send more, so the empty result that follows
    // shows the body being held back and not merely waiting for a wake-up.
    connector.flags_changed();
    EXPECT_EQ(connector.take_sent(), ""); // held back until the server agrees
    connector.answer("HTTP/1.1 100 Continue\r\n\r\n");
    std::string uploaded = connector.take_sent();
    // Each notification lets the engine send a further piece. The bound of 5 rounds makes a
    // stalled upload end in a failed comparison instead of an endless loop.
    for (int i = 0; i < 5 && uploaded.size() < body.size(); ++i) {
        connector.flags_changed();
        uploaded += connector.take_sent();
    }
    EXPECT_EQ(uploaded, body);
    connector.answer("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    dispatcher->pump();
    EXPECT_EQ(c.state(), http::client_state::done);

    // A server that ignores Expect gets the body after a second without an answer.
    {
        http::client_options patient = options;
        // The fixture's limit of 1000 ms would run out at the same moment as the one-second wait
        // for the server, so the inactivity limit is moved well out of the way.
        patient.inactivity_timeout_ms = 30000;
        c.reset(patient);
        krel::time::fake_clock clock;
        ASSERT_TRUE(start(c, "PUT", "http://h/up", "late body"));
        // Drops the request head, so the later reads hold body bytes only.
        connector.take_sent();
        // 9 steps reach 900 ms and nothing may go out yet. The further 100 ms below completes the
        // second, and that tick sends the body.
        for (int i = 0; i < 9; ++i) {
            clock.advance_ms(100);
            c.tick();
        }
        EXPECT_EQ(connector.take_sent(), "");
        clock.advance_ms(100);
        c.tick();
        EXPECT_EQ(connector.take_sent(), "late body");
        connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        dispatcher->pump();
        EXPECT_EQ(c.state(), http::client_state::done);
    }

    // A server that answers 2xx before the body is complete fails the request.
    http::client_options no_wait = options;
    no_wait.expect_100_continue = false;
    c.reset(no_wait);
    ASSERT_TRUE(start(c, "POST", "http://h/up", body));
    // No notification follows, so part of the 5000 bytes is still unsent when the 200 arrives. The
    // answer itself is well formed; only its timing makes it a failure.
    connector.take_sent();
    connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    EXPECT_EQ(c.state(), http::client_state::error);
    EXPECT_EQ(first_error(c), "Server responded with 2xx code before the whole request body was uploaded.");
}

TEST_F(HttpClient2, RedirectsAndAuthentication) {
    options.max_redirects = 2;
    options.credentials.user_name = "u";
    options.credentials.password = "p";
    options.credentials.auth_methods = http::auth_basic_plain;
    http::client2 c(dispatcher, connector, options);
    // Even a body of 3 bytes waits for the server's consent, so the test has to answer 100 before
    // "x=1" appears.
    ASSERT_TRUE(start(c, "POST", "http://h/form", "x=1"));
    connector.take_sent();
    connector.flags_changed();
    EXPECT_EQ(connector.take_sent(), "");
    connector.answer("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(connector.take_sent(), "x=1");
    // A 303 turns the POST into a GET, and the relative Location is resolved against the current
    // host. The empty body ends this answer, so the follow-up can use the same connection.
    connector.answer("HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    std::string next = connector.take_sent();
    EXPECT_EQ(next.substr(0, next.find('\r')), "GET /done HTTP/1.1");
    connector.answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    next = connector.take_sent();
    // "dTpw" is the Base64 form of "u:p", the user name and password joined by a colon.
    EXPECT_NE(next.find("Authorization: Basic dTpw\r\n"), std::string::npos) << next;
    connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    dispatcher->pump();
    // One completion for the whole chain: the 100, the 303 and the 401 are handled inside the
    // engine, and the caller hears only of the final 200.
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(c.state(), http::client_state::done);
    EXPECT_EQ(s(c.get_response_body().text), "done");

    // A redirect to another host takes no credentials along.
    ASSERT_TRUE(start(c, "GET", "http://h/private"));
    connector.take_sent();
    connector.answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    // The first host does get the credentials, which gives the check after the redirect its
    // meaning: they existed and were left out for the new host.
    EXPECT_NE(connector.take_sent().find("Authorization: Basic"), std::string::npos);
    connector.answer("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/x\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    EXPECT_EQ(connector.hosts.back(), "elsewhere");
    EXPECT_EQ(connector.take_sent().find("Authorization"), std::string::npos);
}

TEST_F(HttpClient2, StaleKeptConnectionIsRetriedOnce) {
    http::client2 c(dispatcher, connector, options);
    ASSERT_TRUE(start(c, "GET", "http://h/1"));
    // A complete answer with a length leaves the connection open, so the next request starts on a
    // kept one. Only such a request qualifies for the retry.
    connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    ASSERT_EQ(c.state(), http::client_state::done);
    // The server dropped the kept connection: the request goes out again on a new one.
    ASSERT_TRUE(start(c, "GET", "http://h/2"));
    connector.take_sent();
    // The failure comes before any byte of an answer to /2, on a connection that has already
    // served /1.
    connector.current->state = scripted_connection::error;
    connector.flags_changed();
    // The engine stays busy and posts nothing: the reconnect takes place inside the notification,
    // and from here on connector.current is the second connection.
    EXPECT_EQ(c.state(), http::client_state::busy);
    EXPECT_EQ(connector.hosts.size(), 2u);
    const std::string again = connector.take_sent();
    EXPECT_EQ(again.substr(0, again.find('\r')), "GET /2 HTTP/1.1");
    // The new connection failing too ends the request.
    connector.current->state = scripted_connection::error;
    connector.flags_changed();
    EXPECT_EQ(c.state(), http::client_state::error);
    // Still two connections. A failure on a fresh connection is final, so a dead server cannot
    // keep the engine reconnecting.
    EXPECT_EQ(connector.hosts.size(), 2u);
}

TEST_F(HttpClient2, ProxyAndItsFallback) {
    // Set before the engine is built, since it receives its options at construction.
    options.proxy_address = krel::network::address::parse("proxy.example:3128", 0, false);
    options.proxy_fallback = true;
    http::client2 c(dispatcher, connector, options);
    ASSERT_TRUE(start(c, "GET", "http://h/x?q=1"));
    EXPECT_EQ(connector.hosts.back(), "proxy.example");
    std::string sent = connector.take_sent();
    // The proxy gets the absolute form with the port written out, 80 for plain http though the URL
    // names none. After the fallback the same request goes to the server itself with only path and
    // query.
    EXPECT_EQ(sent.substr(0, sent.find('\r')), "GET http://h:80/x?q=1 HTTP/1.1");
    connector.current->state = scripted_connection::error; // the proxy refused the connection
    connector.flags_changed();
    EXPECT_EQ(c.state(), http::client_state::busy);
    // The fallback connects straight to the host of the URL, within the same request and without a
    // completion in between.
    EXPECT_EQ(connector.hosts.back(), "h");
    sent = connector.take_sent();
    EXPECT_EQ(sent.substr(0, sent.find('\r')), "GET /x?q=1 HTTP/1.1");
    connector.answer("HTTP/1.1 204 No Content\r\n\r\n");
    dispatcher->pump();
    EXPECT_EQ(c.state(), http::client_state::done);

    // https never goes through the proxy.
    ASSERT_TRUE(start(c, "GET", "https://secure.example/"));
    EXPECT_EQ(connector.hosts.back(), "secure.example tls");
}

TEST_F(HttpClient2, PostsItsProgress) {
    std::vector<std::string> events;
    // Without the wait the body goes out together with the head, so the upload event precedes the
    // header event and needs no 100 from the server.
    options.expect_100_continue = false;
    // The callbacks keep a reference to events, which is declared ahead of the engine and so
    // outlives it.
    options.on_connecting = [&events](krel::array_const_ref<char> host, std::uint16_t port) {
        events.push_back("connecting " + std::string(std::string_view(host)) + ":" + std::to_string(port));
    };
    options.on_upload_progress = [&events](std::int64_t sent, std::int64_t total) {
        events.push_back("up " + std::to_string(sent) + "/" + std::to_string(total));
    };
    options.on_response_header = [&events] { events.push_back("header"); };
    options.on_download_progress = [&events](std::int64_t got, std::int64_t total) {
        events.push_back("down " + std::to_string(got) + "/" + std::to_string(total));
    };
    http::client2 c(dispatcher, connector, options);
    ASSERT_TRUE(start(c, "PUT", "http://h:8080/x", "12345"));
    EXPECT_TRUE(events.empty()); // posted, never called from inside start
    connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    // The body comes in two halves, giving 3 of 6 and then 6 of 6; the total is the
    // Content-Length.
    connector.answer("def");
    dispatcher->pump();
    EXPECT_EQ(c.state(), http::client_state::done);
    // One pump delivers everything that was posted, in the order in which it happened. The port in
    // the first event is the one from the URL.
    EXPECT_EQ(events, (std::vector<std::string>{"connecting h:8080", "up 5/5", "header", "down 3/6", "down 6/6"}));
}

// A body streams before the request ends; the head it belongs to is there from the header call on,
// while the finished response comes only with the completion.
TEST_F(HttpClient2, TheHeadOfAResponseStillStreamingIsReadableFromItsHeaderCall) {
    std::vector<std::string> seen;
    // The callback has to be in the options before the engine exists, so it reaches the engine
    // through this pointer, which is filled in before start() can cause a call.
    http::client2* engine = nullptr;
    options.on_response_header = [&] {
        // Puts both views side by side: "203|" means the head is readable while get_response() is
        // still empty.
        seen.push_back(s(engine->response_head().status_code) + "|" + s(engine->get_response().status_code));
        const auto* etag = http::find_value_nocase(engine->response_head().headers, "ETag");
        seen.push_back(etag ? s(*etag) : "-");
    };
    http::client2 c(dispatcher, connector, options);
    engine = &c;
    ASSERT_TRUE(start(c, "GET", "http://h/x"));
    // Only 3 of the 6 body bytes are there when the pump runs the header call, so the request
    // cannot have finished yet.
    connector.answer("HTTP/1.1 203 Partial\r\nETag: \"7\"\r\nContent-Length: 6\r\n\r\nabc");
    dispatcher->pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"203|", "\"7\""}));
    connector.answer("def");
    dispatcher->pump();
    ASSERT_EQ(c.state(), http::client_state::done);
    EXPECT_EQ(s(c.response_head().status_code), "203");
    EXPECT_EQ(s(c.get_response().status_code), "203");
}

TEST_F(HttpClient2, HandleCompletesWithItselfAndCarriesTheJar) {
    http::client handle(dispatcher, connector, options, "Test");
    http::client* seen = nullptr;
    http::request_body body;
    body.text = "payload";
    options.expect_100_continue = false;
    // The handle was built from the earlier options; changing the fixture's copy alone would leave
    // the upload waiting for a 100.
    handle.set_options(options);
    ASSERT_TRUE(handle.post("http://h.shop.example/api", body, [&seen](http::client& c) { seen = &c; }));
    const std::string sent = connector.take_sent();
    EXPECT_EQ(sent.substr(0, sent.find('\r')), "POST /api HTTP/1.1");
    // "payload" has 7 letters and must be the very end of what was sent, directly behind the head.
    EXPECT_EQ(sent.substr(sent.size() - 7), "payload");
    connector.answer("HTTP/1.1 200 OK\r\nSet-Cookie: sid=9; Path=/\r\nContent-Length: 5\r\n\r\nreply");
    dispatcher->pump();
    // The completion receives the handle the request was started on, not a copy, so a callback can
    // read the answer from its argument.
    ASSERT_EQ(seen, &handle);
    EXPECT_EQ(handle.state(), http::client_state::done);
    EXPECT_EQ(s(handle.get_response_body().text), "reply");

    // Without a jar no cookie was kept; with one, the next answer's cookie goes out after it.
    http::cookies jar;
    handle.set_cookies(&jar);
    http::request_body none;
    http::response_body out;
    // The answer to the POST set a cookie while no jar was attached. Attaching one now does not
    // bring it back, so this request goes out without a Cookie header.
    ASSERT_TRUE(handle.start("GET", "http://h.shop.example/", {}, none, out, [](http::client&) {}));
    EXPECT_EQ(connector.take_sent().find("Cookie:"), std::string::npos);
    connector.answer("HTTP/1.1 200 OK\r\nSet-Cookie: sid=9; Path=/\r\nContent-Length: 0\r\n\r\n");
    dispatcher->pump();
    ASSERT_TRUE(handle.start("GET", "http://h.shop.example/", {}, none, out, [](http::client&) {}));
    EXPECT_NE(connector.take_sent().find("Cookie: sid=9\r\n"), std::string::npos);

    // The last GET is still unanswered. New options put the handle back to ready instead of
    // waiting for it.
    handle.set_options(options); // abandons the running request
    EXPECT_EQ(handle.state(), http::client_state::ready);
}

TEST_F(HttpClient2, FramingFaultsFailTheRequestAndItsConnection) {
    // RFC 9112 sections 4 and 6.3: no trustworthy framing, no answer and no second request on the
    // connection, since nothing tells where the next response would begin.
    const struct {
        const char* name;
        // The complete answer as it is on the wire, delivered in one piece. The last case fails on
        // "zz", which is no hexadecimal number, before any chunk data is looked for.
        std::string wire;
        const char* note;
    } cases[] = {
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
         "Ill-formed or conflicting Content-Length header value(s)."},
        {"chunked beside a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "Ill-formed or conflicting Content-Length header value(s)."},
        {"not HTTP/1.x", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", "Ill-formed HTTP response header."},
        {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", "Ill-formed HTTP response header."},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Ill-formed chunk size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connector of its own for each case, so that the count of opened connections starts
        // from zero.
        scripted_connector fresh;
        http::client2 client(dispatcher, fresh, options);
        ASSERT_TRUE(start(client, "GET", "http://h.shop.example/"));
        // The stream is not marked as ended, so the failure must come from the framing itself and
        // not from a close.
        fresh.answer(c.wire);
        dispatcher->pump();
        EXPECT_EQ(client.state(), http::client_state::error);
        EXPECT_EQ(first_error(client), c.note);
        client.reset(options);
        ASSERT_TRUE(start(client, "GET", "http://h.shop.example/"));
        // One connection for each of the two requests; had the faulty one been kept, the count
        // would still be 1.
        EXPECT_EQ(fresh.hosts.size(), 2u);
        fresh.answer("HTTP/1.1 204 No Content\r\n\r\n");
        dispatcher->pump();
        EXPECT_EQ(client.state(), http::client_state::done);
    }
}

TEST_F(HttpClient2, ABodyEndedByTheCloseNeedsTlsCloseNotify) {
    // Over TLS only close_notify tells a complete close-delimited body from a cut one (RFC 8446
    // section 6.1); bodies with their own framing keep the tolerance of a missing close_notify.
    const struct {
        const char* name;
        std::string wire;
        bool cut;
        bool ok;
        // Looked at only when ok is true; the failing case leaves it empty.
        const char* body;
    } cases[] = {
        {"close-delimited, close_notify", "HTTP/1.1 200 OK\r\n\r\nall of it", false, true, "all of it"},
        {"close-delimited, no close_notify", "HTTP/1.1 200 OK\r\n\r\nall of it", true, false, ""},
        {"length, no close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", true, true, "four"},
        {"chunked, no close_notify", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n", true,
         true, "four"},
        {"no body, no close_notify", "HTTP/1.1 204 No Content\r\n\r\n", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_connector fresh;
        http::client2 client(dispatcher, fresh, options);
        ASSERT_TRUE(start(client, "GET", "https://h.shop.example/"));
        // Set after start(), since the connection does not exist before, and ahead of the answer
        // whose end of stream makes the engine ask for it.
        fresh.current->cut = c.cut;
        fresh.answer(c.wire, true);
        dispatcher->pump();
        EXPECT_EQ(client.state(), c.ok ? http::client_state::done : http::client_state::error);
        if (c.ok) {
            EXPECT_EQ(s(client.get_response_body().text), c.body);
        } else {
            // A different note from the plain "Unexpected end of stream.", so a caller can tell a
            // missing close_notify from a body that broke its own framing.
            EXPECT_EQ(first_error(client), "Unexpected end of stream without TLS close_notify.");
        }
    }
}

TEST_F(HttpClient2, ReadingStopsWhenTheWindowsBudgetIsSpent) {
    // Time stands still unless the test advances it, so both deliveries fall into the same window
    // however slowly the test runs.
    krel::time::fake_clock clock;
    options.receive_time_budget_ms = 50;
    http::client2 c(dispatcher, connector, options);
    ASSERT_TRUE(start(c, "GET", "http://h.shop.example/big"));
    // The reference stays good because the whole test is one request on one connection.
    scripted_connection& conn = *connector.current;
    // Each delivery took 30 ms of reading: the first leaves 20 ms, so more is asked for.
    conn.read_time = 30;
    // Taken fresh before each delivery, since start() may already have asked for data; only the
    // difference counts.
    int asked = conn.reads_asked;
    connector.answer("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n0123456789");
    EXPECT_EQ(conn.reads_asked, asked + 1);
    // The second spends the rest: nothing more is asked for in this window, ticks or not.
    conn.read_time = 30;
    asked = conn.reads_asked;
    connector.answer("abcdefghij");
    EXPECT_EQ(conn.reads_asked, asked);
    // The clock has not moved, so this tick is still in the spent window and must not restart
    // reading.
    c.tick();
    EXPECT_EQ(conn.reads_asked, asked);
    // The next 100-ms window gives a new budget and reading goes on.
    clock.advance_ms(100);
    c.tick();
    EXPECT_EQ(conn.reads_asked, asked + 1);
    conn.read_time = 10;
    // The third block of 10 bytes completes the announced 30. The pause must neither lose nor
    // reorder what came before it.
    connector.answer("ABCDEFGHIJ");
    dispatcher->pump();
    EXPECT_EQ(c.state(), http::client_state::done);
    EXPECT_EQ(s(c.get_response_body().text), "0123456789abcdefghijABCDEFGHIJ");
}

TEST_F(HttpClient2, HeldAndInflatedBodiesAreCapped) {
    // 3 MiB of equal bytes compress to very little, so the wire size stays small and only the
    // inflated size can break the limit. The same bytes fail under 1 MiB and pass under 4 MiB.
    const std::string zeros(3 * 1024 * 1024, '\0');
    const std::string bomb = http_test::compressed(zeros, 31);
    const struct {
        const char* name;
        // Becomes max_body_bytes. The limit itself is still allowed: 1000 bytes pass and 1001
        // fail. In the chunked case 3e8 is hexadecimal for 1000, and the one-byte chunk after it
        // goes over. 0 turns the limit off.
        std::int64_t limit;
        std::string wire;
        bool ok;
    } cases[] = {
        {"at the limit", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), true},
        {"past the limit", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'), false},
        {"chunked past the limit", 1000,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n",
         false},
        {"inflated past the limit", 1024 * 1024,
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
         false},
        {"inflated within the limit", 4 * 1024 * 1024,
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
         true},
        {"no limit", 0, "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_connector fresh;
        // A copy for each case, so one limit does not leak into the next.
        http::client_options o = options;
        o.max_body_bytes = c.limit;
        http::client2 client(dispatcher, fresh, o);
        ASSERT_TRUE(start(client, "GET", "http://h.shop.example/"));
        fresh.answer(c.wire);
        dispatcher->pump();
        EXPECT_EQ(client.state(), c.ok ? http::client_state::done : http::client_state::error);
        if (!c.ok) {
            EXPECT_EQ(first_error(client), "Response body too large.");
        }
    }
    // The default is a limit of 67108864 bytes, not the 0 that would mean none.
    EXPECT_EQ(http::client_options().max_body_bytes, 64 * 1024 * 1024);
}

} // namespace
