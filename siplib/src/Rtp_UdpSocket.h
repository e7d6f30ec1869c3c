#pragma once

// One UDP media socket of an RTP session: the RTP or the RTCP socket of an audio or a video stream.
//
// It owns a backend (the low-latency backend, one bound datagram socket per usable local interface),
// keeps a table with one row per local interface, sends media on the path selected by start/update
// (straight to the peer, an IPv4 peer reached through the NAT64 prefix of an IPv6 interface, or
// through a TURN channel) and sorts every received datagram:
//  - STUN messages are copied into one of 16 recycled records and queued for the tick on the main
//    thread; incoming Binding requests are rate-limited (70 ms apart, and only while 8 records stay
//    free) so that a flood of connectivity checks cannot starve the socket's own transactions. The
//    queues never grow: what does not fit is dropped and counted, and the next tick reports it;
//  - TURN ChannelData and Data indications are unwrapped only when they come from the TURN server
//    (anyone else could otherwise pose as the channel's peer); a STUN payload of a channel is queued
//    as the equivalent Data indication;
//  - everything else is media for the owner's sink, once the socket is started.
//
// Gathering (resetAndGatherCandidates) learns, per row, the mapped address a STUN or TURN server
// sees (Binding), whether the NAT in front is symmetric (a second Binding to the server's RFC 3489
// CHANGED-ADDRESS) and a relayed address (TURN Allocate, RFC 5766, with the long-term credential
// challenges), as the NAT traversal mode asks; every 60 s a Binding or a Refresh keeps them alive,
// followed by a ChannelBind for the row's TURN channel. Responses count only from the address the
// request went to.
//
// The ICE agent's checks go out through iceWritePacket (requests retransmitted on the tick, a relayed
// candidate's packets as Send indications after a CreatePermission) and come back, with the Binding
// messages received for the agent, through the posted ICE message and takeIcePackets.
//
// Everything a peer or the agent can make grow is bounded: TURN channels (MaxTurnChannels), permission
// peers per row (MaxPermissionPeers), queued checks per row (MaxPendingIcePackets) and packets waiting
// for the agent (MaxFinishedIcePackets); what does not fit fails at once or is dropped.
//
// Threads: construction, destruction, start, update, the setters, the queries, resetAndGatherCandidates
// and tick on the owner's message loop (checked in debug builds); sendPacket on any thread;
// incomingUdpDataSinkWrite on the backend's receive thread. No lock is held while the backend writes or the
// sink is called, so a backend that drops a failed socket (which waits for that socket's receive callback)
// never waits on a thread that waits for us.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Rtp_UdpSocketBridge.h"
#include "Rtp_UdpSocket_Ice.h"
#include "Rtp_UdpSocket_StunTransaction.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_ice_agent.h"
#include "krel_message.h"
#include "krel_nat64.h"
#include "krel_net_interface.h"
#include "krel_net_low_latency_socket.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_ticker.h"

namespace Rtp::Private {

enum class NatTraversalMode : std::int32_t {
    Disabled = 0,
    Stun = 1,
    Turn = 2,
    TurnOrStun = 3,
    TurnAlways = 4,
    IceWithStun = 5,
    IceWithTurn = 6
};
krel::array_const_ref<char> natTraversalModeName(NatTraversalMode mode) noexcept;

// The STUN/TURN server of a socket, from the RTP settings' TurnServer entry and SymmetricNat group.
struct StunTurnServer {
    bool enabled = false;
    krel::network::address address;
    krel::string userName;
    krel::string password;
    krel::string userAgent;
    bool requireResponseMac = false;
    bool ignoreSymmetricNat = false;
    std::uint32_t publicIpv4 = 0;
    krel::network::ipv6_address publicIpv6 = {};
};

class UdpSocket final : public Bridge::IIncomingUdpDataSink, krel::noncopyable {
public:
    enum class State : std::int32_t { Initializing = 0, Ready = 1, Started = 2, Error = 3 };

    static constexpr std::int32_t ReceiveRecords = 16;
    static constexpr std::int64_t BindingRequestSpacingMs = 70;
    static constexpr std::int32_t BindingRequestReserve = 8;
    static constexpr std::size_t MaxTurnChannels = 64;
    static constexpr std::size_t MaxPermissionPeers = 32;
    static constexpr std::size_t MaxPendingIcePackets = 128;
    static constexpr std::size_t MaxFinishedIcePackets = 256;

