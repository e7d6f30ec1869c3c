#pragma once

// The ZRTP (RFC 6189, version 1.10) endpoint of one media stream: its algorithm families with their
// wire codes and display names, the error domain, the hash and MAC objects, the Hello contents, the
// retained secrets of a peer, the key derivation and the wire format of every message.
//
// This header gives the building blocks of the protocol engine; the engine that runs the exchange
// (start, timer, retransmission, the key agreement state machine) builds on them. Every function
// here is stateless apart from its arguments, so any thread may call it; an engine calls them under
// its own lock.
//
// Everything read from the network is taken as hostile: every parser checks the lengths against the
// bytes it was given before it reads, bounds every count and reads nothing past the end. Parse
// failures are ZRTP error codes (`Rtp::Zrtp::Error::Code`), never exceptions.
//
// Secrets (s0, ZRTPSess, retained secrets, MAC, ZRTP and SRTP keys, DH private values) live in
// `krel::sensitive_pod_buffer`s, which overwrite their bytes before they are freed, and are never
// written to a log.

#include "Rtp_NetworkSrtp.h"
#include "krel_byte_buffer.h"
#include "krel_error.h"
#include "krel_string.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Rtp::Zrtp {

class Error {
public:
    enum class Code : std::int32_t {
        None = 0x00,
        MalformedPacket = 0x10,
        CriticalSoftwareError = 0x20,
        UnsupportedVersion = 0x30,
        HelloComponentsMismatch = 0x40,
        HashTypeNotSupported = 0x51,
        CipherTypeNotSupported = 0x52,
        PublicKeyExchangeNotSupported = 0x53,
        SrtpAuthenticationNotSupported = 0x54,
        SasRenderingNotSupported = 0x55,
        NoSharedSecret = 0x56,
        BadPviOrPvr = 0x61,
        BadHvi = 0x62,
        UntrustedMitm = 0x63,
        BadConfirmMac = 0x70,
        NonceReuse = 0x80,
        EqualZids = 0x90,
        SsrcCollision = 0x91,
        ServiceUnavailable = 0xA0,
        ProtocolTimeout = 0xB0,
        GoClearNotAllowed = 0x100,
    };

    // "ZRTP"; the text of a code is its RFC 6189 name, "Unknown Error Code" for any other value.
    class Domain final : public krel::error_domain {
    public:
        krel::array_const_ref<char> name() const noexcept override;
        void code_text(krel::string& out, std::int32_t code) const override;
    };
    static const krel::error_domain& domain() noexcept;

    // The RFC 6189 name of the code, "Unknown Error Code" outside the table.
    static std::string_view codeName(std::int32_t code) noexcept;
    // Whether the code is one of the table's.
    static bool isKnownCode(std::int32_t code) noexcept;
};

} // namespace Rtp::Zrtp

namespace Rtp::Bridge::Zrtp {

using Zid = std::array<unsigned char, 12>;

// The retained secrets of one peer ZID (RFC 6189 section 4.9).
struct CacheEntry {
    static constexpr std::uint32_t Rs1Valid = 0x01;
    static constexpr std::uint32_t Rs2Valid = 0x02;
    static constexpr std::uint32_t AuxValid = 0x04;
    static constexpr std::uint32_t PbxPresent = 0x08;
    static constexpr std::uint32_t PbxTrusted = 0x10;
    static constexpr std::uint32_t SasVerified = 0x20;
    static constexpr std::uint32_t PeerSasVerified = 0x40;

    // Unix time in seconds, 64-bit so that entries saved after 2038 do not read as expired at once; Rs1 and
    // Rs2 are invalid once it has passed.
    std::int64_t expires = 0;
    std::uint32_t flags = 0;
    std::array<unsigned char, 32> rs1{};
    std::array<unsigned char, 32> rs2{};
    std::array<unsigned char, 32> aux{};
    std::array<unsigned char, 32> pbx{};
    std::string name;

    CacheEntry() = default;
    CacheEntry(const CacheEntry&) = default;
    CacheEntry& operator=(const CacheEntry&) = default;
    ~CacheEntry();
    // Overwrites the four secrets with zeros.
    void wipe() noexcept;
};

} // namespace Rtp::Bridge::Zrtp

