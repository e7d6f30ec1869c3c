#pragma once

// The SHA-2 family (FIPS 180-4): SHA-224 and SHA-256 share the 32-bit engine, SHA-384, SHA-512,
// SHA-512/224 and SHA-512/256 the 64-bit one; each differs only in its initial values and in how much
// of the chaining state it writes out.

#include "krel_hash_block_buffer.h"
#include "krel_hash_interface.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash::detail {

// The portable compression functions.
void sha256_compress(std::uint32_t h[8], const unsigned char* blocks, std::size_t count);
void sha512_compress(std::uint64_t h[8], const unsigned char* blocks, std::size_t count);

// SHA-256 compression on the SHA extensions; only to be called when
// cpu::supports(cpu::sha_ni_requirement). Gives the same chaining values as sha256_compress.
void sha256_compress_sha_ni(std::uint32_t h[8], const unsigned char* blocks, std::size_t count);

using sha256_compress_function = void (*)(std::uint32_t h[8], const unsigned char* blocks, std::size_t count);
// The SHA extensions' compression when the processor has them (and no test restriction hides them),
// the portable one otherwise; asks the probe on every call.
sha256_compress_function sha256_compress_for_this_processor();

extern const std::uint32_t sha224_initial[8];
extern const std::uint32_t sha256_initial[8];
extern const std::uint64_t sha384_initial[8];
extern const std::uint64_t sha512_initial[8];
extern const std::uint64_t sha512_224_initial[8];
extern const std::uint64_t sha512_256_initial[8];

// A plain value: copying it forks the running digest (and keeps the compression chosen at
// construction: the SHA extensions when the processor has them). One thread at a time. Destruction
// leaves no message bytes or chaining values behind.
template <int DigestSize, const std::uint32_t (&Initial)[8]>
class sha2_32_computer : public byte_range_interface<sha2_32_computer<DigestSize, Initial>> {
public:
    using byte_range_interface<sha2_32_computer>::finish;
    using byte_range_interface<sha2_32_computer>::update;
    static constexpr int digest_size = DigestSize;
    static constexpr int block_size = 64;

    sha2_32_computer() : _compress(sha256_compress_for_this_processor()) { reset(); }
    sha2_32_computer(const sha2_32_computer&) = default;
    sha2_32_computer& operator=(const sha2_32_computer&) = default;
    // The whole state through the wipe the optimiser cannot drop.
    ~sha2_32_computer() { hidden::bytes::wipe(this, sizeof *this); }

    sha2_32_computer& update(const unsigned char* data, std::size_t size) {
        _state.update(data, size, [this](const unsigned char* p, std::size_t n) { _compress(_h, p, n); });
        return *this;
    }
    void put(unsigned char byte) {
        _state.put(byte, [this](const unsigned char* p, std::size_t n) { _compress(_h, p, n); });
    }
    // Writes digest_size bytes to out and starts a new message.
    void finish(unsigned char* out) {
        _state.finish(true, [this](const unsigned char* p, std::size_t n) { _compress(_h, p, n); });
        for (int i = 0; i < DigestSize / 4; ++i)
            hidden::bytes::store_be32(out + 4 * i, _h[i]);
        reset();
    }
    void reset() {
        _state.clear();
        for (int i = 0; i < 8; ++i)
            _h[i] = Initial[i];
    }

    // True when the SHA extensions do the compression.
    bool is_accelerated() const { return _compress == &sha256_compress_sha_ni; }

private:
    block_buffer<64> _state;
    std::uint32_t _h[8];
    sha256_compress_function _compress;
};

template <int DigestSize, const std::uint64_t (&Initial)[8]>
class sha2_64_computer : public byte_range_interface<sha2_64_computer<DigestSize, Initial>> {
public:
    using byte_range_interface<sha2_64_computer>::finish;
    using byte_range_interface<sha2_64_computer>::update;
    static constexpr int digest_size = DigestSize;
    static constexpr int block_size = 128;

    sha2_64_computer() { reset(); }
    sha2_64_computer(const sha2_64_computer&) = default;
    sha2_64_computer& operator=(const sha2_64_computer&) = default;
    ~sha2_64_computer() { hidden::bytes::wipe(this, sizeof *this); }

    sha2_64_computer& update(const unsigned char* data, std::size_t size) {
        _state.update(data, size, [this](const unsigned char* p, std::size_t n) { sha512_compress(_h, p, n); });
        return *this;
    }
    void put(unsigned char byte) {
        _state.put(byte, [this](const unsigned char* p, std::size_t n) { sha512_compress(_h, p, n); });
    }
    // Writes digest_size bytes to out and starts a new message. SHA-512/224 ends in half a word.
    void finish(unsigned char* out) {
        _state.finish(true, [this](const unsigned char* p, std::size_t n) { sha512_compress(_h, p, n); });
        unsigned char last[8];
        int i = 0;
        for (; i < DigestSize / 8; ++i)
            hidden::bytes::store_be64(out + 8 * i, _h[i]);
        if constexpr (DigestSize % 8 != 0) {
            hidden::bytes::store_be64(last, _h[i]);
            std::memcpy(out + 8 * i, last, DigestSize % 8);
            hidden::bytes::wipe(last, sizeof last);
        }
        reset();
    }
    void reset() {
        _state.clear();
        for (int i = 0; i < 8; ++i)
            _h[i] = Initial[i];
    }

private:
    block_buffer<128> _state;
    std::uint64_t _h[8];
};

} // namespace krel::hash::detail

namespace krel::hash::sha224 {
using computer_optimized = detail::sha2_32_computer<28, detail::sha224_initial>;
}
namespace krel::hash::sha256 {
using computer_optimized = detail::sha2_32_computer<32, detail::sha256_initial>;
}
namespace krel::hash::sha384 {
using computer_optimized = detail::sha2_64_computer<48, detail::sha384_initial>;
}
namespace krel::hash::sha512 {
using computer_optimized = detail::sha2_64_computer<64, detail::sha512_initial>;
}
namespace krel::hash::sha512_224 {
using computer_optimized = detail::sha2_64_computer<28, detail::sha512_224_initial>;
}
namespace krel::hash::sha512_256 {
using computer_optimized = detail::sha2_64_computer<32, detail::sha512_256_initial>;
}
