// The HTTP client's parsers, decoders, authentication and cookie jar against live servers started by
// the tests on 127.0.0.1 with free ports and stopped afterwards. nginx: one kept-alive connection
// carries plain, gzip-compressed chunked, HEAD and error responses; Basic authentication answers its
// challenge; redirects and Set-Cookie reach the jar. httpbin (Debian's python3-httpbin): Digest with
// qop auth and auth-int, its cookies sent back from the jar.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "http_test_support.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_auth.h"
#include "krel_net_http_basic_request.h"
#include "krel_net_http_client2.h"
#include "krel_net_http_client2_connector.h"
#include "krel_net_http_cookies.h"
#include "krel_net_http_legacy.h"
#include "krel_net_http_response_reader.h"
#include "krel_time.h"
#include "net_loopback_test_support.h"
#include "tcp_port_test_support.h"
#include "tls_openssl_peer.h"
#include "wait_test_support.h"

namespace http = krel::network::http;

namespace {

using krel_test::child_process;

constexpr char nginx_path[] = "/usr/sbin/nginx";

// Copies by length, so the text need not be terminated and zero bytes are kept.
std::string s(const krel::string& t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

using krel_test::free_tcp_port;

// Writes a small site, a password file and a complete configuration into the given folder, then
// runs nginx on them as a child process. The folder is owned by the caller and has to outlive this
// object, because nginx serves its files from there. Construction does not wait until the server
// listens; clients have to retry or wait for the port.
class nginx_server {
public:
    // With `tls`, the same site is served over TLS on tls_port() with that identity.
    explicit nginx_server(const krel_test::temp_folder& folder, const krel_test::test_identity* tls = nullptr)
        : _port(free_tcp_port()), _tls_port(tls ? free_tcp_port() : 0) {
        // Stays empty without an identity, so the configuration then has just the plain listen
        // line and tls_port() is 0.
        std::string tls_conf;
        if (tls) {
            krel_test::write_file(folder.path("server.crt"), tls->cert_pem);
            krel_test::write_file(folder.path("server.key"), tls->key_pem);
            tls_conf = "  listen 127.0.0.1:" + std::to_string(_tls_port) + " ssl;\n  ssl_certificate " +
                       folder.path("server.crt") + ";\n  ssl_certificate_key " + folder.path("server.key") +
                       ";\n";
        }
        // The directories come first because the files below are written into them.
        const std::string root = folder.path("www");
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/private").c_str(), 0755);
        // About 11 KB of similar lines: compressible enough for gzip to matter, and larger than
        // the 4096-byte receive buffers used below, so a plain response takes several reads.
        std::string text;
        for (int i = 0; i < 400; ++i)
            text += "line " + std::to_string(i) + " of the served text\n";
        body = text;
        krel_test::write_file(root + "/hello.txt", text);
        krel_test::write_file(root + "/private/secret.txt", "for members\n");
        // The password contains a space, so it must be quoted for the shell. The hash goes into
        // the password file that auth_basic_user_file names.
        const auto hash = krel_test::run_command("openssl passwd -apr1 " + krel_test::shell_quote(password));
        std::string line = hash.output;
        // An entry in the password file is one line of user and hash, so the line end printed by
        // openssl is removed before the entry is put together.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        krel_test::write_file(folder.path("htpasswd"), std::string(user) + ":" + line + "\n");
        // With daemon and master process off, nginx stays a single foreground process, so the
        // child that was started is the server itself. Log, pid and temporary paths all point into
        // the folder, so no system directory has to be writable. gzip_min_length 1 lets text of
        // any real size be compressed when the client accepts gzip.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
            folder.path("nginx.pid") +
            ";\nevents { worker_connections 16; }\nhttp {\n access_log off;\n"
            " client_body_temp_path " +
            folder.path("body") + ";\n proxy_temp_path " + folder.path("proxy") +
            ";\n"
            " fastcgi_temp_path " +
            folder.path("fcgi") + ";\n uwsgi_temp_path " + folder.path("uwsgi") +
            ";\n"
            " scgi_temp_path " +
            folder.path("scgi") +
            ";\n"
            " types { text/plain txt; }\n gzip on;\n gzip_min_length 1;\n gzip_types text/plain;\n"
            " keepalive_requests 100;\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(_port) + ";\n" + tls_conf + "  root " + root +
            ";\n"
            "  location /private/ { auth_basic \"Members Zone\"; auth_basic_user_file " +
            folder.path("htpasswd") +
            "; }\n"
            "  location = /old { return 301 /hello.txt; }\n"
            "  location = /cookie { add_header Set-Cookie \"sid=abc123; Path=/\"; return 200 \"set\"; }\n"
            " }\n}\n";
        krel_test::write_file(folder.path("nginx.conf"), conf);
        // The command line names the configuration written just above, so all files must be in
        // place before this point.
        _process = std::make_unique<child_process>(
            std::vector<std::string>{nginx_path, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
    }
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    std::uint16_t port() const { return _port; }
    // Zero when the server was built without an identity.
    std::uint16_t tls_port() const { return _tls_port; }

    // The password file and the tests both take the credentials from these two constants, so they
    // cannot drift apart.
    static constexpr const char* user = "member";
    static constexpr const char* password = "open sesame";
    // The exact content of hello.txt, which the tests compare with what they decoded.
    std::string body;

private:
    std::uint16_t _port;
    std::uint16_t _tls_port;
    std::unique_ptr<child_process> _process;
};

// Receives the errors of the response reader and keeps the first non-empty note, since later ones
// may just be consequences of it.
struct recorder final : http::decoder_error_sink {
    void set_state_error(const krel::error_value&, const krel::location&,
                         krel::array_const_ref<char> n) override {
        if (note.empty())
            note = std::string(std::string_view(n));
    }
    std::string note;
};

// A blocking loopback connection that reads one response at a time through the reader.
class connection {
public:
    // Retries for as long as wait_until allows. If the server does not come up, the descriptor
    // stays -1 and connected() is false, which callers check before they send anything.
    explicit connection(std::uint16_t port) {
        // The server may still be starting: connect once it listens.
        krel_test::wait_until([&] {
            // Each attempt gets a new socket, and a failed one is closed at once, so no
            // descriptors pile up during the retries.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(port);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
                _fd = fd;
            else
                ::close(fd);
            return _fd >= 0;
        });
    }
    ~connection() {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool connected() const { return _fd >= 0; }

    // An empty error means a complete response. The head is filled in on that path alone, while
    // the body may hold a decoded part after a failure. The stack field is the number of body
    // decoders that were in use.
    struct reply {
        http::response head;
        std::string body;
        std::string error;
        std::int32_t stack = 0;
    };

    // Sends the request text as it is, then alternates between parsing and receiving until the
    // response is complete. The method is passed separately because the reader needs it to know
    // that a HEAD answer has no body. A new reader serves each response, while _io lives on with
    // the connection.
    reply request(const std::string& method, const std::string& wire) {
        ::send(_fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        recorder sink;
        http::response_reader reader(sink);
        reply out;
        bool head_done = false;
        // Bounds the loop, so a peer that keeps sending without finishing, or one that has closed,
        // cannot hold the test forever.
        for (int rounds = 0; rounds < 1000; ++rounds) {
            if (!head_done) {
                const auto r = reader.read_head(_io, krel::array_const_ref<char>(method));
                if (r == http::response_reader::failed)
                    break;
                // An interim answer is skipped without receiving, because the next head may
                // already be in the buffer and a wait would then run into the timeout.
                if (r == http::response_reader::informational)
                    continue;
                // Stays false when the head is still incomplete; the round then falls through to
                // receive and tries again.
                head_done = r == http::response_reader::final_head;
            }
            if (head_done) {
                // Decoding starts in the same round as the end of the head, since the first read
                // often brings part of the body along. A response without a body finishes here
                // without any further read.
                const std::int32_t state = reader.run();
                out.body += s(reader.top()->output().data);
                // The output is moved over and cleared in every round; otherwise bytes from
                // earlier rounds would be appended again.
                reader.top()->output().data.clear();
                if (state == http::body_decoder::finished) {
                    out.stack = reader.stack_size();
                    reader.take_head(out.head);
                    return out;
                }
                if (state == http::body_decoder::failed)
                    break;
            }
            if (!receive())
                break;
        }
        // A timeout or a closed connection leaves no note with the sink, so a general text marks
        // the failure.
        out.error = sink.note.empty() ? "no complete response" : sink.note;
        return out;
    }

private:
    // False means that nothing came within five seconds or that the read failed. The end of the
    // stream returns true, because the decoder has to run once more to learn of it: a body
    // delimited by the close is complete only then.
    bool receive() {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n < 0)
            return false;
        if (n == 0)
            _io.end_of_stream = true;
        else
            _io.data.append(krel::array_const_ref<char>(buffer, static_cast<std::int32_t>(n)));
        return true;
    }

    int _fd = -1;
    // Belongs to the connection and not to one request, so bytes that were received but not yet
    // used are still there for the next response.
    http::body_buffer _io;
};

// client2's connector over plain blocking sockets, pumped by the test thread: each pump delivers what
// arrived, the posted messages and the engine's tick, until the request ends.
class pumped_connection;

// The engine owns the connections that connect returns; the connector just keeps a plain pointer
// to the newest one so that run can drive it. It has to outlive the engine, since a connection
// refers back to it when destroyed.
class pumped_connector final : public http::client2_connector {
public:
    std::unique_ptr<http::client2_connection> connect(const krel::network::address& to, bool tls,
                                                      http::body_buffer& io,
                                                      krel::callback<void()> data_received) override;
    // Runs the engine until it leaves Busy (or five seconds pass).
    void run(http::client2& c, http_test::queue_dispatcher& pump);

    // Not owned, and null whenever no connection is open; the connection's destructor clears it.
    pumped_connection* current = nullptr;
    // Counts successful connects, so a test can prove that several requests shared one socket.
    int connections = 0;
};

// One socket handed to the engine. Nothing happens on its own: step, called from the connector's
// run, is where notifications and received data reach the engine, on the test's own thread. The
// buffer belongs to the engine and is held by reference.
class pumped_connection final : public http::client2_connection {
public:
    pumped_connection(pumped_connector& owner, int fd, http::body_buffer& io, krel::callback<void()> data)
        : _owner(owner), _fd(fd), _io(io), _data(std::move(data)) {}
    ~pumped_connection() override {
        ::close(_fd);
        // Compared first, because a newer connection may already have taken the place, and that
        // one must stay reachable.
        if (_owner.current == this)
            _owner.current = nullptr;
    }
    std::uint32_t flags() const override { return _flags; }
    // The socket is blocking, so the bytes are with the system when the call returns. The
    // notification is just marked as due and comes with the next step, so the engine is not called
    // back from inside its own send.
    void send(krel::array_const_ref<char> bytes) override {
        ::send(_fd, bytes.data(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL);
        _changed = true;
    }
    // False is the true answer here, since send does not return with work outstanding.
    bool sending() const override { return false; }
    // The wished amount can be ignored because step delivers whatever has arrived, however little.
    void read_at_least(std::int32_t) override {}
    // Valid for one notification: step takes it out before calling it, and the engine registers
    // again if it wants another.
    void set_flags_notification(krel::callback<void()> changed) override { _notify = std::move(changed); }
    void append_errors(krel::error_stack&) const override {}
    std::int64_t read_time_ms() const override { return 0; }
    void reset_read_time() override {}
    // Plain TCP has no close_notify, so its absence cannot be reported.
    bool ended_without_close_notify() const override { return false; }

    // One round: a flag notification when one is due, then what the socket has.
    void step() {
        // A change stays due until a notification is registered, so one that happens in between is
        // not lost.
        if (_changed && _notify) {
            _changed = false;
            // Moved into a local and cleared before the call: the engine may register a new one or
            // destroy this connection from inside. For the same reason nothing touches a member
            // after the call.
            auto n = std::move(_notify);
            _notify = {};
            n();
            return;
        }
        pollfd p{_fd, POLLIN, 0};
        // After the end of the stream the socket would count as readable forever, so it is not
        // polled again. The wait of 20 ms keeps run from spinning while leaving the engine's tick
        // frequent.
        if (_flags & read_finished || ::poll(&p, 1, 20) != 1)
            return;
        char buffer[4096];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            _io.data.append(krel::array_const_ref<char>(buffer, static_cast<std::int32_t>(n)));
        } else {
            // A read error is treated like the end of the stream. The flag and the buffer both
            // record it, and the flag change is notified in the next step.
            _io.end_of_stream = true;
            _flags |= read_finished;
            _changed = true;
        }
        auto data = _data; // the engine may drop this connection from inside
        data();
    }

private:
    pumped_connector& _owner;
    int _fd;
    http::body_buffer& _io;
    krel::callback<void()> _data;
    krel::callback<void()> _notify;
    // The connector completes the connect before it builds this object, so the state starts as
    // connected.
    std::uint32_t _flags = connected;
    // Starts as due, so the first notification the engine registers tells it that the connection
    // is up.
    bool _changed = true;
};

// Ignores the TLS request and opens a plain blocking socket, which suits the http URLs of this
// test. The address is checked but not used: the socket goes to loopback in any case, and just the
// port is taken from the target.
std::unique_ptr<http::client2_connection> pumped_connector::connect(const krel::network::address& to, bool,
                                                                    http::body_buffer& io,
                                                                    krel::callback<void()> data_received) {
    EXPECT_EQ(to.ipv4, 0x7F000001u); // loopback only
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(to.port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        // A null pointer tells the engine that the connect failed; nothing is counted and current
        // keeps its value.
        return nullptr;
    }
    ++connections;
    auto c = std::make_unique<pumped_connection>(*this, fd, io, std::move(data_received));
    current = c.get();
    return c;
}

void pumped_connector::run(http::client2& c, http_test::queue_dispatcher& pump) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        pump.pump();
        if (c.state() != http::client_state::busy)
            return;
        // May be null before the first connect or after the engine dropped its connection. It is
        // read again in every round because the messages just pumped can change it.
        if (current)
            current->step();
        c.tick();
    }
}

// The extra text must consist of whole header lines, each with its own line end, because the blank
// line that closes the head follows directly. Without extra, the head is the request line and
// Host.
std::string get(const std::string& target, const std::string& extra = "", const char* method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Starts nginx and one connection for each test; the requests of a test share that connection. The
// test is skipped where nginx is not installed.
class HttpNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel_test::have_program(nginx_path))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(folder.valid());
        server = std::make_unique<nginx_server>(folder);
        link = std::make_unique<connection>(server->port());
        // The connection retries while nginx starts, so this check also waits for the server to be
        // ready.
        ASSERT_TRUE(link->connected());
    }

    // The folder is declared first and so destroyed last, after the connection and the server that
    // uses its files.
    krel_test::temp_folder folder;
    std::unique_ptr<nginx_server> server;
    std::unique_ptr<connection> link;
};

// The order of requests is part of the test: a response that was read too far or not far enough
// would spoil the one after it on the same connection.
TEST_F(HttpNginx, KeptAliveConnectionCarriesEveryFraming) {
    auto plain = link->request("GET", get("/hello.txt"));
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(s(plain.head.status_code), "200");
    EXPECT_EQ(plain.body, server->body);
    EXPECT_FALSE(http::connection_must_close(plain.head));

    // nginx compresses while sending and does not know the final size beforehand, so this answer
    // comes chunked, with gzip inside the chunks.
    auto zipped = link->request("GET", get("/hello.txt", "Accept-Encoding: gzip, deflate\r\n"));
    ASSERT_EQ(zipped.error, "");
    ASSERT_NE(http::find_value_nocase(zipped.head.headers, "Content-Encoding"), nullptr);
    EXPECT_EQ(s(*http::find_value_nocase(zipped.head.headers, "Content-Encoding")), "gzip");
    EXPECT_EQ(zipped.stack, 2); // chunked, then gzip
    EXPECT_EQ(zipped.body, server->body);

    // The answer describes the file but carries no body. A reader that waited for one would run
    // into the receive timeout and report an error.
    auto head = link->request("HEAD", get("/hello.txt", "", "HEAD"));
    ASSERT_EQ(head.error, "");
    EXPECT_EQ(head.body, "");

    auto missing = link->request("GET", get("/missing"));
    ASSERT_EQ(missing.error, "");
    EXPECT_EQ(s(missing.head.status_code), "404");
    EXPECT_NE(missing.body.find("404"), std::string::npos);

    auto moved = link->request("GET", get("/old"));
    ASSERT_EQ(moved.error, "");
    EXPECT_EQ(s(moved.head.status_code), "301");
    ASSERT_NE(http::find_value_nocase(moved.head.headers, "Location"), nullptr);
    // Searched and not compared, because nginx may send the target as an absolute URL.
    EXPECT_NE(s(*http::find_value_nocase(moved.head.headers, "Location")).find("/hello.txt"),
              std::string::npos);

    // Comes last because the server closes the connection after this answer.
    auto closing = link->request("GET", get("/hello.txt", "Connection: close\r\n"));
    ASSERT_EQ(closing.error, "");
    EXPECT_TRUE(http::connection_must_close(closing.head));
}

// Drives the authentication holder by hand in the order an engine would: select a method from the
// 401, give it the challenge, let it write its header, and confirm once the server has accepted.
TEST_F(HttpNginx, BasicAuthenticationAnswersTheChallenge) {
    http::client_credentials options;
    // Basic has to be allowed explicitly here because the connection is not encrypted.
    options.auth_methods = http::auth_basic_plain;
    http::client_authentication holder(options);
    holder.set_credentials(nginx_server::user, nginx_server::password);

    auto first = link->request("GET", get("/private/secret.txt"));
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(s(first.head.status_code), "401");
    holder.select_method(first.head.headers, false);
    ASSERT_NE(holder.current(), nullptr);
    ASSERT_TRUE(holder.current()->challenge(first.head.headers));
    http::header_list headers;
    holder.current()->authorize(headers, "GET", "/private/secret.txt", {});
    ASSERT_EQ(headers.size(), 1);
    auto second =
        link->request("GET", get("/private/secret.txt", "Authorization: " + s(headers[0].second) + "\r\n"));
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(s(second.head.status_code), "200");
    EXPECT_EQ(second.body, "for members\n");
    // Follows the accepted answer, as the StaleNonceStartsOver test does before it uses the method
    // again.
    holder.current()->confirm();

    // Wrong credentials: the server's second challenge is refused, so the 401 stands.
    holder.set_credentials(nginx_server::user, "wrong");
    // Selecting again starts the exchange over with the new password, reusing the first 401 as its
    // challenge. That challenge is accepted, since nothing has been answered with these
    // credentials yet.
    holder.select_method(first.head.headers, false);
    ASSERT_TRUE(holder.current()->challenge(first.head.headers));
    http::header_list wrong;
    holder.current()->authorize(wrong, "GET", "/private/secret.txt", {});
    auto third =
        link->request("GET", get("/private/secret.txt", "Authorization: " + s(wrong[0].second) + "\r\n"));
    ASSERT_EQ(s(third.head.status_code), "401");
    // The refusal is what keeps a client with a wrong password from repeating the same request
    // without end.
    EXPECT_FALSE(holder.current()->challenge(third.head.headers));
}

TEST_F(HttpNginx, SetCookieReachesTheJar) {
    const krel::time::parts now = krel::time::utc_now_calendar();
    // A literal address and a host name are both tried, since cookie matching by domain suffix
    // makes sense for names but not for addresses.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // A new jar for each host, so the second round cannot pass on the cookie of the first.
        http::cookies jar;
        auto reply = link->request("GET", "GET /cookie HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
        ASSERT_EQ(reply.error, "");
        // All headers are walked instead of looking one up by name, because a response may carry
        // Set-Cookie more than once.
        for (const auto& h : reply.head.headers)
            if (krel::equals_nocase(h.first, "Set-Cookie"))
                jar.set_cookie(host, "/cookie", h.second, now);
        krel::string header;
        jar.cookie_header(header, "http", host, "/hello.txt");
        // The jar sends back name and value; the Path attribute is used for matching and is not
        // repeated to the server.
        EXPECT_EQ(s(header), "sid=abc123");
    }
}

TEST_F(HttpNginx, Client2EngineEndToEnd) {
    // Messages that the engine posts wait in this queue until the connector's run pumps it, so
    // everything happens on the test thread in a fixed order.
    auto dispatcher = krel::make_shared<http_test::queue_dispatcher>();
    pumped_connector connector;
    http::client_options options;
    options.max_redirects = 1;
    options.credentials.user_name = nginx_server::user;
    options.credentials.password = nginx_server::password;
    options.credentials.auth_methods = http::auth_basic_plain;
    http::cookies jar;
    // Takes the connector by reference and the jar by pointer; both are declared earlier and so
    // outlive the engine.
    http::client2 c(dispatcher, connector, options, &jar);
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    int completions = 0;
    // Runs one request to its end. The request and response objects are local, which works because
    // run returns after the engine has left busy; results are read from the engine afterwards.
    auto fetch = [&](const std::string& path) {
        http::request_body body;
        http::response_body out;
        EXPECT_TRUE(c.start("GET", std::string_view(base + path), {}, body, out,
                            krel::make_message([&completions] { ++completions; })));
        connector.run(c, *dispatcher);
        return c.state();
    };
    // gzip over chunked, then a redirect, Basic authentication and a cookie, all on one connection.
    ASSERT_EQ(fetch("/hello.txt"), http::client_state::done);
    EXPECT_EQ(s(c.get_response_body().text), server->body);
    ASSERT_EQ(fetch("/old"), http::client_state::done);
    EXPECT_EQ(s(c.get_response().status_code), "200");
    EXPECT_EQ(s(c.get_response_body().text), server->body);
    // The 401 and the repeated request happen inside this one fetch; the caller sees just the
    // final answer.
    ASSERT_EQ(fetch("/private/secret.txt"), http::client_state::done);
    EXPECT_EQ(s(c.get_response_body().text), "for members\n");
    ASSERT_EQ(fetch("/cookie"), http::client_state::done);
    krel::string cookie;
    jar.cookie_header(cookie, "http", "127.0.0.1", "/");
    EXPECT_EQ(s(cookie), "sid=abc123");
    // One completion for each fetch, although the redirect and the authentication took more than
    // one request.
    EXPECT_EQ(completions, 4);
    // Redirect, challenge and retry all stayed on the first socket.
    EXPECT_EQ(connector.connections, 1);
}

// client2 over the socket factory: names from the factory's hosts file, plain TCP and TLS sockets of
// the factory, its certificate store deciding whether the server is trusted.
class HttpOverTheSocketFactory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel_test::have_program(nginx_path))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(folder.valid());
        // The name must agree with the hosts entry and with the URLs below, since the client
        // checks the certificate against the host it asked for.
        identity = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
        server = std::make_unique<nginx_server>(folder, &identity);
        // Both ports must be open before a test starts, because unlike the raw connection above
        // the client is given no retry loop.
        for (const std::uint16_t port : {server->port(), server->tls_port()})
            ASSERT_TRUE(wait_listening(port));
        krel_test::write_file(folder.path("hosts"), "127.0.0.1 server.test\n");
        // The detector is a stub, and names resolve through a hosts file written by the test, so
        // server.test leads to loopback without a real DNS entry.
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<loopback_test::no_detector>();
        env.hosts_file_path = krel::string(folder.path("hosts").c_str());
        factory = std::make_unique<krel::network::communicator2>(std::move(env), loop.dispatcher());
    }
    // Also runs after a skipped SetUp, where the factory is still null and reset does nothing.
    // Otherwise the factory goes first and the loop delivers what it had posted before the loop
    // itself is destroyed.
    void TearDown() override {
        factory.reset();
        loop.run_for(10);
    }

    static bool wait_listening(std::uint16_t port) { return krel_test::wait_tcp_listening(port); }

    // Replaces the factory's store with one that holds the CA of this identity, not the server
    // certificate itself, so trust is decided by the chain.
    void trust(const krel_test::test_identity& id) {
        factory->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
            krel::array_const_ref<char>(id.ca_pem.data(), id.ca_pem.size())));
    }

    // Runs one request to its end; the engine's state then.
    http::client_state fetch(http::client2& c, const std::string& url) {
        // These locals live until the completion has run or the wait has given up; the received
        // text is read from the client afterwards.
        http::request_body body;
        http::response_body out;
        bool done = false;
        EXPECT_TRUE(c.start("GET", std::string_view(url), {}, body, out,
                            krel::make_message([&done] { done = true; })));
        EXPECT_TRUE(loop.run_until([&] { return done; }, 10000));
        return c.state();
    }

    // Joins the notes with semicolons, for the messages of failed checks.
    std::string errors(const http::client2& c) {
        krel::error_stack e;
        c.append_errors(e);
        std::string text;
        for (const auto& entry : e)
            text += std::string(entry.note.data(), static_cast<std::size_t>(entry.note.size())) + ";";
        return text;
    }

    krel_test::temp_folder folder;
    krel_test::test_identity identity;
    std::unique_ptr<nginx_server> server;
    loopback_test::test_loop loop;
    std::unique_ptr<krel::network::communicator2> factory;
};

