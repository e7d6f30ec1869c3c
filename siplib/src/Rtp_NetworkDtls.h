#pragma once

// The DTLS-SRTP key exchange of one media stream (RFC 5764): one DTLS association on the RTP channel
// and, when RTCP is not multiplexed onto it, a second on the RTCP channel. When every association is
// connected and the peer's certificate matched the fingerprint it published in SDP (RFC 8122), the
// SRTP master keys and salts are exported with the label "EXTRACTOR-dtls_srtp" and a new SRTP session
// (Rtp_NetworkSrtp.h) is put in place in the stream's shared network state, unless a key exchange of
// higher rank (ZRTP) already supplies the keys.
//
// The stream's network path owns the object and joins it to the world through `Owner`: it sends the
// handshake datagrams on the channel's socket, says whether RTCP is multiplexed, and lends out the
// stream's shared network state under its lock. Datagrams that arrive on the media sockets are handed
// in by the network path's receiver (incomingRtp / incomingRtcp) before SRTP: true means the datagram
// was DTLS and is taken, false lets the receiver go on with ZRTP or RTP/RTCP.
//
// Refusals, each of which moves no state:
//  - a datagram that is not a DTLS record (by its header, or the DTLS 1.3 unified header);
//  - a DTLS datagram while the state is Inactive or Error (consumed and dropped, so it never reaches
//    the SRTP path);
//  - once the exchange has Finished, a DTLS datagram from any address other than the one the
//    association ran with (or from an unknown one);
//  - more than maxQueuedDatagrams datagrams waiting for the main loop.
// A peer certificate that does not match the SDP fingerprint (hash name and hexadecimal digits, both
// compared without regard to case) gets a fatal bad_certificate alert, records error 2 and installs no
// keys. DTLS 1.2 is the default minimum version; a lower one (DTLS 1.0) may be set for old peers.
//
// Threads: incomingRtp, incomingRtcp, confirmRtp, confirmRtcp and state may be called on any thread
// (the socket thread among them); they use only the object's lock, the incoming queue's lock and
// atomics. Everything else, and every handler, runs on the thread of the dispatcher given at
// construction (the main message loop); debug builds check that these come from one thread. No lock of this
// object is held while the shared network state is lent out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Rtp_NetworkSrtp.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_tls_options.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_pem.h"
#include "krel_protocol_tls_client2.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_protocol_tls_server2.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rtp::Dtls {

// "DTLS": 0 "None", 1 "Missing Private Certificate", 2 "Certificate Fingerprint Mismatch",
// 3 "Bad Srtp Profile", 4 "Dtls Error"; "Unknown Error Code" for any other code.
struct Error {
    enum code : std::int32_t {
        none = 0,
        missingPrivateCertificate = 1,
        certificateFingerprintMismatch = 2,
        badSrtpProfile = 3,
        dtlsError = 4,
    };
    class Domain final : public krel::error_domain {
    public:
        krel::array_const_ref<char> name() const noexcept override;
        void code_text(krel::string& out, std::int32_t code) const override;
    };
    static const krel::error_domain& domain() noexcept;
    static krel::error_value make(std::int32_t code) noexcept { return krel::error_value(code, domain()); }
};

} // namespace Rtp::Dtls

namespace Rtp::Private {

class NetworkDtls {
public:
    // The desired role: Unspecified and Passive take the server role, Active the client role.
    enum class Mode : std::int32_t { Unspecified = 0, Active = 1, Passive = 2 };
    enum class State : std::int32_t {
        Inactive = 0,
        Passive = 1,               // servers started, no ClientHello answered yet
        KeyExchangeInProgress = 2, // client started, or a server answered a ClientHello
        Finished = 3,              // keys installed, or kept out by the rank rule
        Error = 4,
    };
    enum class Channel : std::int32_t { Rtp = 0, Rtcp = 1 };

    // The key exchange whose keys a stream uses, with the rank that decides whether new keys may
    // replace them: None 1, Sdes 2, Dtls 3, Zrtp 4, any other value 0.
    enum class KeyExchange : std::int32_t { None = 0, Dtls = 1, Zrtp = 2, Sdes = 3 };
    static std::int32_t keyExchangeRank(KeyExchange kind) noexcept;
    // "None", "Dtls", "Zrtp", "Sdes"; "<Invalid Value>" for any other value.
    static const char* keyExchangeName(KeyExchange kind) noexcept;

