/*
 * Runs a scripted HTTP server in a child python3 process and lets a C++ test inspect what that
 * server received. The constructor forks the child, passes it the log path and the statuses as
 * arguments, and learns the port from the first line on a pipe; the destructor ends the child and
 * then deletes its directory. Requests come back only through the log file, which is parsed afresh
 * on each call, so a test can look while the server still runs. A constructor that gives up early
 * leaves the port at 0, so started() has to be checked before the port or DSN is used.
 */
#pragma once

// A Sentry store endpoint for the incident upload tests: Debian's python3 running http.server on
// 127.0.0.1 (a port of its own choosing, which it prints), answering the scripted statuses in order
// and 200 after them, and recording every request (path, headers, body, the status it got) as one
// JSON line in a file of its own. The process is stopped by its PID when the fake goes.

#include "krel_json.h"
#include "krel_json_parser.h"
#include "krel_string.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace krel::test {

class sentry_fake {
public:
    struct record {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names as sent
        std::string body;
        int status = 0;

        // The match is exact and case-sensitive, so asking for "content-type" misses a header sent
        // as "Content-Type". A missing header gives a marker text, which keeps it apart from one
        // sent with an empty value.
        std::string header(const std::string& name) const {
            const auto found = headers.find(name);
            return found == headers.end() ? std::string("<none>") : found->second;
        }
    };

    // `statuses`: the answers to the first requests, in order; 200 after them. A 302 carries a
    // Location of the same server; 0 is no answer at all (the connection stays open, silent).
    explicit sentry_fake(const std::vector<int>& statuses = {}) {
        // mkdtemp rewrites the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/sentry_fake_XXXXXX";
        if (!mkdtemp(dir))
            return;
        _dir = dir;
        _log = _dir + "/requests.jsonl";
        std::string script_statuses;
        // {500, 302} becomes "500,302". An empty list gives an empty argument, which the script
        // filters out before int() could fail on it.
        for (int s : statuses)
            script_statuses += (script_statuses.empty() ? "" : ",") + std::to_string(s);
        int out[2];
        if (pipe(out) != 0)
            return;
        _pid = fork();
        if (_pid == 0) {
            // The child's standard output becomes the write end of the pipe, which is how the
            // printed port reaches the parent.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", "-c", script, _log.c_str(), script_statuses.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. The write end then closes with the child, the parent
            // reads end of file and the port stays 0.
            _exit(127);
        }
        // Without this the parent itself would hold the pipe open, and a child that died early
        // would not show as end of file.
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The port may arrive in pieces, so reading goes on until a newline. Each wait lasts at
        // most 10000 ms; a timeout, an error or end of file leaves the loop with whatever has
        // come.
        while (_pid > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buffer[64];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        _port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    }

    ~sentry_fake() {
        if (_pid > 0) {
            // Waiting after the signal reaps the child and makes sure it no longer writes to the
            // log when the directory is removed.
            kill(_pid, SIGTERM);
            int status = 0;
            waitpid(_pid, &status, 0);
        }
        if (!_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_dir, ignored);
        }
    }

    sentry_fake(const sentry_fake&) = delete;
    sentry_fake& operator=(const sentry_fake&) = delete;

    bool started() const { return _port != 0; }
    std::uint16_t port() const { return _port; }

    // "http://<public>:<secret>@127.0.0.1:<port>/<path><project>".
    std::string dsn(const std::string& public_key, const std::string& secret_key,
                    const std::string& project = "42", const std::string& path = "") const {
        return "http://" + public_key + ":" + secret_key + "@127.0.0.1:" + std::to_string(_port) + "/" +
               path + project;
    }

    // Every request so far, in arrival order.
    std::vector<record> records() const {
        std::vector<record> out;
        std::ifstream in(_log);
        std::string line;
        // A line that does not parse is skipped without a report, so the result can be shorter
        // than the log.
        while (std::getline(in, line)) {
            json::dict d;
            if (!json::parse_dict(
                    d, krel::array_const_ref<char>(line.data(), static_cast<std::int32_t>(line.size()))))
                continue;
            record r;
            r.method = text(d, "method");
            r.path = text(d, "path");
            r.body = text(d, "body");
            r.status = static_cast<int>(d.get_int("status").value_or(0));
            if (const json::object* h = d.find("headers"))
                if (const json::dict* headers = h->dict_if())
                    for (const auto& member : *headers)
                        if (const krel::string* v = member.second.string_if())
                            r.headers[std::string(member.first.view())] = std::string(v->view());
            out.push_back(std::move(r));
        }
        return out;
    }

    std::size_t count() const { return records().size(); }

private:
    // A missing key and a value that is not a string both come out as an empty string.
    static std::string text(const json::dict& d, const char* key) {
        const json::object* v = d.find(key);
        const krel::string* s = v ? v->string_if() : nullptr;
        return s ? std::string(s->view()) : std::string();
    }

    // Each connection has its own thread, so the lock covers both taking a status and appending
    // the record; log order therefore matches the order in which statuses were handed out. The
    // record is written before the answer is sent, so a client that has its response can already
    // be found in the log.
    static constexpr const char* script = R"PY(
import http.server, json, sys, threading, time
log_path = sys.argv[1]
statuses = [int(s) for s in sys.argv[2].split(',') if s]
lock = threading.Lock()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length).decode('utf-8', 'replace')
        with lock:
            status = statuses.pop(0) if statuses else 200
            record = {'method': self.command, 'path': self.path, 'headers': dict(self.headers.items()),
                      'body': body, 'status': status}
            with open(log_path, 'a') as log:
                log.write(json.dumps(record) + '\n')
        if status == 0:
            time.sleep(3600)
            return
        payload = b'{"id": "ignored"}'
        self.send_response(status)
        if status == 302:
            self.send_header('Location', '/elsewhere')
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
    do_GET = do_POST
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

    std::string _dir;
    std::string _log;
    pid_t _pid = -1;
    std::uint16_t _port = 0;
};

} // namespace krel::test
