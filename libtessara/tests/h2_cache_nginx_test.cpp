// Sessions with a response cache against nginx over TLS, started by the test on 127.0.0.1 with a
// certificate from a test CA made here with openssl, and stopped by its PID. The access log shows
// what reached the server (status, validators, token), so a request that never went out is seen
// to be missing; a marker request after it makes sure the log is complete.
//
// The client side runs in a child of the test process (the TLS checks start worker threads that a
// later forking test must not inherit). The wall clock is moved forward in the child so that stored
// answers age without waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "no_interfaces_test_support.h"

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
#include "krel_certificate_store.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "sdk_test_support.h"
#include "shared/H2/Caching/Storage.h"
#include "shared/H2/H2Session.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "tcp_port_test_support.h"
#include "wait_test_support.h"

namespace {

using namespace Rurezizer::H2;
namespace http = krel::network::http;

constexpr char nginxPath[] = "/usr/sbin/nginx";

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Collects a body the caller asked to have in its own sink.
class StringSink final : public krel::serializer {
public:
    explicit StringSink(std::string& into) : _into(into) {}
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        _into.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    krel::seekable* as_seekable() override { return nullptr; }

private:
    std::string& _into;
};

// One line of the access log: the path asked for, the status, If-None-Match, If-Modified-Since and
// the token header.
struct LogLine {
    std::string request;
    std::string status;
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    std::string token;
    std::string slow;
};

class H2CacheOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(folder.valid());
        makeTestCa();
        www = folder.path("www");
        ::mkdir(www.c_str(), 0755);
        for (int i = 0; i < 200; ++i)
            page += "line " + std::to_string(i) + " of the cached page\n";
        krel_test::write_file(www + "/page.txt", page);
        krel_test::write_file(www + "/data.bin", "the old version\n");
        port = krel_test::free_tcp_port();
        // Every field quoted, '-' for an absent one.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
            folder.path("nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n"
            " log_format c '\"$uri\" \"$status\" \"$http_if_none_match\" \"$http_if_modified_since\" "
            "\"$http_x_token\" \"$http_x_slow\"';\n"
            " access_log " +
            folder.path("access.log") +
            " c;\n"
            " client_body_temp_path " +
            folder.path("body") + ";\n proxy_temp_path " + folder.path("proxy") +
            ";\n"
            " fastcgi_temp_path " +
            folder.path("fcgi") + ";\n uwsgi_temp_path " + folder.path("uwsgi") +
            ";\n"
            " scgi_temp_path " +
            folder.path("scgi") +
            ";\n"
            " types { text/plain txt; application/octet-stream bin; }\n default_type text/plain;\n"
            " keepalive_timeout 60;\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(port) +
            " ssl;\n"
            "  ssl_certificate " +
            folder.path("server.crt") + ";\n  ssl_certificate_key " + folder.path("server.key") +
            ";\n"
            "  root " +
            www +
            ";\n"
            "  location = /fresh { add_header Cache-Control \"max-age=60\"; return 200 \"fresh answer\\n\"; "
            "}\n"
            "  location = /nostore { add_header Cache-Control \"no-store\"; return 200 \"not kept\\n\"; }\n"
            "  location = /vary { add_header Vary \"X-Variant\"; add_header Cache-Control \"max-age=60\"; "
            "return 200 \"variant=$http_x_variant\"; }\n"
            "  location = /token { add_header Cache-Control \"max-age=60\"; return 200 \"for "
            "$http_x_token\"; }\n"
            "  location = /marker { return 200 \"m\"; }\n"
            "  location = /data.bin { if ($http_x_slow) { set $limit_rate 16k; } }\n"
            " }\n}\n";
        krel_test::write_file(folder.path("nginx.conf"), conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
        krel_test::write_file(folder.path("hosts"), "127.0.0.1 server.test\n");
    }

    // Runs the client side in a fresh child with a session over an encrypted cache storage.
    void inChild(const std::function<void()>& body) {
        EXPECT_EQ(sdk_test::exitStatusOfFreshProcess([&] {
                      clock = std::make_unique<h2_cache_test::ShiftedClock>();
                      pump = std::make_unique<krel::message_pump>();
                      krel::network::communicator2::environment env;
                      env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
                      env.hosts_file_path = krel::string(folder.path("hosts").c_str());
                      network = std::make_unique<krel::network::communicator2>(std::move(env));
                      const std::string ca = krel_test::read_file(folder.path("ca.crt"));
                      network->set_certificate_store(
                          krel::public_key_cryptography::make_trusted_certificate_store(
                              krel::array_const_ref<char>(ca.data(), static_cast<std::int32_t>(ca.size()))));
                      openStorage();
                      Options o;
                      o.caching = true;
                      o.cacheLogging = true;
                      session = Session::create(o, *network, "cache");
                      session->setCacheStorage(storage.get());
                      body();
                      session.reset();
                      storage.reset();
                      network.reset();
                      pump->run_until_idle();
                  }),
                  0);
    }

    // The key the key chain keeps for this cache, as the session factory takes it.
    void openStorage() {
        static constexpr unsigned char secret[] = "cache test master secret";
        Rurezizer::Keychain::KeychainServiceImpl_Fixed keychain(
            krel::array_const_ref<unsigned char>(secret, 24));
        storage = Caching::Storage::create(keychain, krel::filesystem2::path(krel::string_ref(cacheDir())));
    }

    void makeTestCa() { ASSERT_EQ(server_test_ca::make(folder.path(""), "H2 Cache Test CA"), "made\n"); }

    std::string url(const std::string& path) const {
        return "https://server.test:" + std::to_string(port) + path;
    }
    std::string cacheDir() const { return folder.path("h2"); }

    Request get(const std::string& path) {
        Request r;
        r.get(std::string_view(url(path)));
        return r;
    }

    krel::auto_ptr<Response> fetch(Request request) {
        krel::auto_ptr<Response> answer;
        bool done = false;
        Callbacks c;
        c.setOnResponse([&](krel::auto_ptr<Response> r) {
            answer = std::move(r);
            done = true;
        });
        krel::handle2 h = session->start(std::move(request), std::move(c), "");
        EXPECT_TRUE(pump->run_until([&] { return done; }, 20000));
        return answer;
    }

    std::string bodyOf(Request request) {
        auto r = fetch(std::move(request));
        if (!r || !r->errors.empty() || r->body.sunk != 0)
            return "<failed>";
        return s(r->bodyText());
    }

    // The log once the marker request has been answered, without the marker.
    std::vector<LogLine> accessLog() {
        EXPECT_EQ(bodyOf(get("/marker")), "m");
        std::string text;
        krel_test::wait_until([&] {
            text = krel_test::read_file(folder.path("access.log"));
            return text.find("\"/marker\"") != std::string::npos;
        });
        std::vector<LogLine> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            for (std::size_t at = line.find('"'); at != std::string::npos;) {
                const std::size_t end = line.find('"', at + 1);
                // nginx writes a quote inside a field as \x22.
                std::string field = line.substr(at + 1, end - at - 1);
                for (std::size_t q; (q = field.find("\\x22")) != std::string::npos;)
                    field.replace(q, 4, "\"");
                f.push_back(field);
                at = line.find('"', end + 1);
            }
            if (f.size() == 6 && f[0] != "/marker")
                lines.push_back(LogLine{f[0], f[1], f[2], f[3], f[4], f[5]});
        }
        krel_test::write_file(folder.path("access.log"), "");
        return lines;
    }

