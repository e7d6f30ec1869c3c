/*
 * Turns plaintext records into protected ones, in place, for the sending direction.
 * write_state::seal drives the work: it adds the MAC before or after calling the installed
 * encryptor, finishes the header and advances the sequence number. The encryptor is chosen by
 * install for TLS 1.2 and earlier, or by install_1_3 from a traffic secret, and it owns its key
 * and chaining state. Since RC4, older CBC and the GCM counter carry state from record to record,
 * records must be sealed in the order they are sent. The key block yields both directions at once,
 * so its factory builds a writer and a reader together.
 */
#include "krel_protocol_tls_record3_encryptor.h"

#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_block_cipher_selector.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_random_fortuna.h"
#include "krel_rc4.h"
#include "krel_triple_des.h"

#include <cstring>

namespace krel::protocol::tls::record3 {
namespace {

using aes_selector = krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>;
using aes_cbc = krel::block_cipher_mode_of_operation::hidden::with_iv_runtime_selector<
    krel::block_cipher_mode_of_operation::cbc>;
using gcm = krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector;

// The address holds only until the record next changes size, so callers fetch it again after each
// insertion or growth.
unsigned char* bytes_of(krel::string& record) {
    return reinterpret_cast<unsigned char*>(record.mutable_view().data());
}

// Big-endian in bytes 3 and 4, as the 5-byte header has it: 300 is stored as 01 2C. Bits above the
// low 16 are dropped.
void set_length_field(unsigned char* header, std::size_t length) {
    header[3] = static_cast<unsigned char>(length >> 8);
    header[4] = static_cast<unsigned char>(length);
}

// Opens n bytes at index (zero-filled) and returns their address.
unsigned char* open_gap(krel::string& record, std::int32_t index, std::int32_t n) {
    // Replacing zero characters inserts n of them and moves the tail up; the address is taken
    // afterwards because the insertion may move the storage.
    record.replace(index, 0, n, '\0');
    return bytes_of(record) + index;
}

void grow(krel::string& record, std::int32_t n) {
    record.resize(record.size() + n);
}

// The sequence number is XORed big-endian into the last 8 of the 12 bytes, so the first 4 stay
// those of the IV. Sequence 0 gives the IV itself, and sequence 1 flips only the lowest bit of the
// last byte.
void xor_sequence_into_nonce(unsigned char nonce[12], const unsigned char iv[12], std::uint64_t sequence) {
    std::memcpy(nonce, iv, 12);
    unsigned char s[8];
    krel::hidden::bytes::store_be64(s, sequence);
    krel::hidden::bytes::xor_bytes(nonce + 4, s, 8);
}

} // namespace

namespace encryptor {

class null_encryptor final : public abstract_encryptor {
public:
    void encrypt(std::uint64_t, krel::string&) override {}
};

// Stands in while no usable cipher is installed. It zeroes the whole record, header included, so
// that no plaintext passes through it.
class error_encryptor final : public abstract_encryptor {
public:
    void encrypt(std::uint64_t, krel::string& record) override { record.mutable_view().fill('\0'); }
};

class stream_encryptor final : public abstract_encryptor {
public:
    explicit stream_encryptor(byte_view key) {
        krel::rc4::initialize(_cipher, key.data(), static_cast<std::uint32_t>(key.size()));
    }
    ~stream_encryptor() override { krel::hidden::bytes::wipe_object(_cipher); }
    void encrypt(std::uint64_t, krel::string& record) override {
        krel::rc4::process(_cipher, bytes_of(record) + 5, static_cast<std::uint32_t>(record.size() - 5));
    }

private:
    // The keystream runs on from record to record; only a new protection starts it again.
    krel::rc4 _cipher{};
};

// CBC with TLS padding. From version 3.2 on, each record carries its own IV in clear ahead of the
// ciphertext; below that, the IV comes from the key block once and the chaining value runs on
// between records.
template <class Mode, std::int32_t BlockLength> class block_encryptor final : public abstract_encryptor {
public:
    block_encryptor(byte_view key, protocol_version version, prf_algorithm prf)
        : _mode(key.data(), static_cast<std::size_t>(key.size())), _version(version) {
        // The explicit IVs are a PRF stream under fresh random secrets, so they are unpredictable.
        krel::random::secure_bytes(_seed, sizeof _seed);
        krel::random::secure_bytes(_secret, sizeof _secret);
        static const char label[] = "iv generator";
        // The length 12 leaves out the label's terminating zero.
        prf::make_prf(_generator, prf, byte_view(_secret, 64),
                      byte_view(reinterpret_cast<const unsigned char*>(label), 12), byte_view(_seed, 64));
    }
    ~block_encryptor() override {
        // The generator goes first, while the seed and secret it was built from are still intact.
        _generator.reset();
        krel::hidden::bytes::wipe_object(_seed);
        krel::hidden::bytes::wipe_object(_secret);
    }

    void load_fixed_iv(byte_view iv) override {
        // An IV of another length is ignored. The loaded value matters below version 3.2, where it
        // starts the first record; later versions replace it in encrypt.
        if (iv.size() == BlockLength)
            _mode.set_iv(iv.data(), BlockLength);
    }

    void encrypt(std::uint64_t, krel::string& record) override {
        std::int32_t start = 5;
        if (!(_version < protocol_version{3, 2})) {
            unsigned char* iv = open_gap(record, 5, BlockLength);
            _generator->generate(byte_span(iv, BlockLength));
            _mode.set_iv(iv, BlockLength);
            // Encryption starts behind the IV, which the receiver needs in clear: at offset 21 for
            // AES, 13 for 3DES.
            start += BlockLength;
        }
        const std::int32_t n = record.size() - start;
        // There is always at least one byte of padding, and each holds the count less one. With
        // 16-byte blocks, 37 bytes get 11 bytes of value 10, making 48; 32 bytes get a whole block
        // of value 15.
        const std::int32_t pad = BlockLength - n % BlockLength;
        record.replace(record.size(), 0, pad, static_cast<char>(pad - 1));
        _mode.encrypt_in_place(bytes_of(record) + start, static_cast<std::size_t>(record.size() - start));
    }

private:
    Mode _mode;
    protocol_version _version;
    unsigned char _seed[64];
    unsigned char _secret[64];
    prf::holder _generator;
};

// AES-GCM for TLS 1.2. The fragment becomes 8 bytes of explicit nonce, the ciphertext and a
// 16-byte tag, so a record grows by 24 bytes.
class aead_encryptor final : public abstract_encryptor {
public:
    explicit aead_encryptor(byte_view key) : _gcm(key) {}
    ~aead_encryptor() override { krel::hidden::bytes::wipe_object(_nonce); }

