#pragma once

// Published SRTP examples as tables (RFC 3711 Appendix B, RFC 6188 section 7, RFC 7714 sections 16
// and 17) and the plain RTP and RTCP packets the SRTP tests protect: the cases of the SRTP tests
// and the seeds of the SRTP fuzz target. Hex strings; spaces are ignored.

#include <cstdint>
#include <string>
#include <vector>

namespace Rtp::srtp_cases {

inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// The length of an RTP packet's header (fixed part, CSRCs, header extension), or -1 when the packet
// is too short for it.
inline int rtpHeaderLength(const std::uint8_t* p, std::size_t size) {
    if (size < 12)
        return -1;
    std::size_t n = 12 + 4 * std::size_t(p[0] & 0x0F);
    if ((p[0] & 0x10) != 0) {
        if (size < n + 4)
            return -1;
        n += 4 + 4 * ((std::size_t(p[n + 2]) << 8) | p[n + 3]);
    }
    return n <= size ? static_cast<int>(n) : -1;
}

// The AES-CM PRF of RFC 3711 section 4.3.3 with r = 0.
struct KeyDerivationCase {
    const char* name;
    const char* masterKey;
    const char* masterSalt;
    std::uint8_t label;
    const char* expected;
};

inline const std::vector<KeyDerivationCase> keyDerivations = {
    {"RFC 3711 B.3 cipher key", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 0,
     "C61E7A93744F39EE10734AFE3FF7A087"},
    {"RFC 3711 B.3 cipher salt", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 2,
     "30CBBC08863D8C85D49DB34A9AE1"},
    {"RFC 3711 B.3 auth key (94 octets)", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 1,
     "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCEE049646C43D9327AD175578EF72270986371C10C"
     "9A369AC2F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
    {"RFC 6188 7.2 AES-256 cipher key", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
     "3b04803de51ee7c96423ab5b78d2", 0, "5ba1064e30ec51613cad926c5a28ef731ec7fb397f70a960653caf06554cd8c4"},
    {"RFC 6188 7.2 AES-256 cipher salt", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
     "3b04803de51ee7c96423ab5b78d2", 2, "fa31791685ca444a9e07c6c64e93"},
    {"RFC 6188 7.2 AES-256 auth key", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
     "3b04803de51ee7c96423ab5b78d2", 1, "fd9c32d39ed5fbb5a9dc96b30818454d1313dc05"},
    {"RFC 6188 7.4 AES-192 cipher key", "73edc66c4fa15776fb57f9505c17136550ffda71f3e8e5f1",
     "c8522f3acd4ce86d5add78edbb11", 0, "31874736a8f1143870c26e4857d8a5b2c4a354407faadabb"},
    {"RFC 6188 7.4 AES-192 cipher salt", "73edc66c4fa15776fb57f9505c17136550ffda71f3e8e5f1",
     "c8522f3acd4ce86d5add78edbb11", 2, "2372b82d639b6d8503a47adc0a6c"},
    {"RFC 6188 7.4 AES-192 auth key", "73edc66c4fa15776fb57f9505c17136550ffda71f3e8e5f1",
     "c8522f3acd4ce86d5add78edbb11", 1, "355b10973cd95b9eacf4061c7e1a7151e7cfbfcb"},
};

// AES-CM keystream from the counter F0F1...FCFD0000 (salt already shifted, SSRC 0, index 0): the
// first three and the last three of 65282 blocks.
struct KeystreamCase {
    const char* name;
    const char* sessionKey;
    const char* first[3];
    const char* last[3];
};

inline const std::vector<KeystreamCase> keystreams = {
    {"RFC 3711 B.2 AES-128",
     "2B7E151628AED2A6ABF7158809CF4F3C",
     {"E03EAD0935C95E80E166B16DD92B4EB4", "D23513162B02D0F72A43A2FE4A5F97AB", "41E95B3BB0A2E8DD477901E4FCA894C0"},
     {"EC8CDF7398607CB0F2D21675EA9EA1E4", "362B7C3C6773516318A077D7FC5073AE", "6A2CC3787889374FBEB4C81B17BA6C44"}},
    {"RFC 6188 7.1 AES-256",
     "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98",
     {"92bdd28a93c3f52511c677d08b5515a4", "9da71b2378a854f67050756ded165bac", "63c4868b7096d88421b563b8c94c9a31"},
     {"cea518c90fd91ced9cbb18c078a54711", "3dbc4814f4da5f00a08772b63c6a046d", "6eb246913062a16891433e97dd01a57f"}},
    {"RFC 6188 7.3 AES-192",
     "eab234764e517b2d3d160d587d8c86219740f65f99b6bcf7",
     {"35096cba4610028dc1b57503804ce37c", "5de986291dcce161d5165ec4568f5c9a", "474a40c77894bc17180202272a4c264d"},
     {"d108d1a31a00bad6367ec23eb044b415", "c8f57129fdeb970b59f917b257662d4c", "a5dab625811034e8cebdfeb6dc158dd3"}},
};

// RFC 7714 examples: session key and salt given directly.
inline constexpr const char* rfc7714Salt = "517569642070726f2071756f";
inline constexpr const char* rfc7714Key128 = "000102030405060708090a0b0c0d0e0f";
inline constexpr const char* rfc7714Key256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct AeadRtpCase {
    const char* name;
    std::int32_t profile;
    const char* key;
    const char* plain;
    const char* protectedPacket;
};

// Sequence number f17b, ROC 0, SSRC 5501a0b2, a 12-byte header.
inline constexpr const char* rfc7714RtpPlain =
    "8040f17b 8041f8d3 5501a0b2 47616c6c 69612065 7374206f 6d6e6973 20646976 69736120 696e2070 61727465"
    "73207472 6573";

inline const std::vector<AeadRtpCase> aeadRtp = {
    {"RFC 7714 16.1.1 AEAD_AES_128_GCM", 7, rfc7714Key128, rfc7714RtpPlain,
     "8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f 42a5f47a 51c7d19b"
     "36de3adf 8833899d 7f27beb1 6a9152cf 765ee439 0cce"},
    {"RFC 7714 16.2.1 AEAD_AES_256_GCM", 8, rfc7714Key256, rfc7714RtpPlain,
     "8040f17b 8041f8d3 5501a0b2 32b1de78 a822fe12 ef9f78fa 332e33aa b1801238 9a58e2f3 b50b2a02 76ffae0f"
     "1ba63799 b87b7aa3 db36dfff d6b0f9bb 7878d7a7 6c13"},
};

struct AeadRtcpCase {
    const char* name;
    std::int32_t profile;
    const char* key;
    bool encrypted; // E flag
    const char* plain;
    const char* protectedPacket;
};

// SSRC 4d617273, SRTCP index 5d4.
inline constexpr const char* rfc7714RtcpPlain =
    "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef"
    "deadbeef deadbeef";

inline const std::vector<AeadRtcpCase> aeadRtcp = {
    {"RFC 7714 17.1 AEAD_AES_128_GCM encrypted", 7, rfc7714Key128, true, rfc7714RtcpPlain,
     "81c8000d 4d617273 63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d c676a5f1 730d6fda 4ce09b46"
     "86303ded 0bb9275b c84aa458 96cf4d2f c5abf872 45d9eade 800005d4"},
    {"RFC 7714 17.2 AEAD_AES_256_GCM encrypted", 8, rfc7714Key256, true, rfc7714RtcpPlain,
     "81c8000d 4d617273 d50ae4d1 f5ce5d30 4ba297e4 7d470c28 2c3ece5d bffe0a50 a2eaa5c1 110555be 8415f658"
     "c61de047 6f1b6fad 1d1eb30c 4446839f 57ff6f6c b26ac3be 800005d4"},
    {"RFC 7714 17.3 AEAD_AES_128_GCM tagged only", 7, rfc7714Key128, false, rfc7714RtcpPlain,
     "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef"
     "deadbeef deadbeef 841dd968 3dd78ec9 2ae58790 125f62b3 000005d4"},
    {"RFC 7714 17.4 AEAD_AES_256_GCM tagged only", 8, rfc7714Key256, false, rfc7714RtcpPlain,
     "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef"
     "deadbeef deadbeef 91db4afb feee5a97 8fab4393 ed2615fe 000005d4"},
};

// Plain RTP packets of the round-trip tables: a header of 12 bytes, one with CSRCs and a header
// extension, a one-byte payload, a 180-byte voice frame and a header with no payload at all.
inline const std::vector<const char*> plainRtp = {
    rfc7714RtpPlain,
    "80 00 00 01 00000000 deadbeef 41",
    "92 08 1234 00000a00 cafebabe 11111111 22222222 bede0001 10ff0000 0102030405060708",
    "80 00 fffe 00012345 00000001"
    "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5"
    "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5"
    "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5"
    "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5",
    "80 00 0100 00000140 0badcafe",
};

// Plain RTCP packets: the RFC 7714 sender report, a receiver report with one block and one without
// any (the 8-byte header alone).
inline const std::vector<const char*> plainRtcp = {
    rfc7714RtcpPlain,
    "81c90007 00000001 00000002 00000000 00000010 00000000 00000000",
    "80c90001 00000003",
};

} // namespace Rtp::srtp_cases
