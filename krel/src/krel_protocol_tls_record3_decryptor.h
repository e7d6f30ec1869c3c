#pragma once

// The reading half of record protection: one read_state per epoch, holding the sequence number, the
// record MAC computer and one decryptor (null, RC4, CBC over 3DES or AES, AES-GCM for TLS 1.2, TLS 1.3
// and DTLS 1.3). open() verifies and decrypts one record in place.
//
// Records are in the record layer's internal form: a 5-byte header (type, version, 16-bit length)
// followed by the fragment; DTLS up to 1.2 arrives with its 13-byte header, DTLS 1.3 with its unified
// header. Failures are fatal alerts: decode_error for malformed lengths, bad_record_mac for every
// authentication failure (a CBC record's padding and MAC are checked together, over a fixed span and in
// constant time, so a bad padding and a bad MAC are indistinguishable, and a DTLS record whose number
// the replay window has seen is refused the same way), unexpected_message for a TLS 1.3 record without
// content type, internal_error for an exhausted or failed state. Any alert empties the record.
//
// States are used by the one thread of their record layer; they are not copied. Keys, IVs and
// chaining values are wiped when a state is destroyed. Unknown cipher codes raise
// krel::general_exception "Unsupported TLS cipher algorithm" and leave the error decryptor in place.

#include "krel_protocol_tls_in_place.h"
#include "krel_array.h"
#include "krel_protocol_tls_mac.h"
#include "krel_protocol_tls_security_parameters.h"

#include <cstdint>
#include <memory>

namespace krel::protocol::tls {

enum class endpoint_role : std::uint32_t { client = 0, server = 1 };

} // namespace krel::protocol::tls

namespace krel::protocol::tls::record3 {

// The sliding window of RFC 6347 section 4.1.2.6 (DTLS 1.0 and 1.2, one per epoch) and RFC 9147
// section 4.5.1 (DTLS 1.3): the highest record number accepted and which of the 63 before it were.
// A record is checked before it is authenticated and entered only after, so that a forged record cannot
// move the window.
struct replay_window {
    // False for a number accepted before or more than 63 behind the highest.
    bool fresh(std::uint64_t number) const noexcept;
    void accept(std::uint64_t number) noexcept;

    std::uint64_t highest = 0;
    // Bit i: highest - i was accepted; 0 while nothing was.
    std::uint64_t bitmap = 0;
};

namespace decryptor {

class abstract_decryptor {
public:
    virtual ~abstract_decryptor() = default;
    // Decrypts the record (5-byte form) in place. With mac non-null (MAC-then-encrypt), the decryptor
    // also checks and strips the MAC.
    virtual alert decrypt(std::uint64_t sequence, krel::string& record, mac::computer* mac) = 0;
    // Reads this direction's fixed IV from the key block (block length for CBC, 4 for GCM, else 0).
    virtual void load_fixed_iv(byte_view iv) { (void)iv; }
    // DTLS 1.3: the full sequence number of the last record opened; 0 otherwise.
    virtual std::uint64_t last_record_number() const { return 0; }
    // True when the decryptor reads DTLS 1.3 unified headers itself.
    virtual bool reads_unified_header() const { return false; }

protected:
    abstract_decryptor() = default;
};

} // namespace decryptor

class read_state {
public:
    // The null state of an epoch: version 0, null MAC, null cipher.
    read_state(transport_type transport, std::uint16_t epoch);
    read_state(const read_state&) = delete;
    read_state& operator=(const read_state&) = delete;
    ~read_state();

    // Verifies and decrypts one record in place; on success the record holds the 5-byte header and the
    // plaintext fragment, on failure it is empty.
    [[nodiscard]] alert open(krel::string& record);

    // TLS 1.2 and earlier: this direction's state from the key block (the other direction's bytes are
    // consumed and thrown away).
    static std::unique_ptr<read_state> from_key_block(endpoint_role role, transport_type transport,
                                                      protocol_version version, std::uint16_t epoch,
                                                      const security_parameters& parameters);
    // TLS 1.3: the state of an epoch from the traffic secret that the epoch and role select (1 early,
    // 2 handshake, 3 and later application).
    static std::unique_ptr<read_state> from_traffic_secret(endpoint_role role, transport_type transport,
                                                           protocol_version version, std::uint16_t epoch,
                                                           const security_parameters& parameters);

    transport_type transport;
    protocol_version version{0, 0};
    bool sequence_exhausted = false;
    bool encrypt_then_mac = false;
    // DTLS: epoch in the top 16 bits, sequence number in the low 48.
    std::uint64_t sequence = 0;
    // DTLS 1.0 and 1.2: the sequence numbers of the epoch's records opened so far (DTLS 1.3 keeps its
    // window in the decryptor, as its record numbers are only known once decrypted).
    replay_window replay;
    mac::holder mac;
    krel::protocol::tls::detail::in_place_holder<decryptor::abstract_decryptor, 1536> cipher;
};

namespace decryptor {

// Builds the state's cipher for TLS 1.2 and earlier from the cipher key (its length by the cipher).
// The previous cipher is destroyed first; an unknown code leaves the error decryptor and throws.
void install(read_state& state, bulk_cipher_algorithm cipher, byte_view key);
// TLS 1.3 and DTLS 1.3: key, IV (and for DTLS the record-number key) derived from the traffic secret.
void install_1_3(read_state& state, bulk_cipher_algorithm cipher, hkdf_algorithm hash,
                 transport_type transport, byte_view traffic_secret);

} // namespace decryptor

namespace detail {

// One direction's cipher key and fixed IV from the key block.
struct direction_keys {
    krel::array<unsigned char, 32> key;
    krel::array<unsigned char, 16> iv;
};

// The TLS 1.2 key expansion (RFC 5246 section 6.3): PRF(master secret, "key expansion", server_random
// || client_random), read as client MAC key, server MAC key, client key, server key, client IV, server
// IV. The MAC computers are built into the two holders.
void expand_key_block(const security_parameters& parameters, mac::holder& client_mac, mac::holder& server_mac,
                      direction_keys& client, direction_keys& server);

// The TLS 1.3 traffic secret that feeds an epoch's state; reading selects the peer's secret.
const secret& traffic_secret_for(endpoint_role role, bool reading, std::uint16_t epoch,
                                 const security_parameters& parameters);

} // namespace detail

// The cipher key length of a code (0 for null, 16 or 24 or 32); the fixed IV length of the key block.
std::int32_t cipher_key_length(bulk_cipher_algorithm cipher);
std::int32_t cipher_fixed_iv_length(bulk_cipher_algorithm cipher);

} // namespace krel::protocol::tls::record3
