#pragma once

// coturn's turnserver as a test peer: started on 127.0.0.1 with a temporary configuration (long-term
// credentials, loopback peers allowed) and stopped by its PID when the object goes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../krel/tests/child_process_test_support.h"
#include "../../krel/tests/command_test_support.h"
#include "rtp_udp_socket_test_support.h"

namespace Rtp::test {

namespace coturn {
constexpr char kTurnserver[] = "/usr/bin/turnserver";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "c0turn-secret";
constexpr char kRealm[] = "softphone.test";

// The packets the server relayed from peers to its clients and back, summed over its "peer usage"
// lines (written while an allocation lives and when it ends).
inline std::uint64_t relayedPackets(const std::string& log) {
    const auto number = [&](std::size_t from, std::size_t end, const char* key) -> std::uint64_t {
        const std::size_t at = log.find(key, from);
        if (at == std::string::npos || at >= end)
            return 0;
        return std::strtoull(log.c_str() + at + std::strlen(key), nullptr, 10);
    };
    std::uint64_t total = 0;
    for (std::size_t at = log.find("peer usage: "); at != std::string::npos;
         at = log.find("peer usage: ", at + 1)) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        total += number(at, end, "rp=") + number(at, end, "sp=");
    }
    return total;
}
} // namespace coturn

// The server, for the object's length: its configuration, database, log and PID file in a private
// folder. `extraConfig` is appended to the configuration as given (whole lines).
class Coturn {
public:
    explicit Coturn(int staleNonceSeconds = 0, const std::string& extraConfig = "") : _port(closedPort(false)) {
        const std::string conf = _folder.path("turnserver.conf");
        std::ofstream out(conf);
        out << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << _port
            << "\nfingerprint\nlt-cred-mech\nuser=" << coturn::kUser << ":" << coturn::kPassword << "\nrealm=" << coturn::kRealm
            << "\nallow-loopback-peers\nno-tcp\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\nno-stdout-log\nsimple-log\n"
            << "userdb=" << _folder.path("turndb") << "\nlog-file=" << _folder.path("turn.log")
            << "\npidfile=" << _folder.path("turn.pid") << "\n";
        if (staleNonceSeconds > 0)
            out << "stale-nonce=" << staleNonceSeconds << "\n";
        out << extraConfig;
        out.close();
        _process = std::make_unique<krel_test::child_process>(std::vector<std::string>{coturn::kTurnserver, "-c", conf});
    }

    std::uint16_t port() const { return _port; }
    std::string log() const { return krel_test::read_file(_folder.path("turn.log")); }

    bool ready() const { return answersStunBinding(_port); }

private:
    krel_test::temp_folder _folder;
    std::uint16_t _port;
    std::unique_ptr<krel_test::child_process> _process;
};

} // namespace Rtp::test
