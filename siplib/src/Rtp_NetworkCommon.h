#pragma once

// What the network path of one media stream (Rtp_Network.h) shares with its sender, its receiver,
// its key exchanges and the RTP session:
//  - NetworkShared, the per-stream record guarded by its own lock (the shared lock), which also
//    guards the SRTP session and the security status;
//  - ThreadSafeSharedQueue, the bounded hand-over from the socket and media threads to the main loop;
//  - the payload and packet sinks between the path and the media streams;
//  - the two seams the path is built over: NetworkSocket (what the path needs of a UDP media socket)
//    and NetworkKeyExchange (what it needs of DTLS-SRTP and of ZRTP);
//  - the demultiplexing of a received datagram by its first byte (RFC 7983, RFC 5761).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkRtcp.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_RtcpStats.h"
#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketBridge.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"

namespace Rtp::Private {

// ---- Demultiplexing

// What a datagram on a media socket is, by its first byte (RFC 7983 section 7): 0-3 STUN, 16-19
// ZRTP, 20-63 DTLS, 64-79 TURN channel data, 128-191 RTP or RTCP; on a socket that carries both,
// RTCP by its packet type (RFC 5761 section 4). A ZRTP datagram must also carry the magic cookie
// (RFC 6189 section 5) and be at least 16 bytes.
enum class DatagramKind : std::int32_t { Unknown = 0, Stun = 1, Zrtp = 2, Dtls = 3, TurnChannel = 4, Rtp = 5, Rtcp = 6 };
DatagramKind classifyDatagram(krel::array_const_ref<unsigned char> datagram, bool rtcpMultiplexed) noexcept;
// "Unknown", "STUN", "ZRTP", "DTLS", "TURN Channel", "RTP", "RTCP"; "!!!" otherwise.
const char* datagramKindName(DatagramKind kind) noexcept;

// ---- Bounded cross-thread queue

// Items written on any thread are read on the consumer's dispatcher thread (the main loop). The
// queue holds at most `capacity` items; what arrives beyond that is dropped and counted, so a peer
// that floods a socket cannot make the path grow without limit. The consumer is told by one posted
// notification per batch: a write arms nothing while a notification is on its way. The queue's lock
// is a leaf; the notification is posted, never called inside a write. A notification that arrives
// after the consumer is gone does nothing.
template <class T> class ThreadSafeSharedQueue {
public:
    struct Shared {
        std::mutex lock;
        std::deque<T> items;
        std::size_t capacity = 0;
        std::uint64_t dropped = 0;
        bool armed = false;
        ThreadSafeSharedQueue* consumer = nullptr;
        // Taken on the consumer's thread: a producer on another thread may only post through it.
        krel::shared_ptr<krel::message::dispatcher::multi_thread_context> context;
    };

    // A producer's handle; any thread. Copies share the queue.
    class Sink {
    public:
        Sink() = default;
        explicit Sink(krel::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}
        // False when the queue was full and the item was dropped (and counted).
        bool write(T&& item) const {
            if (!_shared)
                return false;
            bool notify = false;
            {
                std::lock_guard<std::mutex> guard(_shared->lock);
                if (_shared->items.size() >= _shared->capacity) {
                    ++_shared->dropped;
                    return false;
                }
                _shared->items.push_back(std::move(item));
                notify = _shared->armed;
                _shared->armed = false;
            }
            if (notify)
                post(_shared);
            return true;
        }

    private:
        krel::shared_ptr<Shared> _shared;
    };

    // Consumer side; the thread of `dispatcher` (null: the default message loop).
    ThreadSafeSharedQueue(std::size_t capacity, krel::shared_ptr<krel::message::dispatcher> dispatcher = {})
        : _shared(krel::make_shared<Shared>()) {
        _shared->capacity = capacity;
        _shared->consumer = this;
        const krel::message::source poster(std::move(dispatcher));
        _shared->context = poster.owner_context();
    }
    ~ThreadSafeSharedQueue() {
        std::lock_guard<std::mutex> guard(_shared->lock);
        _shared->consumer = nullptr;
        _shared->armed = false;
    }
    ThreadSafeSharedQueue(const ThreadSafeSharedQueue&) = delete;
    ThreadSafeSharedQueue& operator=(const ThreadSafeSharedQueue&) = delete;

    Sink sink() const { return Sink(_shared); }

    // Installs the consumer's callback and arms the queue; items already waiting are announced at once.
    void arm(krel::callback<void()> callback) {
        _callback = std::move(callback);
        rearm();
    }
    // Moves every waiting item out, oldest first, and arms the queue again.
    void read(std::vector<T>& out) {
        std::deque<T> taken;
        {
            std::lock_guard<std::mutex> guard(_shared->lock);
            taken.swap(_shared->items);
        }
        for (T& item : taken)
            out.push_back(std::move(item));
        rearm();
    }
    std::uint64_t dropped() const {
        std::lock_guard<std::mutex> guard(_shared->lock);
        return _shared->dropped;
    }
    std::size_t capacity() const noexcept { return _shared->capacity; }

private:
    void rearm() {
        bool notify = false;
        {
            std::lock_guard<std::mutex> guard(_shared->lock);
            if (_shared->items.empty())
                _shared->armed = true;
            else
                notify = true;
        }
        if (notify)
            post(_shared);
    }

    static void post(const krel::shared_ptr<Shared>& shared) {
        if (shared->context)
            shared->context->post(krel::make_guarded_message(shared, [](Shared& s) {
                ThreadSafeSharedQueue* consumer = nullptr;
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    consumer = s.consumer;
                }
                if (consumer && consumer->_callback)
                    consumer->_callback();
            }));
    }