    void load_fixed_iv(byte_view iv) override {
        if (iv.size() == 4)
            std::memcpy(_nonce, iv.data(), 4);
    }

    void encrypt(std::uint64_t sequence, krel::string& record) override {
        // Taken before the record grows, because the authenticated data carries the plaintext
        // length, not the length sent.
        const std::size_t plain = static_cast<std::size_t>(record.size() - 5);
        // The explicit nonce counts records under this key, starting at 1.
        krel::hidden::bytes::increment_big_endian(_nonce + 4, 8);
        std::memcpy(open_gap(record, 5, 8), _nonce + 4, 8);
        grow(record, 16);
        // Fetched after both size changes. The plaintext now starts at 13, behind the header and
        // the explicit nonce.
        unsigned char* r = bytes_of(record);
        unsigned char aad[13];
        // The 13 bytes are the sequence number (8), type and version (3) and plaintext length (2).
        // For DTLS the sequence includes the epoch in its top 16 bits.
        krel::hidden::bytes::store_be64(aad, sequence);
        std::memcpy(aad + 8, r, 3);
        aad[11] = static_cast<unsigned char>(plain >> 8);
        aad[12] = static_cast<unsigned char>(plain);
        const byte_view aad_range(aad, 13);
        (void)_gcm.encrypt(_nonce, 12, r + 13, plain, r + 13 + plain, 16, &aad_range, 1);
    }

private:
    gcm::encryptor _gcm;
    // The first 4 bytes are the fixed IV, the last 8 the counter. The counter must not repeat
    // under one key, so it lives as long as the key does.
    unsigned char _nonce[12] = {};
};

class aead_encryptor_1_3 : public abstract_encryptor {
public:
    aead_encryptor_1_3(byte_view key, byte_view iv) : _gcm(key) { std::memcpy(_iv, iv.data(), 12); }
    ~aead_encryptor_1_3() override { krel::hidden::bytes::wipe_object(_iv); }