TEST_F(HttpOverTheSocketFactory, PlainRequestsShareOneFactorySocketFoundThroughTheHostsFile) {
    // Declared ahead of the client that uses it, and kept apart from it so that the test can read
    // the connection count at the end.
    http::socket_factory_connector connector(*factory);
    http::client_options options;
    options.max_redirects = 1;
    options.credentials.user_name = nginx_server::user;
    options.credentials.password = nginx_server::password;
    // Needed because the protected page is fetched without TLS.
    options.credentials.auth_methods = http::auth_basic_plain;
    http::client2 c(loop.dispatcher(), connector, options);
    const std::string base = "http://server.test:" + std::to_string(server->port());
    ASSERT_EQ(fetch(c, base + "/hello.txt"), http::client_state::done) << errors(c);
    EXPECT_EQ(s(c.get_response_body().text), server->body);
    ASSERT_EQ(fetch(c, base + "/old"), http::client_state::done) << errors(c);
    EXPECT_EQ(s(c.get_response_body().text), server->body);
    ASSERT_EQ(fetch(c, base + "/private/secret.txt"), http::client_state::done) << errors(c);
    EXPECT_EQ(s(c.get_response_body().text), "for members\n");
    // Three fetches, one with a redirect and one with a challenge, and still a single socket.
    EXPECT_EQ(connector.connection_count(), 1);
}

