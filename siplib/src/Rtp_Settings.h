#pragma once

// Rtp::Settings: every option one media session takes from its account. The account layer
// default-constructs a record per call, fills it in code and moves it into the session, which hands
// copies of parts of it to its streams and their network paths.
//
// Three groups of records:
//  - the record itself and its SDP, text-message, telephone-event, loss-simulator, per-network and
//    logging parts (Rtp_Settings.cpp);
//  - Srtp, one per call direction: the DTLS-SRTP (RFC 5764), ZRTP (RFC 6189) and SDES (RFC 4568)
//    keying settings with their default algorithm lists and name tables (Rtp_Settings_Srtp.cpp);
//  - NatTraversal: STUN, TURN and ICE use and the TURN servers (Rtp_Settings_NatTraversal.cpp).
//
// Each field is named by its key in the record's XML form. That form is written only into the log
// (the session logs the tree "RtpSettings"); nothing reads it back. It never carries a secret: a
// TURN password shows as "Not Empty" or "Empty", and a certificate section holding a private key as
// "********". Booleans are "Yes"/"No", enumerations their names, a value outside a table "!!!".
// writeXml sets attributes by name and finds a named child or creates it, so writing twice into one
// element reuses what the first write made; list entries are always appended.
//
// Plain values: copies are deep (texts, lists, sub-records) except the DTLS certificate, which copies
// share (it is made once per session and never changed afterwards). Texts are krel::string, whose
// memory is wiped before it is freed. No locks: the session changes only its own copy, on its own
// thread, while it is being built; afterwards readers on any thread see constant values.

#include <array>
#include <cstdint>

#include "Rtp_Common.h"
#include "krel_array.h"
#include "krel_ice_agent.h"
#include "krel_mime.h"
#include "krel_net_tls_options.h"
#include "krel_network_address.h"
#include "krel_pem.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace Rtp {

struct Settings {
    enum class Profile : std::int32_t { Avp = 0, Avpf = 1 };
    // "Avp", "Avpf"; "!!!" otherwise.
    static const char* profileName(Profile profile) noexcept;

    // The Mode of each keying method.
    enum class SecurityMode : std::int32_t { Disabled = 0, BestEffort = 1, Required = 2 };
    // "Disabled", "Best Effort", "Required"; "!!!" otherwise.
    static const char* securityModeName(SecurityMode mode) noexcept;

    // One entry of an algorithm list; a list's order is the order of preference. Consumers take the
    // enabled entries in order and skip identifiers they cannot parse; disabled entries stay listed.
    struct AlgorithmChoice {
        krel::string Identifier;
        bool Enabled = true;

        // Identifiers compared byte for byte, case included.
        friend bool operator==(const AlgorithmChoice& a, const AlgorithmChoice& b) noexcept {
            return a.Enabled == b.Enabled && a.Identifier.view() == b.Identifier.view();
        }
    };
    using AlgorithmList = krel::array<AlgorithmChoice>;

    // The PEM sections of a certificate and its key ({label, DER}), as the TLS layer's
    // private_certificate::load takes them.
    using CertificateSections = krel::public_key_cryptography::pem::binary_data;

    // SRTP keying of one call direction.
    struct Srtp {
        struct Dtls {
            enum class CertificateType : std::int32_t { Rsa = 0, Ecc = 1 };

            SecurityMode Mode = SecurityMode::Disabled;
            krel::network::tls_options TlsOptions = defaultTlsOptions();
            // SRTP protection profiles for the use_srtp extension, by crypto-suite name.
            AlgorithmList CipherSuites = defaultSrtpProfiles();
            // Empty until the session makes its self-signed certificate (Rtp_SelfSignedCertificate.h)
            // for a record whose Mode is not Disabled; copies share it.
            krel::shared_ptr<const CertificateSections> Certificate;
            // The kind of key the session's certificate gets. Elliptic curves by default: a P-256 key
            // is made at once and is stronger than the RSA sizes that are quick to generate.
            CertificateType CertificateType_ = CertificateType::Ecc;
            // A named-group name of the TLS layer.
            krel::string CertificateEllipticCurve = krel::string("secp256r1");
            bool UseRtpSavpTransportByDefault = false;