    // What this exchange writes of the stream's security status (the session's full record holds
    // more; the network path maps these fields onto it).
    struct SecurityStatus {
        enum class SecurityState : std::int32_t { Unencrypted = 0, KeyExchange = 1, Encrypted = 2 };
        SecurityState securityState = SecurityState::Unencrypted;
        KeyExchange keyExchange = KeyExchange::None;
        krel::string incomingDescription;
        krel::string outgoingDescription;
        void reset() noexcept;
    };

    // One entry of the SRTP profile list: a crypto-suite name ("AES_CM_128_HMAC_SHA1_80") and whether
    // it may be offered.
    struct ProfileChoice {
        krel::string Identifier;
        bool Enabled = true;
    };

    // What the exchange reads of the session's SRTP settings of its direction.
    struct Settings {
        // Versions (TLS numbering: {3,2} DTLS 1.0, {3,3} DTLS 1.2), suites, groups and key-size
        // limits of both roles. By default DTLS 1.2 only.
        krel::network::tls_options TlsOptions = defaultTlsOptions();
        // The use_srtp profiles in preference order; only 1, 2, 7 and 8 have DTLS-SRTP codes.
        krel::array<ProfileChoice> CipherSuites = defaultSrtpProfiles();
        // The session's certificate and key as PEM sections ({label, DER}); null when it has none.
        krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data> Certificate;
        bool IgnoreRfc7714Errata4938 = false;

        // The TLS option defaults with DTLS 1.2 as both minimum and maximum.
        static krel::network::tls_options defaultTlsOptions();
        // AEAD_AES_256_GCM, AEAD_AES_128_GCM, AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32.
        static krel::array<ProfileChoice> defaultSrtpProfiles();
    };

    // The network path's side. Called on the main loop only.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Writes one handshake datagram to the channel's socket, bypassing SRTP.
        virtual void dtlsSend(Channel channel, krel::array_const_ref<unsigned char> datagram) = 0;
        // Whether RTCP runs on the RTP channel (read under the network path's lock).
        virtual bool dtlsRtcpMultiplexed() = 0;
        // Takes the lock of the stream's shared network state, calls `use` with its security status
        // and its current SRTP session (which `use` may replace), and releases the lock.
        using SharedStateUse = krel::callback<void(SecurityStatus&, std::unique_ptr<NetworkSrtp>&)>;
        virtual void dtlsWithSharedState(const SharedStateUse& use) = 0;
    };

    // Most datagrams an incoming queue holds for the main loop; more are dropped.
    static constexpr std::int32_t maxQueuedDatagrams = 64;
    // Largest handshake datagram either role sends.
    static constexpr std::uint32_t maxHandshakeDatagramSize = 1200;
    // After a server connected, how long it keeps its last flight for retransmission at most before
    // the peer's SRTP traffic confirms the handshake.
    static constexpr std::int32_t confirmationDelayMs = 10000;

