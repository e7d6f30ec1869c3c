#pragma once

// The ZRTP (RFC 6189) key agreement of one media stream, run over the stream's RTP port: Hello and
// HelloACK, the Commit contention, the Diffie-Hellman exchange (DH3k, DH2k, EC25, EC38, EC52) or the
// preshared exchange of a session's first stream, the multistream exchange of its later streams, the
// Confirm messages, the
// SRTP keys, the retained secrets of the cache and the short authentication string. The building blocks
// (messages, key derivation, hash chain, cache) are Rtp_NetworkZrtp.h.
//
// The stream's network path owns the object and joins it to the world through `Owner`: it sends the
// datagrams on the RTP socket, lends out the stream's security record and SRTP session under the
// stream's shared lock, runs the 50 ms protocol timer (calling `tick`) and tells Unix time. Nothing
// here reads a real clock or sleeps, so a test drives the whole protocol with a fake owner.
//
// What the peer sends is taken as hostile. Besides the checks of the message readers:
//  - a Commit naming a hash, cipher, authentication tag, key agreement or SAS rendering that our Hello
//    does not offer is refused with Error 0x51, 0x52, 0x54, 0x53 or 0x55 (RFC 6189 section 4.1.2:
//    the initiator picks from what both Hellos list);
//  - the hash chain is checked as each image is revealed (section 9): H3 of the Hello must be the
//    hash of the Commit's H2 (responder), H2 the hash of the DHPart's H1 and H1 the hash of the
//    Confirm's H0, and each message's MAC must hold under the image that follows it, the responder's
//    Hello included (checked by the initiator once the DHPart1 reveals H1); when the SDP gave the
//    peer's "zrtp-hash", the peer's Hello must hash to it. A failed link refuses the exchange with
//    Error 0x20 and installs nothing (a message changed in flight may trip an earlier check first:
//    the hvi, 0x62, or the Confirm MAC over keys that no longer agree, 0x70);
//  - the exchange is confirmed ("Encrypted" in the security record, the SAS reported) only once an
//    SRTP session holding a transform has been put in place; keys that cannot make one are refused
//    with Error 0x20;
//  - a SASrelay from a PBX we do not trust (no trusted PBX secret, or a peer without the M flag)
//    changes nothing and is answered with Error 0x63 (section 5.13), resent until its ErrorACK,
//    without leaving the confirmed state; one whose MAC fails is ignored.
// Preshared mode (section 4.4.2) is offered first on the first stream when the settings enable it,
// and chosen only when both sides lead with it and the cache holds a retained secret whose SAS the
// user has verified; a responder whose secrets give no matching key ID answers with its own DH
// Commit instead. A preshared Commit from a peer whose own Hello does not offer preshared mode is
// refused with Error 0x53. The SAS is rendered in Base32 or Base256 (the PGP word list), as
// negotiated. In multistream mode the hash chain is checked as far as the messages reveal
// it (H0 of the Confirm against the Commit's H2 or the Hello's H3).
//
// Retransmission (section 6): Hello from 50 ms doubling to at most 200 ms, Commit, DHPart2 and
// Confirm2 from 150 ms doubling to at most 1200 ms, each at most the configured number of times
// (twice that for Hello); the responder sends DHPart1 and Confirm1 again only when the peer's resent
// Commit or DHPart2 shows they were lost. Every packet sent, a resend too, takes the next sequence
// number. After the first datagram from the peer, a state that does not move for the protocol
// time-out ends the exchange with Error 0xB0.
//
// Threads: processIncomingPacket, processIncomingSrtpPacket and state may be called on any thread;
// everything else on the owner's loop. Every operation runs under the object's lock; `Owner::zrtpSend` and
// the shared-state use are called with it held (the owner takes its own locks only inside),
// `Owner::zrtpStateChanged` after it has been released. The key pairs and the key calculation are left by
// their step to the entry point, which runs them with the lock released once the step has returned, so ticks
// and state queries go on meanwhile; ZRTP datagrams arriving then are dropped (the peer resends), and the
// rest of a step whose exchange was restarted or failed meanwhile is dropped too. Debug builds check that the
// owner-loop operations come from one thread.

#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_NetworkZrtp.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_sequence_checker.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Rtp::Private {

