#pragma once

// The network path of one media stream (one audio or one video stream of an RTP session): its data
// socket (RTP, and RTCP when multiplexed) and control socket (RTCP), the sending path that turns
// payloads into RTP packets, the receiving path that turns datagrams back into packets for the media
// stream, RTCP on the main loop, and the choice of SRTP keys: SDES from the SDP, DTLS-SRTP on the
// media channels, or a ZRTP endpoint given through Options::zrtp. It goes from Initializing (sockets bound, candidates gathering) to Ready (both
// gathered) to Started (remote addresses known, media may flow); any failure is Error, for good.
//
// The sockets come through NetworkSocketFactory and the key exchanges sit behind NetworkKeyExchange
// (Rtp_NetworkCommon.h), so two paths can be joined in memory.
//
// Safety rules that hold whatever the settings:
//  - With SRTP required (the DTLS or ZRTP mode Required) and no keys installed, nothing leaves: no RTP,
//    no DTMF, no keep-alive, no RTCP. A key set whose transform cannot protect sends nothing either.
//    While a key exchange is in progress nothing is sent, so no packet goes out under keys about to go.
//  - A received datagram is sorted by its first byte (RFC 7983) before anything reads it as RTP. One
//    that fails SRTP or SRTCP authentication, is replayed, is truncated or malformed changes neither the
//    keys, the SRTP state, the remote source's statistics, the remote SSRC, the learned addresses nor
//    the RTCP results, and is not held.
//  - The queues from the socket thread are bounded: maxQueuedRtcpPackets RTCP datagrams and
//    maxQueuedWriteRequests RTCP write requests; more are dropped and counted (counters()).
//  - Logs carry packet headers and sizes. Packet bytes (plain or protected) are logged only when
//    Options::logPacketBytes is set, a switch for diagnosis that nothing turns on by itself.
//
// Threads: construction, destruction, start, startOrUpdate, stop, the callbacks and RTCP on the
// main loop (Options::dispatcher); the datagram sinks on the socket thread; the payload sink and tick
// on media threads. Locks: the stream's shared lock (NetworkShared::lock) before this path's own; the
// key exchanges' states are read before either is taken; queue locks are leaves.
//
// Destruction: the sockets go first (no datagram arrives after that), then the RTCP timer, the ICE
// relay's waiting packets and notice, the receiver, the sender, the queues and the key exchange.

#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>

#include "Rtp_NetworkCommon.h"
#include "Rtp_Settings.h"
#include "krel_noncopyable.h"
#include "krel_random_fortuna.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"

namespace Rtp::Private {

class Network;

// The stream's payload sink: builds RTP headers, protects, sends, and keeps the sender-report
// counters. Any media thread; each operation holds the shared lock and the network lock throughout,
// so packets are numbered and written one at a time.
class NetworkSender final : public IPayloadSink {
public:
    explicit NetworkSender(Network& network);

    // IPayloadSink
    bool payloadSinkReady() override;
    void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                          std::int32_t length) override;
    std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override;
    void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                         bool force) override;

    // Keep-alive: a tick sends after this long without a packet.
    static constexpr std::int64_t keepAliveAfterUs = 11'000'000;

private:
    friend class Network;

    // Under both locks. The reason nothing may be sent now, or null.
    const char* refusalLocked(bool keyExchangeRunning) const;
    void writeMediaLocked(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length);
    // Protects the packet buffer when keys exist and writes it; false when nothing was sent.
    bool protectAndSendLocked(std::int32_t payloadLength, std::uint16_t sequence);
    void resetLocked() noexcept;

    Network& _network;
    krel::array<unsigned char> _packet;
    std::uint32_t _lastSentTimestamp = 0;
    bool _sentAny = false;
    std::int64_t _lastSendUs = 0;
    std::uint8_t _eventStarted = 0;
    std::uint8_t _eventEnded = 1;
    std::uint32_t _eventStartTimestamp = 0;
    std::uint32_t _eventEndTimestamp = 0;
    std::uint64_t _packetCountAtConstruction = 0;
};

