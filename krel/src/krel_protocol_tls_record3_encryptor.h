#pragma once

// The writing half of record protection: one write_state per epoch, holding the sequence number, the
// record MAC computer and one encryptor (null, RC4, CBC over 3DES or AES with per-record explicit IVs
// from TLS 1.1 on, AES-GCM for TLS 1.2, TLS 1.3 and DTLS 1.3 with record-number encryption). seal()
// protects one record in place: MAC-then-encrypt, encrypt-then-MAC (RFC 7366) or AEAD.
//
// The record enters in the internal form (5-byte header, plaintext fragment). It leaves as the wire
// record: TLS with its 5-byte header, DTLS up to 1.2 with the 13-byte header, DTLS 1.3 with the unified
// header. An exhausted state refuses with internal_error and empties the record; a state whose cipher
// could not be installed writes zero bytes. States are used by the one thread of their record layer.

#include "krel_protocol_tls_record3_decryptor.h"

#include <memory>
#include <utility>

namespace krel::protocol::tls::record3 {

namespace encryptor {

class abstract_encryptor {
public:
    virtual ~abstract_encryptor() = default;
    // Encrypts the record (5-byte form, MAC already appended for MAC-then-encrypt) in place.
    virtual void encrypt(std::uint64_t sequence, krel::string& record) = 0;
    virtual void load_fixed_iv(byte_view iv) { (void)iv; }
    // True when the encryptor writes the DTLS 1.3 unified header itself.
    virtual bool writes_unified_header() const { return false; }

protected:
    abstract_encryptor() = default;
};

} // namespace encryptor

// The most seal() adds to a record of any cipher here: CBC's explicit IV (16), MAC (up to 48) and
// padding (up to 16) with the DTLS sequence number (8), or TLS 1.3's content type and tag (17). A
// record with this much spare capacity is sealed without reallocating.
inline constexpr std::int32_t max_seal_expansion = 128;

class write_state {
public:
    write_state(transport_type transport, std::uint16_t epoch);
    write_state(const write_state&) = delete;
    write_state& operator=(const write_state&) = delete;
    ~write_state();

    // Protects one record in place (see above).
    [[nodiscard]] alert seal(krel::string& record);

    static std::unique_ptr<write_state> from_key_block(endpoint_role role, transport_type transport,
                                                       protocol_version version, std::uint16_t epoch,
                                                       const security_parameters& parameters);
    static std::unique_ptr<write_state> from_traffic_secret(endpoint_role role, transport_type transport,
                                                            protocol_version version, std::uint16_t epoch,
                                                            const security_parameters& parameters);

    transport_type transport;
    protocol_version version{0, 0};
    bool sequence_exhausted = false;
    bool encrypt_then_mac = false;
    std::uint64_t sequence = 0;
    mac::holder mac;
    krel::protocol::tls::detail::in_place_holder<encryptor::abstract_encryptor, 2560> cipher;
};

// TLS 1.2 and earlier: both states of an epoch from one key expansion.
std::pair<std::unique_ptr<write_state>, std::unique_ptr<read_state>>
make_states_from_key_block(endpoint_role role, transport_type transport, protocol_version version,
                           std::uint16_t epoch, const security_parameters& parameters);

namespace encryptor {

// See decryptor::install and decryptor::install_1_3. CBC encryptors draw a fresh random seed for their
// explicit-IV generator.
void install(write_state& state, bulk_cipher_algorithm cipher, prf_algorithm prf, byte_view key);
void install_1_3(write_state& state, bulk_cipher_algorithm cipher, hkdf_algorithm hash,
                 transport_type transport, byte_view traffic_secret);

} // namespace encryptor

} // namespace krel::protocol::tls::record3
