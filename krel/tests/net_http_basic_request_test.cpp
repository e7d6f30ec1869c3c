// The HTTP basic request over the socket factory's sockets, against a scripted server on 127.0.0.1: the
// request line and Host header each URL form gives, the exchange of header, body and response (one byte
// per packet included), connection reuse, interim answers, a peer that closes early, and the refusals.
#include "krel_net_http_basic_request.h"

#include "krel_net_communicator2.h"
#include "krel_net_http_error.h"
#include "krel_time.h"
#include "http_scripted_server.h"
#include "net_loopback_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace http = krel::network::http;
using request_state = http::basic_request::state_type;
using krel::array_const_ref;
using http_test::one_byte_each;
using http_test::scripted_server;

// Turns the callback interface of the request into blocking steps. Each helper starts an operation
// with a counting callback, then runs the loop until the count moves, so a test reads as a
// straight sequence of calls. One request object lives as long as the fixture, which is what lets
// tests send several heads in a row and count the connections.
struct fixture {
    fixture() {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<loopback_test::no_detector>();
        env.hosts_file_path = krel::string();
        factory = std::make_unique<krel::network::communicator2>(std::move(env), loop.dispatcher());
        // Off by default so that a sent head holds just the lines a test expects. The upload test
        // turns it on and then finds an Accept-Encoding line.
        description.accept_compressed = false;
        request = std::make_unique<http::basic_request>(*factory, description, "test ");
    }
    // The request goes before the factory it was built on, and the loop gets a last turn while it
    // still exists, for work the teardown may have queued.
    ~fixture() {
        request.reset();
        factory.reset();
        loop.run_for(10);
    }

    // The counter is captured by reference, so it must stay alive for as long as the callback can
    // still run.
    http::basic_request::notification count(int& calls) {
        return http::basic_request::notification([&calls](http::basic_request&) { ++calls; });
    }
    // Sends a GET head and waits for its notification.
    bool send_head(const std::string& url, const http::header_list& headers = {}, const char* method = "GET") {
        int calls = 0;
        // A false return means the call was refused and no callback will come, so waiting for one
        // would be pointless.
        if (!request->write_header(method, array_const_ref<char>(url.data(), static_cast<std::int32_t>(url.size())),
                                   headers, count(calls)))
            return false;
        // The notification alone is no proof of success, hence the extra look at the state.
        return loop.run_until([&] { return calls > 0; }) && request->state() == request_state::connected;
    }
    // True says only that the notification came. A peer that closed and an ill-formed head both
    // give true as well, so callers check state() or status() afterwards.
    bool read_head() {
        int calls = 0;
        if (!request->read_header(count(calls)))
            return false;
        return loop.run_until([&] { return calls > 0; });
    }
    // Reads until the body is complete, the state leaves connected, a read fails or a wait fails.
    // The bound of 1000 rounds keeps a fault from looping forever and caps the result at 64,000
    // bytes.
    std::string read_all_body() {
        std::string body;
        for (int rounds = 0; rounds < 1000; ++rounds) {
            char buffer[64];
            const std::int32_t n = request->read_body(krel::array_ref<char>(buffer, sizeof buffer));
            if (n < 0)
                break;
            body.append(buffer, static_cast<std::size_t>(n));
            if (n > 0)
                continue;
            // Zero bytes can mean the end or just nothing yet. The end is ruled out first, since a
            // wait armed after it would have nothing to wait for.
            if (request->is_body_complete() || request->state() != request_state::connected)
                break;
            int calls = 0;
            if (!request->notify_can_read(count(calls)) || !loop.run_until([&] { return calls > 0; }))
                break;
        }
        return body;
    }
    std::string status() const {
        const krel::string& s = request->get_response().status_code;
        return std::string(s.data(), static_cast<std::size_t>(s.size()));
    }
    std::string first_note() const {
        if (request->errors().empty())
            return "";
        const krel::string& n = request->errors()[0].note;
        return std::string(n.data(), static_cast<std::size_t>(n.size()));
    }

    // Declared first, so it is built before the factory and the request and destroyed after them.
    loopback_test::test_loop loop;
    std::unique_ptr<krel::network::communicator2> factory;
    http::request_description description;
    std::unique_ptr<http::basic_request> request;
};

// A 204 answer has no body, so the exchange is over once its head is read.
const std::string ok_empty = "HTTP/1.1 204 No Content\r\n\r\n";