    void encrypt(std::uint64_t sequence, krel::string& record) override {
        // The real type moves behind the fragment, where it is encrypted, and the header shows 23
        // instead. It must be read before the header is overwritten.
        const char type = record[0];
        record.push_back(type);
        grow(record, 16);
        unsigned char* r = bytes_of(record);
        r[0] = 23;
        const std::size_t inner = static_cast<std::size_t>(record.size() - 5 - 16);
        // The header is the authenticated data, so its final length must be in place before
        // sealing. A 100-byte fragment gives an inner size of 101 and a length field of 117.
        set_length_field(r, inner + 16);
        seal(sequence, byte_view(r, 5), r + 5, inner);
    }

protected:
    // Encrypts size bytes in place and writes the tag right behind them, so the caller must have
    // grown the record by 16 bytes first.
    void seal(std::uint64_t sequence, byte_view aad, unsigned char* data, std::size_t size) {
        unsigned char nonce[12];
        xor_sequence_into_nonce(nonce, _iv, sequence);
        (void)_gcm.encrypt(nonce, 12, data, size, data + size, 16, &aad, 1);
        krel::hidden::bytes::wipe_object(nonce);
    }

private:
    gcm::encryptor _gcm;
    unsigned char _iv[12];
};

// The DTLS 1.3 unified header written here is also 5 bytes long (flags, 16-bit number, length), so
// it replaces the internal header without moving the fragment.
class aead_encryptor_dtls_1_3 final : public aead_encryptor_1_3 {
public:
    aead_encryptor_dtls_1_3(byte_view key, byte_view iv, byte_view sn_key)
        : aead_encryptor_1_3(key, iv), _sn_cipher(sn_key) {}

    // Makes write_state::seal leave the header alone: no length rewrite and no 8-byte sequence
    // number inserted.
    bool writes_unified_header() const override { return true; }