    // Loads our certificate from the settings' first "CERTIFICATE" section and the whole section list;
    // without one (or with a key the TLS layer cannot use) start records "Missing Private Certificate".
    // Null dispatcher: the default message loop.
    NetworkDtls(Owner& owner, const Settings& settings, krel::array_const_ref<char> ownerLabel,
                krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~NetworkDtls();
    NetworkDtls(const NetworkDtls&) = delete;
    NetworkDtls& operator=(const NetworkDtls&) = delete;

    // Starts the associations in the desired role towards a peer that published `theirFingerprint`.
    // Does nothing unless the state is Inactive or Passive (a Passive exchange restarts its servers).
    NetworkDtls& start(Mode desired, const krel::sdp::fingerprint& theirFingerprint);
    // Drops the pending state-change notification (the network path is not told of this change) and
    // returns to Inactive: the associations are destroyed, the errors cleared, the timers cancelled.
    NetworkDtls& stop();

    // Any thread.
    State state() const;
    // Active when the RTP endpoint holds a client, Passive when it holds a server, else Unspecified.
    Mode role() const;
    // Our own errors, then those of the TLS objects: RTP client, RTP server, RTCP client, RTCP server.
    void errors(krel::error_stack& out) const;
    // SHA-256 of our certificate ("sha-256", upper-case hexadecimal); empty without a certificate.
    const krel::sdp::fingerprint& ourFingerprint() const noexcept { return _ourFingerprint; }
    const krel::string& label() const noexcept { return _label; }

    // Any thread: a datagram received on that channel's socket from `from` (null: unknown sender).
    // True when it is DTLS (taken, whether queued or dropped), false otherwise.
    bool incomingRtp(krel::array_const_ref<unsigned char> datagram, const krel::network::address* from);
    bool incomingRtcp(krel::array_const_ref<unsigned char> datagram, const krel::network::address* from);
    // Any thread: an SRTP (RTP channel) or SRTCP (RTCP channel) packet authenticated, so the peer has
    // our keys and the server's last flight need not be kept any longer.
    void confirmRtp() noexcept;
    void confirmRtcp() noexcept;

    // The notification posted at every state change; the network path prepares a new one each time.
    void setStateChangedMessage(krel::auto_ptr<krel::message> message);

    // The DTLS record test of the receiver (RFC 7983 section 7, RFC 9147 section 4.1).
    static bool isDtlsDatagram(krel::array_const_ref<unsigned char> datagram) noexcept;

    // "Inactive", "Passive", "Key Exchange in Progress", "Finished", "Error"; "!!!" otherwise.
    static const char* stateName(std::int32_t state) noexcept;
    // "Unspecified", "Active", "Passive"; "!!!" otherwise.
    static const char* modeName(std::int32_t mode) noexcept;

private:
    friend struct NetworkDtlsTestPeer;
    struct Endpoint;
    struct IncomingQueue;

    bool incoming(Endpoint& endpoint, krel::array_const_ref<unsigned char> datagram,
                  const krel::network::address* from);
    void confirm(Endpoint& endpoint) noexcept;
    // A confirmed, connected server stops keeping its last flight: no timer and no retransmitted
    // client flight sends it again.
    void releaseLastFlight(Endpoint& endpoint);

    void resetEndpoint(Endpoint& endpoint);
    void startClient(Endpoint& endpoint);
    void startServer(Endpoint& endpoint);
    void clientStateChanged(Endpoint& endpoint);
    void serverStateChanged(Endpoint& endpoint);
    void transportOutgoing(Endpoint& endpoint, bool server);
    void transportIncoming(Endpoint& endpoint);
    bool verifyTheirFingerprint(const krel::array<krel::string>& chain);
    void dtlsConnected();
    bool endpointConnected(const Endpoint& endpoint) const;
    static bool endpointHoldsTls(const Endpoint& endpoint);

    // Under _lock.
    void setState(State next);
    void recordError(std::int32_t code, const krel::location& where, krel::array_const_ref<char> text);
    void setStateLocked(State next);
    void recordErrorLocked(std::int32_t code, const krel::location& where, krel::array_const_ref<char> text);
    void appendErrors(krel::error_stack& out) const;

    krel::protocol::tls::client2::options clientOptions() const;
    krel::protocol::tls::server2::options serverOptions() const;
    void commonOptions(krel::protocol::tls::protocol_version& min, krel::protocol::tls::protocol_version& max,
                       krel::array<krel::protocol::tls::cipher_suite>& suites,
                       krel::array<krel::protocol::tls::named_group>& groups,
                       krel::array<std::uint16_t>& profiles) const;

    [[no_unique_address]] krel::sequence_checker _sequence; // the dispatcher's thread
    Owner& _owner;
    Settings _settings;
    krel::shared_ptr<krel::message::dispatcher> _dispatcher;
    krel::string _label;
    // Guards _state and _errors.
    mutable std::mutex _lock;
    State _state = State::Inactive;
    krel::error_stack _errors;
    krel::message::holder _stateChanged;
    krel::sdp::fingerprint _ourFingerprint;
    krel::sdp::fingerprint _theirFingerprint;
    krel::shared_ptr<krel::protocol::tls::private_certificate> _ourCertificate;
    // The endpoints hold the TLS objects, whose callbacks reach every member above.
    std::unique_ptr<Endpoint> _rtp;
    std::unique_ptr<Endpoint> _rtcp;
    // The servers' confirmation timers; destroyed first so none runs on a dead endpoint.
    krel::message::source _timers;
};

} // namespace Rtp::Private
