#pragma once

// One STUN client transaction of an RTP socket's row (Binding, Allocate, Refresh, ChannelBind or
// CreatePermission): its request encoded with the STUN/TURN server's credentials (RFC 5389 short-term
// and long-term credentials, RFC 5766 TURN), its retransmission schedule in ticks of the socket's
// 100 ms tick, the matching of responses and the checks of their MESSAGE-INTEGRITY, and the 401 and
// 438 challenges of a TURN server.
//
// XOR-PEER-ADDRESS values are coded with the transaction identifier, so the transaction keeps its
// peers apart from the other attributes and codes them again at every arming. A server may answer
// with new challenges for ever; only MaxChallenges in a row are taken up, and an accepted response
// starts the count again.
//
// Schedule: after arming, the request leaves at the next tick and then after 2, 4, 8 and 8 more ticks
// (0.1, 0.3, 0.7, 1.5, 2.3 s); without a response the transaction times out 8 ticks after the fifth
// transmission (3.1 s). A late tick counts all its elapsed ticks at once, so a request due within
// them is sent in that tick, once.
//
// A plain value driven by its socket on the main thread.

#include <cstdint>

#include <vector>

#include "krel_array.h"
#include "krel_net_stun.h"
#include "krel_network_address.h"
#include "krel_string.h"

namespace Rtp::Private {

struct StunTurnServer; // Rtp_UdpSocket.h

class StunTransaction {
public:
    static constexpr std::int32_t InitialInterval = 2; // 200 ms in ticks
    static constexpr std::int32_t MaximumInterval = 4 * InitialInterval;
    static constexpr std::int32_t Transmissions = 5;
    static constexpr std::int32_t KeepAlivePeriod = 600; // 60 s in ticks
    static constexpr std::int32_t MaxChallenges = 3;

    enum class Due { Nothing, Send, TimedOut };

    // What a response that matched means for the transaction.
    enum class Verdict {
        Accepted,             // hand it to the row's handler
        IntegrityFailed,      // no valid MESSAGE-INTEGRITY where one is required: drop it
        ChallengeAnswered,    // a 401 or 438 taken up: the request is armed again with the new values
        AuthenticationFailed, // an error response not taken up: hand it on as a failure
    };

    // A Binding request without attributes.
    void armBinding(const StunTurnServer* server);
    // A request of `method` with the given attribute block (wire form), followed by one
    // XOR-PEER-ADDRESS per peer.
    void armRequest(std::int32_t method, krel::array<char> attributes, const StunTurnServer* server,
                    std::vector<krel::network::address> peers = {});
    // The same request under a new identifier, encoded afresh (after a challenge, for a refresh).
    void rearm(const StunTurnServer* server);
    // Idle: nothing more is sent until the next arming.
    void finish() noexcept { _active = false; }

    // Advances the schedule by `elapsed` ticks. Send: the caller writes encoded() and then calls
    // sent() (or timedOut() when the write failed). TimedOut: the transaction is idle again.
    Due tick(std::uint32_t elapsed);
    void sent();
    void timedOut() noexcept { _active = false; }

    // Same method, magic cookie and identifier (the class is not compared).
    bool matches(const krel::network::stun::message& m) const noexcept;
    Verdict inspect(const krel::network::stun::message& response, const krel::array<char>& integrityInput,
                    const StunTurnServer* server);

    // Takes over the realm and nonce another transaction earned with the same server, so that this
    // one is sent with credentials at once.
    void adoptCredentials(const StunTransaction& other);

    bool active() const noexcept { return _active; }
    const std::vector<krel::network::address>& peers() const noexcept { return _peers; }
    const krel::network::stun::message& request() const noexcept { return _message; }
    const krel::array<char>& encoded() const noexcept { return _encoded; }
    const krel::string& realm() const noexcept { return _realm; }
    const krel::string& nonce() const noexcept { return _nonce; }
    std::int32_t transmissionsLeft() const noexcept { return _transmissionsLeft; }

    std::int32_t keepAliveCountdown = 0;
    std::int32_t keepAlivePeriod = 0;

private:
    void encodeRequest(const StunTurnServer* server);

    krel::string _realm;
    krel::string _nonce;
    krel::network::stun::message _message;
    krel::array<char> _attributes; // the request's own attributes, without peers and credentials
    std::vector<krel::network::address> _peers;
    std::int32_t _challenges = 0;
    krel::array<char> _encoded;
    std::int32_t _transmissionsLeft = 0;
    std::int32_t _ticksToNext = 0;
    std::int32_t _currentInterval = InitialInterval;
    bool _active = false;
};

} // namespace Rtp::Private