namespace Rtp::Private {

class NetworkZrtp {
public:
    using Bytes = std::vector<unsigned char>;
    using Secret = krel::sensitive_pod_buffer<unsigned char>;
    using Zid = Rtp::Bridge::Zrtp::Zid;
    using Hash32 = std::array<unsigned char, 32>;
    using Mac8 = std::array<unsigned char, 8>;

    static constexpr std::string_view ProtocolVersion = "1.10";
    static constexpr std::string_view ClientIdentifier = "Tarvento/1.0    "; // exactly 16 bytes
    static constexpr std::int32_t MaxAlgorithms = 15;

    // Algorithm families. 0 is "Unspecified" in each; the numbering is this program's, the wire
    // form is the four-character code.
    enum class HashType : std::int32_t { Unspecified = 0, S256 = 1, S384 = 2, N256 = 3, N384 = 4 };
    enum class CipherType : std::int32_t { Unspecified = 0, Aes1 = 1, Aes2 = 2, Aes3 = 3, Twofish1 = 4, Twofish2 = 5, Twofish3 = 6 };
    enum class AuthTagType : std::int32_t { Unspecified = 0, Hs32 = 1, Hs80 = 2, Sk32 = 3, Sk64 = 4 };
    enum class KeyAgreementType : std::int32_t { Unspecified = 0, Dh3k = 1, Dh2k = 2, Ec25 = 3, Ec38 = 4, Ec52 = 5, Prsh = 6, Mult = 7 };
    enum class SasType : std::int32_t { Unspecified = 0, B32 = 1, B256 = 2 };
    enum class Family : std::int32_t { Hash = 0, Cipher = 1, AuthTag = 2, KeyAgreement = 3, Sas = 4 };

    enum class MessageType : std::int32_t {
        Hello = 0, HelloAck = 1, Commit = 2, DhPart1 = 3, DhPart2 = 4, Confirm1 = 5, Confirm2 = 6, Conf2Ack = 7,
        SasRelay = 8, SasRelayAck = 9, Error = 10, ErrorAck = 11, Ping = 12, PingAck = 13, GoClear = 14, ClearAck = 15,
    };

    enum class State : std::int32_t {
        Inactive = 0, Error = 1, WaitingForSessionSharedInfo = 2, WaitingForHelloOrHelloAck = 3, WaitingForHello = 4,
        WaitingForHelloAckOrCommit = 5, WaitingForCommitOrDhPart1 = 6, WaitingForDhPart1 = 7, WaitingForConfirm1 = 8,
        WaitingForCommitOrConfirm1 = 9, WaitingForConf2Ack = 10, Confirmed1 = 11, WaitingForDhPart2 = 12,
        WaitingForConfirm2 = 13, Confirmed2 = 14,
    };

    // Wire codes of a family: "Bug!" for a value outside its table. codeValue is 0 for an unknown code.
    static std::array<char, 4> algorithmCode(Family family, std::int32_t value) noexcept;
    static std::int32_t codeValue(Family family, const unsigned char* code) noexcept;
    // Display names for the log; "!!!" outside the tables.
    static std::string_view algorithmName(Family family, std::int32_t value) noexcept;
    static std::string_view keyAgreementShortName(KeyAgreementType value) noexcept;
    static std::string_view messageTypeName(MessageType value) noexcept;
    static std::string_view stateName(State value) noexcept;

    // Lengths by algorithm: hash output bytes (32 or 48; 0 for Unspecified), cipher key bytes (16, 24,
    // 32; 0 for Unspecified), public value bytes of a key agreement (0 for Prsh, Mult, Unspecified),
    // DH result bytes, DH private value bytes (by cipher for DH3k and DH2k).
    static std::int32_t hashBytes(HashType hash) noexcept;
    static std::int32_t cipherKeyBytes(CipherType cipher) noexcept;
    static std::int32_t publicValueBytes(KeyAgreementType ka) noexcept;
    static std::int32_t dhResultBytes(KeyAgreementType ka) noexcept;
    static std::int32_t privateValueBytes(KeyAgreementType ka, CipherType cipher) noexcept;
    static bool isDhMode(KeyAgreementType ka) noexcept;