// The data socket's sink: sorts datagrams, checks and unprotects RTP, validates the remote source,
// learns the peer's address and hands packets to the media stream. Socket thread only.
class NetworkReceiver final : public Bridge::IIncomingUdpDataSink {
public:
    // What became of received datagrams; any thread.
    struct Counters {
        std::uint64_t delivered = 0;
        std::uint64_t malformed = 0;     // not an RTP packet we can read
        std::uint64_t srtpRejected = 0;  // authentication failure, replay, not SRTP
        std::uint64_t plainRefused = 0;  // plain RTP while SRTP is required and no keys exist
        std::uint64_t otherSource = 0;   // from a source in probation, or kept out by the stream's source
        std::uint64_t emptyPayload = 0;  // genuine, with no payload to play
        std::uint64_t notStarted = 0;
        std::uint64_t keyExchange = 0;   // DTLS or ZRTP handed to the exchange
        std::uint64_t otherKinds = 0;    // STUN, TURN channel data, unknown first byte, unclaimed ZRTP
        std::uint64_t simulatedLoss = 0;
        std::uint64_t rtcpQueued = 0;
    };

    NetworkReceiver(Network& network, IPacketSink& sink, ThreadSafeSharedQueue<IncomingRtcpPacket>::Sink control);

    void incomingUdpDataSinkWrite(const krel::network::address& local, const krel::network::address* remote,
                                  const std::uint8_t* data, std::int32_t size) override;

    Counters counters() const;

    // Consecutive packets from one address before it is the learned remote address.
    static constexpr std::int32_t addressLearningCount = 10;
    // Packets in sequence from one SSRC and address before a new source counts (RFC 3550 A.1).
    static constexpr std::int32_t minSequential = 2;
    // How long the stream's source must have been silent before a new one from another address than
    // the expected one may take the stream over.
    static constexpr std::int64_t sourceTimeoutUs = 2'000'000;

private:
    friend class Network;

    struct PacketLossSimulator {
        std::int32_t remaining = 0;
        float probability = 0;
        std::int32_t minimum = 1;
        std::int32_t maximum = 1;
        // Seeded at the first packet it judges: a simulator that never runs costs no seeding.
        std::optional<krel::random::uniform::generator> random;
        // True when this packet is to be dropped.
        bool drop();
    };

    // A packet waiting for its source to become valid: a copy of what delivery needs.
    struct HeldPacket {
        krel::network::address remote;
        bool marker = false;
        std::uint8_t payloadType = 0;
        std::uint16_t sequence = 0;
        std::uint32_t extendedSequence = 0;
        std::uint32_t timestamp = 0;
        std::uint32_t ssrc = 0;
        std::int32_t csrcCount = 0;
        std::uint32_t csrcs[15] = {};
        std::int32_t paddingLength = 0;
        krel::array<std::uint8_t> headerExtension;
        std::int32_t headerExtensionLength = 0;
        krel::array<std::uint8_t> payload;
    };

    // A source other than the stream's, in probation.
    struct Newcomer {
        krel::network::address remote;
        std::uint32_t ssrc = 0;
        std::uint16_t sequence = 0; // the newest
        std::int32_t inSequence = 0;
        bool expected = false; // from the address the stream expects, or its source's
        std::int64_t lastUs = 0;
        double transit = 0; // of the held packet
        HeldPacket held;    // the newest
    };

    void receiveRtp(const krel::network::address& local, const krel::network::address* remote,
                    const std::uint8_t* data, std::int32_t size);
    // Under both locks. A packet of a source other than the stream's: true when that source has just
    // become the stream's (with its held packet in `held`), false when the packet waits or is dropped.
    bool admitNewcomerLocked(const krel::network::address& from, std::uint32_t ssrc, std::uint16_t sequence,
                             double transit, std::int64_t nowUs, const std::function<HeldPacket()>& makeHeld,
                             krel::optional<HeldPacket>& held);
    void learnAddressLocked(const krel::network::address* remote);
    void resetLocked();

    Network& _network;
    ThreadSafeSharedQueue<IncomingRtcpPacket>::Sink _control;
    IPacketSink& _sink;
    krel::array<unsigned char> _decrypted;
    krel::network::address _candidate;
    std::int32_t _candidateCount = 0;
    krel::optional<HeldPacket> _held;
    krel::optional<Newcomer> _newcomer;
    krel::network::address _sourceAddress; // where the stream's source sends from
    std::int64_t _sourceLastUs = 0;        // its newest packet
    std::uint64_t _datagramsAtConstruction = 0;
    PacketLossSimulator _lossSimulator;