TEST_F(HttpOverTheSocketFactory, HttpsGoesOverTheFactorysTlsSocketsAndTrustsOnlyItsStore) {
    const std::string url = "https://server.test:" + std::to_string(server->tls_port()) + "/hello.txt";
    {
        // The inner blocks end the life of each client before the store is exchanged, so the
        // second client starts without a connection that was trusted earlier.
        trust(identity);
        http::client2 c(*factory, http::client_options());
        ASSERT_EQ(fetch(c, url), http::client_state::done) << errors(c);
        EXPECT_EQ(s(c.get_response().status_code), "200");
        EXPECT_EQ(s(c.get_response_body().text), server->body);
        // Kept alive over TLS as well.
        ASSERT_EQ(fetch(c, url), http::client_state::done) << errors(c);
        EXPECT_EQ(s(c.get_response_body().text), server->body);
    }
    {
        // A store that anchors another CA: the server is refused and the request fails.
        trust(krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test"));
        // The other identity carries the same host name, so the issuing CA is the one thing that
        // can cause the refusal.
        http::client2 c(*factory, http::client_options());
        EXPECT_EQ(fetch(c, url), http::client_state::error);
        // An empty status shows that no response was received at all: the failure came before
        // HTTP.
        EXPECT_EQ(s(c.get_response().status_code), "");
    }
}

// Works one level below the clients, where the caller drives each step: write the header, wait,
// read the header, wait, then read the body piece by piece and ask for a notification whenever
// nothing is ready.
TEST_F(HttpOverTheSocketFactory, TheBasicRequestDecodesAGzippedChunkedBodyOverTls) {
    trust(identity);
    http::request_description description; // asks for compressed answers
    http::basic_request request(*factory, description, "test ");
    int calls = 0;
    // One counter serves all steps, so the expected value rises from step to step: 1 after the
    // write, 2 after the header, more during the body.
    const auto counted = http::basic_request::notification([&calls](http::basic_request&) { ++calls; });
    const std::string url = "https://server.test:" + std::to_string(server->tls_port()) + "/hello.txt";
    ASSERT_TRUE(request.write_header("GET", std::string_view(url), {}, counted));
    ASSERT_TRUE(loop.run_until([&] { return calls == 1; }, 10000));
    ASSERT_EQ(request.state(), http::basic_request::state_type::connected);
    ASSERT_TRUE(request.read_header(counted));
    ASSERT_TRUE(loop.run_until([&] { return calls == 2; }, 10000));
    ASSERT_NE(http::find_value_nocase(request.get_response().headers, "Content-Encoding"), nullptr);
    std::string body;
    while (!request.is_body_complete() && request.state() == http::basic_request::state_type::connected) {
        // Much smaller than the body of about 11 KB, so at least 22 reads are needed and decoding
        // has to stop and resume between them.
        char buffer[512];
        const std::int32_t n = request.read_body(krel::array_ref<char>(buffer, sizeof buffer));
        ASSERT_GE(n, 0);
        body.append(buffer, static_cast<std::size_t>(n));
        // Zero bytes means that nothing is decoded yet, not that the body has ended;
        // is_body_complete tells the two apart.
        if (n == 0 && !request.is_body_complete()) {
            // Taken before the registration, so a notification that comes right away is counted as
            // well.
            const int before = calls;
            ASSERT_TRUE(request.notify_can_read(counted));
            ASSERT_TRUE(loop.run_until([&] { return calls > before; }, 10000));
        }
    }
    EXPECT_EQ(body, server->body);
}

TEST_F(HttpOverTheSocketFactory, TheLegacyEngineServesTheSameSiteOverTls) {
    trust(identity);
    http::client_options options;
    options.use_legacy = true;
    options.max_redirects = 1;
    options.credentials.user_name = nginx_server::user;
    options.credentials.password = nginx_server::password;
    // The same handle serves all three fetches, so the legacy engine also has to carry its state
    // over from one request to the next.
    http::client handle(*factory, nullptr, options, "test ");
    const std::string base = "https://server.test:" + std::to_string(server->tls_port());
    // The lambda hides the fixture's fetch, which takes a client2; this one goes through the
    // general handle with its own callback type.
    const auto fetch = [&](const std::string& path) {
        http::request_body body;
        http::response_body out;
        int calls = 0;
        EXPECT_TRUE(handle.start("GET", std::string_view(base + path), {}, body, out,
                                 krel::callback<void(http::client&)>([&calls](http::client&) { ++calls; })));
        EXPECT_TRUE(loop.run_until([&] { return calls > 0; }, 10000));
        return handle.state();
    };
    // gzip over chunked, a redirect, and Basic authentication (allowed over TLS by default).
    ASSERT_EQ(fetch("/hello.txt"), http::client_state::done);
    EXPECT_EQ(s(handle.get_response_body().text), server->body);
    ASSERT_EQ(fetch("/old"), http::client_state::done);
    EXPECT_EQ(s(handle.get_response().status_code), "200");
    EXPECT_EQ(s(handle.get_response_body().text), server->body);
    ASSERT_EQ(fetch("/private/secret.txt"), http::client_state::done);
    EXPECT_EQ(s(handle.get_response().status_code), "200");
    EXPECT_EQ(s(handle.get_response_body().text), "for members\n");
}

constexpr char system_python[] = "/usr/bin/python3";

// Being able to import the module is what counts, so Python is asked directly. Its error output is
// dropped because a missing package leads to a skip and is not a failure.
bool have_httpbin() {
    return krel_test::have_program(system_python) &&
           krel_test::run_command(std::string(system_python) + " -c 'import httpbin.core' 2>/dev/null")
                   .status == 0;
}

// Requests to one httpbin path, each on a new connection (its server closes them), carrying the
// cookies that earlier answers set.
class httpbin_path {
public:
    httpbin_path(std::uint16_t port, std::string path) : _port(port), _path(std::move(path)) {}

    // The constructor of the connection retries, so the first call also waits for httpbin to
    // start. Cookies are taken from the jar before the request and stored after it, so a later
    // call sends what this one received.
    connection::reply get_with(const std::string& authorization = "") {
        connection link(_port);
        EXPECT_TRUE(link.connected());
        krel::string cookie;
        _jar.cookie_header(cookie, "http", "127.0.0.1", std::string_view(_path));
        std::string head;
        if (!authorization.empty())
            head += "Authorization: " + authorization + "\r\n";
        if (!cookie.empty())
            head += "Cookie: " + s(cookie) + "\r\n";
        auto reply = link.request("GET", get(_path, head));
        for (const auto& h : reply.head.headers)
            if (krel::equals_nocase(h.first, "Set-Cookie"))
                _jar.set_cookie("127.0.0.1", std::string_view(_path), h.second,
                                krel::time::utc_now_calendar());
        return reply;
    }

    // The Authorization value the method writes now.
    std::string answer(http::client_authentication::method& m) {
        // The method writes into an empty list, so its header is the first entry; an empty result
        // means it wrote none.
        http::header_list headers;
        m.authorize(headers, "GET", std::string_view(_path), {});
        return headers.empty() ? std::string() : s(headers[0].second);
    }

private:
    std::uint16_t _port;
    std::string _path;
    http::cookies _jar;
};

// Spaces are removed first so that the check does not depend on how the JSON is laid out:
// "authenticated": true and "authenticated":true both match. Status and body must agree.
bool authenticated(const connection::reply& r) {
    std::string compact = r.body;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    return s(r.head.status_code) == "200" && compact.find("\"authenticated\":true") != std::string::npos;
}

class HttpHttpbin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_httpbin())
            GTEST_SKIP() << "python3-httpbin is not installed (scripts/install-deps.sh)";
        port = free_tcp_port();
        // The process is started without waiting for its port; the first connection does that by
        // retrying.
        server = std::make_unique<child_process>(std::vector<std::string>{
            system_python, "-m", "httpbin.core", "--host", "127.0.0.1", "--port", std::to_string(port)});
    }

    std::uint16_t port = 0;
    std::unique_ptr<child_process> server;
};