    krel::shared_ptr<Shared> _shared;
    krel::callback<void()> _callback;
};

// ---- The stream's clock

// Now on the monotonic clock and as an NTP timestamp; tests give their own.
class NetworkClock {
public:
    virtual ~NetworkClock() = default;
    virtual std::int64_t nowUs() = 0;
    virtual std::uint64_t ntpNow() = 0;
    // The process's clocks.
    static NetworkClock& system();
};

// ---- The shared per-stream record

struct NetworkShared {
    struct JitterStatistics {
        std::uint64_t count = 0;
        double maximum = 0;
        double mean = 0;
    };
    struct SequenceStatistics {
        std::uint32_t first = 0;
        std::uint64_t count = 0;
        std::uint32_t last = 0;
    };

    // The shared lock: taken before the network path's own lock.
    mutable std::mutex lock;

    std::uint32_t ssrc = 0;
    // Send state.
    std::uint32_t initialSequence = 0;
    std::uint32_t sequenceCounter = 0; // written to packets as its low 16 bits
    std::uint8_t payloadType = 0;
    std::int32_t telephoneEventPayloadType = -1; // negative: no DTMF packets
    std::uint32_t remoteSsrc = 0;
    bool firPending = false;
    // What the peer's RTCP told us, the key-frame request among it.
    NetworkRtcp::PeerReports peer;

    krel::optional<Rtcp::ReceptionStats> remoteSource;
    JitterStatistics jitterStatistics;
    SequenceStatistics sequenceStatistics;
    // The VoIP-metrics counters of the audio decoder's input, when it keeps them.
    std::unique_ptr<Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats> xrStats;
    std::uint32_t packetDurationMs = 20;

    // Sender-report counters since the stream last became Started.
    std::uint32_t srPacketCount = 0;
    std::uint32_t srOctetCount = 0;
    // Traffic.
    std::uint64_t datagramsReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t bytesSent = 0;

    // The RTP clock: rate in kHz (0: none) over the given clock.
    std::uint32_t clockRateKhz = 8;
    NetworkClock* clock = &NetworkClock::system();
    std::uint32_t rtpNow() const { return static_cast<std::uint32_t>(clock->nowUs() * clockRateKhz / 1000); }

    std::unique_ptr<NetworkSrtp> srtp;
    NetworkDtls::SecurityStatus security;
    std::uint32_t successiveSrtpFailures = 0;
};