    std::atomic<std::uint64_t> _delivered{0}, _malformed{0}, _srtpRejected{0}, _plainRefused{0}, _notStarted{0},
        _keyExchange{0}, _otherKinds{0}, _simulatedLoss{0}, _rtcpQueued{0}, _otherSource{0}, _emptyPayload{0};
};

class Network final : public Bridge::IIncomingUdpDataSink, krel::noncopyable {
public:
    enum class State : std::int32_t { Initializing = 0, Ready = 1, Started = 2, Error = 3 };
    // "Initializing", "Ready", "Started", "Error"; "!!!" otherwise.
    static const char* stateName(State state) noexcept;

    static constexpr std::size_t maxQueuedRtcpPackets = 256;
    static constexpr std::size_t maxQueuedWriteRequests = 16;
    // Port pairs tried when the ports are in use: the first and ten more.
    static constexpr std::int32_t maxBindAttempts = 11;

    struct Options {
        krel::shared_ptr<const Rtp::Settings> settings; // required
        // Which SRTP record of the settings applies: the call's direction.
        bool outgoingCall = true;
        bool audio = true;
        // Diagnosis only: write packet bytes (plain and protected) into the packet log entries.
        bool logPacketBytes = false;
        // The DTLS-SRTP settings of the call's direction with the session's certificate.
        NetworkDtls::Settings dtls;
        // The main loop; null: the default message loop.
        krel::shared_ptr<krel::message::dispatcher> dispatcher;
        // Makes the ZRTP endpoint of the stream over the path's host; null: the path has none, and ZRTP
        // datagrams are dropped (with ZRTP required nothing is sent, for want of keys).
        std::function<std::unique_ptr<NetworkKeyExchange>(NetworkKeyExchange::Host&)> zrtp;
        // A value in 0..max; null: the path's own uniform generator.
        krel::callback<std::uint32_t(std::uint32_t)> drawUniform;
        krel::string label = krel::string("RtpNetwork");
    };

    struct StartParameters {
        krel::network::address localRtp;
        krel::network::address localRtcp;
        krel::network::address remoteRtp;
        krel::network::address remoteRtcp;
        bool recovery = false;
        bool rtcpMultiplexed = false;
        NetworkDtls::Mode dtlsMode = NetworkDtls::Mode::Unspecified;
        krel::sdp::fingerprint remoteFingerprint;
        // SDES keys from the SDP; moved in and wiped when released.
        std::unique_ptr<NetworkSrtp::KeyMaterial> sdes;
    };

    struct Counters {
        std::uint64_t rtcpQueueDropped = 0;
        std::uint64_t writeRequestsDropped = 0;
        std::uint64_t rtcpRead = 0;
        std::uint64_t rtcpRejected = 0; // SRTCP failures, malformed, plain while SRTP is required
        std::uint64_t rtcpSent = 0;
        std::uint64_t controlOtherKinds = 0;
        NetworkReceiver::Counters receiver;
    };

    // Creates both sockets at once (trying new port pairs while the ports are in use); when that
    // fails the path stays in Error with an empty error list and never notifies.
    Network(Options options, NetworkShared& shared, IPacketSink& packetSink, NetworkSocketFactory& sockets);
    ~Network() override;

    // Acts only in Ready, as startOrUpdate; otherwise the SDES keys are released and nothing happens.
    void start(StartParameters parameters);
    // Ready or Started: starts or updates the sockets, installs SDES keys unless keys of a higher rank
    // are in place, starts or stops DTLS as asked, starts RTCP unless a required exchange must finish
    // first.
    void startOrUpdate(StartParameters parameters);
    // Started becomes Ready; the per-start state (counters, remote source, learned addresses) is cleared.
    void stop();

    // Run (posted) after each change of state; the session installs it again from its handler.
    void setStateChangedCallback(krel::callback<void()> callback);
    // Run (posted) after a key exchange wrote the stream's security record: SDES keys installed, the
    // DTLS handshake ended, the ZRTP exchange moved (under way, keys and SAS in place, reset). Stays
    // installed; changes that come while one run waits are read together by it.
    void setSecurityChangedCallback(krel::callback<void()> callback);

