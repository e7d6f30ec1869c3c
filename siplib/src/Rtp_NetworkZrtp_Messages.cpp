#include "Rtp_NetworkZrtp.h"

#include "krel_block_cipher_mode_of_operation.h"
#include "krel_crypto_bytes.h"

#include <cstring>

namespace Rtp::Private {

namespace {

using Z = NetworkZrtp;
using Bytes = Z::Bytes;
using Ref = krel::array_const_ref<unsigned char>;
using Code = Rtp::Zrtp::Error::Code;
using Cfb = krel::block_cipher_mode_of_operation::hidden::with_iv_runtime_selector<krel::block_cipher_mode_of_operation::cfb>;

constexpr std::int32_t HeaderBytes = 12;
constexpr std::int32_t MacBytes = 8;

constexpr const char* typeBlocks[16] = {"Hello   ", "HelloACK", "Commit  ", "DHPart1 ", "DHPart2 ", "Confirm1",
                                        "Confirm2", "Conf2ACK", "SASrelay", "RelayACK", "Error   ", "ErrorACK",
                                        "Ping    ", "PingACK ", "GoClear ", "ClearACK"};

std::uint32_t be32(const unsigned char* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint16_t be16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

template <std::size_t N> void put(Bytes& out, const std::array<unsigned char, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

void putCode(Bytes& out, Z::Family family, std::int32_t value) {
    const auto code = Z::algorithmCode(family, value);
    out.insert(out.end(), code.begin(), code.end());
}

// The preamble, a length to be patched and the type block.
Bytes begin(Z::MessageType type) {
    Bytes out;
    out.reserve(128);
    out.push_back(0x50);
    out.push_back(0x5A);
    out.push_back(0);
    out.push_back(0);
    const auto block = Z::typeBlock(type);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// Patches the length to count the bytes written so far plus `still` more.
void patchLength(Bytes& out, std::size_t still) {
    const std::size_t words = (out.size() + still) / 4;
    out[2] = static_cast<unsigned char>(words >> 8);
    out[3] = static_cast<unsigned char>(words);
}

// A bounds-checked reader over one message; every take fails instead of reading past the end.
class Reader {
public:
    explicit Reader(Ref bytes) : _p(bytes.data()), _left(bytes.size()) {}
    template <std::size_t N> bool take(std::array<unsigned char, N>& out) {
        if (_left < static_cast<std::int32_t>(N))
            return false;
        std::memcpy(out.data(), _p, N);
        skip(static_cast<std::int32_t>(N));
        return true;
    }
    bool take32(std::uint32_t& out) {
        if (_left < 4)
            return false;
        out = be32(_p);
        skip(4);
        return true;
    }
    bool takeBytes(Bytes& out, std::int32_t n) {
        if (n < 0 || _left < n)
            return false;
        out.assign(_p, _p + n);
        skip(n);
        return true;
    }
    const unsigned char* peek(std::int32_t n) const { return _left >= n ? _p : nullptr; }
    void skip(std::int32_t n) {
        _p += n;
        _left -= n;
    }
    std::int32_t left() const { return _left; }

private:
    const unsigned char* _p;
    std::int32_t _left;
};

template <class T> Z::Parsed<T> fail(Code code) {
    Z::Parsed<T> out;
    out.error = code;
    return out;
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

Bytes writeHello(const Z::HelloMessage& m) {
    Bytes out = begin(Z::MessageType::Hello);
    const auto& h = m.info;
    put(out, h.version);
    put(out, h.clientId);
    put(out, h.h3);
    put(out, h.zid);
    std::uint32_t counts[5];
    for (int f = 0; f < 5; ++f)
        counts[f] = std::min<std::uint32_t>(h.lists[static_cast<std::size_t>(f)].count, Z::MaxAlgorithms);
    const std::uint32_t flags = (h.signatureCapable ? 1u << 30 : 0) | (h.mitm ? 1u << 29 : 0) |
                                (h.passive ? 1u << 28 : 0) | counts[0] << 16 | counts[1] << 12 | counts[2] << 8 |
                                counts[3] << 4 | counts[4];
    put32(out, flags);
    for (int f = 0; f < 5; ++f)
        for (std::uint32_t i = 0; i < counts[f]; ++i)
            putCode(out, static_cast<Z::Family>(f),
                    static_cast<std::int32_t>(h.lists[static_cast<std::size_t>(f)].entries[i]));
    return out;
}

Bytes writeCommit(const Z::CommitMessage& m) {
    Bytes out = begin(Z::MessageType::Commit);
    put(out, m.h2);
    put(out, m.zid);
    putCode(out, Z::Family::Hash, static_cast<std::int32_t>(m.hash));
    putCode(out, Z::Family::Cipher, static_cast<std::int32_t>(m.cipher));
    putCode(out, Z::Family::AuthTag, static_cast<std::int32_t>(m.authTag));
    putCode(out, Z::Family::KeyAgreement, static_cast<std::int32_t>(m.keyAgreement));
    putCode(out, Z::Family::Sas, static_cast<std::int32_t>(m.sas));
    if (m.keyAgreement == Z::KeyAgreementType::Mult) {
        put(out, m.nonce);
    } else if (m.keyAgreement == Z::KeyAgreementType::Prsh) {
        put(out, m.nonce);
        put(out, m.keyId);
    } else {
        put(out, m.hvi);
    }
    return out;
}

Bytes writeDhPart(const Z::DhPartMessage& m) {
    Bytes out = begin(m.part2 ? Z::MessageType::DhPart2 : Z::MessageType::DhPart1);
    put(out, m.h1);
    put(out, m.ids.rs1);
    put(out, m.ids.rs2);
    put(out, m.ids.aux);
    put(out, m.ids.pbx);
    out.insert(out.end(), m.publicValue.begin(), m.publicValue.end());
    return out;
}

// The body part of each message, without the trailing MAC of the MAC-carrying ones.
Bytes writeUnsealed(const Z::Message& message, bool& carriesMac) {
    carriesMac = false;
    return std::visit(
        [&](const auto& m) -> Bytes {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Z::HelloMessage>) {
                carriesMac = true;
                return writeHello(m);
            } else if constexpr (std::is_same_v<T, Z::CommitMessage>) {
                carriesMac = true;
                return writeCommit(m);
            } else if constexpr (std::is_same_v<T, Z::DhPartMessage>) {
                carriesMac = true;
                return writeDhPart(m);
            } else if constexpr (std::is_same_v<T, Z::EncryptedMessage>) {
                Bytes out = begin(m.type);
                put(out, m.mac);
                put(out, m.iv);
                out.insert(out.end(), m.body.begin(), m.body.end());
                return out;
            } else if constexpr (std::is_same_v<T, Z::ErrorMessage>) {
                Bytes out = begin(Z::MessageType::Error);
                put32(out, m.code);
                return out;
            } else if constexpr (std::is_same_v<T, Z::GoClearMessage>) {
                Bytes out = begin(Z::MessageType::GoClear);
                put(out, m.clearMac);
                return out;
            } else if constexpr (std::is_same_v<T, Z::PingMessage>) {
                Bytes out = begin(Z::MessageType::Ping);
                put(out, m.version);
                put(out, m.endpointHash);
                return out;
            } else if constexpr (std::is_same_v<T, Z::PingAckMessage>) {
                Bytes out = begin(Z::MessageType::PingAck);
                put(out, m.version);
                put(out, m.senderEndpointHash);
                put(out, m.receivedEndpointHash);
                put32(out, m.receivedSsrc);
                return out;
            } else {
                return begin(m.type);
            }
        },
        message);
}

const Z::Mac8* storedMac(const Z::Message& message) {
    if (const auto* h = std::get_if<Z::HelloMessage>(&message))
        return &h->mac;
    if (const auto* c = std::get_if<Z::CommitMessage>(&message))
        return &c->mac;
    if (const auto* d = std::get_if<Z::DhPartMessage>(&message))
        return &d->mac;
    return nullptr;
}

Z::Mac8* storedMac(Z::Message& message) {
    return const_cast<Z::Mac8*>(storedMac(static_cast<const Z::Message&>(message)));
}

Z::Mac8 encryptedMac(Z::HashType hash, Ref macKey, Ref ciphertext) {
    Z::Mac8 out{};
    auto mac = Z::createHmac(hash, macKey);
    if (!mac)
        return out;
    mac->update(ciphertext);
    Z::Secret full = mac->finalSecret();
    std::memcpy(out.data(), full.data(), 8);
    return out;
}

// AES-CFB over a body of any length: whole blocks over a zero-padded copy, cut back.
bool cfb(bool encrypt, Bytes& body, Ref key, const std::array<unsigned char, 16>& iv) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        return false;
    Z::Secret work;
    work.resize(static_cast<std::int32_t>((body.size() + 15) / 16 * 16));
    std::memset(work.data(), 0, static_cast<std::size_t>(work.size()));
    std::memcpy(work.data(), body.data(), body.size());
    if (encrypt) {
        Cfb::encryptor e(key.data(), static_cast<std::size_t>(key.size()), iv.data(), 16);
        e.encrypt_in_place(work.data(), static_cast<std::size_t>(work.size()));
    } else {
        Cfb::decryptor d(key.data(), static_cast<std::size_t>(key.size()), iv.data(), 16);
        d.decrypt_in_place(work.data(), static_cast<std::size_t>(work.size()));
    }
    std::memcpy(body.data(), work.data(), body.size());
    return true;
}

bool macMatches(const Z::Mac8& a, const Z::Mac8& b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < 8; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

} // namespace

std::array<char, 8> NetworkZrtp::typeBlock(MessageType type) noexcept {
    std::array<char, 8> out{'B', 'u', 'g', ' ', ' ', ' ', ' ', ' '};
    const auto i = static_cast<std::int32_t>(type);
    if (i >= 0 && i < 16)
        std::memcpy(out.data(), typeBlocks[i], 8);
    return out;
}

std::optional<NetworkZrtp::MessageType> NetworkZrtp::parseTypeBlock(Ref block) noexcept {
    if (block.size() < 8)
        return std::nullopt;
    for (std::int32_t i = 0; i < 16; ++i)
        if (std::memcmp(block.data(), typeBlocks[i], 8) == 0)
            return static_cast<MessageType>(i);
    return std::nullopt;
}

NetworkZrtp::MessageType NetworkZrtp::typeOf(const Message& message) noexcept {
    return std::visit(
        [](const auto& m) -> MessageType {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HelloMessage>) return MessageType::Hello;
            else if constexpr (std::is_same_v<T, CommitMessage>) return MessageType::Commit;
            else if constexpr (std::is_same_v<T, DhPartMessage>) return m.part2 ? MessageType::DhPart2 : MessageType::DhPart1;
            else if constexpr (std::is_same_v<T, ErrorMessage>) return MessageType::Error;
            else if constexpr (std::is_same_v<T, GoClearMessage>) return MessageType::GoClear;
            else if constexpr (std::is_same_v<T, PingMessage>) return MessageType::Ping;
            else if constexpr (std::is_same_v<T, PingAckMessage>) return MessageType::PingAck;
            else return m.type;
        },
        message);
}

std::uint32_t NetworkZrtp::crc32c(Ref bytes) noexcept {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char b : bytes)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool NetworkZrtp::isZrtpPacket(Ref datagram) noexcept {
    return datagram.size() >= 16 && (datagram[0] & 0xF0) == 0x10 && be32(datagram.data() + 4) == MagicCookie;
}

std::optional<NetworkZrtp::Packet> NetworkZrtp::openPacket(Ref datagram) {
    if (!isZrtpPacket(datagram))
        return std::nullopt;
    const std::int32_t n = datagram.size();
    const unsigned char* crc = datagram.data() + n - 4;
    const std::uint32_t stored = std::uint32_t{crc[0]} | std::uint32_t{crc[1]} << 8 | std::uint32_t{crc[2]} << 16 |
                                 std::uint32_t{crc[3]} << 24;
    if (crc32c(datagram.sub(0, n - 4)) != stored)
        return std::nullopt;
    Packet p;
    p.sequence = be16(datagram.data() + 2);
    p.ssrc = be32(datagram.data() + 8);
    p.message.assign(datagram.data() + 12, datagram.data() + n - 4);
    return p;
}

NetworkZrtp::Bytes NetworkZrtp::framePacket(std::uint16_t sequence, std::uint32_t ssrc, Ref message) {
    Bytes out = {0x10, 0x00, static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)};
    put32(out, MagicCookie);
    put32(out, ssrc);
    out.insert(out.end(), message.begin(), message.end());
    const std::uint32_t crc = crc32c(Ref(out.data(), static_cast<std::int32_t>(out.size())));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    return out;
}

std::optional<NetworkZrtp::MessageType> NetworkZrtp::checkMessage(Ref message) noexcept {
    const std::int32_t n = message.size();
    if (n < HeaderBytes || n % 4 != 0 || message[0] != 0x50 || message[1] != 0x5A)
        return std::nullopt;
    if (std::int32_t{be16(message.data() + 2)} * 4 != n)
        return std::nullopt;
    return parseTypeBlock(message.sub(4, 8));
}

NetworkZrtp::Mac8 NetworkZrtp::messageMac(Ref message, Ref macKey) {
    Mac8 out{};
    if (message.size() < MacBytes)
        return out;
    auto mac = createHmac(HashType::S256, macKey);
    mac->update(message.sub(0, message.size() - MacBytes));
    Secret full = mac->finalSecret();
    std::memcpy(out.data(), full.data(), 8);
    return out;
}

bool NetworkZrtp::verifyMessageMac(Ref message, Ref macKey) {
    if (message.size() < HeaderBytes + MacBytes)
        return false;
    Mac8 stored{};
    std::memcpy(stored.data(), message.data() + message.size() - MacBytes, 8);
    return macMatches(messageMac(message, macKey), stored);
}

NetworkZrtp::Bytes NetworkZrtp::writeMessage(const Message& message) {
    bool carriesMac = false;
    Bytes out = writeUnsealed(message, carriesMac);
    if (carriesMac) {
        patchLength(out, MacBytes);
        put(out, *storedMac(message));
    } else {
        patchLength(out, 0);
    }
    return out;
}

NetworkZrtp::Bytes NetworkZrtp::sealMessage(Message& message, Ref macKey) {
    bool carriesMac = false;
    Bytes out = writeUnsealed(message, carriesMac);
    if (!carriesMac) {
        patchLength(out, 0);
        return out;
    }
    // The length field already counts the MAC when the MAC is computed over it.
    patchLength(out, MacBytes);
    out.resize(out.size() + MacBytes);
    const Mac8 mac = messageMac(Ref(out.data(), static_cast<std::int32_t>(out.size())), macKey);
    std::memcpy(out.data() + out.size() - MacBytes, mac.data(), MacBytes);
    *storedMac(message) = mac;
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::HelloMessage> NetworkZrtp::parseHello(Ref message) {
    const std::int32_t n = message.size();
    if (n < 88 || n > 388)
        return fail<HelloMessage>(Code::MalformedPacket);
    Reader r(message);
    r.skip(HeaderBytes);
    Parsed<HelloMessage> out;
    HelloInfo& h = out.value.info;
    (void)r.take(h.version);
    if (!isDigit(h.version[0]) || h.version[1] != '.' || !isDigit(h.version[2]))
        return fail<HelloMessage>(Code::MalformedPacket);
    // Only the first three characters count: "1.1x" is this version whatever x is.
    const int version = 10 * (h.version[0] - '0') + (h.version[2] - '0');
    if (version < 11)
        return fail<HelloMessage>(Code::UnsupportedVersion);
    if (version > 11) {
        out.ignore = true;
        out.value = {};
        return out;
    }
    std::uint32_t flags = 0;
    (void)r.take(h.clientId);
    (void)r.take(h.h3);
    (void)r.take(h.zid);
    (void)r.take32(flags);
    h.signatureCapable = (flags >> 30) & 1;
    h.mitm = (flags >> 29) & 1;
    h.passive = (flags >> 28) & 1;
    const std::uint32_t counts[5] = {(flags >> 16) & 15, (flags >> 12) & 15, (flags >> 8) & 15, (flags >> 4) & 15,
                                     flags & 15};
    const std::int32_t total = static_cast<std::int32_t>(counts[0] + counts[1] + counts[2] + counts[3] + counts[4]);
    if (n != 88 + 4 * total)
        return fail<HelloMessage>(Code::MalformedPacket);
    for (int f = 0; f < 5; ++f) {
        AlgorithmList& list = h.lists[static_cast<std::size_t>(f)];
        for (std::uint32_t i = 0; i < counts[f]; ++i) {
            const unsigned char* code = r.peek(4);
            if (code == nullptr)
                return fail<HelloMessage>(Code::MalformedPacket);
            // A code we do not know is an algorithm a newer peer offers; RFC 6189 section 4.1.2 has
            // the endpoints agree on what both know, so it is passed over rather than refused.
            const std::int32_t value = codeValue(static_cast<Family>(f), code);
            if (value != 0 && !list.contains(static_cast<std::uint32_t>(value)))
                list.append(static_cast<std::uint32_t>(value));
            r.skip(4);
        }
    }
    if (!r.take(out.value.mac) || r.left() != 0)
        return fail<HelloMessage>(Code::MalformedPacket);
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::CommitMessage> NetworkZrtp::parseCommit(Ref message) {
    const std::int32_t n = message.size();
    if (n != 116 && n != 100 && n != 108)
        return fail<CommitMessage>(Code::MalformedPacket);
    Reader r(message);
    r.skip(HeaderBytes);
    Parsed<CommitMessage> out;
    CommitMessage& c = out.value;
    (void)r.take(c.h2);
    (void)r.take(c.zid);
    std::int32_t values[5];
    for (int f = 0; f < 5; ++f) {
        values[f] = codeValue(static_cast<Family>(f), r.peek(4));
        if (values[f] == 0)
            return fail<CommitMessage>(Code::MalformedPacket);
        r.skip(4);
    }
    c.hash = static_cast<HashType>(values[0]);
    c.cipher = static_cast<CipherType>(values[1]);
    c.authTag = static_cast<AuthTagType>(values[2]);
    c.keyAgreement = static_cast<KeyAgreementType>(values[3]);
    c.sas = static_cast<SasType>(values[4]);
    const std::int32_t expected = c.keyAgreement == KeyAgreementType::Mult   ? 100
                                  : c.keyAgreement == KeyAgreementType::Prsh ? 108
                                                                             : 116;
    if (n != expected)
        return fail<CommitMessage>(Code::MalformedPacket);
    if (c.keyAgreement == KeyAgreementType::Mult) {
        (void)r.take(c.nonce);
    } else if (c.keyAgreement == KeyAgreementType::Prsh) {
        (void)r.take(c.nonce);
        (void)r.take(c.keyId);
    } else {
        (void)r.take(c.hvi);
    }
    (void)r.take(c.mac);
    // No hash object exists for the SHA-3 codes: such a Commit is refused before anything is
    // computed with it.
    if (c.hash != HashType::S256 && c.hash != HashType::S384)
        return fail<CommitMessage>(Code::HashTypeNotSupported);
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::DhPartMessage> NetworkZrtp::parseDhPart(Ref message, KeyAgreementType negotiated) {
    const std::int32_t n = message.size();
    const auto type = parseTypeBlock(message.sub(4, 8));
    if (n < 84 || !type || (*type != MessageType::DhPart1 && *type != MessageType::DhPart2))
        return fail<DhPartMessage>(Code::MalformedPacket);
    const std::int32_t pv = n - 84;
    if (negotiated != KeyAgreementType::Unspecified) {
        if (pv != publicValueBytes(negotiated))
            return fail<DhPartMessage>(Code::MalformedPacket);
    } else if (pv != 384 && pv != 256 && pv != 64 && pv != 96 && pv != 132 && pv != 0) {
        return fail<DhPartMessage>(Code::MalformedPacket);
    }
    Reader r(message);
    r.skip(HeaderBytes);
    Parsed<DhPartMessage> out;
    DhPartMessage& d = out.value;
    d.part2 = *type == MessageType::DhPart2;
    (void)r.take(d.h1);
    (void)r.take(d.ids.rs1);
    (void)r.take(d.ids.rs2);
    (void)r.take(d.ids.aux);
    (void)r.take(d.ids.pbx);
    (void)r.takeBytes(d.publicValue, pv);
    if (!r.take(d.mac))
        return fail<DhPartMessage>(Code::MalformedPacket);
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::EncryptedMessage> NetworkZrtp::parseEncrypted(Ref message) {
    const std::int32_t n = message.size();
    const auto type = parseTypeBlock(message.sub(4, 8));
    if (!type || (*type != MessageType::Confirm1 && *type != MessageType::Confirm2 && *type != MessageType::SasRelay))
        return fail<EncryptedMessage>(Code::MalformedPacket);
    const std::int32_t minimum = *type == MessageType::SasRelay ? 48 : 76;
    if (n % 4 != 0 || n < minimum)
        return fail<EncryptedMessage>(Code::MalformedPacket);
    Reader r(message);
    r.skip(HeaderBytes);
    Parsed<EncryptedMessage> out;
    out.value.type = *type;
    (void)r.take(out.value.mac);
    (void)r.take(out.value.iv);
    (void)r.takeBytes(out.value.body, r.left());
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::Message> NetworkZrtp::parseMessage(Ref message, KeyAgreementType negotiated) {
    const auto type = checkMessage(message);
    if (!type)
        return fail<Message>(Code::MalformedPacket);
    auto lift = [](auto parsed) {
        Parsed<Message> out;
        out.error = parsed.error;
        out.ignore = parsed.ignore;
        if (parsed.ok())
            out.value = std::move(parsed.value);
        return out;
    };
    const std::int32_t n = message.size();
    Reader r(message);
    r.skip(HeaderBytes);
    switch (*type) {
    case MessageType::Hello: return lift(parseHello(message));
    case MessageType::Commit: return lift(parseCommit(message));
    case MessageType::DhPart1:
    case MessageType::DhPart2: return lift(parseDhPart(message, negotiated));
    case MessageType::Confirm1:
    case MessageType::Confirm2:
    case MessageType::SasRelay: return lift(parseEncrypted(message));
    case MessageType::Error: {
        if (n != 16)
            return fail<Message>(Code::MalformedPacket);
        ErrorMessage e;
        (void)r.take32(e.code);
        Parsed<Message> out;
        out.value = e;
        return out;
    }
    case MessageType::GoClear: {
        if (n != 20)
            return fail<Message>(Code::MalformedPacket);
        GoClearMessage g;
        (void)r.take(g.clearMac);
        Parsed<Message> out;
        out.value = g;
        return out;
    }
    case MessageType::Ping: {
        if (n != 24)
            return fail<Message>(Code::MalformedPacket);
        PingMessage p;
        (void)r.take(p.version);
        (void)r.take(p.endpointHash);
        Parsed<Message> out;
        out.value = p;
        return out;
    }
    case MessageType::PingAck: {
        if (n != 36)
            return fail<Message>(Code::MalformedPacket);
        PingAckMessage p;
        (void)r.take(p.version);
        (void)r.take(p.senderEndpointHash);
        (void)r.take(p.receivedEndpointHash);
        (void)r.take32(p.receivedSsrc);
        Parsed<Message> out;
        out.value = p;
        return out;
    }
    case MessageType::HelloAck:
    case MessageType::Conf2Ack:
    case MessageType::SasRelayAck:
    case MessageType::ErrorAck:
    case MessageType::ClearAck: {
        if (n != 12)
            return fail<Message>(Code::MalformedPacket);
        Parsed<Message> out;
        out.value = EmptyMessage{*type};
        return out;
    }
    }
    return fail<Message>(Code::MalformedPacket);
}

NetworkZrtp::EncryptedMessage NetworkZrtp::sealConfirm(MessageType type, const ConfirmBody& body, HashType hash,
                                                       Ref macKey, Ref zrtpKey, const std::array<unsigned char, 16>& iv) {
    EncryptedMessage out;
    out.type = type;
    out.iv = iv;
    out.body.assign(body.h0.begin(), body.h0.end());
    const std::uint32_t flags = (body.pbxEnrollment ? 8u : 0) | (body.sasVerified ? 4u : 0) |
                                (body.allowClear ? 2u : 0) | (body.disclosure ? 1u : 0);
    put32(out.body, flags);
    put32(out.body, body.cacheExpiration);
    (void)cfb(true, out.body, zrtpKey, iv);
    out.mac = encryptedMac(hash, macKey, Ref(out.body.data(), static_cast<std::int32_t>(out.body.size())));
    return out;
}

NetworkZrtp::EncryptedMessage NetworkZrtp::sealSasRelay(const SasRelayBody& body, HashType hash, Ref macKey,
                                                        Ref zrtpKey, const std::array<unsigned char, 16>& iv) {
    EncryptedMessage out;
    out.type = MessageType::SasRelay;
    out.iv = iv;
    put32(out.body, (body.sasVerified ? 4u : 0) | (body.allowClear ? 2u : 0) | (body.disclosure ? 1u : 0));
    const auto code = algorithmCode(Family::Sas, static_cast<std::int32_t>(body.rendering));
    out.body.insert(out.body.end(), code.begin(), code.end());
    out.body.insert(out.body.end(), body.trustedSasHash.begin(), body.trustedSasHash.end());
    (void)cfb(true, out.body, zrtpKey, iv);
    out.mac = encryptedMac(hash, macKey, Ref(out.body.data(), static_cast<std::int32_t>(out.body.size())));
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::ConfirmBody> NetworkZrtp::openConfirm(const EncryptedMessage& message, HashType hash,
                                                                       Ref macKey, Ref zrtpKey) {
    if (message.body.size() < 40)
        return fail<ConfirmBody>(Code::MalformedPacket);
    const Ref ciphertext(message.body.data(), static_cast<std::int32_t>(message.body.size()));
    if (!createHash(hash) || !macMatches(encryptedMac(hash, macKey, ciphertext), message.mac))
        return fail<ConfirmBody>(Code::BadConfirmMac);
    Secret plain(ciphertext);
    Bytes work(plain.begin(), plain.end());
    if (!cfb(false, work, zrtpKey, message.iv)) {
        krel::hidden::bytes::wipe(work.data(), work.size());
        return fail<ConfirmBody>(Code::MalformedPacket);
    }
    Parsed<ConfirmBody> out;
    std::memcpy(out.value.h0.data(), work.data(), 32);
    const unsigned char flags = work[35];
    out.value.pbxEnrollment = flags & 8;
    out.value.sasVerified = flags & 4;
    out.value.allowClear = flags & 2;
    out.value.disclosure = flags & 1;
    out.value.cacheExpiration = be32(work.data() + 36);
    krel::hidden::bytes::wipe(work.data(), work.size());
    return out;
}

NetworkZrtp::Parsed<NetworkZrtp::SasRelayBody> NetworkZrtp::openSasRelay(const EncryptedMessage& message, HashType hash,
                                                                         Ref macKey, Ref zrtpKey) {
    if (message.body.size() < 12)
        return fail<SasRelayBody>(Code::MalformedPacket);
    const Ref ciphertext(message.body.data(), static_cast<std::int32_t>(message.body.size()));
    if (!createHash(hash) || !macMatches(encryptedMac(hash, macKey, ciphertext), message.mac))
        return fail<SasRelayBody>(Code::MalformedPacket);
    Bytes work(message.body);
    if (!cfb(false, work, zrtpKey, message.iv))
        return fail<SasRelayBody>(Code::MalformedPacket);
    Parsed<SasRelayBody> out;
    const std::int32_t rendering = codeValue(Family::Sas, work.data() + 4);
    if (rendering == 0)
        return fail<SasRelayBody>(Code::MalformedPacket);
    out.value.rendering = static_cast<SasType>(rendering);
    out.value.sasVerified = work[3] & 4;
    out.value.allowClear = work[3] & 2;
    out.value.disclosure = work[3] & 1;
    const std::size_t hashBytes = std::min<std::size_t>(32, work.size() - 8);
    std::memcpy(out.value.trustedSasHash.data(), work.data() + 8, hashBytes);
    krel::hidden::bytes::wipe(work.data(), work.size());
    return out;
}

std::string NetworkZrtp::zrtpHashAttribute(Ref helloMessage) {
    auto h = createHash(HashType::S256);
    h->update(helloMessage);
    unsigned char digest[32];
    h->final(digest);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "zrtp-hash:1.10 ";
    for (const unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

} // namespace Rtp::Private
