// A python3 fake relay on 127.0.0.1 for the relay client's tests: the test gives the program, which
// binds a UDP port, publishes it in the file named by its first argument and logs every datagram it
// receives in hexadecimal, one per line, to the file named by its second. A relay that is told its
// answers by a plan file gets that file's path as third argument. Stopped by PID when destroyed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "python_test_support.h"
#include "wait_test_support.h"

namespace pelso_test {

class FakeRelay {
public:
    enum class Plan { None, FromFile };

    FakeRelay(const krel_test::temp_folder& folder, const char* program, Plan planned = Plan::None)
        : _folder(folder) {
        krel_test::write_file(folder.path("relay.py"), program);
        if (planned == Plan::FromFile)
            plan("{}");
        const std::string script = folder.path("relay.py");
        const std::string portFile = folder.path("port");
        const std::string log = folder.path("datagrams.log");
        const std::string planFile = folder.path("plan.json");
        _pid = ::fork();
        if (_pid == 0) {
            if (planned == Plan::FromFile)
                ::execl("/usr/bin/python3", "python3", script.c_str(), portFile.c_str(), log.c_str(),
                        planFile.c_str(), nullptr);
            else
                ::execl("/usr/bin/python3", "python3", script.c_str(), portFile.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~FakeRelay() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // Replaces the plan at once: the relay never reads a half-written one.
    void plan(const std::string& json) const {
        krel_test::write_file(_folder.path("plan.json.part"), json);
        ::rename(_folder.path("plan.json.part").c_str(), _folder.path("plan.json").c_str());
    }
    // The relay's port once it has published it, 0 if it never does.
    std::uint16_t port() const {
        struct stat st {};
        if (!krel_test::wait_until([&] { return ::stat(_folder.path("port").c_str(), &st) == 0; }))
            return 0;
        return static_cast<std::uint16_t>(std::stoi(krel_test::read_file(_folder.path("port"))));
    }
    // Every datagram the relay received so far, in order.
    std::vector<std::string> datagrams() const {
        std::vector<std::string> out;
        std::istringstream in(krel_test::read_file(_folder.path("datagrams.log")));
        for (std::string line; std::getline(in, line);)
            out.push_back(krel::test::from_hex(line));
        return out;
    }

private:
    const krel_test::temp_folder& _folder;
    pid_t _pid = -1;
};

} // namespace pelso_test