            // The TLS options of a DTLS endpoint: the TLS defaults with versions DTLS 1.2 to DTLS 1.2
            // (DTLS 1.0, {3, 2}, stays settable for old peers), an RSA modulus of at least 2048 bits,
            // and the default suite list filtered by tlsOptionsFrom.
            static krel::network::tls_options defaultTlsOptions();
            // `base` with its cipher-suite list reduced to the suites that parse, that the TLS layer
            // implements and whose bulk cipher at {3, 2} is not RC4; kept entries keep their order and
            // flags. Nothing else changes.
            static krel::network::tls_options tlsOptionsFrom(krel::network::tls_options base);
            // "AEAD_AES_256_GCM", "AEAD_AES_128_GCM", "AES_CM_128_HMAC_SHA1_80",
            // "AES_CM_128_HMAC_SHA1_32", all enabled.
            static AlgorithmList defaultSrtpProfiles();

            // Parses "Rsa" and "Ecc" (ASCII case ignored, whole text); false leaves `out` alone.
            [[nodiscard]] static bool parseCertificateType(krel::string_ref text, CertificateType& out) noexcept;
            // "RSA", "ECC"; "!!!" otherwise (the log's spelling).
            static const char* certificateTypeName(CertificateType type) noexcept;

            void swap(Dtls& other) noexcept;
            // Adds to `node`: attributes Mode, UseRtpSavpTransportByDefault, CertificateType,
            // CertificateEllipticCurve; children "TlsOptions", "CipherSuites" and "Certificate" (one
            // "Section" per PEM section, its data in Base64 unless it holds a private key).
            krel::xml::tree& writeXml(krel::xml::tree& node) const;

            // Equal Mode, TLS options (every field), profile lists (identifiers case-sensitive),
            // certificates (both absent, or the same sections: names ignoring ASCII case, data byte
            // for byte), certificate type, curve name and UseRtpSavpTransportByDefault.
            friend bool operator==(const Dtls& a, const Dtls& b) noexcept;
        };

        struct Zrtp {
            enum class KeyAgreement : std::int32_t { DhP3072 = 1, DhP2048 = 2, EcdhP256 = 3, EcdhP384 = 4, EcdhP521 = 5 };
            enum class Sas : std::int32_t { Base32 = 1, Base256 = 2 };

            SecurityMode Mode = SecurityMode::Disabled;
            AlgorithmList KeyAgreements = defaultKeyAgreements();
            AlgorithmList Ciphers = defaultCiphers();
            AlgorithmList Authentications = defaultAuthentications();
            AlgorithmList Sases = defaultSases();
            bool EnablePreShared = false;
            bool Zfone092Compatibility = true; // "Zfone0.92Compatibility"
            bool FreeswitchCompatibility = false;
            std::int32_t MaxPacketRetransmissionCount = 10;
            std::int32_t ProtocolTimeoutInSeconds = 15;

            // "DH_P3072", "ECDH_P384", "ECDH_P256" on; "ECDH_P521", "DH_P2048" off.
            static AlgorithmList defaultKeyAgreements();
            // "AES_256_CM", "AES_192_CM", "AES_128_CM", all on.
            static AlgorithmList defaultCiphers();
            // "HMAC_SHA1_80", "HMAC_SHA1_32", both on.
            static AlgorithmList defaultAuthentications();
            // "Base256", "Base32", both on.
            static AlgorithmList defaultSases();

            // Whole names, ASCII case ignored; false leaves `out` alone.
            [[nodiscard]] static bool parseKeyAgreement(krel::string_ref text, KeyAgreement& out) noexcept;
            [[nodiscard]] static bool parseSas(krel::string_ref text, Sas& out) noexcept;
            // The table's text; empty for a value outside it.
            static krel::string_ref keyAgreementName(KeyAgreement value) noexcept;
            static krel::string_ref sasName(Sas value) noexcept;

            void swap(Zrtp& other) noexcept;
            krel::xml::tree& writeXml(krel::xml::tree& node) const;
        };

        struct Sdes {
            SecurityMode Mode = SecurityMode::Disabled;
            AlgorithmList CipherSuites = defaultCryptoSuites();

            // The eight suites in the order of their numbers; only the two AES_CM_128 suites on.
            static AlgorithmList defaultCryptoSuites();

            void swap(Sdes& other) noexcept;
            krel::xml::tree& writeXml(krel::xml::tree& node) const;
        };

        Dtls Dtls_;
        Zrtp Zrtp_;
        Sdes Sdes_;
        // Changes where a 12-byte master salt sits in the AES-GCM key derivation (RFC 7714 errata 4938).
        bool IgnoreRfc7714Errata4938 = false;
        // SRTP keying on the plain RTP/AVP profile.
        bool EnableOpportunisticSrtp = true;

        void swap(Srtp& other) noexcept;
        // Attributes IgnoreRfc7714Errata4938 and EnableOpportunisticSrtp, children "Dtls", "Zrtp", "Sdes".
        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    // The SRTP settings of both call directions.
    struct SrtpDirections {
        Srtp Incoming;
        Srtp Outgoing;

