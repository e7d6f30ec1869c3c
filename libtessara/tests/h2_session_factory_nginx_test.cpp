// Sessions made by the H2 session factory against nginx over TLS, started by the test on 127.0.0.1
// with a certificate from a test CA made here with openssl, and stopped by its PID. The access log
// shows what reached the server: the common headers, the cookies the shared jar sends, and which
// requests a shared cache answered without the network.
//
// The client side runs in a child of the test process (the TLS checks start worker threads that a
// later forking test must not inherit); the wall clock is moved forward there so that a stored
// answer ages without waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "server_test_ca_support.h"
#include "h2_cache_test_support.h"
#include "h2_session_factory_test_support.h"
#include "krel_message_pump.h"
#include "tcp_port_test_support.h"
#include "wait_test_support.h"

namespace {

using namespace Rurezizer::H2;
using h2_factory_test::text;

constexpr char nginxPath[] = "/usr/sbin/nginx";

// One access-log line: path, User-Agent, Accept-Language, Cookie ("-" for an absent header).
struct LogLine {
    std::string path;
    std::string userAgent;
    std::string acceptLanguage;
    std::string cookie;
};

class H2SessionFactoryOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(folder.valid());
        makeTestCa();
        const std::string www = folder.path("www");
        ::mkdir(www.c_str(), 0755);
        port = krel_test::free_tcp_port();
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
            folder.path("nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n"
            " log_format f '\"$uri\" \"$http_user_agent\" \"$http_accept_language\" \"$http_cookie\"';\n"
            " access_log " +
            folder.path("access.log") +
            " f;\n"
            " client_body_temp_path " +
            folder.path("body") + ";\n proxy_temp_path " + folder.path("proxy") +
            ";\n"
            " fastcgi_temp_path " +
            folder.path("fcgi") + ";\n uwsgi_temp_path " + folder.path("uwsgi") +
            ";\n"
            " scgi_temp_path " +
            folder.path("scgi") +
            ";\n default_type text/plain;\n keepalive_timeout 60;\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(port) +
            " ssl;\n"
            "  ssl_certificate " +
            folder.path("server.crt") + ";\n  ssl_certificate_key " + folder.path("server.key") +
            ";\n"
            "  root " +
            www +
            ";\n"
            "  location = /set { add_header Set-Cookie \"sid=abc123; Path=/\"; return 200 \"set\"; }\n"
            "  location = /fresh { add_header Cache-Control \"max-age=60\"; return 200 \"fresh answer\"; }\n"
            "  location / { return 200 \"ok\"; }\n"
            " }\n}\n";
        krel_test::write_file(folder.path("nginx.conf"), conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
        krel_test::write_file(folder.path("hosts"), "127.0.0.1 server.test\n");
    }

    // Runs the client side in a fresh child, over the factory and its services.
    void inChild(const std::function<void()>& body) {
        EXPECT_EQ(sdk_test::exitStatusOfFreshProcess([&] {
                      clock = std::make_unique<h2_cache_test::ShiftedClock>();
                      pump = std::make_unique<krel::message_pump>();
                      services = std::make_unique<h2_factory_test::Services>();
                      services->hostsFile = folder.path("hosts");
                      services->caPem = krel_test::read_file(folder.path("ca.crt"));
                      factory = krel::make_shared<SessionFactoryImpl>();
                      services->start(factory);
                      body();
                      factory.reset();
                      services.reset();
                      pump->run_until_idle();
                  }),
                  0);
    }

    void makeTestCa() { ASSERT_EQ(server_test_ca::make(folder.path(""), "H2 Factory Test CA"), "made\n"); }

    Request get(const std::string& path) {
        Request r;
        r.get(std::string_view("https://server.test:" + std::to_string(port) + path));
        return r;
    }

    // Starts the request; the answer lands in `answer` (the pump must run).
    krel::handle2 start(Session& session, Request request, krel::auto_ptr<Response>& answer) {
        Callbacks c;
        c.setOnResponse([&answer](krel::auto_ptr<Response> r) { answer = std::move(r); });
        return session.start(std::move(request), std::move(c), "");
    }

    std::string bodyOf(Session& session, const std::string& path) {
        krel::auto_ptr<Response> answer;
        krel::handle2 h = start(session, get(path), answer);
        EXPECT_TRUE(pump->run_until([&] { return bool(answer); }, 20000));
        if (!answer || !answer->errors.empty() || answer->body.sunk != 0)
            return "<failed>";
        return text(answer->bodyText());
    }

    // The log once a marker request has been answered, without the marker; emptied afterwards.
    std::vector<LogLine> accessLog(krel::shared_ptr<Session> marker = nullptr) {
        if (!marker)
            marker = factory->createSession(Options(), "marker");
        EXPECT_EQ(bodyOf(*marker, "/marker"), "ok");
        std::string log;
        krel_test::wait_until([&] {
            log = krel_test::read_file(folder.path("access.log"));
            return log.find("\"/marker\"") != std::string::npos;
        });
        std::vector<LogLine> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            for (std::size_t at = line.find('"'); at != std::string::npos;) {
                const std::size_t end = line.find('"', at + 1);
                f.push_back(line.substr(at + 1, end - at - 1));
                at = line.find('"', end + 1);
            }
            if (f.size() == 4 && f[0] != "/marker")
                lines.push_back(LogLine{f[0], f[1], f[2], f[3]});
        }
        krel_test::write_file(folder.path("access.log"), "");
        return lines;
    }

