#pragma once

// MD4 (RFC 1320), fed one byte at a time. Only reached through the hash computer by id, for the
// protocols that still name it.

#include "krel_hash_interface.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash::md4 {

// A plain value: copying it forks the running digest. One thread at a time.
class computer : public detail::byte_range_interface<computer> {
public:
    using byte_range_interface::finish;
    using byte_range_interface::update;
    static constexpr int digest_size = 16;
    static constexpr int block_size = 64;

    computer() { reset(); }
    computer(const computer&) = default;
    computer& operator=(const computer&) = default;
    // Clears the bit count, the block buffer and the chaining values.
    ~computer();

    computer& update(const unsigned char* data, std::size_t size);
    // Writes digest_size bytes to out and starts a new message.
    void finish(unsigned char* out);
    void reset();

private:
    void compress();

    std::uint32_t _h[4];
    std::uint32_t _bits[2]; // low word first
    unsigned char _buffer[64];
};

} // namespace krel::hash::md4