    State state() const;
    krel::error_stack errors() const;
    void learnedRemoteAddresses(krel::network::address& rtp, krel::network::address& rtcp) const;
    Counters counters() const;
    // While Ready or Started: what the data socket, else the control socket, knows of the local
    // interface owning `address` (the session's index into its per-network-type settings); 0 otherwise.
    std::int32_t localAddressInfo(const krel::network::address& address);
    // Appends the data socket's candidates, then the control socket's (main loop); nothing without
    // sockets.
    void collectCandidates(krel::ice::candidate_list& out) const;
    // The data socket's selected path, for the session's NAT-traversal status; cleared without one.
    void collectNatTraversalStatus(UdpSocket::SelectedPath& out);

    // The stream's payload sink (any media thread).
    IPayloadSink& payloadSink() noexcept { return _sender; }
    // Keep-alive tick and key-frame request (any media thread).
    void tick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length, bool force);

    NetworkDtls& dtls() noexcept;
    // The stream's shared record this path writes (its security status among it), and the path's
    // ZRTP exchange or null: what the session reads for its security status.
    NetworkShared& sharedRecord() noexcept { return _shared; }
    NetworkKeyExchange* zrtpExchange() noexcept { return _zrtp.get(); }

    class Ice;
    // The relay between the sockets and the session's ICE agent (main loop).
    Ice& ice() noexcept { return *_ice; }

    // The control socket's sink (socket thread).
    void incomingUdpDataSinkWrite(const krel::network::address& local, const krel::network::address* remote,
                                  const std::uint8_t* data, std::int32_t size) override;

    // The RTP port for a draw r in 0..(maximum - minimum - 2): the largest even port not above
    // minimum + 1 + r.
    static std::uint16_t rtpPortFor(std::uint16_t minimum, std::uint16_t maximum, std::uint32_t r) noexcept;

private:
    friend class NetworkSender;
    friend class NetworkReceiver;
    friend struct NetworkTestPeer;
    class DtlsExchange;
    class ExchangeHost;

    const Rtp::Settings::Srtp& srtpSettings() const noexcept;
    bool srtpRequired() const noexcept;
    bool dtlsRequired() const noexcept;
    bool zrtpRequired() const noexcept;
    std::uint32_t draw(std::uint32_t max);
    std::int32_t loggedPacketsCount() const noexcept;
    bool packetLogged(std::uint64_t number) const noexcept;
    bool keyExchangeInProgress() const;

    void createSockets(NetworkSocketFactory& factory);
    void watchDataSocket();
    void watchControlSocket();
    void socketStateChanged(bool data);
    void gatheringFinished(bool data);
    void watchDtls();

    // Under both locks.
    void setStateLocked(State next);
    void reportFailureLocked(const krel::location& where, const char* message);
    void failWithLocked(krel::error_stack&& errors);

    void installSdes(std::unique_ptr<NetworkSrtp::KeyMaterial> keys);
    // Main loop: posts the security-changed callback unless a run of it waits.
    void postSecurityChanged();
    void startRtcp();
    void rtcpTimerFired();
    void ctrlRead();
    void ctrlWriteRequests();
    // Builds, protects and sends one compound packet for the request bits.
    void ctrlWrite(std::uint32_t requests);
    void sendRtcpLocked(krel::array_const_ref<unsigned char> datagram);
    // Under both locks: whether plain RTCP from `from` is the peer's, so that its address may be
    // learned (the negotiated or selected RTCP address, or the stream's source host on its RTCP port).
    bool rtcpFromPeerLocked(const krel::network::address& from) const;

    Options _options;
    // The main loop's entries.
    [[no_unique_address]] krel::sequence_checker _sequence;
    NetworkShared& _shared;
    // Only used without the owner's drawUniform, so seeded at its first draw.
    std::optional<krel::random::uniform::generator> _random;

    // The sockets deliver to _receiver and to this object, which therefore exist before them; the
    // destructor releases the sockets first.
    std::unique_ptr<NetworkSocket> _dataSocket;
    std::unique_ptr<NetworkSocket> _controlSocket;
    // Reaches the sockets while they exist; the destructor resets it once they are gone.
    std::unique_ptr<Ice> _ice;

    mutable std::mutex _lock; // the Network lock, after the shared lock
    State _state = State::Error;
    bool _rtcpMultiplexed = false;
    krel::network::address _learnedRtp;
    krel::network::address _learnedRtcp;
    krel::network::address _expectedRtp; // the data socket's remote address at the last start or update
    krel::network::address _expectedRtcp; // the control socket's, likewise
    krel::error_stack _errors;
    krel::message::holder _stateChanged;
    krel::callback<void()> _stateChangedCallback;
    krel::message::holder _securityChanged;
    krel::callback<void()> _securityChangedCallback;
    bool _securityNoticePending = false;
    krel::message::holder _dataSocketWatch;
    krel::message::holder _controlSocketWatch;

    bool _dtlsFinishedOnce = false;
    bool _dataGathered = false;
    bool _controlGathered = false;
    bool _rtcpRunning = false;

    ThreadSafeSharedQueue<IncomingRtcpPacket> _controlQueue;
    ThreadSafeSharedQueue<IncomingRtcpPacket>::Sink _controlSink;
    ThreadSafeSharedQueue<bool> _writeRequests;
    ThreadSafeSharedQueue<bool>::Sink _writeRequestSink;
    std::atomic<std::uint64_t> _rtcpRead{0}, _rtcpRejected{0}, _rtcpSent{0}, _controlOtherKinds{0};

    std::unique_ptr<DtlsExchange> _dtls;
    // The same exchange as the receiving and sending paths see it.
    NetworkKeyExchange* _dtlsExchange = nullptr;
    std::unique_ptr<ExchangeHost> _zrtpHost;
    std::unique_ptr<NetworkKeyExchange> _zrtp; // null without a ZRTP endpoint
    bool _zrtpKeysOnce = false;

    NetworkSender _sender;
    NetworkReceiver _receiver;

    krel::message::source _rtcpTimer;
    krel::message::source _posts;
};

