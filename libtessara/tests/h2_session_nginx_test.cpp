// Sessions against nginx over TLS, started by the test on 127.0.0.1 with a certificate from a test CA
// made here with openssl, and stopped by its PID. The server's access log shows what reached it: the
// connection number and its request count (keep-alive reuse), and the request headers that matter.
//
// The client side of each test runs in a child of the test process: the socket factory's TLS checks
// start the core library's worker threads, and a later test that forks the process for a fresh start
// must not inherit a pool whose threads it does not have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "no_interfaces_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "server_test_ca_support.h"
#include "krel_certificate_store.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "sdk_test_support.h"
#include "shared/H2/H2Session.h"
#include "tcp_port_test_support.h"
#include "wait_test_support.h"

namespace {

using namespace Rurezizer::H2;
namespace http = krel::network::http;

// Drives real HTTP/1.1 sessions against a local nginx and checks both ends: the answers the client
// hands over and the requests the server logged. SetUp writes the certificates, content,
// configuration and hosts file into a temporary folder and starts the server in the parent
// process. A test body then runs through inChild(), which builds the message pump and communicator
// that sessions need. Inside it, make() or Session::create() gives a session, fetch() pumps one
// request to its answer, and accessLog() reads back what the server saw. Sessions must end with
// the body, since the communicator they refer to is destroyed right after it.
constexpr char nginxPath[] = "/usr/sbin/nginx";

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

using sdk_test::NoInterfaces;

// One line of the access log: connection, its request number, then the quoted fields.
struct LogLine {
    long connection = 0;
    // Counted by nginx from 1 within a connection, so three requests over one kept-alive
    // connection show 1, 2, 3, while a fresh connection starts at 1 again.
    long request = 0;
    // Request line, Content-Type, Connection, Keep-Alive, Accept-Encoding, User-Agent, Accept-Language, Date.
    std::vector<std::string> fields;
};

// The server belongs to the parent process, while the pump and communicator exist only in the
// child. Expectations about the client therefore have to be made inside the body given to
// inChild().
class H2OverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without nginx skips these tests instead of failing them.
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(folder.valid());
        // Has to come before the server starts, because the configuration names the certificate
        // and key files made here.
        makeTestCa();
        const std::string www = folder.path("www");
        ::mkdir(www.c_str(), 0755);
        ::mkdir((www + "/slow").c_str(), 0755);
        // Three hundred similar lines compress well, and their numbering makes lost or reordered
        // text show up when the decoded body is compared.
        for (int i = 0; i < 300; ++i)
            body += "line " + std::to_string(i) + " of the served text\n";
        krel_test::write_file(www + "/hello.txt", body);
        // At the 32k per second set for /slow/, these 4 MiB take about 128 seconds (4194304 /
        // 32768), so a download is sure to be unfinished when a test cancels it.
        krel_test::write_file(www + "/slow/big.bin", std::string(4 << 20, 'x'));
        // Chosen before the configuration is composed, since the number goes into both the listen
        // line and the proxy address.
        port = krel_test::free_tcp_port();
        // With daemon and master process off, the server is the very process started below, so
        // stopping that one stops everything. The temporary paths point into the test folder, so
        // no system directory has to be writable. The order of the fields in log_format is what
        // accessLog() and the tests' field indexes rely on: a field added in the middle shifts
        // them all.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
            folder.path("nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n"
            " log_format h2 '$connection $connection_requests \"$request\" \"$http_content_type\" "
            "\"$http_connection\" \"$http_keep_alive\" \"$http_accept_encoding\" \"$http_user_agent\" "
            "\"$http_accept_language\" \"$http_date\"';\n"
            " access_log " +
            folder.path("access.log") +
            " h2;\n"
            " client_body_temp_path " +
            folder.path("body") + ";\n proxy_temp_path " + folder.path("proxy") +
            ";\n"
            " fastcgi_temp_path " +
            folder.path("fcgi") + ";\n uwsgi_temp_path " + folder.path("uwsgi") +
            ";\n"
            " scgi_temp_path " +
            folder.path("scgi") +
            ";\n"
            " types { text/plain txt; application/octet-stream bin; }\n"
            " gzip on;\n gzip_min_length 1;\n gzip_types text/plain;\n keepalive_timeout 60;\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(port) +
            " ssl;\n"
            "  ssl_certificate " +
            folder.path("server.crt") + ";\n  ssl_certificate_key " + folder.path("server.key") +
            ";\n"
            "  root " +
            www +
            ";\n"
            // A bare `return` may answer before the body is in, which krel's client rightly calls a
            // violation; passed through nginx's own proxy the answer comes only once the body was read.
            "  location = /post { proxy_pass https://127.0.0.1:" +
            std::to_string(port) +
            "/posted; }\n"
            "  location = /posted { access_log off; return 200 \"posted\\n\"; }\n"
            "  location = /missing { default_type application/json; return 404 '{\"error\":\"none\"}'; }\n"
            "  location = /private { add_header X-Private \"1\"; add_header Connection \"X-Private\"; return "
            "200 \"p\"; }\n"
            "  location /slow/ { limit_rate 32k; }\n"
            " }\n}\n";
        krel_test::write_file(folder.path("nginx.conf"), conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
        // Without this wait the first request could arrive before nginx listens and be refused.
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));

