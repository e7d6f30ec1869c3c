// What the single-instance and command-interceptor tests share: a runtime folder of their own, the two
// event loops a listener needs (Qt's for its sockets, the core loop's for log delivery) with the log
// entries they bring in, and processes of the peer program (tests/peers/single_instance_peer.cpp).
#pragma once

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace single_instance_test {

inline constexpr std::chrono::milliseconds deadline{20'000};

inline std::string str(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Sets (or, given null, unsets) an environment variable while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name))
            _old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (_old)
            ::setenv(_name.c_str(), _old->c_str(), 1);
        else
            ::unsetenv(_name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// A fresh 0700 folder under /tmp (short, so that socket paths in it fit an address), removed at the
// end; with `asRuntime` it is XDG_RUNTIME_DIR meanwhile.
class TempFolder {
public:
    explicit TempFolder(bool asRuntime = true) {
        std::string pattern = "/tmp/si_XXXXXX";
        if (::mkdtemp(pattern.data()))
            _path = pattern;
        if (asRuntime)
            _runtime = std::make_unique<ScopedEnvironment>("XDG_RUNTIME_DIR", _path.c_str());
    }
    ~TempFolder() {
        _runtime.reset();
        std::error_code ignored;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return _path; }

private:
    std::string _path;
    std::unique_ptr<ScopedEnvironment> _runtime;
};

// Keeps every log entry.
class KeptEntries final : public krel::incident::consumer {
public:
    KeptEntries()
        : consumer(krel::incident::filter(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; }))) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override { got.push_back(e); }

    std::vector<krel::shared_ptr<const krel::incident::entry>> withMessage(const std::string& message) const {
        std::vector<krel::shared_ptr<const krel::incident::entry>> out;
        for (const auto& e : got)
            if (str(e->message.view()) == message)
                out.push_back(e);
        return out;
    }
    static std::string field(const krel::incident::entry& e, const std::string& name) {
        const krel::stable_array<char>* value = e.find(krel::string_ref(name.data(), static_cast<std::int32_t>(name.size())));
        return value ? str(value->view()) : std::string("<none>");
    }

    std::vector<krel::shared_ptr<const krel::incident::entry>> got;
};

// Qt's event loop (an application object of its own when the test has none) and the core message
// loop, turned together.
class Loops {
public:
    Loops() {
        if (!QCoreApplication::instance())
            _application = std::make_unique<QCoreApplication>(_argc, _argv);
    }

    // Turns both loops until `done()` holds or the deadline passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = deadline) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            _pump.run_once(2);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return done();
        }
    }
    // Turns both loops until whatever is queued now has run, log delivery included.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            _pump.run_until_idle();
        }
        bool flushed = false;
        entries.flush(krel::make_message([&] { flushed = true; }));
        _pump.run_until([&] { return flushed; }, static_cast<int>(deadline.count()));
    }

    // Made after the pump, so that it is gone before the pump lets the core loop go.
    krel::message_pump _pump;
    KeptEntries entries;

private:
    int _argc = 1;
    char _name[16] = "tests";
    char* _argv[2] = {_name, nullptr};
    std::unique_ptr<QCoreApplication> _application;
};

// A process of the peer program: its standard input and output on pipes, its role and any further
// variables in its environment. Stopped with SIGTERM (then SIGKILL) when it has not ended by itself.
class Peer {
public:
    Peer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& variables) {
        std::vector<std::string> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            if (!variables.count(text.substr(0, text.find('='))))
                environment.push_back(text);
        }
        for (const auto& [name, value] : variables)
            environment.push_back(name + "=" + value);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (std::string& e : environment)
            env.push_back(e.data());
        env.push_back(nullptr);
        int in[2];
        int out[2];
        int exec[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(exec, O_CLOEXEC) != 0)
            return;
        // Everything the child needs is made before the fork: between fork and exec only
        // async-signal-safe calls.
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(SINGLE_INSTANCE_PEER, args.data(), env.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The exec pipe ends once the child has run exec (or died): from then on it holds none of
        // this process's descriptors that are not inherited, the instance lock among them.
        ::close(exec[1]);
        char ignored;
        while (::read(exec[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        ::close(exec[0]);
        _stdin = in[1];
        _stdout = out[0];
        ::fcntl(_stdout, F_SETFL, O_NONBLOCK);
    }
    ~Peer() {
        closeInput();
        if (_stdout >= 0)
            ::close(_stdout);
        if (_pid <= 0 || _status)
            return;
        ::kill(_pid, SIGTERM);
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(_pid, nullptr, WNOHANG) == _pid)
                return;
            ::usleep(5000);
        }
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return _pid > 0; }

    void write(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t put = ::write(_stdin, bytes.data() + at, bytes.size() - at);
            if (put <= 0)
                return;
            at += static_cast<std::size_t>(put);
        }
    }
    void closeInput() {
        if (_stdin >= 0) {
            ::close(_stdin);
            _stdin = -1;
        }
    }

    // The complete lines written so far (reads what is waiting, never blocks).
    const std::vector<std::string>& lines() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(_stdout, buffer, sizeof buffer);
            if (got <= 0)
                break;
            _partial.append(buffer, static_cast<std::size_t>(got));
        }
        for (std::size_t end; (end = _partial.find('\n')) != std::string::npos;) {
            _lines.push_back(_partial.substr(0, end));
            _partial.erase(0, end + 1);
        }
        return _lines;
    }
    bool hasLine(const std::string& line) {
        for (const std::string& l : lines())
            if (l == line)
                return true;
        return false;
    }

    // The exit code once it has ended by itself (-1 for a signal); empty while it runs.
    std::optional<int> exitCode() {
        if (!_status && _pid > 0) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid)
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return _status;
    }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    int _stdout = -1;
    std::string _partial;
    std::vector<std::string> _lines;
    std::optional<int> _status;
};

} // namespace single_instance_test
