// HTTP requests per second on one kept-alive loopback connection: our client2 engine against
// libcurl's easy interface (a handle kept across requests, as a real user keeps it), both fetching the
// same gzip-compressed text from nginx started on 127.0.0.1 for the run. Each side checks its body
// against the file served; the run is skipped when nginx is not installed.
#include "krel_net_http_client2.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace http = krel::network::http;

// nginx for the whole run, in a private folder.
class server {
public:
    static server& get() {
        // Built on the first call and destroyed at exit, so both benchmarks fetch from one nginx
        // process and its startup falls outside their timed loops.
        static server s;
        return s;
    }
    // False when the nginx binary is missing, the folder cannot be made or the fork fails, since
    // each of these leaves _pid at -1.
    bool ok() const { return _pid > 0; }
    std::uint16_t port() const { return _port; }
    const std::string& body() const { return _body; }

    // nginx is stopped and reaped before its folder goes, because it holds files open there. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~server() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
        std::error_code ignored;
        if (!_dir.empty())
            std::filesystem::remove_all(_dir, ignored);
    }

private:
    server() {
        if (::access("/usr/sbin/nginx", X_OK) != 0)
            return;
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/krel_http_bench_XXXXXX";
        if (!mkdtemp(name))
            return;
        _dir = name;
        // The zeroed sin_port asks the kernel for a free port. getsockname reads back which one it
        // chose, and the probe socket is closed so that nginx can bind that port itself.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        _port = ntohs(a.sin_port);
        // 200 lines of 25 characters plus the digits of the index: 5000 + 10 + 180 + 300 = 5490
        // bytes before compression.
        for (int i = 0; i < 200; ++i)
            _body += "line " + std::to_string(i) + " of the served text\n";
        // Each temporary stream closes at the end of its statement, so both files are completely
        // written before the fork.
        std::ofstream(_dir + "/hello.txt") << _body;
        // With the daemon and master process off, the forked pid is the serving process itself, so
        // the destructor's signal and wait reach it. The high keepalive_requests keeps nginx from
        // closing the connection in the middle of a measurement.
        std::ofstream(_dir + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nerror_log " << _dir << "/error.log;\npid " << _dir
            << "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n access_log off;\n client_body_temp_path "
            << _dir << "/b;\n proxy_temp_path " << _dir << "/p;\n fastcgi_temp_path " << _dir
            << "/f;\n uwsgi_temp_path " << _dir << "/u;\n scgi_temp_path " << _dir
            << "/s;\n types { text/plain txt; }\n gzip on;\n gzip_min_length 1;\n gzip_types text/plain;\n"
               " keepalive_requests 1000000;\n server {\n  listen 127.0.0.1:"
            << _port << ";\n  root " << _dir << ";\n }\n}\n";
        _pid = ::fork();
        if (_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string prefix = _dir + "/", conf = _dir + "/nginx.conf";
            ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::string _dir;
    std::string _body;
    std::uint16_t _port = 0;
    pid_t _pid = -1;
};

// Immediate posts run when pumped; the repeating tick is driven by the pump loop itself.
class queue_dispatcher final : public krel::message::dispatcher {
public:
    // Both messages run inline on the calling thread, so the completion has already run when this
    // returns and never passes through the queue.
    void run_work(krel::auto_ptr<krel::message> work, krel::auto_ptr<krel::message> completion) override {
        work->run();
        completion->run();
    }
    // The delay and the tag are dropped. A message that is not immediate is only held in _timers,
    // which pump never runs, until its source is cancelled or the dispatcher goes.
    void post(krel::auto_ptr<krel::message> m, std::int32_t, krel::message::mode how, const void* source,
              const void*) override {
        if (how == krel::message::mode::immediate)
            _queue.push_back({std::move(m), source});
        else
            _timers.push_back({std::move(m), source});
    }
    void cancel_source(const void* source) override {
        for (auto* list : {&_queue, &_timers})
            for (auto it = list->begin(); it != list->end();)
                it = it->source == source ? list->erase(it) : it + 1;
    }
    void cancel_tag(const void*) override {}
    // Since post keeps no tags, this cancels everything the source has waiting, whatever its tag.
    void cancel_source_tag(const void* source, const void*) override { cancel_source(source); }
    krel::shared_ptr<multi_thread_context> owner_context() override { return {}; }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }
    void pump() {
        while (!_queue.empty()) {
            // The entry leaves the queue before it runs, because the message may itself post or
            // cancel and so change the deque. Messages it posts as immediate run in this same
            // pump.
            entry e = std::move(_queue.front());
            _queue.pop_front();
            e.msg->run();
        }
    }

private:
    struct entry {
        krel::auto_ptr<krel::message> msg;
        const void* source;
    };
    std::deque<entry> _queue;
    std::deque<entry> _timers;
};

// A blocking loopback socket that the benchmark loop pumps.
class connection final : public http::client2_connection {
public:
    // Takes ownership of fd, which the destructor closes. The buffer is held by reference and must
    // outlive the connection.
    connection(int fd, http::body_buffer& io, krel::callback<void()> data) : _fd(fd), _io(io), _data(std::move(data)) {}
    ~connection() override { ::close(_fd); }
    std::uint32_t flags() const override { return _flags; }
    void send(krel::array_const_ref<char> bytes) override {
        ::send(_fd, bytes.data(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL);
    }
    bool sending() const override { return false; }
    void read_at_least(std::int32_t) override {}
    void set_flags_notification(krel::callback<void()> changed) override { _notify = std::move(changed); }
    void append_errors(krel::error_stack&) const override {}
    std::int64_t read_time_ms() const override { return 0; }
    void reset_read_time() override {}
    bool ended_without_close_notify() const override { return false; }
    void step() {
        pollfd p{_fd, POLLIN, 0};
        // On a timeout or a poll error nothing is reported; the benchmark loop comes back here for
        // as long as the client is busy.
        if (::poll(&p, 1, 1000) != 1)
            return;
        char buffer[16384];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            _io.data.append(krel::array_const_ref<char>(buffer, static_cast<std::int32_t>(n)));
        } else {
            // Zero means the peer closed and a negative value means the read failed; both end the
            // stream and are reported through the flags.
            _io.end_of_stream = true;
            _flags |= read_finished | error;
        }
        // Calling a copy keeps the callable alive even if the call destroys this connection, and
        // _data with it.
        auto data = _data;
        data();
    }

private:
    int _fd;
    http::body_buffer& _io;
    krel::callback<void()> _data;
    krel::callback<void()> _notify;
    std::uint32_t _flags = connected;
};

class connector final : public http::client2_connector {
public:
    // Only the port of the address is used; the host is always loopback. The connect blocks, so a
    // returned connection is already usable, and a failure gives null.
    std::unique_ptr<http::client2_connection> connect(const krel::network::address& to, bool, http::body_buffer& io,
                                                      krel::callback<void()> data) override {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to.port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return nullptr;
        }
        auto c = std::make_unique<connection>(fd, io, std::move(data));
        current = c.get();
        return c;
    }
    // Not owned: the caller of connect holds the connection, so this may be used only while that
    // caller keeps it.
    connection* current = nullptr;
};