        // Requests use a host name rather than the address, so the name has to resolve without
        // DNS. inChild() passes this file to the communicator.
        krel_test::write_file(folder.path("hosts"), "127.0.0.1 server.test\n");
    }

    // Runs the client side in a fresh child; its failures fail the test.
    void inChild(const std::function<void()>& body) {
        // Only the exit status comes back to the parent; values that the body writes to captured
        // variables or to the fixture stay in the child.
        EXPECT_EQ(sdk_test::exitStatusOfFreshProcess([&] {
                      pump = std::make_unique<krel::message_pump>();
                      krel::network::communicator2::environment env;
                      env.interface_detector = krel::make_shared<NoInterfaces>();
                      env.hosts_file_path = krel::string(folder.path("hosts").c_str());
                      network = std::make_unique<krel::network::communicator2>(std::move(env));
                      const std::string ca = krel_test::read_file(folder.path("ca.crt"));
                      // Makes the communicator trust the CA created for this run; without it the
                      // server's certificate would be rejected, as no public authority signed it.
                      network->set_certificate_store(
                          krel::public_key_cryptography::make_trusted_certificate_store(
                              krel::array_const_ref<char>(ca.data(), static_cast<std::int32_t>(ca.size()))));
                      body();
                      // The communicator goes while the pump still exists, and the last run then
                      // handles whatever messages its shutdown left queued.
                      network.reset();
                      pump->run_until_idle();
                  }),
                  0);
    }

    // Leaves ca.crt for the client, and server.crt with server.key for nginx, in the test folder.
    // The comparison with the expected output turns a failed openssl run into a test failure.
    void makeTestCa() { ASSERT_EQ(server_test_ca::make(folder.path(""), "H2 Test CA"), "made\n"); }

    // Up to four connections are allowed, so when a test sees a single one it is due to reuse and
    // not to the limit. Other options keep their defaults.
    krel::shared_ptr<Session> make() {
        Options o;
        o.maxConnections = 4;
        return Session::create(o, *network, "test");
    }

    std::string url(const std::string& path) const {
        return "https://server.test:" + std::to_string(port) + path;
    }

    // Runs one request to its answer.
    krel::auto_ptr<Response> fetch(Session& session, Request request,
                                   Callbacks::ProgressCallback upload = {}) {
        krel::auto_ptr<Response> answer;
        bool done = false;
        Callbacks c;
        c.onUploadProgress = std::move(upload);
        // The callback writes to locals of this function, which is sound because the handle below
        // is declared last and so released first, ending the request before those locals go.
        c.setOnResponse([&](krel::auto_ptr<Response> r) {
            answer = std::move(r);
            done = true;
        });
        krel::handle2 h = session.start(std::move(request), std::move(c), "corr ");
        // Waits at most ten seconds. On a timeout the expectation fails and the result is null, so
        // callers check the pointer before they use it.
        EXPECT_TRUE(pump->run_until([&] { return done; }, 10000));
        return answer;
    }

    Request get(const std::string& path) {
        Request r;
        r.get(std::string_view(url(path)));
        return r;
    }

    // nginx logs a request after it has answered it: wait for the lines the test expects.
    std::vector<LogLine> accessLog(std::size_t expected) {
        std::string text;
        // Counting newlines means that only finished lines are counted, not one still being
        // written. If the wait gives up, the lines found so far are returned, and callers check
        // the number.
        krel_test::wait_until([&] {
            text = krel_test::read_file(folder.path("access.log"));
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected;
        });
        std::vector<LogLine> lines;
        std::istringstream in(text);
        for (std::string text; std::getline(in, text);) {
            LogLine line;
            std::istringstream fields(text);
            // Takes the two leading numbers; the rest of the line holds only quoted fields.
            fields >> line.connection >> line.request;
            std::string rest;
            std::getline(fields, rest);
            // Jumps from quote to quote. For the rest ` "a" "-"` the first pair is at 1 and 3 and
            // gives a, then the search resumes at 4 and finds 5 and 7, giving -. Nginx escapes
            // quotes inside logged values, so a bare quote can only be a delimiter.
            for (std::size_t at = rest.find('"'); at != std::string::npos;) {
                const std::size_t end = rest.find('"', at + 1);
                line.fields.push_back(rest.substr(at + 1, end - at - 1));
                at = rest.find('"', end + 1);
            }
            lines.push_back(line);
        }
        return lines;
    }

    // Turns the error list into text for the failure messages of the assertions.
    static std::string errors(const Response& r) {
        krel::string t;
        r.errors.to_string(t);
        return s(t);
    }

    // Declared first and so destroyed last: the server is stopped before its configuration, logs
    // and content are removed.
    krel_test::temp_folder folder;
    std::string body;
    std::uint16_t port = 0;
    std::unique_ptr<krel_test::child_process> server;
    // Declared before the communicator, so that the pump outlives it even if a body ends early.
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<krel::network::communicator2> network;
};

