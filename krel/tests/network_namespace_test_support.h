#pragma once

// A network namespace of the test's own for the thread that makes it: links and addresses changed in
// it touch nothing outside, and the destructor puts the thread back in its original namespace. Where
// namespaces cannot be made (no CAP_SYS_ADMIN, no iproute2) ready() is false and reason() says why, so
// the test can skip. `probe` is an ip command (without "ip ") that must work for the test to run.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace krel_test {

class private_network_namespace {
public:
    explicit private_network_namespace(const std::string& probe = "link show lo",
                                       const std::string& missing = "the ip command (iproute2) is missing") {
        _original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (_original < 0) {
            _reason = "cannot open /proc/thread-self/ns/net: " + std::string(std::strerror(errno));
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            _reason = "unshare(CLONE_NEWNET) failed (needs CAP_SYS_ADMIN or a user namespace): " +
                      std::string(std::strerror(errno));
            ::close(_original);
            _original = -1;
            return;
        }
        if (std::system(("ip " + probe + " >/dev/null 2>&1").c_str()) != 0)
            _reason = missing;
    }
    ~private_network_namespace() {
        if (_original >= 0) {
            if (::setns(_original, CLONE_NEWNET) != 0)
                std::abort(); // the other tests must not run in the test's namespace
            ::close(_original);
        }
    }
    private_network_namespace(const private_network_namespace&) = delete;
    private_network_namespace& operator=(const private_network_namespace&) = delete;

    bool ready() const { return _reason.empty(); }
    const std::string& reason() const { return _reason; }

private:
    int _original = -1;
    std::string _reason;
};

} // namespace krel_test
