#pragma once

// BLAKE2b (RFC 7693) with a digest of 1 to 64 bytes and an optional key of up to 64 bytes; sequential
// mode only (fan-out 1, depth 1, no salt or personalisation). Argon2 builds on it.

#include "krel_array.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash::blake2b {

// One thread at a time. Keeps its key so that reset starts a new keyed message; call clear (or let the
// destructor run) to forget it.
class computer {
public:
    static constexpr int max_digest_size = 64;
    static constexpr int max_key_size = 64;
    static constexpr int block_size = 128;

    // An unusable computer until init.
    computer() { clear(); }
    computer(int digest_size, const unsigned char* key, std::size_t key_size) { init(digest_size, key, key_size); }
    computer(const computer&) = default;
    computer& operator=(const computer&) = default;
    ~computer() { clear(); }

    // Throws krel::general_exception unless 1 <= digest_size <= 64 and key_size <= 64: the key block and
    // the digest have no room for more.
    void init(int digest_size, const unsigned char* key, std::size_t key_size);
    computer(int digest_size, array_const_ref<unsigned char> key) {
        init(digest_size, key.data(), static_cast<std::size_t>(key.size()));
    }
    computer& update(const unsigned char* data, std::size_t size);
    computer& update(array_const_ref<unsigned char> bytes) {
        return update(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    // Writes digest_size() bytes to out and starts a new message under the same key.
    void finish(unsigned char* out);
    void reset();
    // Zeroes every field, the key included.
    void clear();

    int digest_size() const { return _digest_size; }

private:
    void compress(bool final_block);

    std::uint64_t _counter;
    std::uint64_t _buffer[16];
    std::uint64_t _h[8];
    std::uint64_t _initial_counter;
    std::uint64_t _parameter;
    unsigned char _key_block[128];
    std::int32_t _digest_size;
};

} // namespace krel::hash::blake2b
