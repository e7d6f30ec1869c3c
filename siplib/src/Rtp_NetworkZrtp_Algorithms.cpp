#include "Rtp_NetworkZrtp.h"

#include <algorithm>
#include <cstring>

namespace Rtp::Zrtp {

namespace {

struct CodeName {
    std::int32_t code;
    std::string_view name;
};

constexpr CodeName errorNames[] = {
    {0x00, "None"},
    {0x10, "Malformed Packet"},
    {0x20, "Critical Software Error"},
    {0x30, "Unsupported ZRTP Version"},
    {0x40, "Hello Components Mismatch"},
    {0x51, "Hash Type Not Supported"},
    {0x52, "Cipher Type Not Supported"},
    {0x53, "Public Key Exchange Not Supported"},
    {0x54, "SRTP Authentication Not Supported"},
    {0x55, "SAS Rendering Scheme Not Supported"},
    {0x56, "No Shared Secret Available"},
    {0x61, "Bad Pvi or Pvr"},
    {0x62, "Bad Hvi"},
    {0x63, "Received Relayed SAS From Untrusted MitM"},
    {0x70, "Bad Confirm Packet MAC"},
    {0x80, "Nonce Reuse"},
    {0x90, "Equal ZIDs In Hello"},
    {0x91, "SSRC Collision"},
    {0xA0, "Service Unavailable"},
    {0xB0, "Protocol Timeout Error"},
    {0x100, "GoClear Message Received But Not Allowed"},
};

} // namespace

krel::array_const_ref<char> Error::Domain::name() const noexcept {
    return "ZRTP";
}

void Error::Domain::code_text(krel::string& out, std::int32_t code) const {
    const std::string_view text = codeName(code);
    out.append(krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
}

const krel::error_domain& Error::domain() noexcept {
    static const Domain instance;
    return instance;
}

std::string_view Error::codeName(std::int32_t code) noexcept {
    for (const auto& entry : errorNames)
        if (entry.code == code)
            return entry.name;
    return "Unknown Error Code";
}

bool Error::isKnownCode(std::int32_t code) noexcept {
    return std::any_of(std::begin(errorNames), std::end(errorNames), [&](const CodeName& e) { return e.code == code; });
}

} // namespace Rtp::Zrtp

namespace Rtp::Private {

namespace {

struct Algorithm {
    std::int32_t value;
    const char* code; // four characters
    std::string_view name;
};

constexpr Algorithm hashes[] = {
    {1, "S256", "SHA-2 256-bit"}, {2, "S384", "SHA-2 384-bit"}, {3, "N256", "SHA-3 256-bit"}, {4, "N384", "SHA-3 384-bit"}};
constexpr Algorithm ciphers[] = {{1, "AES1", "AES 128-bit"},      {2, "AES2", "AES 192-bit"},
                                 {3, "AES3", "AES 256-bit"},      {4, "2FS1", "Two Fish 128-bit"},
                                 {5, "2FS2", "Two Fish 192-bit"}, {6, "2FS3", "Two Fish 256-bit"}};
constexpr Algorithm authTags[] = {{1, "HS32", "HMAC-SHA1 32-bit"},
                                  {2, "HS80", "HMAC-SHA1 80-bit"},
                                  {3, "SK32", "Skein-512-MAC 32-bit"},
                                  {4, "SK64", "Skein-512-MAC 64-bit"}};
constexpr Algorithm keyAgreements[] = {
    {1, "DH3k", "Finite Field Diffie-Hellman with 3072-bit Prime"},
    {2, "DH2k", "Finite Field Diffie-Hellman with 2048-bit Prime"},
    {3, "EC25", "Elliptic Curve Diffie-Hellman with 256-bit Prime"},
    {4, "EC38", "Elliptic Curve Diffie-Hellman with 384-bit Prime"},
    {5, "EC52", "Elliptic Curve Diffie-Hellman with 521-bit Prime"},
    {6, "Prsh", "Pre-Shared"},
    {7, "Mult", "Multi-Stream"}};
constexpr Algorithm sasTypes[] = {{1, "B32 ", "Base32"}, {2, "B256", "Base256"}};

struct Table {
    const Algorithm* begin;
    const Algorithm* end;
};

Table tableOf(NetworkZrtp::Family family) noexcept {
    switch (family) {
    case NetworkZrtp::Family::Hash: return {std::begin(hashes), std::end(hashes)};
    case NetworkZrtp::Family::Cipher: return {std::begin(ciphers), std::end(ciphers)};
    case NetworkZrtp::Family::AuthTag: return {std::begin(authTags), std::end(authTags)};
    case NetworkZrtp::Family::KeyAgreement: return {std::begin(keyAgreements), std::end(keyAgreements)};
    case NetworkZrtp::Family::Sas: return {std::begin(sasTypes), std::end(sasTypes)};
    }
    return {nullptr, nullptr};
}

const Algorithm* find(NetworkZrtp::Family family, std::int32_t value) noexcept {
    const Table t = tableOf(family);
    for (const Algorithm* a = t.begin; a != t.end; ++a)
        if (a->value == value)
            return a;
    return nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

struct SettingName {
    std::string_view name;
    std::uint32_t value;
};

// Appends the values of the enabled, known names in the settings' order, up to the list's limit.
void walk(NetworkZrtp::AlgorithmList& list, const std::vector<NetworkZrtp::AlgorithmChoice>& choices,
          std::initializer_list<SettingName> known) {
    for (const auto& choice : choices) {
        if (!choice.enabled)
            continue;
        for (const auto& k : known)
            if (equalsIgnoringCase(choice.name, k.name) && !list.append(k.value))
                return;
    }
}

} // namespace

std::array<char, 4> NetworkZrtp::algorithmCode(Family family, std::int32_t value) noexcept {
    std::array<char, 4> out{'B', 'u', 'g', '!'};
    if (const Algorithm* a = find(family, value))
        std::memcpy(out.data(), a->code, 4);
    return out;
}

std::int32_t NetworkZrtp::codeValue(Family family, const unsigned char* code) noexcept {
    const Table t = tableOf(family);
    for (const Algorithm* a = t.begin; a != t.end; ++a)
        if (std::memcmp(a->code, code, 4) == 0)
            return a->value;
    return 0;
}

std::string_view NetworkZrtp::algorithmName(Family family, std::int32_t value) noexcept {
    if (value == 0)
        return "Unspecified";
    const Algorithm* a = find(family, value);
    return a ? a->name : "!!!";
}

std::string_view NetworkZrtp::keyAgreementShortName(KeyAgreementType value) noexcept {
    switch (value) {
    case KeyAgreementType::Unspecified: return "Unspecified";
    case KeyAgreementType::Dh3k: return "DH3k";
    case KeyAgreementType::Dh2k: return "DH2k";
    case KeyAgreementType::Ec25: return "EC25";
    case KeyAgreementType::Ec38: return "EC38";
    case KeyAgreementType::Ec52: return "EC52";
    case KeyAgreementType::Prsh: return "Pre-Shared";
    case KeyAgreementType::Mult: return "Multi-Stream";
    }
    return "!!!";
}

std::string_view NetworkZrtp::messageTypeName(MessageType value) noexcept {
    static constexpr std::string_view names[] = {"Hello",    "HelloAck",    "Commit", "DhPart1",  "DhPart2", "Confirm1",
                                                 "Confirm2", "Conf2Ack",    "SasRelay", "SasRelayAck", "Error",   "ErrorAck",
                                                 "Ping",     "PingAck",     "GoClear", "ClearAck"};
    const auto i = static_cast<std::int32_t>(value);
    return i >= 0 && i < 16 ? names[i] : "!!!";
}

std::string_view NetworkZrtp::stateName(State value) noexcept {
    static constexpr std::string_view names[] = {"Inactive",
                                                 "Error",
                                                 "WaitingForSessionSharedInfo",
                                                 "WaitingForHelloOrHelloAck",
                                                 "WaitingForHello",
                                                 "WaitingForHelloAckOrCommit",
                                                 "WaitingForCommitOrDhPart1",
                                                 "WaitingForDhPart1",
                                                 "WaitingForConfirm1",
                                                 "WaitingForCommitOrConfirm1",
                                                 "WaitingForConf2Ack",
                                                 "Confirmed1",
                                                 "WaitingForDhPart2",
                                                 "WaitingForConfirm2",
                                                 "Confirmed2"};
    const auto i = static_cast<std::int32_t>(value);
    return i >= 0 && i < 15 ? names[i] : "!!!";
}

std::int32_t NetworkZrtp::hashBytes(HashType hash) noexcept {
    switch (hash) {
    case HashType::S256:
    case HashType::N256: return 32;
    case HashType::S384:
    case HashType::N384: return 48;
    default: return 0;
    }
}

std::int32_t NetworkZrtp::cipherKeyBytes(CipherType cipher) noexcept {
    switch (cipher) {
    case CipherType::Aes1:
    case CipherType::Twofish1: return 16;
    case CipherType::Aes2:
    case CipherType::Twofish2: return 24;
    case CipherType::Aes3:
    case CipherType::Twofish3: return 32;
    default: return 0;
    }
}

std::int32_t NetworkZrtp::publicValueBytes(KeyAgreementType ka) noexcept {
    switch (ka) {
    case KeyAgreementType::Dh3k: return 384;
    case KeyAgreementType::Dh2k: return 256;
    case KeyAgreementType::Ec25: return 64;
    case KeyAgreementType::Ec38: return 96;
    case KeyAgreementType::Ec52: return 132;
    default: return 0;
    }
}

std::int32_t NetworkZrtp::dhResultBytes(KeyAgreementType ka) noexcept {
    switch (ka) {
    case KeyAgreementType::Dh3k: return 384;
    case KeyAgreementType::Dh2k: return 256;
    case KeyAgreementType::Ec25: return 32;
    case KeyAgreementType::Ec38: return 48;
    case KeyAgreementType::Ec52: return 66;
    default: return 0;
    }
}

std::int32_t NetworkZrtp::privateValueBytes(KeyAgreementType ka, CipherType cipher) noexcept {
    switch (ka) {
    case KeyAgreementType::Dh3k:
    case KeyAgreementType::Dh2k: {
        // Twice the cipher's key length (RFC 6189 section 5.1.5), at least the 128-bit case.
        const std::int32_t key = cipherKeyBytes(cipher);
        return 2 * (key == 0 ? 16 : key);
    }
    case KeyAgreementType::Ec25: return 32;
    case KeyAgreementType::Ec38: return 48;
    case KeyAgreementType::Ec52: return 66;
    default: return 0;
    }
}

bool NetworkZrtp::isDhMode(KeyAgreementType ka) noexcept {
    return static_cast<std::int32_t>(ka) >= 1 && static_cast<std::int32_t>(ka) <= 5;
}

bool NetworkZrtp::AlgorithmList::contains(std::uint32_t value) const noexcept {
    const std::uint32_t n = std::min<std::uint32_t>(count, MaxAlgorithms);
    return std::find(entries.begin(), entries.begin() + n, value) != entries.begin() + n;
}

bool NetworkZrtp::AlgorithmList::append(std::uint32_t value) noexcept {
    if (count >= MaxAlgorithms)
        return false;
    entries[count++] = value;
    return true;
}

bool operator==(const NetworkZrtp::AlgorithmList& a, const NetworkZrtp::AlgorithmList& b) noexcept {
    return a.count == b.count && std::equal(a.entries.begin(), a.entries.begin() + std::min<std::uint32_t>(a.count, 15),
                                            b.entries.begin());
}

NetworkZrtp::HelloInfo NetworkZrtp::makeOurHello(const OfferSettings& settings, bool firstStream, const Zid& zid,
                                                 const Hash32& h3) {
    HelloInfo hello;
    std::memcpy(hello.version.data(), ProtocolVersion.data(), 4);
    std::memcpy(hello.clientId.data(), ClientIdentifier.data(), 16);
    hello.h3 = h3;
    hello.zid = zid;
    auto& lists = hello.lists;
    // Both hashes are always offered: every other computation depends on one of them.
    lists[0].append(1);
    lists[0].append(2);
    walk(lists[1], settings.ciphers, {{"AES_128_CM", 1}, {"AES_192_CM", 2}, {"AES_256_CM", 3}});
    walk(lists[2], settings.authentications, {{"HMAC_SHA1_32", 1}, {"HMAC_SHA1_80", 2}});
    if (firstStream) {
        if (settings.enablePreShared)
            lists[3].append(6);
        walk(lists[3], settings.keyAgreements,
             {{"DH_P3072", 1}, {"DH_P2048", 2}, {"ECDH_P256", 3}, {"ECDH_P384", 4}, {"ECDH_P521", 5}});
    } else {
        // A later stream of the session takes its keys from the first stream's exchange.
        lists[3].append(7);
    }
    walk(lists[4], settings.sases, {{"Base32", 1}, {"Base256", 2}});
    return hello;
}

void NetworkZrtp::addImpliedEntries(HelloInfo& hello, bool freeswitchCompatibility) noexcept {
    auto imply = [](AlgorithmList& list, std::uint32_t value) {
        if (!list.contains(value))
            list.append(value);
    };
    imply(hello.lists[0], 1);
    imply(hello.lists[1], 1);
    if (!freeswitchCompatibility)
        imply(hello.lists[2], 2);
    imply(hello.lists[2], 1);
    imply(hello.lists[3], 1);
    imply(hello.lists[4], 1);
}

} // namespace Rtp::Private