TEST_F(H2OverNginx, RequestsInARowShareOneKeptAliveConnectionAndGetTheirAnswers) {
    inChild([&] {
        auto session = make();
        session->headers.push_back({"User-Agent", "session agent"});
        session->headers.push_back({"Accept-Language", "de"});
        session->headers.push_back({"Connection", "Upgrade"}); // hop-by-hop: never sent
        for (int i = 0; i < 3; ++i) {
            Request request = get("/hello.txt");
            // Only the second request sets its own agent, in lower case, to show that a request's
            // header replaces the session's whatever the letter case.
            if (i == 1)
                request.setHeader("user-agent", "own agent");
            auto r = fetch(*session, std::move(request));
            ASSERT_TRUE(r) << i;
            ASSERT_TRUE(r->errors.empty()) << errors(*r);
            EXPECT_TRUE(r->isSuccess());
            EXPECT_EQ(s(r->statusLine.version), "HTTP/1.1");
            EXPECT_EQ(s(r->bodyText()), body); // sent gzip-compressed, handed over decoded
            EXPECT_TRUE(r->hasContentType(krel::mime::content_type{"text", "plain", {}}));
            // Hop-by-hop headers never reach the caller.
            EXPECT_EQ(http::find_key_nocase(r->headers, "Connection"), r->headers.size());
            // One exchange means that the answer came at the first attempt, with no redirect or
            // repeat.
            EXPECT_EQ(r->timing.exchanges.size(), 1);
            EXPECT_GT(r->timing.finish, 0);
            // rfind with position 0 tests for a prefix. The start of the label joins the "corr "
            // given by fetch() and the "test" given to the session by make().
            EXPECT_EQ(s(r->label).rfind("corr testH2[", 0), 0u);
        }
        // An error status is still a complete answer: it comes with its code and a readable JSON
        // body, and only isSuccess() turns false.
        auto missing = fetch(*session, get("/missing"));
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->isSuccess());
        EXPECT_EQ(missing->statusCode(), 404);
        auto json = missing->json(true);
        ASSERT_TRUE(json.has_value());

        // Three text requests and the missing page make four lines.
        const auto lines = accessLog(4);
        ASSERT_EQ(lines.size(), 4u);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].connection, lines[0].connection);
            // Together with the equal connection numbers this proves reuse: the lines must count
            // 1, 2, 3, 4 on one connection.
            EXPECT_EQ(lines[i].request, static_cast<long>(i + 1));
            ASSERT_EQ(lines[i].fields.size(), 8u);
            EXPECT_EQ(lines[i].fields[2], "keep-alive");
            EXPECT_EQ(lines[i].fields[5], i == 1 ? "own agent" : "session agent");
            EXPECT_EQ(lines[i].fields[6], "de");
            EXPECT_EQ(lines[i].fields[7], "-"); // no Date unless the options ask for it
            // The session announces its own idle limit. It is shorter than the 60 seconds nginx is
            // set to, so the server is not the first to drop an idle connection.
            EXPECT_EQ(lines[i].fields[3], "timeout=30");
            EXPECT_NE(lines[i].fields[4].find("gzip"), std::string::npos);
        }
    });
}

