// A python3 fake relay on 127.0.0.1 for the relay client's tests, stopped by PID when destroyed. The
// relay's common part binds a UDP port, publishes it in the file named by the first argument and gives
// the test's program `s` (the socket) and receive(): the next datagram, logged in hexadecimal (one per
// line) to the file named by the second argument, with its first line and its headers. A relay told its
// answers by a plan file gets that file's path as third argument.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

const char* const fakeRelayCommonPart = R"PY(
import os, socket, sys
port_file, log_file = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(port_file + ".part", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(port_file + ".part", port_file)
log = open(log_file, "a")

def receive():
    data, peer = s.recvfrom(65536)
    log.write(data.hex() + "\n")
    log.flush()
    lines = data.decode("latin-1").split("\r\n")
    name, headers = lines[0], {}
    for line in lines[1:]:
        if line == "":
            break
        key, _, value = line.partition(":")
        headers.setdefault(key.strip(), value.strip())
    return peer, name, headers
)PY";

// A relay datagram's first line, and one header's value ("<none>" when it has none).
inline std::string firstLine(const std::string& datagram) { return datagram.substr(0, datagram.find("\r\n")); }
inline std::string headerOf(const std::string& datagram, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = datagram.find(key);
    if (at == std::string::npos)
        return "<none>";
    const std::size_t start = at + key.size();
    return datagram.substr(start, datagram.find("\r\n", start) - start);
}

class FakeRelay {
public:
    enum class Plan { None, FromFile };

    FakeRelay(const krel_test::temp_folder& folder, const char* program, Plan planned = Plan::None)
        : _folder(folder) {
        krel_test::write_file(folder.path("relay.py"), std::string(fakeRelayCommonPart) + program);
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
    // Sends the relay one datagram from a socket of the test's own, as another peer would.
    void sendTo(const std::string& datagram) const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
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