    // Up to 15 values of one family in preference order.
    struct AlgorithmList {
        std::uint32_t count = 0;
        std::array<std::uint32_t, MaxAlgorithms> entries{};

        bool contains(std::uint32_t value) const noexcept;
        // Appends unless full; false when full.
        bool append(std::uint32_t value) noexcept;
        friend bool operator==(const AlgorithmList& a, const AlgorithmList& b) noexcept;
    };

    // One entry of a settings list of algorithm names.
    struct AlgorithmChoice {
        std::string name;
        bool enabled = true;
    };
    // What our offer is made of: the Srtp::Zrtp lists of the RTP settings.
    struct OfferSettings {
        std::vector<AlgorithmChoice> ciphers;
        std::vector<AlgorithmChoice> authentications;
        std::vector<AlgorithmChoice> keyAgreements;
        std::vector<AlgorithmChoice> sases;
        bool enablePreShared = false;
    };

    // The contents of a Hello, ours or the peer's.
    struct HelloInfo {
        std::array<unsigned char, 4> version{};
        std::array<unsigned char, 16> clientId{};
        Hash32 h3{};
        Zid zid{};
        bool signatureCapable = false; // S
        bool mitm = false;             // M
        bool passive = false;          // P
        std::array<AlgorithmList, 5> lists{}; // by Family
        friend bool operator==(const HelloInfo&, const HelloInfo&) = default;
    };

    // Our Hello's contents: version 1.10, our client identifier, the hash list [S256, S384] and the
    // other lists from the settings in their order, unknown or disabled names skipped, each cut at 15.
    // A stream that is not the session's first (audio) stream offers only multistream.
    static HelloInfo makeOurHello(const OfferSettings& settings, bool firstStream, const Zid& zid, const Hash32& h3);

    // Appends the entries RFC 6189 section 4.1.2 makes mandatory when a Hello does not list them
    // (S256, AES1, HS80 unless freeswitchCompatibility, HS32, DH3k, B32), while a list has room.
    static void addImpliedEntries(HelloInfo& hello, bool freeswitchCompatibility) noexcept;

    // ---- Hashes and MACs ----

    // A hash or a MAC with a byte sink interface. Destruction wipes the state; reset starts a new
    // message (a MAC keeps its key).
    class Hash {
    public:
        virtual ~Hash() = default;
        virtual void update(const unsigned char* data, std::size_t size) = 0;
        // Writes size() bytes.
        virtual void final(unsigned char* out) = 0;
        virtual void reset() = 0;
        virtual std::int32_t size() const noexcept = 0;

        void update(krel::array_const_ref<unsigned char> bytes) {
            update(bytes.data(), static_cast<std::size_t>(bytes.size()));
        }
        Secret finalSecret();
    };
    // A SHA-256 or SHA-384 hash for S256 or S384; null for any other value.
    static std::unique_ptr<Hash> createHash(HashType hash);
    // HMAC-SHA-256 or HMAC-SHA-384 keyed with the bytes; null for any other value.
    static std::unique_ptr<Hash> createHmac(HashType hash, krel::array_const_ref<unsigned char> key);

    // ---- Key derivation (RFC 6189 section 4.5) ----

    // KDF(KI, Label, Context, L) of section 4.5.1: the HMAC cut to L bits (L a multiple of 8, at most
    // the hash's length). Empty for a hash other than S256 or S384.
    static Secret kdf(HashType hash, krel::array_const_ref<unsigned char> ki, std::string_view label,
                      krel::array_const_ref<unsigned char> context, std::int32_t bits);
    // hash(responder's Hello || Commit [|| DHPart1 || DHPart2]), messages preamble through MAC.
    static Bytes totalHash(HashType hash, krel::array_const_ref<unsigned char> responderHello,
                           krel::array_const_ref<unsigned char> commit, krel::array_const_ref<unsigned char> dhPart1,
                           krel::array_const_ref<unsigned char> dhPart2);
    // ZIDi || ZIDr || total hash.
    static Bytes kdfContext(const Zid& zidi, const Zid& zidr, krel::array_const_ref<unsigned char> totalHash);
    // s0 of the DH modes (section 4.4.1.4); an absent secret counts with length 0.
    static Secret s0DhMode(HashType hash, krel::array_const_ref<unsigned char> dhResult, const Zid& zidi,
                           const Zid& zidr, krel::array_const_ref<unsigned char> totalHash,
                           const std::array<unsigned char, 32>* s1, const std::array<unsigned char, 32>* s2,
                           const std::array<unsigned char, 32>* s3);