TEST_F(H2OverNginx, WithoutKeepAliveEveryRequestOpensItsOwnConnection) {
    inChild([&] {
        Options o;
        // Zero turns keep-alive off: the session sends "Connection: close", and the two requests
        // must show different connection numbers.
        o.keepAliveTimeout = 0;
        o.addDateHeader = true;
        auto session = Session::create(o, *network, "test");
        for (int i = 0; i < 2; ++i) {
            auto r = fetch(*session, get("/hello.txt"));
            ASSERT_TRUE(r && r->isSuccess());
        }
        const auto lines = accessLog(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].connection, lines[1].connection);
        EXPECT_EQ(lines[0].fields[2], "close");
        // An HTTP date of the fixed form: "Sun, 06 Nov 1994 08:49:37 GMT".
        ASSERT_EQ(lines[0].fields.size(), 8u);
        EXPECT_EQ(lines[0].fields[7].size(), 29u);
        // The text is 29 characters long, so position 25 leaves exactly the last four.
        EXPECT_EQ(lines[0].fields[7].substr(25), " GMT");
    });
}

TEST_F(H2OverNginx, TheBodysContentTypeReplacesTheCallersHeader) {
    inChild([&] {
        auto session = make();
        Request r;
        r.post(std::string_view(url("/post")));
        // Set before the body on purpose: setJsonBody() below has to win over a type the caller
        // already chose.
        r.setHeader("content-type", "text/plain");
        krel::json2::dictionary d;
        d.set(krel::stable_array<char>(krel::array_const_ref<char>("a")), krel::json2::object(1));
        r.setJsonBody(krel::json2::object(d));
        std::int64_t sent = 0;
        std::int64_t total = 0;
        auto answer = fetch(*session, std::move(r), [&](krel::optional<Callbacks::Progress> p) {
            // Reports can be empty; skipping those keeps the numbers of the last real one for the
            // checks below.
            if (p) {
                sent = p->transferred;
                total = p->total;
            }
        });
        ASSERT_TRUE(answer && answer->isSuccess()) << (answer ? errors(*answer) : "");
        EXPECT_EQ(s(answer->bodyText()), "posted\n");
        EXPECT_EQ(total, 7); // {"a":1}
        EXPECT_EQ(sent, 7);
        // The request passes through nginx twice, but the inner /posted location has logging off,
        // so exactly one line is expected.
        const auto lines = accessLog(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].fields[1], "application/json");
    });
}

