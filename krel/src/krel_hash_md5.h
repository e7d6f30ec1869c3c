#pragma once

// MD5 (RFC 1321). Kept for the protocols that still name it (digest authentication, STUN long-term
// credentials, the oldest TLS transcripts); never for new security decisions.

#include "krel_hash_block_buffer.h"

#include "krel_hash_interface.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash::md5 {

// A plain value: copying it forks the running digest. One thread at a time.
class computer_optimized : public detail::byte_range_interface<computer_optimized> {
public:
    using byte_range_interface::finish;
    using byte_range_interface::update;
    static constexpr int digest_size = 16;
    static constexpr int block_size = 64;

    computer_optimized() { reset(); }
    computer_optimized(const computer_optimized&) = default;
    computer_optimized& operator=(const computer_optimized&) = default;
    // Leaves no message bytes or chaining values behind.
    ~computer_optimized();

    computer_optimized& update(const unsigned char* data, std::size_t size);
    void put(unsigned char byte);
    // Writes digest_size bytes to out and starts a new message.
    void finish(unsigned char* out);
    void reset();

private:
    detail::block_buffer<64> _state;
    std::uint32_t _h[4];
};

} // namespace krel::hash::md5