// One received RTCP datagram on its way to the main loop.
struct IncomingRtcpPacket {
    krel::network::address local;
    krel::network::address remote;
    krel::array<unsigned char> bytes;
};

// ---- Sinks between the path and the media streams

// Payloads down to the path; any media thread.
class IPayloadSink {
public:
    virtual ~IPayloadSink() = default;
    virtual bool payloadSinkReady() = 0;
    virtual void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                  std::int32_t length) = 0;
    // The bytes sent; 0 when refused.
    virtual std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) = 0;
    virtual void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                                 bool force) = 0;
};

// One accepted RTP packet up to the media stream; called on the socket thread with no lock held.
struct ReceivedRtpPacket {
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint32_t extendedSequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::int32_t csrcCount = 0;
    const std::uint32_t* csrcs = nullptr;
    std::int32_t paddingLength = 0;
    const std::uint8_t* headerExtension = nullptr; // from the 16-bit profile field; null without one
    std::int32_t headerExtensionLength = 0;        // the extension data in bytes
    const std::uint8_t* payload = nullptr;         // padding included
    std::int32_t payloadLength = 0;
    std::int64_t arrivalUs = 0;
};
class IPacketSink {
public:
    virtual ~IPacketSink() = default;
    virtual void packetSinkWrite(const ReceivedRtpPacket& packet) = 0;
};

// ---- The socket seam

// What the network path needs of one UDP media socket. The path is its incoming-data sink, given at
// creation. Everything but send runs on the main loop; send may run on any thread and sends nothing
// unless the socket is Started.
class NetworkSocket {
public:
    using State = UdpSocket::State;
    virtual ~NetworkSocket() = default;
    virtual State state() const = 0;
    // Posted once at the next change of state; the path installs a new one each time.
    virtual void setStateChangedMessage(krel::auto_ptr<krel::message> message) = 0;
    // Gathers the local candidates; the message is posted when done.
    virtual void resetAndGatherCandidates(NatTraversalMode mode, std::unique_ptr<StunTurnServer> server,
                                          krel::auto_ptr<krel::message> gathered) = 0;
    virtual void start(const krel::network::address& local, const krel::network::address& remote) = 0;
    virtual void update(const krel::network::address& local, const krel::network::address& remote) = 0;
    virtual void send(krel::array_const_ref<unsigned char> datagram) = 0;
    virtual void setRecovery(bool enabled) = 0;
    // The socket's own errors, which explain a failure.
    virtual void errors(krel::error_stack& out) const = 0;
    // The value the socket's interface table holds for the local interface owning `address` (whether
    // it is cellular); false when the socket knows no such interface.
    virtual bool localAddressInfo(const krel::network::address& address, std::int32_t& out) = 0;

    // The ICE agent's traffic (main loop). A written packet leaves from the candidate its local
    // address names; a request that cannot be delivered comes back marked failed. Packets for the
    // agent wait in the socket until taken; the ICE message is posted (once) when some wait, and
    // setting it attaches the agent: only then are received Binding messages kept for it.
    virtual void iceWritePacket(IcePacketPtr packet) = 0;
    // Drops the queued packets with this magic cookie and identifier; they do not come back.
    virtual void iceCancelRequest(const krel::ice::check& key) = 0;
    // Drops everything of the agent's, queued or waiting, and detaches it.
    virtual void iceReset() = 0;
    virtual void setIcePacketMessage(krel::auto_ptr<krel::message> message) = 0;
    // Moves every waiting packet to the end of `out`, oldest first.
    virtual void takeIcePackets(std::deque<IcePacketPtr>& out) = 0;
    // The path media takes now: the local interface, what gathering learnt of NATs in front of it,
    // and whether it goes through the TURN server (then its address). Cleared when nothing is selected.
    virtual void describeSelectedPath(UdpSocket::SelectedPath& out) = 0;
    // Appends the local candidates gathering found (host, server-reflexive, relayed) for the
    // socket's component. A socket that gathers none adds nothing.
    virtual void collectCandidates(krel::ice::candidate_list& out) const { static_cast<void>(out); }
};

