#pragma once

// The RTP socket backend over the low-latency socket layer: one datagram socket per usable local
// interface, all on one port, in the socket group of the media kind ("Rtp-Audio", "Rtp-Video",
// "Rtp-Other": one receive thread each for the whole process), marked with the kind's traffic class.
//
// Receiving: every readiness report of a socket reads one datagram into a 2048-byte buffer and hands
// it to the sink on the group thread. A datagram longer than the buffer is dropped and counted (the
// layer detects the truncation), never delivered cut short. ICMP errors the network returns for our
// datagrams (port unreachable and the like) are logged and counted; they concern a destination, not
// the socket, which stays in use.
//
// Sending: through the socket whose local address matches the requested source.
//
// Failures: a read or write error, or a sudden stop of incoming RTP while we keep sending (no datagram
// for 2 s after at least 20 s of receiving; reported once on the session bus as
// "DetectedSuddenIncomingPacketLoss"), drops that socket; a recovery on the owner's message loop binds
// a new one to the same address every 300 ms until it succeeds.
//
// Threads: construction, destruction, udpSocketStart, the state and interface queries and the loss
// switch on the owner's message loop (the default loop; checked in debug builds); outgoingUdpDataSinkWrite on
// any thread; the sink on the group threads. The sink is never called once the destructor has returned. Times
// are read from krel's performance counter (a fake clock in tests).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_UdpSocketBridge.h"
#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_net_low_latency_socket.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rtp::Private {

class UdpSocketLowLatencyBackend final : public Bridge::IUdpSocket {
public:
    static constexpr std::int32_t ReadBufferSize = 2048;
    static constexpr std::int32_t RecoveryDelayMs = 300;
    static constexpr std::int64_t LossSilenceMs = 2000;
    static constexpr std::int64_t LossMinimumReceivingMs = 20000;

    enum class Detection : std::int32_t { Disabled = 0, Armed = 1, Receiving = 2, Detected = 3, Reported = 4 };

    // What the backend counted since it was made (any thread).
    struct Statistics {
        std::uint64_t received = 0;        // datagrams delivered to the sink
        std::uint64_t sent = 0;            // write attempts that reached a socket entry
        std::uint64_t oversizeDropped = 0; // datagrams longer than the read buffer
        std::uint64_t icmpReports = 0;     // ICMP errors about our datagrams
        std::uint64_t socketsDropped = 0;  // read, write and loss failures
        std::uint64_t recoveries = 0;      // sockets bound again
    };

    // Sets *errorFlag to 0 when at least one interface was bound, else to 2 when some interface's port
    // was in use and to 1 otherwise (the owner then destroys the backend). `session` and `provider` must outlive the backend.
    UdpSocketLowLatencyBackend(SocketEnvironment* session, krel::network::low_latency::communicator& provider,
                               SocketKind kind, krel::array_const_ref<krel::network::network_interface> interfaces,
                               std::uint16_t port, Bridge::IIncomingUdpDataSink* sink, std::int32_t* errorFlag,
                               krel::array_const_ref<char> ownerLogOrigin);
    ~UdpSocketLowLatencyBackend() override;

    Bridge::OutgoingUdpDataSinkWriteResult outgoingUdpDataSinkWrite(const krel::network::address& local,
                                                                   const krel::network::address& remote,
                                                                   const std::uint8_t* data,
                                                                   std::int32_t size) override;
    State udpSocketGetState() override;
    void udpSocketSetStateChangedMessage(krel::auto_ptr<krel::message> message) override;
    void udpSocketResetStateChangedMessage() override;
    void udpSocketGetLocalInterfaces(krel::array<Bridge::LocalInterface>& out) override;
    void udpSocketStart() override;
    void udpSocketSetSuddenLossDetection(bool enabled) override;

    Statistics statistics() const;
    Detection detection() const;
    const krel::string& logOrigin() const;
    // Whether the entry at `index` currently has a socket (false while it waits for recovery).
    bool entryHasSocket(std::size_t index) const;

private:
    struct SocketEntry;
    struct Shared;

    static void socketFlagsChanged(const krel::shared_ptr<Shared>& shared, std::size_t index);
    static void dropSocket(const krel::shared_ptr<Shared>& shared, SocketEntry& entry);
    static krel::network::low_latency::flags_changed_callback makeCallback(const krel::shared_ptr<Shared>& shared,
                                                                           std::size_t index);
    void attemptSocketRecovery();
    void prepareRecoveryMessage();
    void setState(State state);

    [[no_unique_address]] krel::sequence_checker _sequence; // the owner's loop
    SocketEnvironment* _session;
    krel::network::low_latency::communicator& _provider;
    mutable std::mutex _stateLock;
    State _state = State::Initializing;
    krel::message::holder _stateMessage;
    std::vector<std::unique_ptr<SocketEntry>> _sockets;
    mutable std::mutex _sharedLock;
    krel::shared_ptr<Shared> _shared;
    krel::message::holder _recoveryMessage;
    krel::string _groupName;
    krel::network::datagram_socket_options _options;
};

} // namespace Rtp::Private