    krel_test::temp_folder folder;
    std::uint16_t port = 0;
    std::unique_ptr<krel_test::child_process> server;
    std::unique_ptr<h2_cache_test::ShiftedClock> clock;
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<h2_factory_test::Services> services;
    krel::shared_ptr<SessionFactoryImpl> factory;
};

TEST_F(H2SessionFactoryOverNginx, TheHeaderSwitchesAddUserAgentAndAcceptLanguage) {
    inChild([&] {
        services->locale->tags = {"de-DE", "en-US", "fr"};
        services->agent->text = "Tester/1.0 (factory)";
        struct Case {
            const char* path;
            bool acceptLanguage, userAgent;
            const char* expectUserAgent;
            const char* expectLanguage;
        } cases[] = {
            {"/both", true, true, "Tester/1.0 (factory)", "de-DE, en-US;q=0.9, fr;q=0.8"},
            {"/agent", false, true, "Tester/1.0 (factory)", "-"},
            {"/language", true, false, "-", "de-DE, en-US;q=0.9, fr;q=0.8"},
            {"/neither", false, false, "-", "-"},
        };
        for (const Case& c : cases) {
            Options o;
            o.addAcceptLanguage = c.acceptLanguage;
            o.addUserAgent = c.userAgent;
            auto session = factory->createSession(o, c.path);
            EXPECT_EQ(bodyOf(*session, c.path), "ok");
        }
        const auto lines = accessLog();
        ASSERT_EQ(lines.size(), std::size(cases));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(cases[i].path);
            EXPECT_EQ(lines[i].path, cases[i].path);
            EXPECT_EQ(lines[i].userAgent, cases[i].expectUserAgent);
            EXPECT_EQ(lines[i].acceptLanguage, cases[i].expectLanguage);
        }
        // Secrets in the User-Agent template stay masked.
        EXPECT_EQ(services->agent->maskedAsks, 2);
    });
}

TEST_F(H2SessionFactoryOverNginx, CookieSessionsShareTheApplicationsJarAndOthersKeepTheirOwn) {
    inChild([&] {
        Options withJar;
        withJar.cookies = true;
        auto setter = factory->createSession(withJar, "setter");
        EXPECT_EQ(bodyOf(*setter, "/set"), "set");
        EXPECT_GE(services->jar->added, 1);
        krel::string header;
        services->jar->jar.cookie_header(header, "https", "server.test", "/");
        EXPECT_EQ(text(header.view()), "sid=abc123");

        // Another session with the switch sends the jar's cookie; one without it sends none.
        auto reader = factory->createSession(withJar, "reader");
        EXPECT_EQ(bodyOf(*reader, "/with-jar"), "ok");
        auto plain = factory->createSession(Options(), "plain");
        EXPECT_EQ(bodyOf(*plain, "/without-jar"), "ok");

        // With the jar declining (its preference off) the session's own store serves.
        services->jar->enabled = false;
        const int added = services->jar->added;
        auto declined = factory->createSession(withJar, "declined");
        EXPECT_EQ(bodyOf(*declined, "/declined"), "ok");
        EXPECT_EQ(services->jar->added, added);

        const auto lines = accessLog();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0].cookie, "-");
        EXPECT_EQ(lines[1].path, "/with-jar");
        EXPECT_EQ(lines[1].cookie, "sid=abc123");
        EXPECT_EQ(lines[2].cookie, "-");
        EXPECT_EQ(lines[3].cookie, "-");
    });
}

TEST_F(H2SessionFactoryOverNginx, CachingSessionsShareOneCacheThatOutlivesTheFactory) {
    inChild([&] {
        Options caching;
        caching.caching = true;
        auto first = factory->createSession(caching, "first");
        auto second = factory->createSession(caching, "second");
        auto uncached = factory->createSession(Options(), "uncached");
        EXPECT_EQ(bodyOf(*first, "/fresh"), "fresh answer");

        // The factory and its services go (the SDK shutting down); the sessions keep the storage.
        factory.reset();
        services->stop();
        // Never fresh within the second of its own Date; a few seconds later well within max-age.
        clock->advanceSeconds(5);
        EXPECT_EQ(bodyOf(*second, "/fresh"), "fresh answer");
        EXPECT_EQ(bodyOf(*uncached, "/fresh"), "fresh answer");

        const auto lines = accessLog(uncached);
        ASSERT_EQ(lines.size(), 2u); // the first session's and the uncached one's
        EXPECT_EQ(lines[0].path, "/fresh");
        EXPECT_EQ(lines[1].path, "/fresh");
        // Nothing of the answer is readable on the disk.
        for (const auto& e :
             std::filesystem::directory_iterator(services->home.root.text() + "/cache/store/h2"))
            EXPECT_EQ(krel_test::read_file(e.path().string()).find("fresh answer"), std::string::npos);
    });
}

TEST_F(H2SessionFactoryOverNginx, ASessionWaitsForTheNetworkTheWatchReports) {
    inChild([&] {
        using Type = Rurezizer::Network::Type;
        services->status->type = Type::None;
        auto session = factory->createSession(Options(), "waiting");
        krel::auto_ptr<Response> answer;
        krel::handle2 h = start(*session, get("/waited"), answer);
        pump->run_until_idle();
        EXPECT_FALSE(answer);
        EXPECT_TRUE(session->isBusy());

        services->status->change(Type::Cellular);
        EXPECT_TRUE(pump->run_until([&] { return bool(answer); }, 20000));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->isSuccess());
        const auto lines = accessLog();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].path, "/waited");
    });
}

} // namespace
