#pragma once

// The name texts the account layer hands to the RTP settings' parsers (certificate type, ZRTP key
// agreement and SAS rendering), shared by the settings tests and the fuzz target that starts from them.

#include <cstdint>
#include <string_view>

namespace Rtp::test {

enum class NameTable : std::uint8_t { CertificateType = 0, KeyAgreement = 1, Sas = 2 };
inline constexpr std::uint8_t nameTableCount = 3;

struct NameCase {
    NameTable table;
    std::string_view text;
    bool parses;
    std::int32_t value; // when it parses
};

inline constexpr NameCase nameCases[] = {
    {NameTable::CertificateType, "Rsa", true, 0},
    {NameTable::CertificateType, "Ecc", true, 1},
    {NameTable::CertificateType, "ECC", true, 1},
    {NameTable::CertificateType, "rSA", true, 0},
    {NameTable::CertificateType, "EC", false, 0},
    {NameTable::CertificateType, "Ecc ", false, 0},
    {NameTable::CertificateType, "Ecdsa", false, 0},
    {NameTable::CertificateType, "", false, 0},
    {NameTable::KeyAgreement, "DH_P3072", true, 1},
    {NameTable::KeyAgreement, "dh_p2048", true, 2},
    {NameTable::KeyAgreement, "ECDH_P256", true, 3},
    {NameTable::KeyAgreement, "ecdh_p384", true, 4},
    {NameTable::KeyAgreement, "Ecdh_P521", true, 5},
    {NameTable::KeyAgreement, "ECDH_P38", false, 0},
    {NameTable::KeyAgreement, "ECDH_P3841", false, 0},
    {NameTable::KeyAgreement, " ECDH_P384", false, 0},
    {NameTable::KeyAgreement, "X25519", false, 0},
    {NameTable::KeyAgreement, "", false, 0},
    {NameTable::Sas, "Base32", true, 1},
    {NameTable::Sas, "BASE256", true, 2},
    {NameTable::Sas, "base25", false, 0},
    {NameTable::Sas, "Base2566", false, 0},
    {NameTable::Sas, "B32", false, 0},
};

} // namespace Rtp::test