// A failed exchange leaves the core client refusing every later start until it is re-armed.
TEST_F(H2OverNginx, AFailedExchangeComesBackAsErrorsAndTheConnectionServesTheNextRequest) {
    inChild([&] {
        auto session = make();
        Request dead;
        // A port that was just found free has no listener, so the connection is refused and the
        // exchange fails before an answer can exist.
        dead.get(std::string_view("https://server.test:" + std::to_string(krel_test::free_tcp_port()) +
                                  "/nothing"));
        auto failed = fetch(*session, std::move(dead));
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->errors.empty());
        // No status line was received, yet statusCode() reports 500, so code that looks only at
        // the number still sees a failure.
        EXPECT_TRUE(failed->statusLine.code.empty());
        EXPECT_FALSE(failed->isSuccess());
        EXPECT_EQ(failed->statusCode(), 500);
        // Uses the same session again, because the point is that one failure does not block the
        // requests after it.
        auto next = fetch(*session, get("/hello.txt"));
        ASSERT_TRUE(next && next->isSuccess()) << (next ? errors(*next) : "");
        EXPECT_EQ(s(next->bodyText()), body);
    });
}

// nginx sends its own "Connection: keep-alive" before the configured one naming X-Private.
TEST_F(H2OverNginx, AConnectionOptionHeaderOfTheServerIsDropped) {
    inChild([&] {
        auto session = make();
        auto r = fetch(*session, get("/private"));
        ASSERT_TRUE(r && r->isSuccess());
        // The search returns the list's size when nothing matches. X-Private must be gone because
        // the server named it in a Connection header, which makes it valid for that hop only.
        EXPECT_EQ(http::find_key_nocase(r->headers, "X-Private"), r->headers.size());
    });
}

TEST_F(H2OverNginx, ACancelledRequestNeverCallsBackAndTheSessionCarriesOn) {
    inChild([&] {
        auto session = make();
        // Shared by the three cancelled requests of this test, so a single late answer from one of
        // them is enough to fail it.
        int called = 0;
        bool progressed = false;
        {
            Callbacks c;
            c.setOnResponse([&](krel::auto_ptr<Response>) { ++called; });
            // The handle lives only until the end of this block. Since the pump has not run in
            // between, this covers cancelling a request that has not yet begun its work.
            krel::handle2 h = session->start(get("/hello.txt"), std::move(c), "");
        } // released before anything ran
        Callbacks c;
        c.setOnResponse([&](krel::auto_ptr<Response>) { ++called; });
        c.setOnDownloadProgress(
            [&](krel::optional<Callbacks::Progress> p) { progressed = progressed || p.has_value(); });
        krel::handle2 slow = session->start(get("/slow/big.bin"), std::move(c), "");
        // Waits for a real progress report, so that the release below hits a transfer that is
        // under way and not one still connecting.
        ASSERT_TRUE(pump->run_until([&] { return progressed; }, 10000));
        slow.reset(); // mid-download
        // Gives a wrongly surviving request 300 milliseconds to call back before the counter is
        // checked.
        pump->run_for(300);
        EXPECT_EQ(called, 0);
        EXPECT_FALSE(session->isBusy());

        // Released from inside its own progress callback, whose captures must outlive the call.
        krel::handle2 own;
        int reports = 0;
        Callbacks d;
        d.setOnResponse([&](krel::auto_ptr<Response>) { ++called; });
        // Captured by value, so the callback holds its own pointer. Reading through it after the
        // handle is released shows that the callback object was not destroyed while still running.
        auto marker = std::make_shared<int>(7);
        d.setOnDownloadProgress([&, marker](krel::optional<Callbacks::Progress>) {
            ++reports;
            own.reset();
            EXPECT_EQ(*marker, 7);
        });
        own = session->start(get("/slow/big.bin"), std::move(d), "");
        ASSERT_TRUE(pump->run_until([&] { return reports > 0; }, 10000));
        pump->run_for(300);
        // The release has to stop further reports as well as the final answer, although most of
        // the file is still to come.
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(called, 0);
        EXPECT_FALSE(session->isBusy());

        // After three cancelled requests the session must still deliver a whole body. This request
        // has its own callback inside fetch(), so `called` stays at zero.
        auto after = fetch(*session, get("/hello.txt"));
        ASSERT_TRUE(after && after->isSuccess()) << (after ? errors(*after) : "");
        EXPECT_EQ(s(after->bodyText()), body);
        EXPECT_EQ(called, 0);
    });
}

} // namespace
