// The downloader against a scripted Python HTTP server on 127.0.0.1 (each request's query names the
// status, the body and the headers of its answer; every request is logged with its conditional
// headers): results and their texts, the retry delays of failures with and without Retry-After
// (negative, huge, a date and text among them), max-age beyond 2038, answers from the cache posted
// after start, save errors, relative destinations and encrypted downloads. The wall clock stands
// still, so times are exact.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "download_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_encrypting_serializer.h"
#include "shared/Download/CacheHeaders.h"
#include "wait_test_support.h"

namespace {

using download_test::pathOf;
using download_test::text;
using Rurezizer::Downloader::Base;
using Rurezizer::Downloader::Response;
using Result = Rurezizer::Downloader::Response::Result;

// The first argument names the file that receives the port, the second the request log. Binding to
// port 0 lets the system pick a free port, and writing it to a .part file before the rename means
// that whoever sees the final name reads a complete number. Content-Length goes out for all but
// 204 and 304: HTTP/1.1 keeps the connection open, so a client could not otherwise tell where the
// body ends. The log line is closed before the answer is sent, so a test holding an answer finds
// its request logged.
constexpr char serverScript[] = R"PY(
import sys, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        with open(sys.argv[2], "a") as log:
            line = "%s|%s|%s" % (url.path, self.headers.get("If-None-Match", "-"),
                                 self.headers.get("If-Modified-Since", "-"))
            extra = [v for v in (self.headers.get("X-One"), self.headers.get("X-Two")) if v is not None]
            if extra:
                line += "|" + ",".join(extra)
            log.write(line + "\n")
        status, body, headers = 200, "", []
        for key, value in urllib.parse.parse_qsl(url.query, keep_blank_values=True):
            if key == "status":
                status = int(value)
            elif key == "body":
                body = value
            else:
                headers.append((key, value))
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        data = body.encode()
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(data)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[1] + ".part", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
)PY";

// Percent-encodes whatever is not a letter, digit, hyphen, underscore or dot, so a header value
// survives the query string: "f1" with its quotes becomes %22f1%22. Reading the bytes as unsigned
// keeps isalnum defined and the hex at two digits for values above 127.
std::string quoted(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            out += static_cast<char>(c);
        else {
            // Room for the percent sign, two hex digits and the terminator.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// True for a folder as well as a file. Any failure of stat counts as absent, including a path
// whose parent is a plain file.
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The scripted server, a peer held for the test's length and stopped by its PID.
class PythonServer {
public:
    // Returns as soon as the child is forked, before the server listens, so the caller has to wait
    // for the port file. If exec fails, _exit ends the child without running the exit handlers and
    // buffers it inherited from the test process.
    PythonServer(const std::string& script, const std::string& portFile, const std::string& log) {
        _pid = ::fork();
        if (_pid == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), portFile.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
    }
    // The check matters because kill with -1, the value after a failed fork, would signal every
    // process this user may signal. Waiting afterwards reaps the child so that no zombie stays.
    ~PythonServer() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    // A copy would hold the same PID and stop and reap it a second time.
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

private:
    pid_t _pid = -1;
};

// The count sits beside the response so that a test can tell a callback that never came, or came
// twice, from one that came once.
struct Outcome {
    int calls = 0;
    Response response;
};

class DownloadRequests : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // and resetting pointers that were never filled does nothing.
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(folder.valid());
        krel_test::write_file(folder.path("server.py"), serverScript);
        server = std::make_unique<PythonServer>(folder.path("server.py"), folder.path("port"),
                                                folder.path("requests.log"));
        // The file appears only by the rename, after the socket is bound, so the port read next is
        // whole and connections to it are accepted.
        ASSERT_TRUE(krel_test::wait_until([&] { return exists(folder.path("port")); }));
        port = krel_test::read_file(folder.path("port"));
        services = std::make_unique<download_test::Services>(folder.path("home"));
        downloader = services->downloader();
        // A draw of zero takes the random part out of the retry delays, which lets the tests
        // compare them exactly.
        downloader->setRetryDraw([](std::uint32_t) { return 0u; });
    }
    void TearDown() override {
        // The downloader was obtained from the services and goes before them; the server outlives
        // both, so neither loses its peer while shutting down.
        downloader.reset();
        services.reset();
        server.reset();
    }

    // A URL whose answer is the status, the headers (name, value) and the body.
    std::string url(const std::string& path, int status, const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "") const {
        // The status comes first, then the headers in the order given, then the body if there is
        // one: path /r with 404 and "missing" ends in /r?status=404&body=missing. Equal arguments
        // give an equal URL, which the cache tests rely on to find an entry again.
        std::string u = "http://127.0.0.1:" + port + path + "?status=" + std::to_string(status);
        for (const auto& h : headers)
            u += "&" + quoted(h.first) + "=" + quoted(h.second);
        if (!body.empty())
            u += "&body=" + quoted(body);
        return u;
    }

    // Sets nothing but the URL; a test that wants custom header lines adds them to the returned
    // definition.
    Rurezizer::WebService::Definition get(const std::string& u) const {
        Rurezizer::WebService::Definition d;
        d.url = krel::string(krel::string_ref(u));
        return d;
    }

    // Drives the message pump itself until the callback has come, for at most 20 seconds. When
    // start refuses, it does not wait for a callback and returns with zero calls and a default
    // response.
    Outcome download(const std::string& u, const std::string& destination, bool* startedOut = nullptr) {
        Outcome o;
        const bool started = downloader->start(get(u), pathOf(destination), [&o](Base&, const Response& r) {
            ++o.calls;
            o.response = r;
        });
        if (startedOut != nullptr)
            *startedOut = started;
        if (started) {
            EXPECT_TRUE(services->pump.run_until([&] { return o.calls > 0; }, 20000));
        }
        // Running the pump dry after the first callback gives a second one the chance to arrive,
        // so a count of 1 shows that the result was reported just once.
        services->pump.run_until_idle();
        return o;
    }

    // Empties the log after reading it, so each call returns the requests since the previous one.
    // The server reopens the file for appending on every request, so its next line starts the
    // emptied file.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(krel_test::read_file(folder.path("requests.log")));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        krel_test::write_file(folder.path("requests.log"), "");
        return lines;
    }

    std::string dest(const std::string& name) const { return folder.path("out/" + name); }

    // 2,000,000,000 is 18 May 2033, 03:33:20 GMT, and the dated Retry-After row below is counted
    // from it. Changing this value changes that row's result. As the first member it is set before
    // the services are built and outlasts them.
    download_test::WallClock clock{2'000'000'000};
    // Declared ahead of the server and the services so that it is destroyed after them, while
    // their files may still be in use.
    krel_test::temp_folder folder;
    std::unique_ptr<PythonServer> server;
    std::string port;
    std::unique_ptr<download_test::Services> services;
    std::unique_ptr<Base> downloader;
};