    void encrypt(std::uint64_t sequence, krel::string& record) override {
        const char type = record[0];
        record.push_back(type);
        grow(record, 16);
        const std::size_t inner = static_cast<std::size_t>(record.size() - 5 - 16);
        unsigned char* r = bytes_of(record);
        // Fixed bits 001, no connection ID, 16-bit sequence number, length present, epoch low bits.
        r[0] = static_cast<unsigned char>(0x2C | ((sequence >> 48) & 3));
        r[1] = static_cast<unsigned char>(sequence >> 8);
        r[2] = static_cast<unsigned char>(sequence);
        set_length_field(r, inner + 16);
        // The nonce uses the 48-bit number without the epoch, and the header is authenticated with
        // its number still unmasked.
        seal(sequence & 0xFFFFFFFFFFFFull, byte_view(r, 5), r + 5, inner);
        unsigned char mask[16];
        // The mask is the first ciphertext block encrypted under the separate record-number key,
        // so this must follow sealing. Even an empty fragment leaves 17 bytes here, the type and
        // the tag, enough for the 16-byte sample.
        _sn_cipher.encrypt_block(mask, r + 5);
        r[1] ^= mask[0];
        r[2] ^= mask[1];
    }

private:
    aes_selector::encryptor _sn_cipher;
};

// The state's version must be set before this call, as the CBC encryptors copy it. The key may be
// longer than the cipher needs; each case takes its own prefix.
void install(write_state& state, bulk_cipher_algorithm cipher, prf_algorithm prf, byte_view key) {
    // Installed first, so that an unknown code, which throws below, leaves a cipher that emits no
    // plaintext.
    state.cipher.emplace<error_encryptor>();
    switch (cipher) {
    case bulk_cipher_algorithm::null:
        state.cipher.emplace<null_encryptor>();
        return;
    case bulk_cipher_algorithm::rc4_128:
        state.cipher.emplace<stream_encryptor>(key.sub(0, 16));
        return;
    case bulk_cipher_algorithm::des3_ede_cbc:
        state.cipher
            .emplace<block_encryptor<krel::block_cipher_mode_of_operation::cbc<krel::tdea>::encryptor, 8>>(
                key.sub(0, 24), state.version, prf);
        return;
    case bulk_cipher_algorithm::aes_128_cbc:
        state.cipher.emplace<block_encryptor<aes_cbc::encryptor, 16>>(key.sub(0, 16), state.version, prf);
        return;
    case bulk_cipher_algorithm::aes_256_cbc:
        state.cipher.emplace<block_encryptor<aes_cbc::encryptor, 16>>(key.sub(0, 32), state.version, prf);
        return;
    case bulk_cipher_algorithm::aes_128_gcm:
        state.cipher.emplace<aead_encryptor>(key.sub(0, 16));
        return;
    case bulk_cipher_algorithm::aes_256_gcm:
        state.cipher.emplace<aead_encryptor>(key.sub(0, 32));
        return;
    default:
        break;
    }
    throw_general_exception("Unsupported TLS cipher algorithm", KREL_LOCATION);
}

void install_1_3(write_state& state, bulk_cipher_algorithm cipher, hkdf_algorithm hash,
                 transport_type transport, byte_view traffic_secret) {
    state.cipher.emplace<error_encryptor>();
    if (cipher == bulk_cipher_algorithm::null) {
        state.cipher.emplace<null_encryptor>();
        return;
    }
    traffic_keys keys;
    derive_traffic_keys(keys, cipher, hash, transport, traffic_secret);
    if (transport == transport_type::dtls)
        state.cipher.emplace<aead_encryptor_dtls_1_3>(keys.key_view(), keys.iv_view(), keys.sn_key_view());
    else
        state.cipher.emplace<aead_encryptor_1_3>(keys.key_view(), keys.iv_view());
}

} // namespace encryptor

// For DTLS the epoch fills the top 16 bits, so epoch 1 starts at 0x0001000000000000; for TLS the
// epoch does not enter the number.
write_state::write_state(transport_type transport_in, std::uint16_t epoch)
    : transport(transport_in),
      sequence(transport_in == transport_type::dtls ? std::uint64_t{epoch} << 48 : 0) {
    cipher.emplace<encryptor::null_encryptor>();
}

write_state::~write_state() = default;

// Protects one record held in the 5-byte form. On failure the record is emptied and the sequence
// number stays where it was.
alert write_state::seal(krel::string& record) {
    if (sequence_exhausted || record.size() < 5) {
        record.clear();
        return alert::fatal(alert_description::internal_error);
    }
    mac::computer& m = *mac;
    const std::size_t mac_length = m.mac_length();
    // The MAC covers the sequence number, the header and the fragment as it stands. The length is
    // set first so that the header counts exactly the bytes being authenticated, without the MAC:
    // plaintext in the usual order, IV and ciphertext with encrypt-then-MAC.
    auto append_mac = [&]() {
        unsigned char* r = bytes_of(record);
        set_length_field(r, static_cast<std::size_t>(record.size() - 5));
        unsigned char prefix[8];
        krel::hidden::bytes::store_be64(prefix, sequence);
        m.reset();
        m.update(byte_view(prefix, 8));
        m.update(byte_view(r, record.size()));
        m.finish();
        record.append(
            array_const_ref<char>(reinterpret_cast<const char*>(m.result().data()), m.result().size()));
    };
    if (encrypt_then_mac) {
        cipher->encrypt(sequence, record);
        if (mac_length != 0)
            append_mac();
    } else {
        if (mac_length != 0)
            append_mac();
        cipher->encrypt(sequence, record);
    }
    if (!cipher->writes_unified_header()) {
        // The length must be written before the DTLS insertion, which would otherwise be counted
        // in it. The 8 bytes go in at offset 3, pushing the length to offset 11 and giving the
        // 13-byte header.
        set_length_field(bytes_of(record), static_cast<std::size_t>(record.size() - 5));
        if (transport == transport_type::dtls) {
            unsigned char* at = open_gap(record, 3, 8);
            krel::hidden::bytes::store_be64(at, sequence);
        }
    }
    if (transport == transport_type::dtls) {
        // The last 48-bit number is still used once; the flag then makes later calls fail instead
        // of letting the increment carry into the epoch.
        if ((sequence & 0xFFFFFFFFFFFFull) == 0xFFFFFFFFFFFFull)
            sequence_exhausted = true;
        else
            ++sequence;
    } else {
        if (sequence == ~std::uint64_t{0})
            sequence_exhausted = true;
        else
            ++sequence;
    }
    return alert::none();
}

std::unique_ptr<write_state> write_state::from_key_block(endpoint_role role, transport_type transport,
                                                         protocol_version version, std::uint16_t epoch,
                                                         const security_parameters& parameters) {
    // Both directions are built, and the reader is destroyed with the temporary pair.
    return std::move(make_states_from_key_block(role, transport, version, epoch, parameters).first);
}

std::unique_ptr<write_state> write_state::from_traffic_secret(endpoint_role role, transport_type transport,
                                                              protocol_version version, std::uint16_t epoch,
                                                              const security_parameters& parameters) {
    auto state = std::make_unique<write_state>(transport, epoch);
    state->version = version;
    if (epoch == 1 && role == endpoint_role::server) {
        // The server never writes early data: a placeholder that is never used for writing.
        state->cipher.emplace<encryptor::error_encryptor>();
        return state;
    }
    encryptor::install_1_3(*state, parameters.bulk_cipher, parameters.hkdf, transport,
                           detail::traffic_secret_for(role, false, epoch, parameters).view());
    return state;
}

std::pair<std::unique_ptr<write_state>, std::unique_ptr<read_state>>
make_states_from_key_block(endpoint_role role, transport_type transport, protocol_version version,
                           std::uint16_t epoch, const security_parameters& parameters) {
    auto writer = std::make_unique<write_state>(transport, epoch);
    auto reader = std::make_unique<read_state>(transport, epoch);
    // Set before the ciphers are installed, because encryptor::install passes the version on to
    // the CBC encryptors.
    writer->version = reader->version = version;
    writer->encrypt_then_mac = reader->encrypt_then_mac = parameters.encrypt_then_mac;
    detail::direction_keys client, server;
    const bool client_role = role == endpoint_role::client;
    // The key block is laid out by client and server, not by reader and writer. A client writes
    // with the client keys and a server with the server keys, so the MAC holders are swapped here
    // and the cipher keys below.
    detail::expand_key_block(parameters, client_role ? writer->mac : reader->mac,
                             client_role ? reader->mac : writer->mac, client, server);
    const detail::direction_keys& mine = client_role ? client : server;
    const detail::direction_keys& theirs = client_role ? server : client;
    encryptor::install(*writer, parameters.bulk_cipher, parameters.prf, mine.key.view());
    // Must follow install, which replaces the cipher object the IV is loaded into.
    writer->cipher->load_fixed_iv(mine.iv.view());
    decryptor::install(*reader, parameters.bulk_cipher, theirs.key.view());
    reader->cipher->load_fixed_iv(theirs.iv.view());
    return {std::move(writer), std::move(reader)};
}

} // namespace krel::protocol::tls::record3