    krel_test::temp_folder folder;
    std::string www;
    std::string page;
    std::uint16_t port = 0;
    std::unique_ptr<krel_test::child_process> server;
    std::unique_ptr<h2_cache_test::ShiftedClock> clock;
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<krel::network::communicator2> network;
    std::unique_ptr<Caching::Storage> storage;
    krel::shared_ptr<Session> session;
};

TEST_F(H2CacheOverNginx, AStaleEntryIsRevalidatedWithItsValidatorsAndA304IsAnsweredFromTheEncryptedCopy) {
    inChild([&] {
        auto first = fetch(get("/page.txt"));
        ASSERT_TRUE(first && first->isSuccess());
        EXPECT_EQ(s(first->bodyText()), page);
        const std::string etag = s(*http::find_value_nocase(first->headers, "ETag"));
        const std::string lastModified = s(*http::find_value_nocase(first->headers, "Last-Modified"));

        // Nothing of the page is readable on the disk.
        for (const auto& e : std::filesystem::directory_iterator(cacheDir()))
            EXPECT_EQ(krel_test::read_file(e.path().string()).find("of the cached page"), std::string::npos);

        // No Cache-Control: only the heuristic, which a page modified just now does not pass.
        clock->advanceSeconds(2);
        auto second = fetch(get("/page.txt"));
        ASSERT_TRUE(second && second->errors.empty());
        EXPECT_EQ(s(second->statusLine.code), "200"); // the stored status line, not the 304
        EXPECT_EQ(s(second->bodyText()), page);
        EXPECT_EQ(s(*http::find_value_nocase(second->headers, "ETag")), etag);

        // The same into the caller's own sink, after a restart of the storage.
        session.reset();
        storage.reset();
        openStorage();
        Options o;
        o.caching = true;
        session = Session::create(o, *network, "cache");
        session->setCacheStorage(storage.get());
        std::string sunk;
        Request into = get("/page.txt");
        into.setResponseSink(std::make_unique<StringSink>(sunk));
        auto third = fetch(std::move(into));
        ASSERT_TRUE(third && third->errors.empty());
        EXPECT_EQ(third->body.sunk, 1);
        EXPECT_EQ(s(third->statusLine.code), "200");
        EXPECT_EQ(sunk, page);

        const auto lines = accessLog();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].status, "200");
        EXPECT_EQ(lines[0].ifNoneMatch, "-");
        for (int i : {1, 2}) {
            EXPECT_EQ(lines[i].status, "304");
            EXPECT_EQ(lines[i].ifNoneMatch, etag);
            EXPECT_EQ(lines[i].ifModifiedSince, lastModified);
        }
    });
}