    // Everything derived from s0 (section 4.5.3 and 4.5.2). In multistream mode ZRTPSess, the SAS
    // value and the retained secret are not derived (left empty and 0).
    struct DerivedKeys {
        Secret zrtpSess;
        std::uint32_t sasValue = 0;
        Hash32 sasHash{};
        Secret initiatorMacKey, responderMacKey;
        Secret initiatorZrtpKey, responderZrtpKey;
        Secret retainedSecret; // the new Rs1, DH modes only
        Rtp::Private::NetworkSrtp::KeyMaterial srtp;
        DerivedKeys() = default;
        DerivedKeys(DerivedKeys&&) = default;
        DerivedKeys& operator=(DerivedKeys&&) = default;
        ~DerivedKeys();
    };
    static DerivedKeys deriveKeys(HashType hash, CipherType cipher, AuthTagType tag, KeyAgreementType ka,
                                  krel::array_const_ref<unsigned char> s0, krel::array_const_ref<unsigned char> kdfContext,
                                  bool weAreInitiator);
    // The SRTP protection profile of a cipher and tag (1 to 6), 0 for any other pair.
    static std::int32_t srtpProfile(CipherType cipher, AuthTagType tag) noexcept;

    // The IDs of the retained secrets (section 4.3.1), each an 8-byte cut MAC.
    struct SecretIds {
        Mac8 rs1{}, rs2{}, aux{}, pbx{};
        friend bool operator==(const SecretIds&, const SecretIds&) = default;
    };
    static SecretIds computeSecretIds(HashType hash, const Bridge::Zrtp::CacheEntry& secrets,
                                      std::string_view roleLabel, const Hash32& h3);

    // The preshared key of section 4.4.2 (lengths big-endian, or little-endian in the zfone variant),
    // and its key ID.
    static Secret computePresharedKey(HashType hash, const Bridge::Zrtp::CacheEntry& secrets, bool useAux, bool usePbx,
                                      bool zfoneVariant);
    static Mac8 presharedKeyId(HashType hash, krel::array_const_ref<unsigned char> key, bool zfoneVariant);
    // Tries the candidate keys in the order the cache flags allow, the standard forms first; the
    // matching key, or nothing.
    static std::optional<Secret> verifyPresharedKeyId(HashType hash, const Bridge::Zrtp::CacheEntry& secrets,
                                                      const Mac8& receivedId);

    // Our DH or ECDH key pair: the private value and the public value in the wire form (big-endian,
    // x then y for the curves). Nothing for Prsh and Mult.
    struct KeyPair {
        Secret privateValue;
        Bytes publicValue;
    };
    static KeyPair generateKeyPair(KeyAgreementType ka, CipherType cipher);
    // The DH result, or nothing when the peer's value is refused: for DH3k and DH2k unless
    // 1 < pv < p - 1, for the curves unless the point lies on the curve with coordinates below p.
    static std::optional<Secret> computeDhResult(KeyAgreementType ka, krel::array_const_ref<unsigned char> privateValue,
                                                 krel::array_const_ref<unsigned char> peerPublicValue);

    // The hash chain of RFC 6189 section 9: H0 random, H(i+1) = SHA-256(Hi), whatever hash is
    // negotiated later.
    static std::array<Hash32, 4> makeHashChain();