        void swap(SrtpDirections& other) noexcept;
        // Children "Incoming" and "Outgoing".
        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    struct NatTraversal {
        enum class Mode : std::int32_t {
            Disabled = 0,
            Stun = 1,
            Turn = 2,
            TurnOrStun = 3,
            TurnAlways = 4,
            IceWithStun = 5,
            IceWithTurn = 6,
        };
        enum class IceVariant : std::int32_t { Standard = 0 };

        struct TurnServer {
            bool Enabled = true;
            krel::network::address Address;
            krel::string UserName;
            krel::string Password; // a secret: never written to the log
            krel::string UserAgent;
            bool RequireResponseMAC = false;

            void swap(TurnServer& other) noexcept;
            // Attributes Enabled, Address, UserName, Password ("Not Empty" or "Empty"), UserAgent,
            // RequireResponseMAC.
            krel::xml::tree& writeXml(krel::xml::tree& node) const;
        };

        Mode Mode_ = Mode::Disabled;
        IceVariant IceVariant_ = IceVariant::Standard;
        std::int32_t MaxCandidatePairCountPerMediaStream = 512;
        krel::ice::default_candidate_merits MeritOfTypeOfDefaultCandidate;
        bool IgnoreSymmetricNat = false;
        // Held as numbers: the IPv4 address with its first octet most significant, the IPv6 address as
        // eight groups (all zero: none).
        std::uint32_t SubstituteForLocalPublicIpv4Address = 0;
        krel::network::ipv6_address SubstituteForLocalPublicIpv6Address = {};
        bool UseIncomingMediaAddressForOutgoingMedia = false;
        bool SendJustInCasePrimingPackets = false;
        // In the account layer's order; disabled servers stay listed.
        krel::array<TurnServer> TurnServers;

        // "Disabled", "Stun", "Turn", "Turn or Stun", "Turn Always", "Ice with Stun", "Ice with Turn";
        // "!!!" otherwise.
        static const char* modeName(Mode mode) noexcept;

        void swap(NatTraversal& other) noexcept;
        // Attributes Mode, UseIncomingMediaAddressForOutgoingMedia, SendJustInCasePrimingPackets;
        // children "Ice", "SymmetricNat" and "TurnServers" (one "TurnServer" appended per server).
        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    // The local UDP ports media may bind: an even RTP port with its RTCP port one above, both inside.
    struct PortRange {
        static constexpr std::uint16_t defaultStart = 1025;
        static constexpr std::uint16_t defaultEnd = 65535;

        std::uint16_t Start = defaultStart;
        std::uint16_t End = defaultEnd;

        // How many RTP/RTCP port pairs the range holds: even ports p with Start <= p, p + 1 <= End
        // (port 0 excluded, since binding it asks for any port).
        std::int32_t pairCount() const noexcept;
        // The range the port draw uses: this one when it holds at least one pair, else the default
        // range (a range that cannot hold a pair would otherwise leave the draw an empty interval).
        PortRange usable() const noexcept;
        // The RTP port of pair `index` (0 to pairCount() - 1) of usable(); its RTCP port is one above.
        // An index past the end wraps around.
        std::uint16_t rtpPort(std::uint32_t index) const noexcept;

        friend bool operator==(const PortRange&, const PortRange&) = default;
    };

    // Options of the SDP writer.
    struct Sdp {
        enum class Transformation : std::int32_t { None = 0, PrivateIpv4 = 1 };
        // Rows: the kind of our address.
        enum class LocalAddressKind : std::int32_t { LocalIpv4 = 0, LocalIpv6 = 1, LocalDsLite = 2 };
        // Columns: the kind of the peer's address.
        enum class RemoteAddressKind : std::int32_t { RemoteUnknown = 0, RemoteIpv4 = 1, RemoteIpv6 = 2 };
        using TransformationTable = std::array<std::array<Transformation, 3>, 3>;

        // "None", "PrivateIpv4"; "!!!" otherwise.
        static const char* transformationName(Transformation value) noexcept;

        // An entry PrivateIpv4 makes the writer put PrivateIpv4Address in place of our address. By
        // default only an IPv6 address of ours offered to an IPv4 or unknown peer is replaced.
        TransformationTable AddressTransformation = defaultAddressTransformation();
        std::uint32_t PrivateIpv4Address = 0xAC1AAAAA; // 172.26.170.170
        bool IncludeRtpmapForWellKnownCodecs = false;
        bool IncludeAllAcceptableCodecsInAnswers = false;

        static TransformationTable defaultAddressTransformation() noexcept;

        Transformation transformation(LocalAddressKind local, RemoteAddressKind remote) const noexcept {
            return AddressTransformation[static_cast<std::size_t>(local)][static_cast<std::size_t>(remote)];
        }

        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    // The text-message (MSRP) stream.
    struct Msrp {
        std::int32_t MaxTextMessageSizeInBytes = 1048576;
        std::int32_t MaxTimeToWaitForMissingChunksInSeconds = 60;
        // Offered as accepted types, in order; "text/plain" by default.
        krel::array<krel::mime::content_type> ContentTypes = defaultContentTypes();

        static krel::array<krel::mime::content_type> defaultContentTypes();

        void swap(Msrp& other) noexcept;
        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    // RFC 4733 telephone events.
    struct DtmfRfc2833 {
        bool Enabled = true;
        bool EnforceDurationIn8kHzTimestampUnits = false;
        bool NegotiateOnly8kHzClockRate = true;
        std::int32_t Volume = 10; // the event's volume field

        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    // A test aid that drops received packets in bursts.
    struct PacketLossSimulator {
        bool Enabled = false;
        float Probability = 0.1f;
        std::int32_t MinBurstSize = 1; // packets
        std::int32_t MaxBurstSize = 10;

        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    struct JitterBufferDelay {
        enum class ShrinkVariant : std::int32_t { Legacy = 0, New = 1 };
        // "Legacy", "New"; "!!!" otherwise.
        static const char* shrinkVariantName(ShrinkVariant value) noexcept;

        std::int32_t Min = 40;  // milliseconds
        std::int32_t Max = 500; // milliseconds
        ShrinkVariant ShrinkVariant_ = ShrinkVariant::Legacy;

        friend bool operator==(const JitterBufferDelay&, const JitterBufferDelay&) = default;
    };

    using CodecList = krel::array<krel::shared_ptr<const Bridge::ICommonCodecInfo>>;

    // Media parameters for one kind of network.
    struct PerNetworkType {
        CodecList AudioCodecs; // "Codecs/Audio"
        CodecList VideoCodecs; // "Codecs/Video"
        JitterBufferDelay AudioJitterBuffer; // "JitterBuffer/Audio"
        JitterBufferDelay VideoJitterBuffer; // "JitterBuffer/Video"
        Rtp::CodecOptions CodecOptions_;
        // False: the codec choice follows our order; true: the peer's.
        bool HonorTheirCodecList = false;

        void swap(PerNetworkType& other) noexcept;
        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    struct DetailedLogging {
        bool JitterBuffer = false;
        bool ConsolidatedInput = false;
        std::int32_t LoggedPacketsCount = 100;

        krel::xml::tree& writeXml(krel::xml::tree& node) const;
    };

    krel::string AccountId;
    // The canonical name of our RTCP source descriptions.
    krel::string CName;
    Profile Profile_ = Profile::Avp;
    PortRange RtpPortRange;
    std::int32_t MaxTimeToWaitForWorkingNetworkInMilliSeconds = 60000;
    // RTP and RTCP on one port (RFC 5761) when the peer asks for it.
    bool EnableRtcpMux = false;
    // SSRC and media-stream labels in our media descriptions.
    bool EnableWmsSemantic = false;
    bool EnableLiveOutgoingDataDuringOutgoingEarlySession = false;
    bool EnableReinviteOnSuddenIncomingPacketLoss = true;
    NatTraversal NatTraversal_;
    SrtpDirections Srtp_;
    Sdp Sdp_;
    Msrp Msrp_;
    DtmfRfc2833 DtmfRfc2833_;
    PacketLossSimulator PacketLossSimulator_;
    // Indexed by NetworkType. They differ by default only in the video bit-rate maximum, which on
    // mobile data equals the minimum.
    std::array<PerNetworkType, networkTypeCount> PerNetworkType_;
    DetailedLogging DetailedLogging_;

    Settings();

    PerNetworkType& perNetworkType(NetworkType type) noexcept {
        return PerNetworkType_[static_cast<std::size_t>(type)];
    }
    const PerNetworkType& perNetworkType(NetworkType type) const noexcept {
        return PerNetworkType_[static_cast<std::size_t>(type)];
    }

    void swap(Settings& other) noexcept;
    // Writes the whole record into `node` (normally "RtpSettings") and returns it.
    krel::xml::tree& writeXml(krel::xml::tree& node) const;
};

inline void swap(Settings& a, Settings& b) noexcept {
    a.swap(b);
}

} // namespace Rtp
