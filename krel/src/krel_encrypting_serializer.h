#pragma once

// Stream adapters that put AES in counter mode between a caller and an owned byte stream, keyed by the
// byte position in the stream, so that encrypted files and transfers are written, read and sought like
// plain ones:
//
//   krel::encrypting_serializer    over a sink:   enciphers what the caller writes
//   krel::decrypting_serializer    over a sink:   deciphers what the caller writes
//   krel::encrypting_deserializer  over a source: enciphers what the caller reads
//   krel::decrypting_deserializer  over a source: deciphers what the caller reads
//
// Keystream: the byte at stream position P is combined with byte P mod 16 of AES(key, {8 zero bytes,
// P div 16 as 64-bit big-endian}). There is no nonce: a key serves one stream, and rewriting a position
// with other bytes under the same key gives the keystream away, so every stream gets a key of its own
// (generate_key). The adapters add no integrity protection: changed ciphertext deciphers to changed
// plaintext without an error.
//
// Each adapter owns its stream and follows its position: it starts where the stream stands, short writes
// and failed reads keep the keystream aligned with the bytes really moved, and seeks pass to the stream.
// The type-erased handles hold them as krel::serializer2::make<krel::encrypting_serializer>(...) and
// the like. No locks: an adapter belongs to one thread at a time. Destruction wipes the key schedule,
// the counter and the scratch buffer.

#include "krel_array.h"
#include "krel_block_cipher_mode_of_operation.h"
#include "krel_byte_buffer.h"
#include "krel_optional.h"
#include "krel_serializer.h"

#include <cstdint>

namespace krel {

namespace hidden {

// The position, the cipher and the seeking shared by the four adapters; Cipher is the counter-mode
// encryptor or decryptor (the transformation is the same).
template <class Cipher> class encrypting_serializer_common : public seekable {
public:
    // Forwarded to the stream's seekable side; the new position. Throws krel::general_exception when the
    // stream cannot seek (as_seekable() is null then).
    std::int64_t seek_to(std::int64_t position) override;
    std::int64_t seek_by(std::int64_t offset) override;
    std::int64_t seek_from_end(std::int64_t offset) override;

    // The stream position the keystream stands at.
    std::int64_t position() const noexcept { return _position; }

    // The adapter keeps a pointer to the stream it owns, so it stays where it was built.
    encrypting_serializer_common(const encrypting_serializer_common&) = delete;
    encrypting_serializer_common& operator=(const encrypting_serializer_common&) = delete;

protected:
    // Throws krel::general_exception unless the key has 16, 24 or 32 bytes.
    explicit encrypting_serializer_common(array_const_ref<unsigned char> key);

    // Takes the owned stream's common side (throws krel::general_exception when it is null) and starts
    // at the stream's current position (0 when it cannot seek).
    void attach(commonlizer* stream);
    // Makes the next transformed byte the keystream byte of `position`.
    void seek_keystream(std::int64_t position);
    seekable* stream_seekable() const;
    // Takes the position a seek of the stream gave.
    std::int64_t follow(std::int64_t new_position);

    Cipher _cipher;
    std::int64_t _position = 0;
    commonlizer* _stream = nullptr;
};

template <class Cipher> class ctr_serializer : public encrypting_serializer_common<Cipher> {
public:
    ctr_serializer(serializer2 stream, array_const_ref<unsigned char> key);

    // Transforms a copy of the bytes (the caller's stay untouched) and writes it; returns the count the
    // stream took.
    std::int32_t write(array_const_ref<unsigned char> bytes);
    // This adapter when the stream can seek, else null.
    seekable* as_seekable();
    optional<std::int64_t> remaining_size();

private:
    serializer2 _sink;
    // Grows to the largest write, never shrinks.
    sensitive_pod_buffer<unsigned char> _scratch;
};

template <class Cipher> class ctr_deserializer : public encrypting_serializer_common<Cipher> {
public:
    ctr_deserializer(deserializer2 stream, array_const_ref<unsigned char> key);

    // Reads into the range and transforms what arrived in place; returns the stream's count (a count
    // below 1 is returned unchanged, nothing transformed).
    std::int32_t read(array_ref<unsigned char> buffer);
    seekable* as_seekable();
    optional<std::int64_t> remaining_size();

private:
    deserializer2 _source;
};

using ctr_encryptor = block_cipher_mode_of_operation::hidden::ctr_runtime_selector::encryptor;
using ctr_decryptor = block_cipher_mode_of_operation::hidden::ctr_runtime_selector::decryptor;

} // namespace hidden

class encrypting_serializer final : public hidden::ctr_serializer<hidden::ctr_encryptor> {
public:
    using hidden::ctr_serializer<hidden::ctr_encryptor>::ctr_serializer;

    // 16, 24 and 32 (AES-128, -192, -256).
    static bool is_valid_key_size(std::int32_t key_size) noexcept {
        return key_size == 16 || key_size == 24 || key_size == 32;
    }
    // key_size random bytes from the secure generator. Throws krel::general_exception
    // "!is_valid_key_size(key_size)" for any other size.
    static array<unsigned char, 32> generate_key(std::int32_t key_size);
};

class decrypting_serializer final : public hidden::ctr_serializer<hidden::ctr_decryptor> {
public:
    using hidden::ctr_serializer<hidden::ctr_decryptor>::ctr_serializer;
};

class encrypting_deserializer final : public hidden::ctr_deserializer<hidden::ctr_encryptor> {
public:
    using hidden::ctr_deserializer<hidden::ctr_encryptor>::ctr_deserializer;
};

class decrypting_deserializer final : public hidden::ctr_deserializer<hidden::ctr_decryptor> {
public:
    using hidden::ctr_deserializer<hidden::ctr_decryptor>::ctr_deserializer;
};

} // namespace krel