    struct ReceivedPacket {
        krel::network::address local;
        krel::network::address remote;
        krel::array<std::uint8_t> data;
    };

    struct SelectedPath {
        Bridge::LocalInterface localInterface;
        bool natDetected = false;
        bool symmetricNatDetected = false;
        bool relayed = false;
        krel::network::address serverAddress;
    };

    // The counts of what the receive path refused, and of what the tick reported (any thread).
    struct Counters {
        std::int32_t droppedBindingRequests = 0; // since the last tick
        std::int32_t droppedStunMessages = 0;    // since the last tick
        std::uint64_t reportedMissed = 0;        // everything the ticks reported
        std::uint64_t droppedBeforeStart = 0;    // media before the socket was started
    };

    struct TurnChannel {
        std::uint16_t number = 0;
        krel::network::address peer;
    };

    // How the receive path sorts one datagram: what it knows of the socket, and what becomes of it.
    struct SortInput {
        bool queueing = false; // gathering started: STUN goes to the tick
        bool started = false;
        const krel::network::address* turnServer = nullptr; // null without a server
        krel::array_const_ref<TurnChannel> channels;
    };
    enum class Sorting { Drop, DropBeforeStart, Queue, Deliver };
    struct Sorted {
        Sorting action = Sorting::Drop;
        bool bindingRequest = false;   // Queue: counts against the Binding-request limit
        krel::network::address remote; // Queue and Deliver
        // The bytes: `size` bytes from `offset` of the datagram, or of `owned` when it is not empty
        // (a Data indication made for a channel's STUN payload, or a Data indication's DATA).
        std::vector<std::uint8_t> owned;
        std::int32_t offset = 0;
        std::int32_t size = 0;

        const std::uint8_t* bytes(const std::uint8_t* datagram) const noexcept {
            return (owned.empty() ? datagram : owned.data()) + offset;
        }
    };
    // Pure: the same datagram and input always sort the same way (but for the random identifier of a
    // Data indication made for a channel's STUN payload).
    static Sorted sortDatagram(const SortInput& input, const krel::network::address& remote, const std::uint8_t* data,
                               std::int32_t size);

    // Receives every queued STUN message that neither a transaction of the socket nor the ICE agent
    // takes (the agent takes nothing while it is not attached), on the main thread during the tick.
    using StunObserver = krel::callback<void(const ReceivedPacket&)>;

    // `addresses[1]` is the address the just-in-case priming packets go to; `provider` and `session`
    // must outlive the socket. *errorFlag is 0 when bound; when no local interface
    // could be bound it is 2 if some interface's port was in use, else 1.
    UdpSocket(SocketEnvironment* session, krel::network::low_latency::communicator& provider, SocketKind kind,
              const krel::network::address (&addresses)[2],
              krel::array_const_ref<krel::network::network_interface> interfaces, std::uint16_t port,
              Bridge::IIncomingUdpDataSink* sink, std::int32_t* errorFlag, krel::array_const_ref<char> ownerLogOrigin);
    ~UdpSocket() override;

    void start(const krel::network::address& local, const krel::network::address& remote);
    void update(const krel::network::address& local, const krel::network::address& remote);
    void sendPacket(const std::uint8_t* data, std::int32_t size);
    void incomingUdpDataSinkWrite(const krel::network::address& local, const krel::network::address* remote,
                                  const std::uint8_t* data, std::int32_t size) override;
    void setStateChangedMessage(krel::auto_ptr<krel::message> message);
    void setSuddenLossDetection(bool enabled);
    bool interfaceIsCellular(std::int32_t& out, const krel::network::address& address);
    void describeSelectedPath(SelectedPath& out);

    // Releases the old TURN allocations, rebuilds the table from the backend's interfaces (every
    // interface in the ICE modes, else the first), makes the receive records and starts the tick,
    // which runs each row's queries as the mode asks. The gathering message is posted once every row
    // is done, and again whenever a keep-alive finds a new mapped address or loses the relayed one.
    // No usable local address puts the socket in Error.
    void resetAndGatherCandidates(NatTraversalMode mode, std::unique_ptr<StunTurnServer> server,
                                  krel::auto_ptr<krel::message> gatheringMessage);
    void setGatheringMessage(krel::auto_ptr<krel::message> message);
    // Appends the host, server-reflexive and relayed candidates of every row (local preference 65535
    // for the first row, one less for each next).
    void collectCandidates(krel::ice::candidate_list& out) const;
    void setStunObserver(StunObserver observer);