// The ICE relay of a path: the packets both sockets keep for the ICE agent (Binding messages
// received, requests that failed) go to the session in one queue, and the agent's packets go to the
// socket of their component. Main loop only.
//
// The relay attaches the agent to the sockets (they keep Binding messages only then) when the
// session first installs its callback. At most maxQueuedPackets wait for the session; past that the
// newest are dropped and counted. A request that has no socket to go to (a component other than 1
// or 2, or a path without sockets) comes back marked failed, so that the agent never waits for it.
class Network::Ice final : krel::noncopyable {
public:
    static constexpr std::size_t maxQueuedPackets = 2 * UdpSocket::MaxFinishedIcePackets;

    explicit Ice(Network& network);
    ~Ice();

    // Run (posted, once per batch) when packets wait; posted at once when some already do. The first
    // call attaches the agent to both sockets.
    void setPacketsCallback(krel::callback<void()> callback);
    // Moves every waiting packet to the end of `out`, oldest first.
    void readPackets(std::deque<IcePacketPtr>& out);
    // Withdraws the request from both sockets; it does not come back.
    void cancelRequest(const krel::ice::check& request);
    // Component 1 leaves on the data socket, component 2 on the control socket.
    void writePacket(IcePacketPtr packet);
    // Detaches the agent: the session's callback goes (a posted notification is cancelled), the
    // waiting packets are dropped and both sockets forget the agent's traffic. The session installs
    // its callback again afterwards.
    void reset();

    // Packets dropped because the queue was full.
    std::uint64_t dropped() const noexcept { return _dropped; }

private:
    void attach(bool data);
    void socketPackets(bool data);
    void enqueue(IcePacketPtr packet);
    void notify();

    Network& _network;
    krel::message::holder _notification;
    krel::callback<void()> _callback;
    std::deque<IcePacketPtr> _queue;
    std::deque<IcePacketPtr> _taken; // reused for each socket's batch
    bool _armed = false;
    bool _notified = false; // a notification is posted and has not run yet
    std::uint64_t _dropped = 0;
};

} // namespace Rtp::Private
