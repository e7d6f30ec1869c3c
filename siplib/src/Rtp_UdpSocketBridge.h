#pragma once

// The UDP socket interface of the RTP stack: what an RTP or RTCP socket offers its owner (sending a
// datagram from a chosen local address, its state, its local interfaces) and what it calls for every
// datagram it receives; the socket kinds that decide a socket's group thread, traffic class and
// sampling; and the few things of the RTP session that the sockets read (SocketEnvironment).
//
// Threads: a socket is driven from its owner's message loop; outgoingUdpDataSinkWrite may be called
// on any thread; incomingUdpDataSinkWrite is called on the socket's own receive thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_message.h"
#include "krel_nat64.h"
#include "krel_network_address.h"
#include "krel_noncopyable.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace krel::network {
class nat64_detector;
} // namespace krel::network

namespace Rtp::Bridge {

struct OutgoingUdpDataSinkWriteResult {
    enum Code : std::int32_t { Written = 0, Failed = 1, NetworkUnreachable = 2 };
    std::int32_t code = Written;
};

class IOutgoingUdpDataSink : krel::noncopyable {
public:
    virtual ~IOutgoingUdpDataSink() = default;
    virtual OutgoingUdpDataSinkWriteResult outgoingUdpDataSinkWrite(const krel::network::address& local,
                                                                   const krel::network::address& remote,
                                                                   const std::uint8_t* data,
                                                                   std::int32_t size) = 0;
};

class IIncomingUdpDataSink {
public:
    virtual ~IIncomingUdpDataSink() = default;
    // `remote` is null when the socket could not tell the sender.
    virtual void incomingUdpDataSinkWrite(const krel::network::address& local,
                                          const krel::network::address* remote, const std::uint8_t* data,
                                          std::int32_t size) = 0;
};

// One bound local socket as its owner sees it.
struct LocalInterface {
    std::int32_t isCellular = 0;
    krel::network::address localAddress; // with the bound port
    krel::string interfaceName;
    krel::string label; // "name [address]"
    krel::optional<krel::network::ipv6_prefix> nat64Prefix;
};

// The label, then "[address@name]" with ", NAT64 prefix: p" inside the brackets when there is one.
void format_value(krel::string& out, const LocalInterface& value, krel::array_const_ref<char> modifier);

class IUdpSocket : public IOutgoingUdpDataSink {
public:
    enum class State : std::int32_t { Initializing = 0, Ready = 1, Started = 2, Error = 3 };

    virtual State udpSocketGetState() = 0;
    // Held and posted once at the next change of state; the owner sets a new one to hear of the next.
    virtual void udpSocketSetStateChangedMessage(krel::auto_ptr<krel::message> message) = 0;
    virtual void udpSocketResetStateChangedMessage() = 0;
    virtual void udpSocketGetLocalInterfaces(krel::array<LocalInterface>& out) = 0;
    virtual void udpSocketStart() = 0;
    virtual void udpSocketSetSuddenLossDetection(bool enabled) = 0;
};

} // namespace Rtp::Bridge

namespace Rtp::Private {

enum class SocketKind : std::int32_t { Other = 0, AudioRtp = 1, AudioRtcp = 2, VideoRtp = 3, VideoRtcp = 4 };

// "Other", "Audio RTP", "Audio RTCP", "Video RTP", "Video RTCP"; "!!!" for any other value.
krel::array_const_ref<char> socketKindName(SocketKind kind) noexcept;
// "Initializing", "Ready", "Started", "Error"; "!!!" for any other value.
krel::array_const_ref<char> socketStateName(std::int32_t state) noexcept;

// What a kind selects; an unknown kind is treated as Other.
struct SocketKindTraits {
    const char* groupName;    // the socket group, one receive thread per name in the process
    std::int32_t trafficClass; // key of the communicator's type-of-service table
    bool isRtp;               // sampled by the session's packet-count setting; loss detection
};
SocketKindTraits socketKindTraits(SocketKind kind) noexcept;

// What the RTP sockets read of their session: settings, the session bus and the shared random
// generator. The session implements it; tests give their own. Any thread may call it.
class SocketEnvironment {
public:
    virtual ~SocketEnvironment() = default;
    // DetailedLogging "LoggedPacketsCount".
    virtual std::int32_t loggedPacketsCount() = 0;
    // NatTraversal "SendJustInCasePrimingPackets".
    virtual bool sendJustInCasePrimingPackets() = 0;
    // Posts the node to the session bus.
    virtual void writeBus(krel::shared_ptr<const krel::xml::tree> node) = 0;
    // A value in 0 to max inclusive from the session's shared uniform generator (under its lock).
    virtual std::uint32_t drawUniform(std::uint32_t max) = 0;
    // The network environment's NAT64 detector, used on the main thread only; none by default.
    virtual krel::network::nat64_detector* nat64Detector() { return nullptr; }
};

} // namespace Rtp::Private