// Keeps the four bytes of the blank line, so the result compares equal to an expected head written
// out in full.
std::string head_of(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

TEST(HttpBasicRequest, TheUrlDecidesTheRequestLineAndTheHostHeader) {
    scripted_server server({{{ok_empty}}, {{ok_empty}}, {{ok_empty}}, {{ok_empty}}});
    const std::string port = std::to_string(server.port());
    struct row {
        std::string url;
        http::header_list headers;
        std::string expected;
    };
    // The value "elsewhere" must not reach the server. X-Kept shows that the other headers pass
    // through in their order.
    http::header_list lower_host;
    lower_host.push_back(http::header(krel::string("host"), krel::string("elsewhere")));
    lower_host.push_back(http::header(krel::string("X-Kept"), krel::string("1")));
    const row rows[] = {
        // No path, no scheme part beyond http: "/" is sent; the fragment never is.
        {"http://127.0.0.1:" + port, {}, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        {"HTTP://127.0.0.1:" + port + "/a/b?x=1&y=2#part", {},
         "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        // The caller's host header keeps its place and spelling but gets the computed value.
        {"http://127.0.0.1:" + port + "/", lower_host,
         "GET / HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\nX-Kept: 1\r\n\r\n"},
        // The port is compared and written as text: a leading zero stays (and opens a new connection).
        {"http://127.0.0.1:0" + port + "/z", {}, "GET /z HTTP/1.1\r\nHost: 127.0.0.1:0" + port + "\r\n\r\n"},
    };
    fixture f;
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        ASSERT_TRUE(f.send_head(r.url, r.headers)) << f.first_note();
        ASSERT_TRUE(f.read_head());
        EXPECT_EQ(f.status(), "204");
        // No read_body call is needed here, and the next row sends on the same request without a
        // reset.
        EXPECT_TRUE(f.request->is_body_complete());
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(head_of(seen[i]), rows[i].expected);
    // The first three rows share one host and port text and so one connection. The fourth, with
    // its leading zero, accounts for the second.
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpBasicRequest, BodyOutAndResponseInByteByByteWithTheBodyLeftForTheDecoder) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    std::vector<std::string> pieces{"HTTP/1.1 100 Continue\r\n\r\n"};
    // The head takes 39 bytes, so the cut at 30 falls inside the name Content-Length, after
    // "Content-Lengt". The last piece then carries 9 bytes of head and all 11 of the body, and the
    // body bytes that arrive with the head must not be lost.
    for (const std::string& byte : one_byte_each(answer.substr(0, 30)))
        pieces.push_back(byte);
    pieces.push_back(answer.substr(30)); // the rest of the head and the body in one packet
    scripted_server server({{pieces, 4}, {{ok_empty}}});
    fixture f;
    f.description.accept_compressed = true;
    f.request->reset(f.description);
    http::header_list headers;
    headers.push_back(http::header(krel::string("Content-Length"), krel::string("4")));
    // The caller asks for identity, yet the head is expected to carry "gzip, deflate", because
    // accept_compressed is on.
    headers.push_back(http::header(krel::string("Accept-Encoding"), krel::string("identity")));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
    ASSERT_TRUE(f.send_head(url, headers, "PUT"));
    EXPECT_EQ(f.request->write_body(array_const_ref<char>("data", 4)), 4);
    int written = 0;
    ASSERT_TRUE(f.request->notify_body_written(f.count(written)));
    EXPECT_EQ(written, 0); // never inside the call
    ASSERT_TRUE(f.loop.run_until([&] { return written > 0; }));
    // The interim answer comes first and has no body; the final one follows on the same connection.
    ASSERT_TRUE(f.read_head());
    EXPECT_EQ(f.status(), "100");
    ASSERT_TRUE(f.read_head());
    EXPECT_EQ(f.status(), "200");
    EXPECT_EQ(f.read_all_body(), "hello world");
    EXPECT_TRUE(f.request->is_body_complete());
    // The connection is reused for the next request to the same place.
    ASSERT_TRUE(f.send_head(url));
    ASSERT_TRUE(f.read_head());
    EXPECT_EQ(f.status(), "204");
    EXPECT_EQ(server.connections(), 1);
    const auto seen = server.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Accept-Encoding: gzip, deflate\r\n"), std::string::npos);
    EXPECT_EQ(seen[0].substr(seen[0].size() - 4), "data");
}

// A close before any response byte still fires the read callback, but it is reported through the
// state alone. The empty error list lets a caller tell it from a broken answer.
TEST(HttpBasicRequest, APeerThatClosesBeforeAnsweringLeavesDisconnectedNotError) {
    scripted_server server({scripted_server::close_after()});
    fixture f;
    ASSERT_TRUE(f.send_head("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(f.read_head());
    EXPECT_EQ(f.request->state(), request_state::disconnected);
    EXPECT_TRUE(f.request->errors().empty());
    char buffer[8];
    // Here the read gives 0, while in the error state it gives -1.
    EXPECT_EQ(f.request->read_body(krel::array_ref<char>(buffer, sizeof buffer)), 0);
    // Left only through reset.
    int calls = 0;
    // The URL is well formed. The call is refused for the state the request is in, as the note
    // shows.
    EXPECT_FALSE(f.request->write_header("GET", array_const_ref<char>("http://127.0.0.1:1/"), {}, f.count(calls)));
    EXPECT_EQ(f.first_note(), "Bad state.");
}

// An ill-formed head is discovered after the wait was armed, so that failure arrives through the
// callback. A bad URL or a second wait is discovered inside the call, which returns false instead.
TEST(HttpBasicRequest, RefusalsRecordTheFirstErrorAndNeverCallTheCallback) {
    scripted_server bad_head({{{"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"}}});
    fixture ill_formed;
    ASSERT_TRUE(ill_formed.send_head("http://127.0.0.1:" + std::to_string(bad_head.port()) + "/"));
    ASSERT_TRUE(ill_formed.read_head());
    EXPECT_EQ(ill_formed.request->state(), request_state::error_state);
    EXPECT_EQ(ill_formed.first_note(), "Ill-formed server response.");
    char buffer[8];
    EXPECT_EQ(ill_formed.request->read_body(krel::array_ref<char>(buffer, sizeof buffer)), -1);
    // The failed read above returned -1 without adding an error of its own.
    EXPECT_EQ(ill_formed.request->errors().size(), 1);

    const struct {
        const char* url;
        const char* note;
    } urls[] = {
        {"ftp://127.0.0.1/", "Unsupported scheme."},
        {"http:///path", "Missing host part."},
        {"http://127.0.0.1:99999/", "Invalid port number."},
    };
    // Each URL gets a fresh fixture, because the error state of one would spoil the next. Port
    // 99999 is above the largest possible port, 65535.
    for (const auto& u : urls) {
        SCOPED_TRACE(u.url);
        fixture f;
        int calls = 0;
        EXPECT_FALSE(f.request->write_header("GET", array_const_ref<char>(u.url), {}, f.count(calls)));
        // Gives the loop a chance to run a callback queued by mistake, which would show as a count
        // of 1.
        f.loop.run_for(10);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(f.first_note(), u.note);
        EXPECT_EQ(f.request->state(), request_state::error_state);
    }

    // A second wait for the same side while the first is armed.
    // It waits for body bytes that never come, so it never answers.
    scripted_server silent({scripted_server::close_after(1000)});
    fixture twice;
    ASSERT_TRUE(twice.send_head("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    int calls = 0;
    ASSERT_TRUE(twice.request->read_header(twice.count(calls)));
    // The second wait is not merely ignored: it moves the whole request to the error state.
    EXPECT_FALSE(twice.request->read_header(twice.count(calls)));
    EXPECT_EQ(twice.first_note(), "Callback already armed.");
    EXPECT_EQ(twice.request->state(), request_state::error_state);
}

TEST(HttpBasicRequest, SilenceLongerThanTheInactivityLimitFailsTheWaitingSideOnce) {
    krel::time::fake_clock clock; // before the loop, which reads it from the start
    scripted_server silent({scripted_server::close_after(1000)});
    fixture f;
    f.description.inactivity_timeout_ms = 1000;
    f.request->reset(f.description);
    ASSERT_TRUE(f.send_head("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    int calls = 0;
    ASSERT_TRUE(f.request->read_header(f.count(calls)));
    // Lets the wait settle before the clock jumps. Time on the fake clock moves only through
    // advance_ms.
    f.loop.run_for(20);
    clock.advance_ms(999);
    f.loop.run_for(20);
    EXPECT_EQ(calls, 0);
    // 999 ms stayed under the limit of 1000; these 2 more make 1001 and pass it.
    clock.advance_ms(2);
    ASSERT_TRUE(f.loop.run_until([&] { return calls > 0; }));
    // One more turn, so that a second notification for the same timeout would be counted.
    f.loop.run_for(20);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(f.request->state(), request_state::error_state);
    ASSERT_EQ(f.request->errors().size(), 1);
    EXPECT_EQ(f.request->errors()[0].error, http::error::make(http::error::request_timed_out));
}

} // namespace
