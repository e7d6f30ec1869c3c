#pragma once

// The addresses an RTP session weighs when it picks its local interfaces and candidates: the two
// ends of the call's signalling channel, which the call sets together after each query of the SIP
// transport, and the remote media address, which the session takes from each remote description.
//
// Plain values; the session keeps its copy on its own loop.

#include "krel_network_address.h"
#include "krel_sdp.h"
#include "krel_string.h"

namespace Rtp {

struct HintAddresses {
    // Our end (Local) and the proxy's or peer's end (Remote) of the signalling channel; both empty
    // until the first query of the transport completes.
    struct SignallingChannel {
        krel::network::address Local;
        krel::network::address Remote;

        friend bool operator==(const SignallingChannel&, const SignallingChannel&) = default;
    };

    SignallingChannel SignallingChannel_;
    // Maintained by the RTP layer from the negotiated media.
    krel::network::address RtpRemote;

    friend bool operator==(const HintAddresses&, const HintAddresses&) = default;
};

// Whether the address carries a numeric IPv4 or IPv6 part (the host text and port are not read).
bool hasIpAddress(const krel::network::address& value) noexcept;

// Whether both carry the same non-zero IPv4 part or the same non-zero IPv6 part; host text and port
// are ignored, and two addresses without any IP part are not the same.
bool sameIpAddress(const krel::network::address& a, const krel::network::address& b) noexcept;

// The IPv4 address 127.0.0.0/8 or the IPv6 address ::1.
bool isLoopbackAddress(const krel::network::address& value) noexcept;

// The address of an SDP connection-address text: one pair of enclosing square brackets removed,
// then read as dotted-decimal IPv4, else as IPv6; port 0. A text that reads neither way (a host
// name, a multicast address with its TTL, garbage) gives the empty address: a hint is never made up
// from text we cannot read.
krel::network::address connectionAddress(krel::string_ref text);

// The remote media address of a description: its session-level connection line, else the first
// media-level connection line in media order; the empty address when there is none.
krel::network::address remoteMediaAddress(const krel::sdp::session_description& description);

} // namespace Rtp
