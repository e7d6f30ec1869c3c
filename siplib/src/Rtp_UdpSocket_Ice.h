#pragma once

// What the ICE agent and an RTP UDP socket exchange: a connectivity check (a Binding request, response
// or indication in STUN form) on its way out, a STUN message that arrived for the agent, or a request
// that could not be delivered and comes back marked failed.
//
// Packets are passed by unique ownership; the socket holds them on the main thread only.

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_net_stun.h"
#include "krel_network_address.h"

namespace Rtp::Private {

struct IcePacket {
    std::int32_t component = 1; // 1 RTP, 2 RTCP
    // The candidate address the packet is sent from or arrived at (a relayed address for a packet
    // that travels through the TURN server).
    krel::network::address localAddress;
    krel::network::address remoteAddress;
    krel::network::stun::message message;
    // The encoded message to send, or the received datagram.
    krel::array<char> bytes;
    // What a received message's MESSAGE-INTEGRITY covers, for the agent's own check.
    krel::array<char> messageBytes;
    // A request that was not delivered or had no answer.
    bool failed = false;
};

using IcePacketPtr = std::unique_ptr<IcePacket>;

// A packet of the agent queued on a socket's row until it has been written (and, for a request,
// until its answer came or its transmissions ran out).
struct PendingIcePacket {
    IcePacketPtr packet;
    krel::network::address destination; // the peer, or the TURN server for a relayed row
    krel::array<char> wire;              // the packet's bytes, or the Send indication around them
    std::int32_t transmissionsLeft = 1;  // 5 for a request
    std::int32_t ticksToNext = 1;        // 5 when a CreatePermission has to be installed first
    std::int32_t currentInterval = 2;
};

} // namespace Rtp::Private
