#pragma once

// The key-derivation primitives of the TLS stack: the TLS 1.0/1.1 and TLS 1.2 pseudo-random functions
// as byte streams (RFC 2246 section 5, RFC 5246 section 5), the finished-hash computers over the
// handshake transcript, the TLS 1.2 Finished verify data (RFC 5246 section 7.4.9), HKDF (RFC 5869)
// with HKDF-Expand-Label (RFC 8446 section 7.1; "dtls13" prefix of RFC 9147 section 5.9), the TLS 1.3
// key schedule, the TLS 1.3 Finished value (RFC 8446 section 4.4.4) and the message_hash that replaces
// the first ClientHello after a HelloRetryRequest (RFC 8446 section 4.4.1).
//
// Objects are owned by one caller on one thread; functions are stateless. Every intermediate key is
// wiped after use and every object wipes its secret state when destroyed. Unknown PRF or finished-hash
// algorithms raise krel::general_exception "Unsupported TLS PRF algorithm".

#include "krel_protocol_tls_in_place.h"
#include "krel_array.h"
#include "krel_hash_computer.h"
#include "krel_hash_hmac.h"
#include "krel_hash_md5.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_protocol_tls_security_parameters.h"

#include <cstdint>

namespace krel::protocol::tls {

using byte_view = array_const_ref<unsigned char>;
using byte_span = array_ref<unsigned char>;

// One handshake message of the transcript: the DTLS message sequence number and the bytes with the
// 4-byte TLS handshake header.
struct transcript_message {
    std::uint16_t message_sequence = 0;
    krel::array<unsigned char> bytes;
};

// Every handshake message of one handshake, in order.
struct transcript {
    transport_type transport = transport_type::tls;
    krel::array<transcript_message> messages;
};

} // namespace krel::protocol::tls

namespace krel::protocol::tls::prf {

// A PRF output stream. The label, seed and extra seed parts are the caller's bytes, referred to for
// the object's whole life.
class abstract_prf {
public:
    virtual ~abstract_prf() = default;
    // Fills out with the next bytes of the stream; returns out.
    virtual byte_span generate(byte_span out) = 0;
    // Takes the next bytes of the stream one at a time and compares them with expected; false at the
    // first difference (the stream stops there), true when all match.
    virtual bool verify(byte_view expected) = 0;

protected:
    abstract_prf() = default;
};

namespace detail {

// P_hash (RFC 5246 section 5) over hash H: the seed material S is label || seed, and, when the extra
// parts list is not empty, a 16-bit big-endian total length of the parts followed by the parts.
template <class H> class p_hash_stream {
public:
    static constexpr int block_size = H::digest_size;

    p_hash_stream(byte_view secret, byte_view label, byte_view seed, array_const_ref<byte_view> extra);
    p_hash_stream(const p_hash_stream&) = delete;
    p_hash_stream& operator=(const p_hash_stream&) = delete;
    ~p_hash_stream();

    unsigned char next() {
        if (_position == block_size)
            advance();
        return _block[_position++];
    }

private:
    void feed_seed();
    void advance();

    byte_view _label;
    byte_view _seed;
    array_const_ref<byte_view> _extra;
    krel::hash::hmac::computer<H> _mac;
    unsigned char _a[block_size];
    unsigned char _block[block_size];
    std::int32_t _position = 0;
};

} // namespace detail

// P_SHA256 (algorithm 2) or P_SHA384 (algorithm 3).
template <class H> class prf_ final : public abstract_prf {
public:
    prf_(byte_view secret, byte_view label, byte_view seed, array_const_ref<byte_view> extra)
        : _stream(secret, label, seed, extra) {}
    byte_span generate(byte_span out) override;
    bool verify(byte_view expected) override;

private:
    detail::p_hash_stream<H> _stream;
};

// TLS 1.0/1.1: P_MD5 over the first half of the secret XOR P_SHA1 over the second half; the halves
// share the middle byte when the secret's length is odd.
class prf_legacy final : public abstract_prf {
public:
    prf_legacy(byte_view secret, byte_view label, byte_view seed, array_const_ref<byte_view> extra);
    byte_span generate(byte_span out) override;
    bool verify(byte_view expected) override;

private:
    detail::p_hash_stream<krel::hash::md5::computer_optimized> _md5;
    detail::p_hash_stream<krel::hash::sha1::computer_optimized> _sha1;
};

using holder = krel::protocol::tls::detail::in_place_holder<abstract_prf, 1536>;

// Builds the PRF of the algorithm into out (1 legacy, 2 SHA-256, 3 SHA-384). An empty extra list adds
// nothing to the seed; a list holding one empty part adds the two bytes 00 00. Throws
// krel::general_exception "Unsupported TLS PRF algorithm" for any other algorithm (out is then empty).
abstract_prf& make_prf(holder& out, prf_algorithm algorithm, byte_view secret, byte_view label,
                       byte_view seed, array_const_ref<byte_view> extra = {});

} // namespace krel::protocol::tls::prf

