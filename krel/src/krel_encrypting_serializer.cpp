/*
 * Puts AES counter mode between a caller and an owned stream by keeping one position that the
 * stream and the keystream share. The sink and source adapters build the common base with the key,
 * take over the stream and then call attach, which must run before any transfer. Bytes moved
 * advance cipher and position together; where the two part, after a short write, an exception or a
 * seek, seek_keystream rebuilds the counter from the position.
 */
#include "krel_encrypting_serializer.h"

#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_random_fortuna.h"

#include <cstring>

namespace krel {

namespace hidden {

namespace {

array_const_ref<unsigned char> checked_key(array_const_ref<unsigned char> key) {
    // Runs inside the initializer of _cipher, so a bad length throws before the cipher sees the
    // key.
    KREL_THROW_IF(!encrypting_serializer::is_valid_key_size(key.size()));
    return key;
}

} // namespace

template <class Cipher>
encrypting_serializer_common<Cipher>::encrypting_serializer_common(array_const_ref<unsigned char> key)
    : _cipher(checked_key(key)) {}

template <class Cipher> void encrypting_serializer_common<Cipher>::attach(commonlizer* stream) {
    KREL_THROW_IF(stream == nullptr);
    _stream = stream;
    seekable* s = stream->as_seekable();
    // seek_by(0) moves nothing and returns the current position. At 0 the keystream is left alone,
    // which relies on a freshly keyed cipher standing at counter zero.
    _position = s != nullptr ? s->seek_by(0) : 0;
    if (_position != 0)
        seek_keystream(_position);
}

// Position 37 gives block counter 37 / 16 = 2, stored big-endian in the last 8 bytes, and 37 % 16
// = 5 bytes to skip.
template <class Cipher> void encrypting_serializer_common<Cipher>::seek_keystream(std::int64_t position) {
    unsigned char counter[16] = {};
    bytes::store_be64(counter + 8, static_cast<std::uint64_t>(position / 16));
    // Setting the counter drops whatever keystream was left over.
    _cipher.set_counter(counter, sizeof counter);
    const std::size_t skip = static_cast<std::size_t>(position % 16);
    if (skip != 0) {
        unsigned char discard[16] = {};
        // Enciphering zeros uses up the skipped bytes and leaves raw keystream in discard, hence
        // the wipe.
        _cipher.encrypt_in_place(discard, skip);
        bytes::wipe_object(discard);
    }
    bytes::wipe_object(counter);
}

template <class Cipher> seekable* encrypting_serializer_common<Cipher>::stream_seekable() const {
    seekable* s = _stream != nullptr ? _stream->as_seekable() : nullptr;
    KREL_THROW_IF(s == nullptr);
    return s;
}

// Uses the position the stream reports, not the one requested. When it is unchanged, the partly
// used keystream block stays valid and no reset is needed.
template <class Cipher> std::int64_t encrypting_serializer_common<Cipher>::follow(std::int64_t new_position) {
    if (new_position != _position) {
        _position = new_position;
        seek_keystream(new_position);
    }
    return new_position;
}

template <class Cipher> std::int64_t encrypting_serializer_common<Cipher>::seek_to(std::int64_t position) {
    return follow(stream_seekable()->seek_to(position));
}

template <class Cipher> std::int64_t encrypting_serializer_common<Cipher>::seek_by(std::int64_t offset) {
    return follow(stream_seekable()->seek_by(offset));
}

template <class Cipher>
std::int64_t encrypting_serializer_common<Cipher>::seek_from_end(std::int64_t offset) {
    return follow(stream_seekable()->seek_from_end(offset));
}

// ---- sinks

template <class Cipher>
ctr_serializer<Cipher>::ctr_serializer(serializer2 stream, array_const_ref<unsigned char> key)
    : encrypting_serializer_common<Cipher>(key), _sink(std::move(stream)) {
    this->attach(_sink.get());
}

template <class Cipher> std::int32_t ctr_serializer<Cipher>::write(array_const_ref<unsigned char> bytes) {
    const std::int32_t n = bytes.size();
    if (_scratch.size() < n)
        _scratch.resize(n);
    if (n > 0) {
        std::memcpy(_scratch.data(), bytes.data(), static_cast<std::size_t>(n));
        this->_cipher.encrypt_in_place(_scratch.data(), static_cast<std::size_t>(n));
    }
    std::int32_t written;
    try {
        written = _sink.write(array_const_ref<unsigned char>(_scratch.data(), n));
    } catch (...) {
        // How much a failing sink took is unknown; the keystream goes back to the last known position
        // so that it at least never runs ahead of it.
        this->seek_keystream(this->_position);
        throw;
    }
    if (written > 0)
        this->_position += written;
    // The cipher has advanced by n but the stream took fewer. From position 0 with n = 100 and
    // written = 40, the keystream goes back to 40: counter 2, 8 bytes skipped. A negative result
    // leaves the position alone and takes back all n.
    if (written < n)
        this->seek_keystream(this->_position);
    return written;
}

template <class Cipher> seekable* ctr_serializer<Cipher>::as_seekable() {
    // Hands out the adapter and not the sink's own seekable, through which the stream would move
    // without the keystream.
    return _sink.as_seekable() != nullptr ? this : nullptr;
}

template <class Cipher> optional<std::int64_t> ctr_serializer<Cipher>::remaining_size() {
    return _sink.remaining_size();
}

// ---- sources

template <class Cipher>
ctr_deserializer<Cipher>::ctr_deserializer(deserializer2 stream, array_const_ref<unsigned char> key)
    : encrypting_serializer_common<Cipher>(key), _source(std::move(stream)) {
    this->attach(_source.get());
}

template <class Cipher> std::int32_t ctr_deserializer<Cipher>::read(array_ref<unsigned char> buffer) {
    const std::int32_t n = _source.read(buffer);
    if (n < 1)
        return n;
    this->_position += n;
    // Encrypting and decrypting in counter mode are the same XOR, so the deciphering variants use
    // this call too. Only the n bytes that arrived consume keystream, which keeps it aligned after
    // a short read.
    this->_cipher.encrypt_in_place(buffer.data(), static_cast<std::size_t>(n));
    return n;
}

template <class Cipher> seekable* ctr_deserializer<Cipher>::as_seekable() {
    return _source.as_seekable() != nullptr ? this : nullptr;
}

template <class Cipher> optional<std::int64_t> ctr_deserializer<Cipher>::remaining_size() {
    return _source.remaining_size();
}

// The member templates are defined in this source file, so another cipher type needs its own lines
// here to link.
template class encrypting_serializer_common<ctr_encryptor>;
template class encrypting_serializer_common<ctr_decryptor>;
template class ctr_serializer<ctr_encryptor>;
template class ctr_serializer<ctr_decryptor>;
template class ctr_deserializer<ctr_encryptor>;
template class ctr_deserializer<ctr_decryptor>;

} // namespace hidden

array<unsigned char, 32> encrypting_serializer::generate_key(std::int32_t key_size) {
    // Must come first: a size above 32 would overrun the local buffer below.
    throw_general_exception_if(!is_valid_key_size(key_size), "!is_valid_key_size(key_size)", KREL_LOCATION);
    array<unsigned char, 32> key;
    unsigned char bytes[32];
    random::secure_bytes(bytes, static_cast<std::size_t>(key_size));
    key.append(array_const_ref<unsigned char>(bytes, key_size));
    hidden::bytes::wipe_object(bytes);
    return key;
}

} // namespace krel