    // The total hashes of every exchange so far (of all sessions of a shared RTP context, or of one
    // session); a repeat is nonce reuse. The owner guards it with its own lock. Bounded by the number
    // of exchanges.
    //
    // Each hash is kept with the role it was used in: both ends of one exchange compute the same total
    // hash, and when both ends are sessions of one context (a call between two of our accounts) the
    // second would otherwise take the first's as a reuse and fail the call. A repeat in the same role
    // is still refused.
    struct UsedTotalHashes {
        std::vector<Bytes> hashes; // the role (1 initiator, 0 responder), then the hash
        // False when the hash is already there in that role; otherwise keeps a copy.
        bool insertIfNew(krel::array_const_ref<unsigned char> totalHash, bool initiator);
    };
    // Outcome of matching the peer's secret IDs against our retained secrets: 0 matched, 1 mismatched,
    // 2 not checked.
    struct MatchResults {
        std::int32_t rs1 = 2, rs2 = 2, aux = 2, pbx = 2;
        bool cacheMismatch = false;
    };
    // What one key calculation reads. The packets are message bytes as sent and received; the working
    // secrets are the cache entry's where valid and random otherwise.
    struct ExchangeInputs {
        HashType hash = HashType::Unspecified;
        CipherType cipher = CipherType::Unspecified;
        AuthTagType authTag = AuthTagType::Unspecified;
        KeyAgreementType keyAgreement = KeyAgreementType::Unspecified;
        bool weAreInitiator = false;
        krel::array_const_ref<unsigned char> responderHello, commit, dhPart1, dhPart2;
        Zid ourZid{}, peerZid{};
        Hash32 peerH3{};
        SecretIds peerIds;
        const Bridge::Zrtp::CacheEntry* workingSecrets = nullptr;
        krel::array_const_ref<unsigned char> ourPrivateValue, peerPublicValue; // DH modes
        krel::array_const_ref<unsigned char> zrtpSess;                         // multistream
        krel::array_const_ref<unsigned char> presharedKey;                     // preshared
    };
    // Derives every key of one exchange (RFC 6189 sections 4.3 to 4.6) into `out`: the total hash is
    // checked against `used` first (0x80 Nonce Reuse, nothing changed), then s0 by mode (in DH modes
    // the shared secrets are chosen and `matches` filled, a refused public value is 0x61), then the
    // keys; in DH modes the cache entry's Rs1 moves to Rs2 and the new retained secret becomes Rs1.
    // None on success. Nothing is logged.
    static Rtp::Zrtp::Error::Code calculateKeysAndUpdateCacheEntry(const ExchangeInputs& in,
                                                                   Bridge::Zrtp::CacheEntry& cache,
                                                                   MatchResults& matches, UsedTotalHashes& used,
                                                                   DerivedKeys& out);

    // The Base32 rendering of the SAS value (section 5.1.6): its leading 20 bits in z-base-32.
    static std::string renderSasBase32(std::uint32_t sasValue);
    // The Base256 rendering: the PGP word list's two-syllable word for the value's first byte, a
    // space, and its three-syllable word for the second byte.
    static std::string renderSasBase256(std::uint32_t sasValue);
    // The word lists themselves, by byte value.
    static std::string_view pgpEvenWord(std::uint8_t byte) noexcept;
    static std::string_view pgpOddWord(std::uint8_t byte) noexcept;

    // ---- Messages (RFC 6189 section 5) ----

    struct HelloMessage {
        HelloInfo info;
        Mac8 mac{};
        friend bool operator==(const HelloMessage&, const HelloMessage&) = default;
    };
    struct CommitMessage {
        Hash32 h2{};
        Zid zid{};
        HashType hash = HashType::Unspecified;
        CipherType cipher = CipherType::Unspecified;
        AuthTagType authTag = AuthTagType::Unspecified;
        KeyAgreementType keyAgreement = KeyAgreementType::Unspecified;
        SasType sas = SasType::Unspecified;
        Hash32 hvi{};                            // DH modes
        std::array<unsigned char, 16> nonce{};   // Mult and Prsh
        Mac8 keyId{};                            // Prsh
        Mac8 mac{};
        friend bool operator==(const CommitMessage&, const CommitMessage&) = default;
    };
    struct DhPartMessage {
        bool part2 = false;
        Hash32 h1{};
        SecretIds ids;
        Bytes publicValue;
        Mac8 mac{};
        friend bool operator==(const DhPartMessage&, const DhPartMessage&) = default;
    };
    // A Confirm or SASrelay as it travels: the MAC, the IV and the encrypted body.
    struct EncryptedMessage {
        MessageType type = MessageType::Confirm1; // Confirm1, Confirm2 or SasRelay
        Mac8 mac{};
        std::array<unsigned char, 16> iv{};
        Bytes body;
        friend bool operator==(const EncryptedMessage&, const EncryptedMessage&) = default;
    };
    struct ErrorMessage {
        std::uint32_t code = 0;
        friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
    };
    struct GoClearMessage {
        Mac8 clearMac{};
        friend bool operator==(const GoClearMessage&, const GoClearMessage&) = default;
    };
    struct PingMessage {
        std::array<unsigned char, 4> version{};
        Mac8 endpointHash{};
        friend bool operator==(const PingMessage&, const PingMessage&) = default;
    };
    struct PingAckMessage {
        std::array<unsigned char, 4> version{};
        Mac8 senderEndpointHash{};
        Mac8 receivedEndpointHash{};
        std::uint32_t receivedSsrc = 0;
        friend bool operator==(const PingAckMessage&, const PingAckMessage&) = default;
    };
    // The messages that carry nothing but their type.
    struct EmptyMessage {
        MessageType type = MessageType::HelloAck;
        friend bool operator==(const EmptyMessage&, const EmptyMessage&) = default;
    };