TEST_F(H2CacheOverNginx, AFreshEntryIsAnsweredWithoutTheNetwork) {
    inChild([&] {
        EXPECT_EQ(bodyOf(get("/fresh")), "fresh answer\n");
        // Never fresh in the second of its own Date; a few seconds later well within max-age.
        clock->advanceSeconds(5);
        EXPECT_EQ(bodyOf(get("/fresh")), "fresh answer\n");
        std::string sunk;
        Request into = get("/fresh");
        into.setResponseSink(std::make_unique<StringSink>(sunk));
        auto r = fetch(std::move(into));
        ASSERT_TRUE(r && r->errors.empty());
        EXPECT_EQ(r->body.sunk, 1);
        EXPECT_EQ(sunk, "fresh answer\n");

        // Nothing stored and only-if-cached: a 504 without the network.
        Request onlyCached = get("/nostore");
        onlyCached.setHeader("Cache-Control", "only-if-cached");
        auto gateway = fetch(std::move(onlyCached));
        ASSERT_TRUE(gateway);
        EXPECT_EQ(s(gateway->statusLine.code), "504");
        EXPECT_EQ(s(gateway->statusLine.reason), "Gateway Timeout");
        EXPECT_TRUE(gateway->headers.empty());

        const auto lines = accessLog();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].request, "/fresh");
    });
}

