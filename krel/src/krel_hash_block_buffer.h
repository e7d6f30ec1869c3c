#pragma once

// The buffering shared by the Merkle-Damgard digests that count whole blocks (MD5, SHA-1, SHA-2):
// partial blocks are kept, whole blocks are compressed straight from the caller's memory.

#include "krel_crypto_bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krel::hash::detail {

template <int BlockSize>
struct block_buffer {
    std::int32_t position = 0;
    unsigned char buffer[BlockSize] = {};
    std::uint64_t blocks = 0;

    // compress(const unsigned char* blocks, std::size_t count)
    template <class Compress>
    void update(const unsigned char* data, std::size_t n, Compress&& compress) {
        if (n == 0)
            return;
        // Between calls the fill position is always inside the block.
        if (position < 0 || position >= BlockSize)
            __builtin_unreachable();
        const std::size_t room = BlockSize - position;
        if (position > 0 && n < room) {
            std::memcpy(buffer + position, data, n);
            position += static_cast<std::int32_t>(n);
            return;
        }
        if (position > 0) {
            std::memcpy(buffer + position, data, room);
            data += room;
            n -= room;
            ++blocks;
            compress(buffer, 1);
            position = 0;
        }
        const std::size_t whole = n / BlockSize;
        if (whole != 0) {
            blocks += whole;
            compress(data, whole);
            data += whole * BlockSize;
            n -= whole * BlockSize;
        }
        std::memcpy(buffer, data, n);
        position = static_cast<std::int32_t>(n);
    }

    template <class Compress>
    void put(unsigned char b, Compress&& compress) {
        buffer[position] = b;
        if (position == BlockSize - 1) {
            ++blocks;
            compress(buffer, 1);
            position = 0;
        } else {
            ++position;
        }
    }

    // Pads the message and compresses the final block(s); the length is stored in the last 8 bytes
    // of the block (for 128-byte blocks the upper half of the 128-bit length field stays zero).
    template <class Compress>
    void finish(bool big_endian_length, Compress&& compress) {
        const std::uint64_t bits = (blocks * BlockSize + static_cast<std::uint64_t>(position)) * 8;
        constexpr int length_start = BlockSize == 64 ? 56 : 112;
        buffer[position++] = 0x80;
        if (position > length_start) {
            std::memset(buffer + position, 0, BlockSize - position);
            compress(buffer, 1);
            position = 0;
        }
        std::memset(buffer + position, 0, BlockSize - 8 - position);
        if (big_endian_length)
            hidden::bytes::store_be64(buffer + BlockSize - 8, bits);
        else
            hidden::bytes::store_le64(buffer + BlockSize - 8, bits);
        compress(buffer, 1);
    }

    void clear() {
        position = 0;
        blocks = 0;
        hidden::bytes::wipe(buffer, sizeof buffer);
    }
};

} // namespace krel::hash::detail
