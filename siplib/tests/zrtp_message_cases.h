#pragma once

// ZRTP messages as records and as the bytes RFC 6189 section 5 lays out, spelled field by field from
// the RFC's tables (not by our writer). Shared by the message tests and the fuzz target's seeds.

#include "Rtp_NetworkZrtp.h"

#include <cstring>
#include <string>
#include <vector>

namespace Rtp::test::zrtp {

using Z = Rtp::Private::NetworkZrtp;

inline std::string rep(unsigned char byte, int n) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

inline std::string ascii(std::string_view text) {
    std::string out;
    for (const char c : text)
        out += rep(static_cast<unsigned char>(c), 1);
    return out;
}

inline Z::Bytes bytesOf(const std::string& hex) {
    Z::Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

template <std::size_t N> std::array<unsigned char, N> filled(unsigned char byte) {
    std::array<unsigned char, N> out;
    out.fill(byte);
    return out;
}

struct MessageCase {
    std::string name;
    Z::Message message;
    std::string hex;
    Z::KeyAgreementType negotiated = Z::KeyAgreementType::Unspecified;
};

inline Z::AlgorithmList list(std::initializer_list<std::uint32_t> values) {
    Z::AlgorithmList l;
    for (auto v : values)
        l.append(v);
    return l;
}

inline Z::HelloMessage sampleHello() {
    Z::HelloMessage h;
    std::memcpy(h.info.version.data(), "1.10", 4);
    std::memcpy(h.info.clientId.data(), "Tarvento/1.0    ", 16);
    h.info.h3 = filled<32>(0x33);
    h.info.zid = filled<12>(0x5A);
    h.info.mitm = true;
    h.info.lists = {list({1, 2}), list({3, 2, 1}), list({2, 1}), list({1, 4, 7}), list({2, 1})};
    h.mac = filled<8>(0x4D);
    return h;
}

inline std::vector<MessageCase> messageCases() {
    std::vector<MessageCase> cases;
    cases.push_back({"Hello", sampleHello(),
                     "505A0022" + ascii("Hello   ") + ascii("1.10") + ascii("Tarvento/1.0    ") + rep(0x33, 32) +
                         rep(0x5A, 12) + "20023232" + ascii("S256S384") + ascii("AES3AES2AES1") + ascii("HS80HS32") +
                         ascii("DH3kEC38Mult") + ascii("B256B32 ") + rep(0x4D, 8)});
    for (const auto& [type, block] : {std::pair{Z::MessageType::HelloAck, "HelloACK"}, {Z::MessageType::Conf2Ack, "Conf2ACK"},
                                      {Z::MessageType::SasRelayAck, "RelayACK"}, {Z::MessageType::ErrorAck, "ErrorACK"},
                                      {Z::MessageType::ClearAck, "ClearACK"}})
        cases.push_back({block, Z::EmptyMessage{type}, "505A0003" + ascii(block)});

    Z::CommitMessage dh;
    dh.h2 = filled<32>(0x22);
    dh.zid = filled<12>(0x5A);
    dh.hash = Z::HashType::S256;
    dh.cipher = Z::CipherType::Aes1;
    dh.authTag = Z::AuthTagType::Hs80;
    dh.keyAgreement = Z::KeyAgreementType::Dh3k;
    dh.sas = Z::SasType::B32;
    dh.hvi = filled<32>(0x76);
    dh.mac = filled<8>(0x4D);
    cases.push_back({"Commit DH", dh,
                     "505A001D" + ascii("Commit  ") + rep(0x22, 32) + rep(0x5A, 12) + ascii("S256AES1HS80DH3kB32 ") +
                         rep(0x76, 32) + rep(0x4D, 8)});
    Z::CommitMessage mult = dh;
    mult.hvi = {};
    mult.hash = Z::HashType::S384;
    mult.cipher = Z::CipherType::Aes3;
    mult.authTag = Z::AuthTagType::Hs32;
    mult.keyAgreement = Z::KeyAgreementType::Mult;
    mult.sas = Z::SasType::B256;
    mult.nonce = filled<16>(0x4E);
    cases.push_back({"Commit Multistream", mult,
                     "505A0019" + ascii("Commit  ") + rep(0x22, 32) + rep(0x5A, 12) + ascii("S384AES3HS32MultB256") +
                         rep(0x4E, 16) + rep(0x4D, 8)});
    Z::CommitMessage prsh = mult;
    prsh.hash = Z::HashType::S256;
    prsh.cipher = Z::CipherType::Aes2;
    prsh.authTag = Z::AuthTagType::Hs80;
    prsh.keyAgreement = Z::KeyAgreementType::Prsh;
    prsh.sas = Z::SasType::B32;
    prsh.keyId = filled<8>(0x4B);
    cases.push_back({"Commit Preshared", prsh,
                     "505A001B" + ascii("Commit  ") + rep(0x22, 32) + rep(0x5A, 12) + ascii("S256AES2HS80PrshB32 ") +
                         rep(0x4E, 16) + rep(0x4B, 8) + rep(0x4D, 8)});

    Z::DhPartMessage p1;
    p1.h1 = filled<32>(0x11);
    p1.ids = {filled<8>(0xA1), filled<8>(0xA2), filled<8>(0xA3), filled<8>(0xA4)};
    p1.publicValue.assign(64, 0x50);
    p1.mac = filled<8>(0x4D);
    cases.push_back({"DHPart1 EC25", p1,
                     "505A0025" + ascii("DHPart1 ") + rep(0x11, 32) + rep(0xA1, 8) + rep(0xA2, 8) + rep(0xA3, 8) +
                         rep(0xA4, 8) + rep(0x50, 64) + rep(0x4D, 8),
                     Z::KeyAgreementType::Ec25});
    Z::DhPartMessage p2 = p1;
    p2.part2 = true;
    p2.publicValue.assign(384, 0x3C);
    cases.push_back({"DHPart2 DH3k", p2,
                     "505A0075" + ascii("DHPart2 ") + rep(0x11, 32) + rep(0xA1, 8) + rep(0xA2, 8) + rep(0xA3, 8) +
                         rep(0xA4, 8) + rep(0x3C, 384) + rep(0x4D, 8),
                     Z::KeyAgreementType::Dh3k});

    for (const auto& [type, block] : {std::pair{Z::MessageType::Confirm1, "Confirm1"}, {Z::MessageType::Confirm2, "Confirm2"},
                                      {Z::MessageType::SasRelay, "SASrelay"}}) {
        Z::EncryptedMessage e;
        e.type = type;
        e.mac = filled<8>(0x43);
        e.iv = filled<16>(0x49);
        e.body.assign(40, 0xEB);
        cases.push_back({block, e, "505A0013" + ascii(block) + rep(0x43, 8) + rep(0x49, 16) + rep(0xEB, 40)});
    }
    cases.push_back({"Error", Z::ErrorMessage{0x61}, "505A0004" + ascii("Error   ") + "00000061"});
    cases.push_back({"GoClear", Z::GoClearMessage{filled<8>(0x47)}, "505A0005" + ascii("GoClear ") + rep(0x47, 8)});
    Z::PingMessage ping;
    std::memcpy(ping.version.data(), "1.10", 4);
    ping.endpointHash = filled<8>(0x45);
    cases.push_back({"Ping", ping, "505A0006" + ascii("Ping    ") + ascii("1.10") + rep(0x45, 8)});
    Z::PingAckMessage ack;
    ack.version = ping.version;
    ack.senderEndpointHash = filled<8>(0x51);
    ack.receivedEndpointHash = filled<8>(0x52);
    ack.receivedSsrc = 0x12345678;
    cases.push_back({"PingACK", ack,
                     "505A0009" + ascii("PingACK ") + ascii("1.10") + rep(0x51, 8) + rep(0x52, 8) + "12345678"});
    return cases;
}

} // namespace Rtp::test::zrtp