    using Message = std::variant<HelloMessage, EmptyMessage, CommitMessage, DhPartMessage, EncryptedMessage,
                                 ErrorMessage, GoClearMessage, PingMessage, PingAckMessage>;

    // What a parser gives: a message, an error code for the Error message to send, or the verdict
    // that the message is to be ignored (a Hello of a later version).
    template <class T> struct Parsed {
        Rtp::Zrtp::Error::Code error = Rtp::Zrtp::Error::Code::None;
        bool ignore = false;
        T value{};
        bool ok() const noexcept { return error == Rtp::Zrtp::Error::Code::None && !ignore; }
    };

    static constexpr std::uint32_t MagicCookie = 0x5A525450;
    static constexpr std::int32_t MaxDatagram = 3072;

    // The 8-character type block, "Bug     " outside the table; the type of a block, or nothing.
    static std::array<char, 8> typeBlock(MessageType type) noexcept;
    static std::optional<MessageType> parseTypeBlock(krel::array_const_ref<unsigned char> block) noexcept;
    static MessageType typeOf(const Message& message) noexcept;

    // A packet on the RTP port: header, sequence number, cookie, SSRC, message, CRC-32C.
    struct Packet {
        std::uint16_t sequence = 0;
        std::uint32_t ssrc = 0;
        Bytes message;
    };
    // The test that tells a ZRTP packet from RTP: at least 16 bytes, first nibble 0001, the cookie.
    static bool isZrtpPacket(krel::array_const_ref<unsigned char> datagram) noexcept;
    // The packet's fields when it is ZRTP and its CRC holds; nothing otherwise.
    static std::optional<Packet> openPacket(krel::array_const_ref<unsigned char> datagram);
    static Bytes framePacket(std::uint16_t sequence, std::uint32_t ssrc, krel::array_const_ref<unsigned char> message);
    // CRC-32C (RFC 3309).
    static std::uint32_t crc32c(krel::array_const_ref<unsigned char> bytes) noexcept;

    // The framing checks on a message: a multiple of 4, at least 12, preamble 0x505A, length field
    // equal to the size, a known type block. The type, or nothing (the message is dropped).
    static std::optional<MessageType> checkMessage(krel::array_const_ref<unsigned char> message) noexcept;

    // The message body with the MAC as stored in the record; `sealMessage` sets the MAC of a Hello,
    // Commit or DHPart from its key (H2, H1, H0) and returns the bytes.
    static Bytes writeMessage(const Message& message);
    static Bytes sealMessage(Message& message, krel::array_const_ref<unsigned char> macKey);
    // The first 8 bytes of HMAC-SHA-256 over the message up to its last 8 bytes. Empty input is a
    // caller's fault and gives zeros.
    static Mac8 messageMac(krel::array_const_ref<unsigned char> message, krel::array_const_ref<unsigned char> macKey);
    static bool verifyMessageMac(krel::array_const_ref<unsigned char> message, krel::array_const_ref<unsigned char> macKey);