    // Queues the agent's packet on the row its local address names; a request is sent up to five
    // times (ticks 1, 3, 7, 15, 23) until its answer comes, anything else once. Without a row, in a
    // state other than Ready or Started, or with the row's queue or permission table full, the packet
    // fails at once (a request comes back marked failed, anything else is dropped).
    void iceWritePacket(IcePacketPtr packet);
    // Drops the queued packets with this magic cookie and identifier; they do not come back.
    void iceCancelRequest(const krel::ice::check& key);
    // Drops everything the agent has queued or not yet taken, and detaches it.
    void iceReset();
    // Kept and posted whenever packets wait for the agent (at once when some already do); a post
    // empties the holder. Attaches the agent: only then are received Binding messages kept for it.
    void setIcePacketMessage(krel::auto_ptr<krel::message> message);
    // Moves every waiting packet to the end of `out`, oldest first.
    void takeIcePackets(std::deque<IcePacketPtr>& out);

    // The ticker's callback; public so that tests drive it directly.
    void tick(std::uint32_t elapsed);

    State state() const;
    // Why the socket went to Error: the first failure, with where it happened (empty otherwise).
    krel::error_stack errors() const;
    Counters counters() const;
    // The selected destination of media (after NAT64 translation) and the TURN channel, 0 for none.
    krel::network::address selectedDestination() const;
    std::uint16_t selectedChannel() const;
    const krel::string& logOrigin() const noexcept { return _logOrigin; }
    // How many receive records wait for the tick.
    std::int32_t queuedRecords() const;
    // The mapped address the server reported for the row of `index` (empty when none).
    krel::network::address mappedAddress(std::size_t index) const;
    // What gathering learnt for the row of `index` (all empty past the last row).
    struct RowAddresses {
        krel::network::address local;
        krel::network::address changed;
        krel::network::address mapped[2];
        krel::network::address relayed;
        bool done = false;
    };
    RowAddresses rowAddresses(std::size_t index) const;
    std::size_t rowCount() const noexcept { return _rows.size(); }
    bool gatheringFinished() const noexcept { return _gatheringFinished; }
    Bridge::IUdpSocket* backend() const noexcept { return _backend.get(); }

private:
    friend class UdpSocketTestAccess;

    enum class GatheringState : std::int32_t {
        Initial = 0,
        QueryingMappedAddress = 1,
        QueryingChangedAddress = 2,
        AllocatingRelayedAddress = 3,
        Done = 4
    };

    struct AddressEntry {
        Bridge::LocalInterface interface;
        GatheringState state = GatheringState::Initial;
        StunTransaction main;
        StunTransaction permission;
        krel::network::address localAddress;
        krel::network::address changedAddress;
        krel::network::address mappedAddress[2];
        krel::network::address relayedAddress;
        std::uint16_t channelNumber = 0;
        krel::network::address channelPeer;
        std::vector<PendingIcePacket> pending;

        bool natDetected() const noexcept;
        bool symmetricNatDetected() const noexcept;
    };

    // A fixed ring of record pointers: never grows (there are only ReceiveRecords records).
    class Ring {
    public:
        bool empty() const noexcept { return _count == 0; }
        std::int32_t size() const noexcept { return _count; }
        std::unique_ptr<ReceivedPacket> take();
        // False (the record stays with the caller) when full.
        bool put(std::unique_ptr<ReceivedPacket>& record);
        void swap(Ring& other) noexcept;

    private:
        std::array<std::unique_ptr<ReceivedPacket>, ReceiveRecords> _slots;
        std::int32_t _head = 0;
        std::int32_t _count = 0;
    };

    void evaluateBackendState();
    void setState(State state);
    void destroyBackend();
    krel::network::address translate(const krel::network::address& local, const krel::network::address& destination,
                                     const krel::optional<krel::network::ipv6_prefix>& prefix) const;
    krel::network::address serverAddressFor(const AddressEntry& row) const;
    // Under _lock: rate limit, counting and queueing of a STUN datagram (or a wrapped one).
    void queueStun(const krel::network::address& local, const krel::network::address& remote,
                   const std::uint8_t* data, std::int32_t size, bool isBindingRequest);
    void processIncomingPacket(const ReceivedPacket& packet);
    void tickStunRequest(AddressEntry& row, std::uint32_t elapsed);
    void tickPermissionRequest(AddressEntry& row, std::uint32_t elapsed);
    // Writes a due request of the row to `destination`; false when the write failed.
    bool sendStun(AddressEntry& row, const StunTransaction& t, const krel::network::address& destination);
    // Sends a due request to `destination`, or, when it is timed out or cannot be written, logs the time-out
    // naming `logged` as the remote address; true when the transaction timed out.
    bool sendOrTimeOut(AddressEntry& row, StunTransaction& t, StunTransaction::Due due,
                       const krel::network::address& destination, const krel::network::address& logged);
    // Where the row's main transaction goes now: the changed address while asking it, else the server.
    krel::network::address mainDestination(const AddressEntry& row) const;