TEST_F(HttpHttpbin, DigestAnswersTheChallenge) {
    // Two accepted rows cover both kinds of qop, and the third shows that a wrong password ends in
    // a refusal and not in another attempt.
    const struct {
        const char* qop;
        const char* password;
        bool accepted;
    } cases[] = {{"auth", "passwd", true}, {"auth-int", "passwd", true}, {"auth", "wrong", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.qop) + " " + c.password);
        httpbin_path target(port, std::string("/digest-auth/") + c.qop + "/user/passwd/MD5");
        http::client_credentials options;
        // A new holder for each case, so no nonce or earlier answer carries over.
        http::client_authentication holder(options);
        holder.set_credentials("user", c.password);
        auto first = target.get_with();
        ASSERT_EQ(first.error, "");
        ASSERT_EQ(s(first.head.status_code), "401");
        holder.select_method(first.head.headers, false);
        ASSERT_NE(holder.current(), nullptr);
        ASSERT_TRUE(holder.current()->challenge(first.head.headers));
        // The first get_with received cookies along with the challenge; this one sends them back
        // together with the answer.
        auto second = target.get_with(target.answer(*holder.current()));
        ASSERT_EQ(second.error, "");
        EXPECT_EQ(authenticated(second), c.accepted) << second.body;
        if (!c.accepted) {
            EXPECT_EQ(s(second.head.status_code), "401");
            // The server challenges again, but the method has already answered with these
            // credentials and declines, so the 401 is final.
            EXPECT_FALSE(holder.current()->challenge(second.head.headers));
        }
    }
}

