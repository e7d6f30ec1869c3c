// The downloader with its cache against nginx, started by the test on 127.0.0.1 and stopped by its
// PID: nginx's own ETag and Last-Modified become the validators of the conditional request, its 304
// is served from the cached copy, "expires" (Expires plus Cache-Control max-age) lets a fresh copy
// answer without a request, and no-store keeps nothing. The access log shows what reached the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "download_test_support.h"
#include "krel_net_http_headers.h"
#include "shared/Download/CacheHeaders.h"
#include "tcp_port_test_support.h"
#include "wait_test_support.h"

namespace {

using download_test::pathOf;
using download_test::text;
using Rurezizer::Downloader::Base;
using Rurezizer::Downloader::Response;
using Result = Rurezizer::Downloader::Response::Result;

// Runs each test against its own nginx process on a free local port, with downloads going through
// the downloader, the cache and the network service. download() starts one request and pumps
// messages until its callback has run, so a test reads as a plain sequence of steps. accessLog()
// then gives the requests that nginx logged, and the tests compare three views of one download:
// the response handed to the caller, the entry in the cache and the traffic on the wire. Where
// these differ, as with a 200 to the caller for a 304 from the server, the difference is the
// point.
constexpr char nginxPath[] = "/usr/sbin/nginx";

bool exists(const std::string& p) {
    struct stat st {};
    // Any stat failure reads as gone, which is how a test sees that a replaced copy has left the
    // cache.
    return ::stat(p.c_str(), &st) == 0;
}

class DownloaderOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping comes before anything is built; TearDown still runs afterwards and finds only
        // empty pointers.
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(folder.valid());
        www = folder.path("www");
        ::mkdir(www.c_str(), 0755);
        krel_test::write_file(www + "/page.txt", "the page, version one\n");
        krel_test::write_file(www + "/fresh.txt", "fresh for an hour\n");
        krel_test::write_file(www + "/secret.txt", "never cached\n");
        // A fixed modification time, so Last-Modified is known exactly.
        ::system(("touch -d @1700000000 " + krel_test::shell_quote(www + "/page.txt")).c_str());
        port = krel_test::free_tcp_port();
        // With daemon and master_process off, nginx stays one foreground process, so the child
        // handle owns the process that serves; a daemon would detach and outlive it. The log and
        // temporary paths all point into the test's folder, because the built-in ones may not be
        // writable for an ordinary user. Each log field is quoted so that accessLog() can split a
        // date that contains spaces.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
            folder.path("nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n"
            " log_format c '\"$uri\" \"$status\" \"$http_if_none_match\" \"$http_if_modified_since\"';\n"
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
            " types { text/plain txt; }\n default_type text/plain;\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(port) +
            ";\n"
            "  root " +
            www +
            ";\n"
            "  location = /fresh.txt { expires 1h; }\n"
            "  location = /secret.txt { add_header Cache-Control \"no-store\"; }\n"
            "  location = /marker { return 200 \"m\"; }\n"
            " }\n}\n";
        krel_test::write_file(folder.path("nginx.conf"), conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
        // The process exists before it listens, and a download started too early would be refused.
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
        services = std::make_unique<download_test::Services>(folder.path("home"));
        downloader = services->downloader();
        downloader->setCacheOptions(true, false);
    }
    // The downloader goes first because it was built from the services' locator, and the server
    // goes last, so no client is left when nginx stops.
    void TearDown() override {
        downloader.reset();
        services.reset();
        server.reset();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Waits for the answer while pumping. If none comes in time, the expectations fail without
    // ending the test, and the caller gets a default Response.
    Response download(const std::string& path, const std::string& destination, bool* startedOut = nullptr) {
        Rurezizer::WebService::Definition d;
        d.url = krel::string(krel::string_ref(url(path)));
        int calls = 0;
        Response got;
        const bool started = downloader->start(d, pathOf(destination), [&](Base&, const Response& r) {
            ++calls;
            got = r;
        });
        if (startedOut != nullptr)
            *startedOut = started;
        EXPECT_TRUE(services->pump.run_until([&] { return calls > 0; }, 20000));
        // The extra round gives an unwanted second callback the chance to arrive, so a count of 1
        // means exactly once. It also runs while the locals that the callback captures by
        // reference are still alive.
        services->pump.run_until_idle();
        EXPECT_EQ(calls, 1);
        return got;
    }

    // The log lines (path, status, If-None-Match, If-Modified-Since) up to a marker request.
    std::vector<std::vector<std::string>> accessLog() {
        // download() works on the member, so the marker gets a downloader of its own by a swap.
        // The test's downloader keeps its cache options and the state of its last download, such
        // as lastModified().
        auto saved = std::move(downloader);
        downloader = services->downloader();
        // The counter gives each marker a new destination, so an earlier marker file is never in
        // the way.
        download("/marker", folder.path("marker-" + std::to_string(markers++)));
        downloader = std::move(saved);
        std::string log;
        // nginx writes a log line when a request is finished, which may be after the client has
        // its answer. The marker is sent last, so once its line is there the earlier ones are too.
        krel_test::wait_until([&] {
            log = krel_test::read_file(folder.path("access.log"));
            return log.find("\"/marker\"") != std::string::npos;
        });
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            // Each round takes the text between one pair of quotes and then jumps to the next
            // opening quote, which skips the space between the fields.
            for (std::size_t at = line.find('"'); at != std::string::npos;) {
                const std::size_t end = line.find('"', at + 1);
                std::string field = line.substr(at + 1, end - at - 1);
                // nginx logs a quote inside a value as the four characters \x22, so the quotes of
                // an ETag do not disturb the splitting. They are put back here: \x22abc\x22
                // becomes "abc" with its quotes.
                for (std::size_t q; (q = field.find("\\x22")) != std::string::npos;)
                    field.replace(q, 4, "\"");
                f.push_back(field);
                at = line.find('"', end + 1);
            }
            // Drops the marker's own line and anything that does not have the four fields of the
            // log format.
            if (f.size() == 4 && f[0] != "/marker")
                lines.push_back(f);
        }
        // Left in place, the old marker line would satisfy the next call's wait at once, and the
        // old requests would be reported again.
        krel_test::write_file(folder.path("access.log"), "");
        return lines;
    }

    // The wall clock pinned at the start: nginx dates its answers by the real one, a moment later.
    const std::int64_t pinned = krel::time::system_clock().realtime_us() / 1'000'000;
    // Must be declared after `pinned`, since members are initialised in that order and this one
    // takes its value from it.
    download_test::WallClock clock{pinned};
    krel_test::temp_folder folder;
    std::string www;
    std::uint16_t port = 0;
    int markers = 0;
    std::unique_ptr<krel_test::child_process> server;
    std::unique_ptr<download_test::Services> services;
    std::unique_ptr<Base> downloader;
};

TEST_F(DownloaderOverNginx, TheValidatorsOfTheCachedCopyMakeA304ThatIsServedFromIt) {
    const Response first = download("/page.txt", folder.path("one/page.txt"));
    ASSERT_EQ(first.result, Result::Success);
    EXPECT_EQ(first.httpStatus, 200);
    EXPECT_EQ(downloader->lastModified(), 1700000000);
    const Rurezizer::Downloader::CacheEntry* entry =
        services->cache->find(krel::string_ref(url("/page.txt")));
    ASSERT_NE(entry, nullptr);
    // Copied out, because later downloads may replace the entry, while the log is compared with
    // this value at the end.
    const std::string etag = text(entry->etag);
    // The quotes are part of an ETag and must be stored, or the value sent back in If-None-Match
    // would not match.
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(entry->lastModified, 1700000000);
    // The plain location sends neither Expires nor max-age, so nothing but the validators can make
    // this copy usable again.
    EXPECT_EQ(entry->maxAgeExpires, 0);
    EXPECT_TRUE(entry->isExpired(krel::time::now_seconds64().value)); // no expiry: always revalidated
    struct stat st {};
    ASSERT_EQ(::stat(folder.path("one/page.txt").c_str(), &st), 0);
    // The downloaded file takes over the server's modification time and does not keep the time of
    // the download.
    EXPECT_EQ(st.st_mtime, 1700000000);

    // A new destination: the 304 copies the cached file there.
    const Response second = download("/page.txt", folder.path("two/page.txt"));
    EXPECT_EQ(second.result, Result::Success);
    // The caller sees 200 because a file was delivered, although nginx answered 304, as the log
    // shows below.
    EXPECT_EQ(second.httpStatus, 200);
    EXPECT_EQ(krel_test::read_file(folder.path("two/page.txt")), "the page, version one\n");

    // The destination is there already: left as it is, reported as 304.
    krel_test::write_file(folder.path("two/page.txt"), "edited by the user\n");
    const Response third = download("/page.txt", folder.path("two/page.txt"));
    EXPECT_EQ(third.result, Result::Success);
    // The edited text differs from the cached copy and still stays: the existing file is not
    // compared with it or overwritten.
    EXPECT_EQ(third.httpStatus, 304);
    EXPECT_EQ(krel_test::read_file(folder.path("two/page.txt")), "edited by the user\n");

    // The page changes on the server: a full answer again, and the replaced copy leaves the cache.
    const std::string oldCopy =
        text(services->cache->find(krel::string_ref(url("/page.txt")))->path.to_string());
    // nginx derives its ETag from the modification time and the length; both change here, so
    // neither validator matches any more.
    krel_test::write_file(www + "/page.txt", "the page, version two, longer\n");
    ::system(("touch -d @1700000500 " + krel_test::shell_quote(www + "/page.txt")).c_str());
    const Response fourth = download("/page.txt", folder.path("three/page.txt"));
    EXPECT_EQ(fourth.httpStatus, 200);
    EXPECT_EQ(krel_test::read_file(folder.path("three/page.txt")), "the page, version two, longer\n");
    EXPECT_FALSE(exists(oldCopy));

    const auto log = accessLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0][1], "200");
    EXPECT_EQ(log[0][2], "-");
    EXPECT_EQ(log[0][3], "-");
    // The second and third downloads both sent the stored validators. The date is 1700000000
    // written as an HTTP date, so the time made the round trip through the cache unchanged.
    for (int i : {1, 2}) {
        EXPECT_EQ(log[i][1], "304");
        EXPECT_EQ(log[i][2], etag);
        EXPECT_EQ(log[i][3], "Tue, 14 Nov 2023 22:13:20 GMT");
    }
    EXPECT_EQ(log[3][1], "200");
}