    // gathering (Rtp_UdpSocket_Gathering.cpp)
    void advanceState(AddressEntry& row, bool timedOut);
    void processBindingResponse(AddressEntry& row, const krel::network::stun::message& response);
    void processChangedBindingResponse(AddressEntry& row, const krel::network::stun::message& response);
    void processAllocateResponse(AddressEntry& row, const krel::network::stun::message& response);
    void processRefreshResponse(AddressEntry& row, const ReceivedPacket& packet,
                                const krel::network::stun::message& response);
    void armKeepAlive(AddressEntry& row);
    void bindChannel(AddressEntry& row);
    void releaseAllocations();
    void substitutePublicAddresses();
    void finishGatheringIfPossible();
    // Subscribes to the session's NAT64 detector (again, as each notice is posted once), starts it
    // when idle and takes its prefix once it is ready.
    void nat64DetectorStateChanged();
    bool serverUsable(const AddressEntry& row) const;

    // ICE (Rtp_UdpSocket_Ice.cpp)
    bool iceReceivePacket(AddressEntry& row, const krel::network::stun::message& message,
                          const krel::array<char>& messageBytes, const ReceivedPacket& packet, int depth = 0);
    void tickIceRequests(AddressEntry& row, std::uint32_t elapsed);
    // False when the peer was known already (nothing rebuilt) or the table is full (`full` set).
    bool addPermission(AddressEntry& row, const krel::network::address& peer, bool& full);
    void handBack(IcePacketPtr packet);
    void failPacket(IcePacketPtr packet);
    bool outgoingWindow();

    SocketEnvironment* _session;
    krel::network::low_latency::communicator& _provider;
    SocketKind _kind;
    krel::string _logOrigin;
    Bridge::IIncomingUdpDataSink* _sink;

    // Records the reason (the first only) and goes to Error.
    void fail(const krel::location& where, const char* reason);

    [[no_unique_address]] krel::sequence_checker _sequence; // the owner's loop
    mutable std::mutex _lock;
    krel::error_stack _errors; // guarded by _lock
    State _state = State::Initializing;
    krel::message::holder _stateMessage;
    krel::shared_ptr<krel::ticker::entry> _tickHandle;
    std::int32_t _component = 1;
    NatTraversalMode _mode = NatTraversalMode::Disabled;
    std::unique_ptr<StunTurnServer> _server;
    std::vector<AddressEntry> _rows;
    krel::message::holder _gatheringMessage;
    bool _gatheringFinished = false;
    std::vector<TurnChannel> _channels;
    Ring _filling;
    Ring _draining;
    Ring _free;
    std::int32_t _recordsMade = 0;
    std::int64_t _lastAcceptedBindingRequestMs = 0;
    krel::network::address _primingAddress;
    krel::network::address _selectedLocal;
    krel::network::address _selectedRemote;
    krel::optional<krel::network::ipv6_prefix> _selectedPrefix;
    std::uint16_t _selectedChannel = 0;
    krel::network::address _selectedChannelPeer;
    StunObserver _stunObserver;

    bool _iceAttached = false;
    krel::message::holder _iceMessage;
    std::deque<IcePacketPtr> _iceFinished;

    // Writers hold it shared while they use the backend; its destruction waits for them.
    mutable std::shared_mutex _backendUse;
    std::unique_ptr<Bridge::IUdpSocket> _backend;

    krel::handle2 _nat64Handle;
    std::int32_t _nat64State = 0; // "default", "detecting", "ready"
    mutable std::mutex _prefixLock;
    krel::network::ipv6_prefix _detectorPrefix;

    std::uint64_t _incomingCount = 0;
    std::uint64_t _outgoingCount = 0;
    std::int32_t _droppedBindingRequests = 0;
    std::int32_t _droppedStunMessages = 0;
    std::uint64_t _reportedMissed = 0;
    std::uint64_t _droppedBeforeStart = 0;
};

} // namespace Rtp::Private