TEST_F(DownloadRequests, ResultsAndTheirTexts) {
    // A successful status alone is not enough: 200 with an empty body and 204 both count as HTTP
    // errors. A 304 is a success even when the cache holds nothing for the URL, but then no file
    // appears at the destination.
    struct {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        Result result;
        int httpStatus;
        const char* text;
        bool fileWritten;
    } const cases[] = {
        {"a body", 200, {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "payload", Result::Success, 200,
         "Success, http 200", true},
        {"no body", 204, {}, "", Result::HttpError, 204, "Http Error, http 204", false},
        {"empty body", 200, {}, "", Result::HttpError, 200, "Http Error, http 200", false},
        {"not modified without an entry", 304, {{"ETag", "\"x\""}}, "", Result::Success, 304, "Success, http 304",
         false},
        {"server error with a body", 500, {}, "it broke", Result::HttpError, 500, "Http Error, http 500", false},
        {"not found", 404, {}, "missing", Result::HttpError, 404, "Http Error, http 404", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, since a file left by an earlier case would satisfy the
        // existence check. file0 belongs to the first row, the one with Last-Modified, and is
        // looked at again after the loop.
        const std::string target = dest("file" + std::to_string(i++));
        const Outcome o = download(url("/r", c.status, c.headers, c.body), target);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.response.result, c.result);
        EXPECT_EQ(o.response.httpStatus, c.httpStatus);
        EXPECT_EQ(text(Base::resultText(o.response)), c.text);
        EXPECT_EQ(exists(target), c.fileWritten);
        if (c.fileWritten) {
            EXPECT_EQ(krel_test::read_file(target), c.body);
        }
        // The body of a failed answer is handed over as the response's text and never lands in the
        // destination.
        if (c.result == Result::HttpError && !c.body.empty()) {
            EXPECT_EQ(text(o.response.text), c.body);
        }
    }
    // The Last-Modified of the answer is the file's time and the downloader's.
    struct stat st {};
    ASSERT_EQ(::stat(dest("file0").c_str(), &st), 0);
    // The number is 6 November 1994, 08:49:37 GMT, in seconds since 1970.
    EXPECT_EQ(st.st_mtime, 784111777);
    // No temporary file is left behind.
    std::string left = krel_test::run_command("ls -A " + krel_test::shell_quote(folder.path("home/run/store"))).output;
    EXPECT_EQ(left, "");

    // Nothing listens: a network error.
    downloader = services->downloader();
    // Port 1 is expected to have no listener, so the connection is refused before any HTTP status
    // exists, and the text carries no number.
    const Outcome refused = download("http://127.0.0.1:1/closed", dest("refused"));
    EXPECT_EQ(refused.response.result, Result::NetworkError);
    EXPECT_EQ(text(Base::resultText(refused.response)), "Network Error");
    // These three responses are built by hand: 9 matches no known result and gets the fallback
    // text, a default response reads as unknown, and a save error shows no status.
    EXPECT_EQ(text(Base::resultText(Response{static_cast<Result>(9), 0, {}, {}})), "!!!");
    EXPECT_EQ(text(Base::resultText(Response{})), "Unknown");
    EXPECT_EQ(text(Base::resultText(Response{Result::SaveError, 0, {}, {}})), "Save Error");

    // An empty destination starts nothing.
    bool started = true;
    // The flag starts out true, so the check below passes only if start itself reported the
    // refusal.
    const Outcome none = download(url("/r", 200, {}, "x"), "", &started);
    EXPECT_FALSE(started);
    EXPECT_EQ(none.calls, 0);
}

TEST_F(DownloadRequests, RetryDelaysBackOffAndRetryAfterIsBoundedEitherWay) {
    // Without Retry-After: doubling from 300 s for HTTP failures, from 15 s for network failures, up
    // to maxRetryDelay; a success resets.
    const int http503[] = {300, 600, 1200, 2400, 4800, 7200, 7200};
    // The sixth failure would double 4800 to 9600, which is cut to 7200; the seventh stays there.
    for (int expected : http503) {
        // The delay is reported, not enforced: the next start goes out at once although 300
        // seconds or more were just asked for.
        download(url("/busy", 503), dest("busy"));
        EXPECT_EQ(downloader->retryDelay(), expected);
    }
    download(url("/ok", 200, {}, "fine"), dest("ok"));
    // One success clears both the delay and the count, which is why the network series below
    // begins at its first step of 15 and not further along.
    EXPECT_EQ(downloader->retryDelay(), 0);
    EXPECT_EQ(downloader->failureCount(), 0);
    const int network[] = {15, 30, 60, 120};
    for (int expected : network) {
        download("http://127.0.0.1:1/closed", dest("closed"));
        EXPECT_EQ(downloader->retryDelay(), expected);
    }
    // Clears the four network failures, so the table starts from a count of zero.
    download(url("/ok", 200, {}, "fine"), dest("ok2"));

    // The rows build on one another. A usable Retry-After sets the failure count back to 0, so
    // "-5" after "0" is a first failure at 300 and the next unusable value a second one at 600;
    // the row after those clears the count, and "soon" is back at 300. Moving a row changes the
    // expected numbers of its neighbours.
    struct {
        const char* value;
        int delay;      // after this answer
        int failures;   // the count after it
    } const cases[] = {
        {"120", 120, 0},
        {"0", 0, 0},
        {"-5", 300, 1},                          // not delay-seconds: the back-off stands
        {"-99999999999999999999999", 600, 2},    // nor this
        {"99999999999", 7200, 0},                // past 32 bits: the cap
        {"999999999999999999999999999", 7200, 0}, // past 64 bits: still the cap
        {"soon", 300, 1},                        // text
        {"Wed, 18 May 2033 03:35:20 GMT", 120, 0}, // a date 120 s after the clock's second
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0}, // a date gone by
        {" 45 ", 45, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The leading R marks a Retry-After value; the Cache-Control values of the next test go
        // into the same seed set with a C.
        record_fuzz_seed("download_http_headers_fuzz", std::string("R") + c.value);
        download(url("/limited", 429, {{"Retry-After", c.value}}), dest("limited"));
        EXPECT_EQ(downloader->retryDelay(), c.delay);
        EXPECT_EQ(downloader->failureCount(), c.failures);
    }
    // A jitter draw of 100 adds a tenth, still within the cap.
    downloader = services->downloader();
    // Returning the upper bound gives the largest jitter: 300 plus a tenth of it is 330.
    downloader->setRetryDraw([](std::uint32_t max) { return max; });
    download(url("/busy", 503), dest("busy"));
    EXPECT_EQ(downloader->retryDelay(), 330);
    // The second failure would come to 600 plus 60; the cap is applied after the jitter, so
    // exactly 310 remains.
    downloader->maxRetryDelay = 310;
    download(url("/busy", 503), dest("busy"));
    EXPECT_EQ(downloader->retryDelay(), 310);
}

TEST_F(DownloadRequests, CacheControlDecidesWhatIsKeptAndMaxAgeDoesNotWrapPast2038) {
    // This is 483,648 seconds short of 2^31, so a max-age longer than that puts the expiry past
    // the signed 32-bit limit.
    clock.set(2'147'000'000); // weeks before 2^31
    downloader->setCacheOptions(true, false);
    // An expiry of 0 on a kept entry means that no max-age was understood: the number is too big,
    // there are spaces around the equals sign, or it is text. The answer is still stored. The
    // first row expires at 4,294,483,647. A no-cache that names a header field counts like a bare
    // no-cache, so its max-age of 60 does not get the answer kept.
    struct {
        const char* name;
        const char* control;
        bool kept;
        std::int64_t maxAgeExpires;
    } const cases[] = {
        {"/long", "max-age=2147483647", true, 2'147'000'000LL + 2147483647LL},
        {"/plain", "public, max-age=60", true, 2'147'000'060},
        {"/too-big", "max-age=99999999999", true, 0},
        {"/blank", "max-age = 60", true, 0},
        {"/text", "max-age=soon", true, 0},
        {"/nocache", "no-cache=\"Set-Cookie\", max-age=60", false, 0},
        {"/nostore", "private,no-store", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("download_http_headers_fuzz", std::string("C") + c.control);
        const std::string u = url(c.name, 200, {{"Cache-Control", c.control}}, "body of " + std::string(c.name));
        // Adding 1 skips the leading slash, so "/long" is saved as "long".
        const Outcome o = download(u, dest(c.name + 1));
        ASSERT_EQ(o.response.result, Result::Success);
        // Entries are found by the whole URL, query included, so every row has its own, and
        // rebuilding the same URL after the loop finds the first one again.
        const Rurezizer::Downloader::CacheEntry* e = services->cache->find(krel::string_ref(u));
        ASSERT_EQ(e != nullptr, c.kept);
        if (e == nullptr)
            continue;
        EXPECT_EQ(e->maxAgeExpires, c.maxAgeExpires);
        EXPECT_EQ(krel_test::read_file(text(e->path.to_string())), "body of " + std::string(c.name));
    }
    const Rurezizer::Downloader::CacheEntry* longest =
        services->cache->find(krel::string_ref(url("/long", 200, {{"Cache-Control", "max-age=2147483647"}},
                                                   "body of /long")));
    ASSERT_NE(longest, nullptr);
    // A billion seconds on, the clock would read 3,147,000,000, still below the expiry. Wrapped to
    // 32 bits the expiry would be -483,649 and long past.
    EXPECT_FALSE(longest->isExpired(krel::time::now_seconds64().value + 1'000'000'000));
}

TEST_F(DownloadRequests, AFreshEntryIsAnsweredAfterStartReturnsAndCancelledWithTheDownloader) {
    downloader->setCacheOptions(true, true);
    const std::string u = url("/fresh", 200, {{"Cache-Control", "max-age=60"}, {"ETag", "\"f1\""}}, "fresh copy");
    ASSERT_EQ(download(u, dest("a")).response.httpStatus, 200);
    // Reading the log also clears it, so the empty log expected further down covers only what
    // follows this first fetch.
    EXPECT_EQ(requests().size(), 1u);

    // Fresh: no request; the copy reaches a new destination, reported later, not inside start.
    int calls = 0;
    Response got;
    ASSERT_TRUE(downloader->start(get(u), pathOf(dest("b")), [&](Base&, const Response& r) {
        ++calls;
        got = r;
    }));
    // The answer from the cache waits in the message pump, so a caller can finish its own setup
    // after start returns before the callback runs.
    EXPECT_EQ(calls, 0);
    services->pump.run_until_idle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.result, Result::Success);
    EXPECT_EQ(got.httpStatus, 200);
    EXPECT_EQ(krel_test::read_file(dest("b")), "fresh copy");
    EXPECT_TRUE(requests().empty());

    // Destroyed before the answer is delivered: never called.
    calls = 0;
    // The answer is already queued when the downloader is destroyed, and running the pump
    // afterwards must not reach the callback.
    ASSERT_TRUE(downloader->start(get(u), pathOf(dest("c")), [&](Base&, const Response&) { ++calls; }));
    downloader.reset();
    services->pump.run_until_idle();
    EXPECT_EQ(calls, 0);

    // Stale after a minute: a conditional request with the entry's tag.
    downloader = services->downloader();
    downloader->setCacheOptions(true, true);
    // One second more than the entry's max-age of 60. The new downloader comes from the same
    // services, so the entry is still there for it.
    clock.advance(61);
    ASSERT_EQ(download(u, dest("d")).response.result, Result::Success);
    const auto lines = requests();
    ASSERT_EQ(lines.size(), 1u);
    // The fields are the path, If-None-Match and If-Modified-Since. The last is a dash because the
    // stored answer had no Last-Modified. The script does not evaluate the condition and sends the
    // full body again.
    EXPECT_EQ(lines[0], "/fresh|\"f1\"|-");

    // The cached copy has gone: the entry is dropped and the file fetched again without validators.
    for (const auto& item : services->impl().entries())
        std::remove(std::string(text(item.second.path.to_string())).c_str());
    // The answer just fetched carried max-age=60 again, so the clock has to move once more for the
    // entry to be stale. With the copy deleted, a 304 would leave nothing to write to the
    // destination, hence the request without validators.
    clock.advance(61);
    ASSERT_EQ(download(u, dest("e")).response.httpStatus, 200);
    EXPECT_EQ(requests(), std::vector<std::string>{"/fresh|-|-"});
}

TEST_F(DownloadRequests, TheDefinitionsHeaderLinesGoAlongAndMalformedOnesAreLeftOut) {
    Rurezizer::WebService::Definition d = get(url("/headers", 200, {}, "ok"));
    // Mixes both line endings and puts the two bad lines between the good ones, so that a bad line
    // is seen not to stop the reading. X-Two has no space after its colon and is accepted all the
    // same.
    d.customHeaders = krel::string(krel::string_ref("X-One: first\r\nno colon here\n: nameless\nX-Two:second\n"));
    int calls = 0;
    // Started directly because the download helper builds its own definition from a URL and would
    // lose the custom lines.
    ASSERT_TRUE(downloader->start(d, pathOf(dest("h")), [&](Base&, const Response&) { ++calls; }));
    ASSERT_TRUE(services->pump.run_until([&] { return calls > 0; }, 20000));
    EXPECT_EQ(requests(), std::vector<std::string>{"/headers|-|-|first,second"});
}

TEST_F(DownloadRequests, SaveErrorsReportOnceAndLeaveNoPartialFile) {
    // The temporary folder cannot be made: the runtime folder is a file.
    ::mkdir(folder.path("home").c_str(), 0700);
    // Temporary files go to a store folder beneath this path, which cannot be made while a plain
    // file has the name. The server still answers 200, so the failure comes from saving alone.
    krel_test::write_file(folder.path("home/run"), "not a folder");
    const Outcome o = download(url("/r", 200, {}, "some body"), dest("never"));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.response.result, Result::SaveError);
    EXPECT_FALSE(exists(dest("never")));
    // With the obstacle gone the next body can be received, so the second error comes from the
    // destination and not from the temporary folder again.
    std::remove(folder.path("home/run").c_str());

    // The destination cannot be written (its parent is a file).
    krel_test::write_file(folder.path("blocked"), "file");
    const Outcome blocked = download(url("/r", 200, {}, "body"), folder.path("blocked/inside"));
    EXPECT_EQ(blocked.calls, 1);
    EXPECT_EQ(blocked.response.result, Result::SaveError);
    // The file in the way must keep its content; it is not replaced by a folder to make room.
    EXPECT_EQ(krel_test::read_file(folder.path("blocked")), "file");
}

TEST_F(DownloadRequests, RelativeDestinationsLandInTheDataFolderAndEncryptedBodiesAreNotPlain) {
    Outcome rel;
    ASSERT_TRUE(downloader->start(get(url("/r", 200, {}, "relative body")), pathOf("sub/name.txt"),
                                  [&](Base&, const Response& r) {
                                      ++rel.calls;
                                      rel.response = r;
                                  }));
    ASSERT_TRUE(services->pump.run_until([&] { return rel.calls > 0; }, 20000));
    // The relative path is resolved under the data folder below home, and destination() then gives
    // the full path, not the one passed in.
    const std::string landed = folder.path("home/data/store/Data/sub/name.txt");
    EXPECT_EQ(text(downloader->destination().to_string()), landed);
    EXPECT_EQ(krel_test::read_file(landed), "relative body");
    // Returns true when it removed a file and false when there was none left, as the second call
    // shows.
    EXPECT_TRUE(downloader->deleteDestinationFile());
    EXPECT_FALSE(exists(landed));
    EXPECT_FALSE(downloader->deleteDestinationFile());

    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    downloader->encryptionKey = krel::sensitive_pod_buffer<unsigned char>(krel::array_const_ref<unsigned char>(key, 16));
    const std::string plain = "a secret attachment body";
    ASSERT_EQ(download(url("/r", 200, {}, plain), dest("enc")).response.result, Result::Success);
    const std::string stored = krel_test::read_file(dest("enc"));
    // The cipher adds no header or padding: 24 bytes go in and 24 are stored, so only the
    // comparison of content shows that they were encrypted.
    ASSERT_EQ(stored.size(), plain.size());
    EXPECT_NE(stored, plain);
    // The stream cipher at position 0 of the same key turns it back.
    std::string back;
    {
        // Appends what it is given to a string it does not own, which must outlive it. It reports
        // every byte as taken, and has neither a position to seek nor a known remaining size.
        struct Collect final : krel::serializer {
            std::string& to;
            explicit Collect(std::string& t) : to(t) {}
            krel::seekable* as_seekable() override { return nullptr; }
            std::int32_t write(krel::array_const_ref<unsigned char> b) override {
                to.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
                return b.size();
            }
            krel::optional<std::int64_t> remaining_size() override { return nullptr; }
        };
        krel::serializer2 sink = krel::serializer2::make<krel::decrypting_serializer>(
            krel::serializer2::make<Collect>(back), krel::array_const_ref<unsigned char>(key, 16));
        // The chain is destroyed at the end of this inner block, before the collected text is
        // compared.
        sink.write(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(stored.data()),
                                                        static_cast<std::int32_t>(stored.size())));
    }
    EXPECT_EQ(back, plain);
}

TEST_F(DownloadRequests, ABodyReceivedOnAnotherFileSystemIsCopiedIntoPlaceWithProgressOnTheWay) {
    // /dev/shm is a memory file system of its own; the downloads folder is on the disk.
    struct stat shm {}, disk {};
    // Equal device numbers would mean that a plain rename could do the job; it cannot cross file
    // systems, and the copy is what this test is after.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(folder.path("").c_str(), &disk) != 0 || shm.st_dev == disk.st_dev)
        GTEST_SKIP() << "no second file system for the temporary folder";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/dev/shm/download_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string runtime = name;
    // The old downloader goes before the services it came from are replaced.
    downloader.reset();
    services = std::make_unique<download_test::Services>(folder.path("home"), runtime);
    downloader = services->downloader();
    // The letter x passes through the quoting as one byte, so the request line stays near 30,000
    // bytes, under the 65,536 that Python's server accepts.
    const std::string body(30000, 'x'); // the answer's body travels in the URL
    Outcome o;
    std::int64_t received = 0, total = 0;
    ASSERT_TRUE(downloader->start(
        get(url("/big", 200, {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, body)), pathOf(dest("big")),
        [&o](Base&, const Response& r) {
            ++o.calls;
            o.response = r;
        },
        [&](Base&, long long r, long long t) {
            // The same value may be reported twice; a smaller one fails.
            EXPECT_GE(r, received); // never backwards
            received = r;
            total = t;
        }));
    ASSERT_TRUE(services->pump.run_until([&] { return o.calls > 0; }, 20000));
    EXPECT_EQ(o.response.result, Result::Success);
    // The last report must cover the whole body, and the total matches the Content-Length the
    // script sends.
    EXPECT_EQ(received, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 30,000-character strings.
    EXPECT_TRUE(krel_test::read_file(dest("big")) == body);
    struct stat st {};
    ASSERT_EQ(::stat(dest("big").c_str(), &st), 0);
    // A copied file would carry the time of copying unless the server's time were set on it
    // afterwards.
    EXPECT_EQ(st.st_mtime, 784111777);
    // Nothing stays behind on the other file system.
    EXPECT_EQ(krel_test::run_command("ls -A " + krel_test::shell_quote(runtime + "/store")).output, "");
    // This folder lies outside the test's own temporary folder and so has to be removed
    // separately.
    krel_test::run_command("rm -rf " + krel_test::shell_quote(runtime));
}

} // namespace