// The server calls the nonce stale after one use: the next answer starts over with a fresh nonce
// and nonce count 1, and is accepted.
TEST_F(HttpHttpbin, StaleNonceStartsOver) {
    // The last segment of the path is how many uses httpbin allows for a nonce before it calls it
    // stale.
    httpbin_path target(port, "/digest-auth/auth/user/passwd/MD5/1");
    http::client_credentials options;
    http::client_authentication holder(options);
    holder.set_credentials("user", "passwd");
    auto first = target.get_with();
    ASSERT_EQ(s(first.head.status_code), "401");
    holder.select_method(first.head.headers, false);
    ASSERT_NE(holder.current(), nullptr);
    ASSERT_TRUE(holder.current()->challenge(first.head.headers));
    ASSERT_TRUE(authenticated(target.get_with(target.answer(*holder.current()))));
    holder.current()->confirm();

    // Answers with the nonce that was already used once, which is what brings the stale reply.
    auto stale = target.get_with(target.answer(*holder.current()));
    ASSERT_EQ(s(stale.head.status_code), "401");
    const krel::string* challenge = http::find_value_nocase(stale.head.headers, "WWW-Authenticate");
    ASSERT_NE(challenge, nullptr);
    EXPECT_NE(s(*challenge).find("stale=TRUE"), std::string::npos) << s(*challenge);
    // Accepted, unlike the repeated challenge after a wrong password: stale says that the nonce
    // was the trouble, not the credentials.
    ASSERT_TRUE(holder.current()->challenge(stale.head.headers));
    // Kept in a variable because each call to answer has the method write a new header, and the
    // text checked here must be the one that is sent.
    const std::string fresh = target.answer(*holder.current());
    EXPECT_NE(fresh.find("nc=00000001"), std::string::npos) << fresh;
    EXPECT_TRUE(authenticated(target.get_with(fresh)));
}