class NetworkZrtpEndpoint {
public:
    using Z = NetworkZrtp;
    using State = Z::State;
    using Bytes = Z::Bytes;
    using Code = Rtp::Zrtp::Error::Code;

    // Protocol timer period (RFC 6189 section 6 counts in these ticks).
    static constexpr std::int32_t TickMs = 50;

    struct Settings {
        Z::OfferSettings offer;
        std::int32_t maxPacketRetransmissionCount = 10;
        std::int32_t protocolTimeoutInSeconds = 15;
        bool freeswitchCompatibility = false;
        // The preshared key and its key ID of our preshared Commits in the form Zfone 0.92 builds them
        // (lengths little-endian, the key ID's MAC keyed with "Prsh"); either form is accepted.
        bool zfoneCompatibility = false;
        // The session's first (audio) stream does the DH exchange; every other stream offers only
        // multistream mode and takes its keys from the first stream's ZRTPSess.
        bool firstStream = true;
    };

    // What ZRTP writes into the stream's security record.
    struct SasSlot {
        bool valid = false;
        std::string text;
        bool verified = false;   // V
        bool disclosure = false; // D
    };
    struct SecurityStatus {
        NetworkDtls::SecurityStatus::SecurityState securityState = NetworkDtls::SecurityStatus::SecurityState::Unencrypted;
        NetworkDtls::KeyExchange keyExchange = NetworkDtls::KeyExchange::None;
        std::string sendDescription, receiveDescription;
        Z::Zid peerZid{};
        std::uint32_t cacheFlags = 0;
        Z::MatchResults matches;
        bool peerEnrollment = false; // E
        bool peerMitm = false;       // M
        // [0] the SAS to compare with the far end; [1] the one shared with a PBX.
        std::array<SasSlot, 2> sas;
        // Whether the agreement reused a retained secret of the cache (s1 = rs1 or rs2).
        bool retainedSecretUsed = false;
        void reset() { *this = SecurityStatus(); }
    };

    // What the stream's network path gives the endpoint. Called under the endpoint's lock except
    // zrtpStateChanged.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Writes one datagram to the RTP socket, bypassing SRTP.
        virtual void zrtpSend(krel::array_const_ref<unsigned char> datagram) = 0;
        // The stream's own SSRC, carried in every packet.
        virtual std::uint32_t zrtpSsrc() = 0;
        // Takes the stream's shared lock, calls `use` with the security record and the SRTP session
        // in use (which `use` may replace), releases the lock.
        using SharedStateUse = krel::callback<void(SecurityStatus&, std::unique_ptr<NetworkSrtp>&)>;
        virtual void zrtpWithSharedState(const SharedStateUse& use) = 0;
        // Starts or stops calling `tick` every TickMs milliseconds.
        virtual void zrtpStartTimer() = 0;
        virtual void zrtpStopTimer() = 0;
        // Unix time in seconds (cache expiry).
        virtual std::int64_t zrtpUnixTime() = 0;
        // The state has changed; called without the endpoint's lock.
        virtual void zrtpStateChanged(State state) = 0;
    };

    // What the streams of one RTP session share: the total hashes of every exchange (nonce reuse), and
    // what the stream that did the DH exchange publishes for the multistream streams (RFC 6189 section
    // 4.4.3): ZRTPSess and the algorithms negotiated with it. A multistream endpoint started before
    // they are there waits in WaitingForSessionSharedInfo, looking again at every tick.
    // The total hashes of every exchange of all sessions of one shared RTP context: a total hash seen
    // by any of them is nonce reuse. Its lock is taken inside the session-shared lock, never before.
    struct ContextHashes {
        std::mutex lock;
        Z::UsedTotalHashes usedTotalHashes;
    };
    struct SessionShared {
        std::mutex lock;
        // Used when the session belongs to no shared context (contextHashes null).
        Z::UsedTotalHashes usedTotalHashes;
        std::shared_ptr<ContextHashes> contextHashes;
        Z::Secret zrtpSess;
        Z::HashType hash{};
        Z::CipherType cipher{};
        Z::AuthTagType authTag{};
        Z::SasType sasType{};
    };

    NetworkZrtpEndpoint(Owner& owner, Bridge::Zrtp::ICache& cache, std::shared_ptr<SessionShared> session,
                        const Settings& settings, std::string label = "Zrtp");
    ~NetworkZrtpEndpoint();
    NetworkZrtpEndpoint(const NetworkZrtpEndpoint&) = delete;
    NetworkZrtpEndpoint& operator=(const NetworkZrtpEndpoint&) = delete;

    // Back to Inactive: timer stopped, queues emptied, peer data and errors cleared. The hash chain
    // and our Hello stay.
    void restart();
    // Begins the protocol; a passive endpoint waits for the peer's Hello before sending its own.
    void start(bool passive);
    // The peer's "zrtp-hash" from its SDP (64 hexadecimal digits, either case, with or without the
    // "1.10 " version): the peer's Hello must hash to it. False when the text is not of that form.
    bool setPeerHelloHash(std::string_view attributeValue);
    // One protocol timer tick.
    void tick();

    // Any thread. True when the datagram is ZRTP (consumed), false to let it go on as RTP/RTCP.
    bool processIncomingPacket(krel::array_const_ref<unsigned char> datagram);
    // An SRTP packet was unprotected: the peer has our keys, as a Conf2ACK would say.
    void processIncomingSrtpPacket();

    State state() const;
    krel::error_stack errors() const;
    // "zrtp-hash:1.10 " and the SHA-256 of our Hello in upper-case hexadecimal.
    std::string zrtpHashAttribute() const;
    // The SAS text of the last confirmed exchange (empty before).
    std::string sas() const;
    const Z::HelloInfo& ourHello() const noexcept { return _ourHello; }