TEST_F(DownloaderOverNginx, AnExpiresAnswerIsServedFreshWithoutARequestAndNoStoreIsNeverKept) {
    // Turns on the second option, which SetUp leaves off, for the test in which a fresh copy
    // answers by itself.
    downloader->setCacheOptions(true, true);
    ASSERT_EQ(download("/fresh.txt", folder.path("a/fresh.txt")).httpStatus, 200);
    const Rurezizer::Downloader::CacheEntry* entry =
        services->cache->find(krel::string_ref(url("/fresh.txt")));
    ASSERT_NE(entry, nullptr);
    // max-age counts from our (pinned) clock; Expires is nginx's own time, a moment later.
    EXPECT_EQ(entry->maxAgeExpires, pinned + 3600);
    EXPECT_GE(entry->expires, pinned + 3600);
    // The 60 seconds leave room for the time that passes between pinning the clock and nginx's
    // answer.
    EXPECT_LE(entry->expires, pinned + 3600 + 60);

    const Response cached = download("/fresh.txt", folder.path("b/fresh.txt"));
    EXPECT_EQ(cached.httpStatus, 200);
    EXPECT_EQ(krel_test::read_file(folder.path("b/fresh.txt")), "fresh for an hour\n");
    // An answer from the cache brings its stored headers along, not only the file.
    EXPECT_NE(krel::network::http::find_value_nocase(cached.headers, "Expires"), nullptr);

    ASSERT_EQ(download("/secret.txt", folder.path("c/secret.txt")).httpStatus, 200);
    // no-store keeps the answer out of the cache but not from the caller, whose destination file
    // is checked next.
    EXPECT_EQ(services->cache->find(krel::string_ref(url("/secret.txt"))), nullptr);
    EXPECT_EQ(krel_test::read_file(folder.path("c/secret.txt")), "never cached\n");

    const auto log = accessLog();
    // Three downloads but two lines: the second one for /fresh.txt never reached the server, which
    // its status of 200 alone could not show.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][0], "/fresh.txt");
    EXPECT_EQ(log[1][0], "/secret.txt");

    // The index that the context's notification writes names both kept answers' files.
    services->context->onContextNotification();
    const std::string index = krel_test::read_file(services->indexFile());
    EXPECT_NE(index.find(url("/fresh.txt")), std::string::npos);
    // Searches for the bare word, so it would also find the uncached answer in a path or a header,
    // not only in a URL.
    EXPECT_EQ(index.find("secret"), std::string::npos);
}

} // namespace