// One HTTPS answer from OpenSSL on 127.0.0.1, then the end of the connection with or without the
// TLS close_notify alert: what a network cut or an attacker's reset looks like to the client.
class tls_closing_server {
public:
    // The thread starts in the body, after all members have been initialized, so serve finds the
    // listener, the options and the answer ready. The port is known as soon as the object exists.
    tls_closing_server(const krel_test::test_identity& id, std::string answer, bool close_notify)
        : _answer(std::move(answer)), _close_notify(close_notify) {
        _options.certificate_pem = id.cert_pem;
        _options.key_pem = id.key_pem;
        _thread = std::thread([this] { serve(); });
    }
    // The flag ends both loops of serve within about one poll of 10 ms. Before a client has
    // connected, the join can last as long as the accept, up to five seconds.
    ~tls_closing_server() {
        _stop = true;
        _thread.join();
    }
    std::uint16_t port() const { return _listener.port; }

private:
    // Runs on the server's own thread: handshake, request, one answer, then the end of the sending
    // side. It leaves the judgement to the test and returns quietly if no client comes.
    void serve() {
        const int fd = _listener.accept_one(5000);
        if (fd < 0)
            return;
        krel_test::openssl_peer peer(_options);
        std::string request;
        bool answered = false;
        // Passes on what OpenSSL has produced so far. Nothing to send counts as success, so false
        // means that the connection is broken.
        const auto send_output = [&] {
            const krel_test::bytes wire = peer.take_output();
            return wire.empty() || ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) >= 0;
        };
        // Rounds of up to 10 ms each, so an idle peer is given up after about five seconds, and
        // the stop flag is noticed quickly.
        for (int rounds = 0; !_stop && rounds < 500; ++rounds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) {
                unsigned char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                peer.feed(krel_test::bytes(buffer, buffer + n));
            }
            // Runs in every round, with or without new input, so the handshake advances and its
            // output is ready for the send below.
            peer.step();
            const krel_test::bytes got = peer.take_received();
            request.append(got.begin(), got.end());
            // The end of the head is the end of the request, because the test sends a GET without
            // a body.
            if (!answered && request.find("\r\n\r\n") != std::string::npos) {
                peer.write(krel_test::bytes(_answer.begin(), _answer.end()));
                answered = true;
                // Processes the answer before the shutdown is asked for, so the alert follows the
                // last byte of the body and cannot come before it.
                peer.step();
                if (_close_notify)
                    peer.shutdown();
                // Answer and alert, if there is one, leave in a single send, and then the exchange
                // is over.
                send_output();
                break;
            }
            if (!send_output())
                break;
        }
        // Closing with the client's bytes unread would answer them with a reset, which may reach the
        // client before the answer does. Only the sending side ends here; the socket closes once the
        // client has closed its own.
        ::shutdown(fd, SHUT_WR);
        const auto end = std::chrono::steady_clock::now() + krel_test::wait_deadline;
        // Reads and drops what the client still sends. The deadline keeps the thread from waiting
        // forever for a client that does not close.
        while (!_stop && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            unsigned char buffer[4096];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        ::close(fd);
    }

    krel_test::openssl_peer_options _options;
    std::string _answer;
    bool _close_notify;
    loopback_test::tcp_listener _listener;
    // Written by the test thread and read by the serving one, hence atomic.
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST(HttpsCloseNotify, ABodyEndedByTheCloseCountsOnlyWithCloseNotify) {
    // RFC 8446 section 6.1: without close_notify the end of the stream may be a cut. A body with its
    // own length or chunked framing shows its end itself and keeps the tolerance. Both engines, the
    // legacy one over the socket factory's TLS adapter.
    const krel_test::test_identity id =
        krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    // The four replies carry the same 14 bytes, given as 14 in Content-Length and as e in the
    // chunk header. The two fields after the text say how the server ends the connection and
    // whether the body counts as complete.
    const struct {
        const char* name;
        std::string answer;
        bool close_notify;
        bool complete;
    } cases[] = {
        {"close-delimited with close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body",
         true, true},
        {"close-delimited without close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body",
         false, false},
        {"length without close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nthe whole body", false,
         true},
        {"chunked without close_notify",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\nthe whole body\r\n0\r\n\r\n", false,
         true},
    };
    for (const bool legacy : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(legacy ? "legacy, " : "client2, ") + c.name);
            // Each server answers a single connection, so every case needs its own, along with a
            // new factory.
            tls_closing_server server(id, c.answer, c.close_notify);
            krel_test::temp_folder folder;
            krel_test::write_file(folder.path("hosts"), "127.0.0.1 server.test\n");
            // Declared before the factory, whose dispatcher it provides, and so destroyed after
            // it.
            loopback_test::test_loop loop;
            krel::network::communicator2::environment env;
            env.interface_detector = krel::make_shared<loopback_test::no_detector>();
            env.hosts_file_path = krel::string(folder.path("hosts").c_str());
            auto factory = std::make_unique<krel::network::communicator2>(std::move(env), loop.dispatcher());
            factory->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
                krel::array_const_ref<char>(id.ca_pem.data(), static_cast<std::int32_t>(id.ca_pem.size()))));
            {
                // The block ends the client's life before the factory is reset below.
                http::client_options options;
                options.use_legacy = legacy;
                http::client client(*factory, nullptr, options, "test ");
                http::request_body body;
                http::response_body out;
                bool done = false;
                const std::string url = "https://server.test:" + std::to_string(server.port()) + "/";
                ASSERT_TRUE(client.start(
                    "GET", std::string_view(url), {}, body, out,
                    krel::callback<void(http::client&)>([&done](http::client&) { done = true; })));
                ASSERT_TRUE(loop.run_until([&] { return done; }, 10000));
                // The same end without the alert fails the close-delimited body and is tolerated
                // for the other two framings.
                EXPECT_EQ(client.state(), c.complete ? http::client_state::done : http::client_state::error);
                krel::error_stack e;
                client.append_errors(e);
                // The notes are checked just for the failing case; a complete body is compared
                // with its text instead.
                if (c.complete) {
                    EXPECT_EQ(s(client.get_response_body().text), "the whole body");
                } else {
                    // client2 names the cause first; the legacy engine's own entries come before it.
                    bool noted = false;
                    // Searched through the whole stack because this holds for both engines,
                    // whatever else they add around the cause.
                    for (std::int32_t i = 0; i < e.size(); ++i)
                        noted = noted || s(e[i].note) == "Unexpected end of stream without TLS close_notify.";
                    krel::string all;
                    e.to_string(all);
                    EXPECT_TRUE(noted) << s(all);
                    // Guards the access to entry 0 below, which would not exist on an empty stack.
                    ASSERT_FALSE(e.empty());
                    if (!legacy) {
                        EXPECT_EQ(s(e[0].note), "Unexpected end of stream without TLS close_notify.");
                    }
                }
            }
            // After the client and before the loop: the factory posts through the loop's
            // dispatcher, and the short run lets that work finish.
            factory.reset();
            loop.run_for(10);
        }
    }
}

} // namespace