private:
    friend struct NetworkZrtpEndpointTestPeer;
    struct Retransmission {
        Z::MessageType type = Z::MessageType::Hello;
        Bytes message; // framed anew at every send
        std::int32_t sends = 0, wait = 0, limit = 0, firstMs = 0, capMs = 0;
        void (NetworkZrtpEndpoint::*completion)() = nullptr;
    };
    // Lifecycle, timer and errors.
    void restartLocked();
    void startNow();
    // Multistream: takes the master stream's data when it is there; false while it is not.
    bool takeSessionSharedInfo();
    void publishSessionSharedInfo();
    bool multistream() const noexcept { return _keyAgreement == Z::KeyAgreementType::Mult; }
    bool preshared() const noexcept { return _keyAgreement == Z::KeyAgreementType::Prsh; }
    void setState(State next);
    void reportError(Code code);
    // An Error message to the peer, resent until its ErrorACK, without leaving the state.
    void sendError(Code code);
    void enterErrorState(Code code, const krel::location& where, std::string_view message);
    void removePackets(Z::MessageType type);
    Retransmission makeRetransmission(Z::MessageType type) const;
    void helloRetransmissionsExhausted();
    void commitRetransmissionsExhausted();
    // Our Commit with the chosen algorithms, sealed under H1 and resent until answered; `commit` brings
    // only its mode's own field (the nonce or hvi).
    void sendCommit(Z::CommitMessage commit);
    std::uint16_t nextSequence() noexcept { return _sequence++; }
    Bytes frame(std::uint16_t sequence, const Bytes& message);
    void queue(Bytes packet) { _queue.push_back(std::move(packet)); }

    // The state machine.
    void processIncomingMessage(const Bytes& message);
    void handleInState(Z::MessageType type, const Bytes& message);
    void sendHello();
    bool processIncomingHello(const Bytes& message);
    // `then` runs once our first message of the exchange is out (after the key pair, for DH).
    void startKeyExchange(std::function<void()> then = {});
    void sendOurDhCommit();
    void processIncomingCommit(const Bytes& message);
    void sendConfirm1();
    void proceedAsTheResponder(const Z::CommitMessage& commit);
    void processIncomingDhPart1(const Bytes& message);
    void processIncomingDhPart2(const Bytes& message);
    void processIncomingConfirm(const Bytes& message, bool confirm1);
    void processIncomingSasRelay(const Bytes& message);
    void confirmedAsInitiator();
    // Each runs `then` once its result is in place: at once when there is nothing to compute,
    // otherwise after the deferred computation, and not at all when an error was reported or the
    // exchange moved on (restart, error) meanwhile.
    void calculateKeys(bool initiator, std::function<void()> then);
    void ensureKeyPair(std::function<void()> then);
    // The hash chain as far as the peer's Confirm (its H0) lets us check it.
    bool confirmChainHolds(const Z::Hash32& h0) const;
    // The work a step leaves to run with the lock released: a computation over copies of what it
    // reads, and the rest of the step, run under the lock again only when the exchange is still where
    // the step left it (neither restarted nor moved on). The entry point that ran the step runs it
    // once the step has returned, so no step ever gives up the lock half-way.
    struct Deferred {
        std::function<void()> compute;
        std::function<void()> resume;
        State state = State::Inactive;
        std::uint64_t generation = 0;
    };
    void defer(std::function<void()> compute, std::function<void()> resume);
    void runDeferred(std::unique_lock<std::mutex>& guard);
    Bytes buildConfirm(Z::MessageType type);
    Z::SecretIds ourSecretIds(std::string_view role) const;
    // Refusal of a Commit whose algorithms our Hello does not offer; None when it fits.
    Code commitAgainstOurOffer(const Z::CommitMessage& commit) const;
    static bool chainLink(const Z::Hash32& image, const Z::Hash32& next);

    // Negotiation, completion and SAS.
    Code negotiateAlgorithms();
    // False (and the Error state) when the keys could not make an SRTP transform.
    bool finishKeyExchange(bool initiator);
    // The new expiry, the peer's SAS-verified bit, a PBX secret on enrolment; then saved.
    void saveCacheEntry(bool initiator);
    std::string renderSas() const;

    [[no_unique_address]] krel::sequence_checker _ownerLoop;
    Owner& _owner;
    Bridge::Zrtp::ICache& _cache;
    std::shared_ptr<SessionShared> _session;
    Settings _settings;
    std::string _label;

    mutable std::mutex _lock;
    // Everything below is guarded by _lock.
    State _state = State::Inactive;
    State _reportedState = State::Inactive;
    bool _passive = false;
    bool _timerRunning = false;
    bool _packetReceived = false;
    std::int32_t _timeoutTicks = 0;
    std::int32_t _ticksLeft = 0;
    std::uint16_t _sequence = 0;
    std::vector<Bytes> _queue;
    std::vector<Retransmission> _retransmissions;
    krel::error_stack _errors;
    std::deque<Deferred> _deferred;
    std::int32_t _computing = 0;
    std::uint64_t _generation = 0; // counts restarts

    // Fixed for the life of the endpoint.
    std::array<Z::Hash32, 4> _chain{}; // H0..H3
    Z::HelloInfo _ourHello;
    Bytes _ourHelloMessage;

    // One exchange.
    Z::HashType _hash{};
    Z::CipherType _cipher{};
    Z::AuthTagType _authTag{};
    Z::KeyAgreementType _keyAgreement{};
    Z::SasType _sasType{};
    Bridge::Zrtp::CacheEntry _cacheEntry;
    Bridge::Zrtp::CacheEntry _working; // rs1, rs2, aux, pbx for this exchange
    Z::MatchResults _matches;
    bool _weAreInitiator = false;
    Bytes _ourCommit, _ourDhPart;
    Z::Hash32 _ourHvi{};
    std::array<unsigned char, 16> _ourNonce{}; // preshared and multistream Commit
    Z::Secret _presharedKey;                   // preshared: ours as initiator, the matched one as responder
    Z::Secret _zrtpSess;                       // multistream: the master stream's
    std::optional<Retransmission> _pendingDhPart;
    Bytes _ourConfirm1; // message
    Z::KeyPair _keyPair;
    Z::KeyAgreementType _keyPairAgreement{};
    Z::CipherType _keyPairCipher{};
    Z::DerivedKeys _keys;
    bool _sasRelayAccepted = false;
    std::uint32_t _sasValue = 0;
    std::uint32_t _peerSsrc = 0;
    std::string _sasText;
    std::optional<Z::Hash32> _peerHelloHash; // from SDP

    struct Peer {
        Bytes hello, commit, dhPart;
        Z::HelloInfo helloInfo;
        Z::Mac8 helloMac{};
        Z::CommitMessage commitInfo;
        bool haveCommit = false;
        Z::DhPartMessage dhPartInfo;
        std::optional<Z::Hash32> h2, h1, h0;
        Z::ConfirmBody confirm;
    } _peer;
};

} // namespace Rtp::Private
