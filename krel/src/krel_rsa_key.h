#pragma once

// RSA key records and their PKCS#1 encodings (RFC 8017, appendix A.1): the RSAPrivateKey content, a
// PKCS#8 private key whose algorithm is rsaEncryption, and the RSAPublicKey inside a
// SubjectPublicKeyInfo.
//
// Integers are kept as the big-endian bytes they were decoded from (a leading 00 sign byte stays);
// arithmetic skips leading zero bytes. The secret numbers live in protected buffers, enciphered in
// memory except while an operation has them unlocked.
//
// Decoders return false on malformed input and then leave their output unchanged: the result is built
// in a fresh record and swapped in only on success. Nothing here throws on content.
//
// Plain data; one record is used by one thread at a time, except that the operations of krel_rsa.h
// may use one key from several threads (the protected buffers serialise their own unlocking, and the
// keys' kept constants their own replacement).

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_bignum.h"
#include "krel_byte_buffer.h"
#include "krel_protected_buffer.h"
#include "krel_public_key_info.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace krel::public_key_cryptography::rsa {

// rsaEncryption, 1.2.840.113549.1.1.1.
array_const_ref<std::uint32_t> rsa_encryption_oid() noexcept;

// Not part of a key: the Montgomery constants of its modulus, made by the first public operation
// (krel_rsa.cpp) and made again when the modulus has changed since. Copies share them. Several
// threads may verify with one key at once, so the pointer is read and replaced under a lock.
class montgomery_cache {
public:
    montgomery_cache() noexcept = default;
    montgomery_cache(const montgomery_cache& other) noexcept : _value(other.get()) {}
    montgomery_cache& operator=(const montgomery_cache& other) noexcept {
        if (this != &other)
            set(other.get());
        return *this;
    }

    std::shared_ptr<const bignum::montgomery_constants> get() const noexcept {
        const std::lock_guard<std::mutex> guard(_lock);
        return _value;
    }
    void set(std::shared_ptr<const bignum::montgomery_constants> value) const noexcept {
        const std::lock_guard<std::mutex> guard(_lock);
        _value.swap(value);
    }
    void swap(montgomery_cache& other) noexcept {
        std::shared_ptr<const bignum::montgomery_constants> mine = get();
        set(other.get());
        other.set(std::move(mine));
    }

private:
    mutable std::mutex _lock;
    mutable std::shared_ptr<const bignum::montgomery_constants> _value;
};

struct public_key {
    sensitive_pod_buffer<unsigned char> modulus;
    sensitive_pod_buffer<unsigned char> public_exponent;

    void swap(public_key& other) noexcept;

    montgomery_cache montgomery;
};

// An OtherPrimeInfo of a multi-prime key: kept when decoded, never used or encoded.
struct other_prime_info {
    protected_buffer prime;
    protected_buffer exponent;
    protected_buffer coefficient;
};

struct private_key {
    sensitive_pod_buffer<unsigned char> modulus;
    sensitive_pod_buffer<unsigned char> public_exponent;
    // Mutable: operations on a const key unlock them for the computation and lock them again.
    mutable protected_buffer private_exponent;
    mutable protected_buffer prime1;
    mutable protected_buffer prime2;
    mutable protected_buffer exponent1;
    mutable protected_buffer exponent2;
    mutable protected_buffer coefficient;
    array<other_prime_info> further_primes;

    private_key();
    ~private_key();
    private_key(private_key&& other) noexcept;
    private_key& operator=(private_key&& other) noexcept;

    // Modulus and public exponent copied into a public key.
    public_key public_half() const;

    void swap(private_key& other) noexcept;

    // Not part of the key: the blinding pair of the private operation (krel_rsa.cpp), renewed from the
    // previous one on each use under its own lock, so that a fresh inversion is needed only now and
    // then. A moved-from key has none and blinds afresh on every use.
    struct blinding_state;
    std::unique_ptr<blinding_state> blinding;
};

// The content of an RSAPrivateKey SEQUENCE: version (INTEGER of one to four octets), the eight
// INTEGERs, and for a version other than 0 an optional OtherPrimeInfos SEQUENCE of one or more entries
// of exactly three INTEGERs; nothing may follow. Every INTEGER must have content. No consistency check
// between the numbers is made.
[[nodiscard]] bool decode_private_key(private_key& key, der::cursor content);

// A PKCS#8 record whose algorithm is exactly rsaEncryption (parameters not examined) and whose private
// key octets start with an RSAPrivateKey SEQUENCE (bytes after it are not examined).
[[nodiscard]] bool private_key_from_pkcs8(private_key& key, const private_key_info& info);

// A whole DER RSAPublicKey, SEQUENCE { modulus INTEGER, publicExponent INTEGER }, filling `in`
// exactly. Being part of trust decisions, it is read as strict DER: shortest lengths, and both
// INTEGERs minimal, non-empty and not negative.
[[nodiscard]] bool decode_public_key(public_key& key, der::cursor in);

// A SubjectPublicKeyInfo whose algorithm is rsaEncryption (parameters not examined) and whose BIT
// STRING, with 0 unused bits, holds an RSAPublicKey as decode_public_key reads it. No size check.
[[nodiscard]] bool public_key_from_spki(public_key& key, const subject_public_key_info& spki);

// Appends the content of an RSAPrivateKey (version 0 and the eight INTEGERs, each written from its
// bytes in minimal form); the caller wraps it in a SEQUENCE. Further primes are never written.
void encode_private_key(array<unsigned char>& out, const private_key& key);

// Appends the whole DER RSAPublicKey SEQUENCE.
void encode_public_key(array<unsigned char>& out, const public_key& key);

// Algorithm rsaEncryption with NULL parameters, and the RSAPublicKey of the key's public half in a BIT
// STRING with 0 unused bits. Replaces every field of `out`.
void to_subject_public_key_info(const private_key& key, subject_public_key_info& out);
void to_subject_public_key_info(const public_key& key, subject_public_key_info& out);

} // namespace krel::public_key_cryptography::rsa