namespace krel::protocol::tls::finished_hash_computer {

class abstract_computer {
public:
    virtual ~abstract_computer() = default;
    virtual void update(byte_view bytes) = 0;
    // Computes the digest into the object.
    virtual void finish() = 0;
    // The digest of the last finish: 36 bytes (MD5 then SHA-1) for the legacy computer, else the hash's.
    virtual byte_view result() const = 0;

protected:
    abstract_computer() = default;
};

class computer_legacy final : public abstract_computer {
public:
    ~computer_legacy() override;
    void update(byte_view bytes) override;
    void finish() override;
    byte_view result() const override { return byte_view(_result, 36); }

private:
    krel::hash::md5::computer_optimized _md5;
    krel::hash::sha1::computer_optimized _sha1;
    unsigned char _result[36] = {};
};

template <class H> class computer_ final : public abstract_computer {
public:
    ~computer_() override;
    void update(byte_view bytes) override {
        _hash.update(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    void finish() override { _hash.finish(_result); }
    byte_view result() const override { return byte_view(_result, H::digest_size); }

private:
    H _hash;
    unsigned char _result[H::digest_size] = {};
};

using holder = krel::protocol::tls::detail::in_place_holder<abstract_computer, 640>;

// 1 legacy, 2 SHA-256, 3 SHA-384; any other throws "Unsupported TLS PRF algorithm".
abstract_computer& make_finished_hash_computer(holder& out, prf_algorithm algorithm);

} // namespace krel::protocol::tls::finished_hash_computer

namespace krel::protocol::tls {

// Feeds every message of the transcript. A DTLS transcript fed as TLS 1.2 (DTLS 1.2) gives each message
// as if sent in one fragment (RFC 6347 section 4.2.6): its 4-byte header, the 16-bit message sequence,
// fragment offset 0 and a fragment length equal to the message length, then the body. Otherwise, and
// from TLS 1.3 on, the messages are fed whole.
void feed_transcript(const transcript& messages, krel::hash::computer& hash, protocol_version version);
void feed_transcript(const transcript& messages, finished_hash_computer::abstract_computer& hash,
                     protocol_version version);
inline void feed_transcript_1_2(const transcript& messages, krel::hash::computer& hash) {
    feed_transcript(messages, hash, tls_1_2);
}
inline void feed_transcript_1_3(const transcript& messages, krel::hash::computer& hash) {
    feed_transcript(messages, hash, tls_1_3);
}

enum class finished_label { client, server };

// TLS 1.2 and earlier: PRF(master secret, "client finished" or "server finished", transcript hash)
// written into out (12 bytes for the Finished message).
byte_span compute_finished(const transcript& messages, const security_parameters& parameters,
                           finished_label label, byte_span out);
// Compares the received verify data with the expected one; false on any difference.
bool verify_finished(const transcript& messages, const security_parameters& parameters, finished_label label,
                     byte_view received);

// The hash of the TLS 1.3 key schedule and its digest length.
krel::hash::algorithm hash_of(hkdf_algorithm algorithm);

// HKDF-Extract (RFC 5869 section 2.2): HMAC(salt, IKM); an empty salt stands for HashLen zero bytes.
secret hkdf_extract(krel::hash::algorithm hash, byte_view salt, byte_view ikm);

// HKDF-Expand (RFC 5869 section 2.3) of the PRK with the concatenation of the info parts into out.
// Throws krel::general_exception for a hash outside SHA-256/384/512 or more than 255 * HashLen bytes.
byte_span hkdf_expand(krel::hash::algorithm hash, byte_span out, byte_view prk,
                      array_const_ref<byte_view> info);

struct expand_label_context {
    krel::hash::algorithm hash = krel::hash::algorithm::sha256;
    transport_type transport = transport_type::tls;
};

// HKDF-Expand-Label: info = length (16 bits), 6 + label length, "tls13 " or, for DTLS, "dtls13", the
// label, the context length and the context.
byte_span hkdf_expand_label(expand_label_context context, byte_span out, byte_view secret,
                            array_const_ref<char> label, byte_view hash_context);

// The AEAD key, IV and, for DTLS 1.3, record-number key of a TLS 1.3 traffic secret (RFC 8446
// section 7.3, RFC 9147 section 4.2.3); the bytes are wiped on destruction.
struct traffic_keys {
    unsigned char key[32] = {};
    unsigned char iv[12] = {};
    unsigned char sn_key[32] = {};
    std::int32_t key_length = 0;

    traffic_keys() = default;
    traffic_keys(const traffic_keys&) = delete;
    traffic_keys& operator=(const traffic_keys&) = delete;
    ~traffic_keys();
    byte_view key_view() const { return byte_view(key, key_length); }
    byte_view iv_view() const { return byte_view(iv, 12); }
    byte_view sn_key_view() const { return byte_view(sn_key, key_length); }
};

// Fills `out` for an AES-GCM cipher; the record-number key only over DTLS. Throws
// krel::general_exception "Unsupported TLS cipher algorithm" for any other cipher.
void derive_traffic_keys(traffic_keys& out, bulk_cipher_algorithm cipher, hkdf_algorithm hash,
                         transport_type transport, byte_view traffic_secret);

// Derive-Secret (RFC 8446 section 7.1): Expand-Label(secret, label, transcript hash, HashLen).
secret derive_secret(expand_label_context context, byte_view secret_in, array_const_ref<char> label,
                     byte_view transcript_hash);

// The TLS 1.3 key schedule stages (RFC 8446 section 7.1). The early secret is Extract(0, PSK or zeros);
// each later stage is Extract(Derive-Secret(previous, "derived", Hash("")), IKM or zeros): the
// handshake secret with the (EC)DHE shared secret, the master secret with no input.
secret early_secret(krel::hash::algorithm hash, byte_view psk);
secret next_stage_secret(expand_label_context context, byte_view previous, byte_view ikm);

// TLS 1.3 Finished (RFC 8446 section 4.4.4): HMAC(Expand-Label(base key, "finished", "", HashLen),
// Hash(transcript fed whole)).
secret compute_finished_1_3(const transcript& messages, hkdf_algorithm algorithm, transport_type transport,
                            byte_view base_key);

// Replaces the transcript's first message by handshake type 254, a 24-bit length and its hash
// (RFC 8446 section 4.4.1). Nothing happens to an empty transcript.
void make_message_hash(transcript& messages, krel::hash::algorithm hash);

} // namespace krel::protocol::tls