    // Any message whose framing holds, by its type. A DHPart's size is checked against `negotiated`
    // (when Unspecified, any public value length of the table is taken).
    static Parsed<Message> parseMessage(krel::array_const_ref<unsigned char> message,
                                        KeyAgreementType negotiated = KeyAgreementType::Unspecified);
    static Parsed<HelloMessage> parseHello(krel::array_const_ref<unsigned char> message);
    static Parsed<CommitMessage> parseCommit(krel::array_const_ref<unsigned char> message);
    static Parsed<DhPartMessage> parseDhPart(krel::array_const_ref<unsigned char> message, KeyAgreementType negotiated);
    static Parsed<EncryptedMessage> parseEncrypted(krel::array_const_ref<unsigned char> message);

    // The decrypted contents of a Confirm.
    struct ConfirmBody {
        Hash32 h0{};
        bool pbxEnrollment = false; // E
        bool sasVerified = false;   // V
        bool allowClear = false;    // A
        bool disclosure = false;    // D
        std::uint32_t cacheExpiration = 0xFFFFFFFF;
        friend bool operator==(const ConfirmBody&, const ConfirmBody&) = default;
    };
    // The decrypted contents of a SASrelay.
    struct SasRelayBody {
        bool sasVerified = false, allowClear = false, disclosure = false;
        SasType rendering = SasType::Unspecified;
        Hash32 trustedSasHash{};
        friend bool operator==(const SasRelayBody&, const SasRelayBody&) = default;
    };
    // Encrypts a body with the sender's ZRTP key under the IV (AES-CFB, RFC 6189 section 5.7) and
    // MACs the ciphertext with the sender's MAC key.
    static EncryptedMessage sealConfirm(MessageType type, const ConfirmBody& body, HashType hash,
                                        krel::array_const_ref<unsigned char> macKey,
                                        krel::array_const_ref<unsigned char> zrtpKey,
                                        const std::array<unsigned char, 16>& iv);
    static EncryptedMessage sealSasRelay(const SasRelayBody& body, HashType hash, krel::array_const_ref<unsigned char> macKey,
                                         krel::array_const_ref<unsigned char> zrtpKey, const std::array<unsigned char, 16>& iv);
    // Verifies the MAC with the peer's MAC key, then decrypts with the peer's ZRTP key. A Confirm with
    // a wrong MAC is 0x70, a SASrelay 0x10.
    static Parsed<ConfirmBody> openConfirm(const EncryptedMessage& message, HashType hash,
                                           krel::array_const_ref<unsigned char> macKey,
                                           krel::array_const_ref<unsigned char> zrtpKey);
    static Parsed<SasRelayBody> openSasRelay(const EncryptedMessage& message, HashType hash,
                                             krel::array_const_ref<unsigned char> macKey,
                                             krel::array_const_ref<unsigned char> zrtpKey);

    // The text of the "zrtp-hash" SDP attribute (RFC 6189 section 8.1) for a sealed Hello message.
    static std::string zrtpHashAttribute(krel::array_const_ref<unsigned char> helloMessage);
};

} // namespace Rtp::Private

namespace Rtp::Bridge::Zrtp {

// The ZRTP cache: our ZID and the retained secrets of each peer. One thread at a time.
class ICache {
public:
    virtual ~ICache() = default;
    virtual Zid ourZid() = 0;
    // Fills the entry and returns true when the cache holds one for the ZID.
    virtual bool loadEntry(CacheEntry& entry, const Zid& peerZid) = 0;
    // Stores the entry; with `memoryOnly` it goes to a second cache that is never written out.
    virtual void saveEntry(const CacheEntry& entry, const Zid& peerZid, bool memoryOnly) = 0;
};

// A cache kept in memory for the life of the object, until the media platform's file-backed cache
// exists. The ZID is drawn from the secure generator at construction. Holds at most `maxEntries`
// peers; saving one more forgets the oldest.
class MemoryCache final : public ICache {
public:
    explicit MemoryCache(std::size_t maxEntries = 1000);
    ~MemoryCache() override;

    Zid ourZid() override;
    bool loadEntry(CacheEntry& entry, const Zid& peerZid) override;
    void saveEntry(const CacheEntry& entry, const Zid& peerZid, bool memoryOnly) override;

private:
    struct Slot {
        Zid zid;
        CacheEntry entry;
        bool memoryOnly;
    };
    Zid _zid{};
    std::size_t _maxEntries;
    std::vector<Slot> _slots; // oldest first
};

} // namespace Rtp::Bridge::Zrtp