// "X-Variant" is no part of the cache key: only the vary key tells the two answers apart.
TEST_F(H2CacheOverNginx, NoStoreIsNeverKeptAndVaryKeepsOneEntryPerVariant) {
    inChild([&] {
        auto variant = [&](const char* tag) {
            Request r = get("/vary");
            r.setHeader("X-Variant", tag);
            return bodyOf(std::move(r));
        };
        EXPECT_EQ(bodyOf(get("/nostore")), "not kept\n");
        EXPECT_EQ(variant("a"), "variant=a");
        EXPECT_EQ(variant("b"), "variant=b");
        clock->advanceSeconds(5);
        EXPECT_EQ(bodyOf(get("/nostore")), "not kept\n");
        EXPECT_EQ(variant("a"), "variant=a");
        EXPECT_EQ(variant("b"), "variant=b");
        EXPECT_EQ(variant("c"), "variant=c");

        const auto lines = accessLog();
        std::vector<std::string> paths;
        for (const auto& l : lines)
            paths.push_back(l.request);
        // Each variant has its own entry; the second round is served from them.
        EXPECT_EQ(paths, (std::vector<std::string>{"/nostore", "/vary", "/vary", "/nostore", "/vary"}));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[3].ifNoneMatch, "-");
    });
}

TEST_F(H2CacheOverNginx, AnotherUsersTokenNeverGetsTheFirstUsersAnswer) {
    inChild([&] {
        auto as = [&](const char* user) {
            Request r = get("/token");
            r.setMetadata("SSOHeaderName", "X-Token");
            r.setMetadata("SSOHeaderFormat", "plain");
            r.setHeader("X-Token", user);
            return bodyOf(std::move(r));
        };
        EXPECT_EQ(as("alice"), "for alice");
        clock->advanceSeconds(5);
        EXPECT_EQ(as("bob"), "for bob");
        EXPECT_EQ(as("alice"), "for alice");
        EXPECT_EQ(as("bob"), "for bob");

        const auto lines = accessLog();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].token, "alice");
        EXPECT_EQ(lines[1].token, "bob");
    });
}

// A replacement cut off mid-body must leave the old entry, head and body, as it was: the next
// request revalidates with the old validator and gets the new body whole.
TEST_F(H2CacheOverNginx, ACancelledTransferLeavesTheOldEntry) {
    inChild([&] {
        auto first = fetch(get("/data.bin"));
        ASSERT_TRUE(first && first->isSuccess());
        EXPECT_EQ(s(first->bodyText()), "the old version\n");
        const std::string oldTag = s(*http::find_value_nocase(first->headers, "ETag"));
        const std::string newBody(1 << 20, 'n');
        krel_test::write_file(www + "/data.bin", newBody);
        clock->advanceSeconds(2);

        bool progressed = false;
        int called = 0;
        Callbacks c;
        c.setOnResponse([&](krel::auto_ptr<Response>) { ++called; });
        c.setOnDownloadProgress(
            [&](krel::optional<Callbacks::Progress> p) { progressed = progressed || p.has_value(); });
        Request slow = get("/data.bin");
        slow.setHeader("X-Slow", "1");
        krel::handle2 h = session->start(std::move(slow), std::move(c), "");
        ASSERT_TRUE(pump->run_until([&] { return progressed; }, 10000));
        h.reset();
        pump->run_for(200);
        EXPECT_EQ(called, 0);
        // The cut-off body's file is gone; the stored one and the index stay.
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(cacheDir()))
            files.push_back(e.path().filename().string());
        EXPECT_EQ(files.size(), 2u);

        EXPECT_EQ(bodyOf(get("/data.bin")), newBody);
        clock->advanceSeconds(2);
        EXPECT_EQ(bodyOf(get("/data.bin")), newBody);

        // The cut-off request may be logged late: only the others, in order.
        std::vector<LogLine> lines;
        for (const auto& l : accessLog())
            if (l.slow == "-")
                lines.push_back(l);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].ifNoneMatch, oldTag);
        EXPECT_EQ(lines[1].status, "200");
        EXPECT_NE(lines[2].ifNoneMatch, oldTag);
        EXPECT_NE(lines[2].ifNoneMatch, "-");
        EXPECT_EQ(lines[2].status, "304");
    });
}

} // namespace