void BM_Http_Client2_KeptAlive(benchmark::State& state) {
    server& s = server::get();
    if (!s.ok()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    auto dispatcher = krel::make_shared<queue_dispatcher>();
    connector conn;
    http::client_options options; // asks for gzip, as the curl handle below does
    // Lives outside the loop so that its connection can serve one iteration after another.
    // Declared last, it is destroyed before the connector and dispatcher it uses.
    http::client2 client(dispatcher, conn, options);
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/hello.txt";
    for (auto _ : state) {
        http::request_body body;
        http::response_body out;
        // The completion message does nothing; the loop learns of the end by polling state().
        client.start("GET", std::string_view(url), {}, body, out, krel::make_message([] {}));
        while (client.state() == http::client_state::busy) {
            dispatcher->pump();
            // Pumping may have finished the request. Stepping then would sit in poll for up to a
            // second waiting for bytes that are not due.
            if (client.state() != http::client_state::busy)
                break;
            conn.current->step();
        }
        // Runs what the last step posted, so that it does not spill into the next iteration.
        dispatcher->pump();
        const krel::string& text = client.get_response_body().text;
        if (client.state() != http::client_state::done ||
            std::string_view(text.data(), static_cast<std::size_t>(text.size())) != s.body()) {
            state.SkipWithError("wrong answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Http_Client2_KeptAlive);

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make the transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_Http_Libcurl_KeptAlive(benchmark::State& state) {
    server& s = server::get();
    if (!s.ok()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    // The easy handle holds the connection cache, so reusing it across iterations is what keeps
    // the connection alive.
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/hello.txt";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Besides sending the header, this option makes libcurl decompress the answer, so body can be
    // compared with the plain text.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK || body != s.body()) {
            state.SkipWithError("wrong answer");
            // Leaves the loop rather than the function, so the handle is still cleaned up.
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Http_Libcurl_KeptAlive);

} // namespace
