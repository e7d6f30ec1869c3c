#pragma once

// RIPEMD-160 (the 1996 design, ISO/IEC 10118-3), fed one byte at a time. Only reached through the hash
// computer by id.

#include "krel_hash_interface.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash::ripemd160 {

// A plain value: copying it forks the running digest. One thread at a time.
class computer : public detail::byte_range_interface<computer> {
public:
    using byte_range_interface::finish;
    using byte_range_interface::update;
    static constexpr int digest_size = 20;
    static constexpr int block_size = 64;

    computer() { reset(); }
    computer(const computer&) = default;
    computer& operator=(const computer&) = default;
    // Clears the bit count, the block words and the chaining values.
    ~computer();

    computer& update(const unsigned char* data, std::size_t size);
    // Writes digest_size bytes to out and starts a new message.
    void finish(unsigned char* out);
    void reset();

private:
    void compress();

    std::uint64_t _bits;
    std::uint32_t _block[16]; // little-endian words of the current block
    std::uint32_t _h[5];
};

} // namespace krel::hash::ripemd160
