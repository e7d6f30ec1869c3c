// Which of the configured TURN servers answers fastest, and the public transport address the
// network shows to it: one STUN Binding request (no credentials) per server and round over one UDP
// socket, the round trips averaged over rounds, the quickest answer's reflexive address reported.
// The pinger never allocates a relay.
//
// Thread: the main thread's message loop (socket notices are forwarded to it); nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_net_stun.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_variant.h"

namespace krel::network {
class communicator2;
}

namespace STUN {

class ServerPinger {
public:
    struct TurnSuccess {
        krel::network::address mappedAddress;
        krel::network::address localAddress;
        bool ok = false;
    };
    struct TurnFailure {
        // 0: no server answered before the round's time-out; 1: no server is configured.
        std::int32_t reason = 0;
    };
    using Result = krel::variant<TurnSuccess, TurnFailure>;
    using Callback = krel::callback<void(const Result&)>;
    // Keeps its callback subscribed while the caller holds it.
    using Subscription = krel::shared_ptr<Callback>;

    static constexpr std::int32_t defaultIntervalSeconds = 900;
    static constexpr std::int32_t roundTimeoutMs = 10000;
    static constexpr double unknownRoundTrip = 60.0;

    // A manual pinger runs rounds only when asked; a periodic one runs one every interval (the first
    // one interval after construction).
    ServerPinger(krel::network::communicator2& communicator, bool manual);
    ~ServerPinger();
    ServerPinger(const ServerPinger&) = delete;
    ServerPinger& operator=(const ServerPinger&) = delete;

    // Adds the server ("host", "host:port", IPv4 or IPv6, port 3478 by default) unless one with
    // exactly this text is present; starts no round.
    void addServer(krel::array_const_ref<char> server);
    // Expires the outstanding requests, cancels the round's time-out and forgets every server.
    void clear();
    // Starts a round now.
    void ping();
    // On a periodic pinger, rounds every `seconds` from now (none below 1); a manual one only keeps
    // the value.
    void setInterval(std::int32_t seconds);
    [[nodiscard]] Subscription subscribe(Callback callback);
    // The result of the quickest server whose result is ok (the earlier-added one on a tie); not ok
    // when none is.
    TurnSuccess bestResult() const;

    // For tests: the servers' round trips in seconds, in the order they were added.
    krel::array<double> roundTripTimes() const;

private:
    struct Server;
    class Transport;

    void pingServer(Server& server);
    void onResolved(std::uint64_t lookupNumber, const krel::optional<krel::array<std::uint32_t>>& answer);
    void onResponse(double time, const krel::network::stun::message& response);
    void onRoundTimeout(std::uint64_t round);
    void expireOutstanding();
    void deliver(const Result& result);

    krel::network::communicator2& _communicator;
    std::unique_ptr<Transport> _transport;
    std::vector<std::unique_ptr<Server>> _servers;
    std::int32_t _interval = defaultIntervalSeconds;
    std::uint64_t _lookupCounter = 42;
    std::uint64_t _round = 0;
    bool _roundDone = false;
    bool _periodic = false;
    krel::array<krel::weak_ptr<Callback>> _subscribers;
    // Declared last: destroyed first, so that no message runs into a half-destroyed pinger.
    krel::message::source _periodicSource;
    krel::message::source _timeoutSource;
};

} // namespace STUN