class NetworkSocketFactory {
public:
    // 0 bound, 1 failed, 2 address in use.
    enum class Result : std::int32_t { Bound = 0, Failed = 1, AddressInUse = 2 };
    virtual ~NetworkSocketFactory() = default;
    // A socket of `kind` on `port` delivering to `sink`; null unless the result is Bound.
    virtual std::unique_ptr<NetworkSocket> create(SocketKind kind, std::uint16_t port, Bridge::IIncomingUdpDataSink& sink,
                                                  Result& result) = 0;
};

// ---- The key-exchange seam

// What the receiving and sending paths need of a key exchange that runs on the media channels (the
// DTLS-SRTP exchange; a ZRTP endpoint plugs in the same way). The network path owns the exchanges and
// gives each a Host; their datagrams bypass SRTP.
class NetworkKeyExchange {
public:
    enum class Channel : std::int32_t { Rtp = 0, Rtcp = 1 };

    // The network path's side, on the main loop.
    class Host {
    public:
        virtual ~Host() = default;
        // Sends one datagram of the exchange on the channel's socket (the data socket when RTCP is
        // multiplexed), bypassing SRTP; nothing unless the path is Started.
        virtual void keyExchangeSend(Channel channel, krel::array_const_ref<unsigned char> datagram) = 0;
        // Installs new SRTP keys unless keys of a higher rank are in use (the rank of `kind` must be at
        // least that of the kind recorded); `suite` describes them for the security status. True when
        // installed; a required exchange that waited for its keys starts RTCP then.
        virtual bool keyExchangeInstallKeys(NetworkDtls::KeyExchange kind, NetworkSrtp::KeyMaterial&& rtp,
                                            krel::optional<NetworkSrtp::KeyMaterial>&& rtcp,
                                            krel::array_const_ref<char> suite) = 0;
        // The exchange failed for good. The path fails with these errors when the exchange is required
        // or had installed keys before; otherwise it carries on without it.
        virtual void keyExchangeFailed(krel::error_stack&& errors) = 0;

        // For an exchange that builds its own SRTP session (ZRTP). The next two may be called on any
        // thread and take only the shared lock, so an exchange may call them under a lock of its own.
        // Our SSRC, as the stream's packets carry it.
        virtual std::uint32_t keyExchangeSsrc() = 0;
        // Lends out the stream's security record and SRTP session under the shared lock; `use` may
        // replace the session, and must keep the rank rule of keyExchangeInstallKeys when it does.
        using SharedStateUse = krel::callback<void(NetworkDtls::SecurityStatus&, std::unique_ptr<NetworkSrtp>&)>;
        virtual void keyExchangeWithSharedState(const SharedStateUse& use) = 0;
        // Main loop: keys put in place through keyExchangeWithSharedState are in use. As after
        // keyExchangeInstallKeys, the exchange counts as having succeeded and a required exchange's
        // RTCP starts.
        virtual void keyExchangeSucceeded() = 0;
        // Main loop: what the exchange keeps in the stream's security record changed after the path
        // started (keys in place, a SAS to show, the exchange reset), so the path's owner looks again.
        virtual void keyExchangeSecurityChanged() = 0;
        // The path's main loop (null: the default message loop), for the exchange's timers and notices.
        virtual krel::shared_ptr<krel::message::dispatcher> keyExchangeDispatcher() = 0;
    };

    virtual ~NetworkKeyExchange() = default;
    // Main loop: the path started or was updated and needs this exchange's keys.
    virtual void keyExchangeStart() {}
    // Any thread: a datagram the demultiplexer gave to this exchange. True when taken.
    virtual bool keyExchangeIncoming(Channel channel, krel::array_const_ref<unsigned char> datagram,
                                     const krel::network::address* from) = 0;
    // Any thread: a protected packet authenticated on the channel.
    virtual void keyExchangeProtectedPacketArrived(Channel channel) noexcept = 0;
    // Any thread: while true, nothing is sent (the keys are about to change).
    virtual bool keyExchangeInProgress() const = 0;
};

} // namespace Rtp::Private
