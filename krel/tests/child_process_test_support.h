#pragma once

// A peer program run by a test for the length of one object: started with fork and exec, its standard
// input and output on /dev/null, stopped with SIGTERM and, when it lingers, SIGKILL.

#include "wait_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace krel_test {

struct child_options {
    bool search_path = false; // the program is looked up on PATH (else args[0] is its path)
    bool keep_stderr = false; // standard error is left to the test's own
    int stop_grace_ms = 2000; // time between SIGTERM and SIGKILL
};

class child_process {
public:
    explicit child_process(const std::vector<std::string>& args,
                           const child_options& options = child_options())
        : _stop_grace_ms(options.stop_grace_ms) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                if (!options.keep_stderr)
                    ::dup2(null, 2);
            }
            if (options.search_path)
                ::execvp(argv[0], argv.data());
            else
                ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~child_process() {
        if (_pid <= 0)
            return;
        ::kill(_pid, SIGTERM);
        if (wait_until([this] { return ::waitpid(_pid, nullptr, WNOHANG) == _pid; },
                       std::chrono::milliseconds(_stop_grace_ms)))
            return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return _pid > 0; }
    // True once the program has ended by itself (it is reaped then, and never signalled).
    bool exited() {
        if (_pid > 0 && ::waitpid(_pid, nullptr, WNOHANG) == _pid)
            _pid = 0;
        return _pid == 0;
    }

private:
    int _stop_grace_ms;
    pid_t _pid = -1;
};

} // namespace krel_test
