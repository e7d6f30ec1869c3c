/*
 * Derives a tag from a password by filling a large memory with blocks that depend on one another.
 * parameters::hash checks its limits, hashes all inputs into a 64-byte seed and expands that with
 * variable_hash into the first two blocks of each lane. compress then fills the rest, mixing each
 * block's predecessor with another block picked by pseudo-random words. Passes, slices and lanes
 * nest in that order because a block may use other lanes only where their segments are finished.
 * The lanes' last blocks are XORed and expanded into the tag.
 */
#include "krel_argon2.h"

#include "krel_exception.h"
#include "krel_hash_blake2b.h"

#include <cstring>

namespace krel::argon2 {

namespace {

using blake2b = ::krel::hash::blake2b::computer;

constexpr std::int32_t block_words = 128;
constexpr std::size_t block_bytes = 1024;

struct block {
    std::uint64_t v[block_words];
};

void put_le32(unsigned char* out, std::uint32_t x) noexcept {
    out[0] = static_cast<unsigned char>(x);
    out[1] = static_cast<unsigned char>(x >> 8);
    out[2] = static_cast<unsigned char>(x >> 16);
    out[3] = static_cast<unsigned char>(x >> 24);
}

void update_le32(blake2b& h, std::uint32_t x) {
    unsigned char bytes[4];
    put_le32(bytes, x);
    h.update(bytes, 4);
}

// The length in front keeps neighbouring inputs apart: password "ab" with salt "c" hashes
// differently from "a" with "bc", and an empty input still adds four zero bytes.
void update_with_length(blake2b& h, array_const_ref<unsigned char> bytes) {
    update_le32(h, static_cast<std::uint32_t>(bytes.size()));
    h.update(bytes);
}

// Words are little-endian whatever the host's byte order: bytes 01 02 followed by six zeros give
// 0x0201.
void block_from_bytes(block& b, const unsigned char* bytes) noexcept {
    for (std::int32_t i = 0; i < block_words; ++i) {
        std::uint64_t w = 0;
        for (int k = 7; k >= 0; --k)
            w = (w << 8) | bytes[8 * i + k];
        b.v[i] = w;
    }
}

void block_to_bytes(unsigned char* bytes, const block& b) noexcept {
    for (std::int32_t i = 0; i < block_words; ++i) {
        for (int k = 0; k < 8; ++k)
            bytes[8 * i + k] = static_cast<unsigned char>(b.v[i] >> (8 * k));
    }
}

// H' of RFC 9106 section 3.3 over the concatenation of up to two byte ranges.
void variable_hash(unsigned char* out, std::uint32_t length, array_const_ref<unsigned char> x1,
                   array_const_ref<unsigned char> x2 = {}) {
    if (length <= 64) {
        blake2b h(static_cast<int>(length), nullptr, 0);
        update_le32(h, length);
        h.update(x1).update(x2);
        h.finish(out);
        return;
    }
    unsigned char v[64];
    {
        blake2b h(64, nullptr, 0);
        update_le32(h, length);
        h.update(x1).update(x2);
        h.finish(v);
    }
    // Every digest but the last gives only its first 32 bytes. For 1024 bytes, 32 go out here, the
    // loop adds 29 times 32 and stops with 64 remaining; for 100 bytes it runs once and leaves 36.
    std::memcpy(out, v, 32);
    std::size_t written = 32;
    std::uint32_t remaining = length - 32;
    blake2b h64(64, nullptr, 0);
    while (remaining > 64) {
        h64.update(v, 64);
        h64.finish(v);
        std::memcpy(out + written, v, 32);
        written += 32;
        remaining -= 32;
    }
    blake2b last(static_cast<int>(remaining), nullptr, 0);
    last.update(v, 64);
    last.finish(out + written);
    hidden::secure_zero(v, sizeof v);
}

// n must be 1 to 63, since a shift by 64 is undefined.
inline std::uint64_t rotr(std::uint64_t x, int n) noexcept {
    return (x >> n) | (x << (64 - n));
}

// The BLAKE2b mixing with the products of the low halves, which makes every step cost a
// multiplication (RFC 9106 section 3.6).
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    return a + b + 2 * (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu);
}

inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) noexcept {
    a = mix(a, b);
    d = rotr(d ^ a, 32);
    c = mix(c, d);
    b = rotr(b ^ c, 24);
    a = mix(a, b);
    d = rotr(d ^ a, 16);
    c = mix(c, d);
    b = rotr(b ^ c, 63);
}

inline void permute(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                    std::uint64_t& v4, std::uint64_t& v5, std::uint64_t& v6, std::uint64_t& v7,
                    std::uint64_t& v8, std::uint64_t& v9, std::uint64_t& v10, std::uint64_t& v11,
                    std::uint64_t& v12, std::uint64_t& v13, std::uint64_t& v14, std::uint64_t& v15) noexcept {
    // Seen as a 4 x 4 matrix, the first four calls mix the columns and the last four the
    // diagonals, so the second group must follow the first.
    gb(v0, v4, v8, v12);
    gb(v1, v5, v9, v13);
    gb(v2, v6, v10, v14);
    gb(v3, v7, v11, v15);
    gb(v0, v5, v10, v15);
    gb(v1, v6, v11, v12);
    gb(v2, v7, v8, v13);
    gb(v3, v4, v9, v14);
}

// out = G(x, y), or out ^= G(x, y) when accumulate is set; 128 words each. out may be x or y.
void compress(const std::uint64_t* x, const std::uint64_t* y, std::uint64_t* out, bool accumulate) noexcept {
    block r;
    block q;
    // Both inputs are read in full before out is written, which is what lets out be x or y.
    for (std::int32_t i = 0; i < block_words; ++i)
        r.v[i] = q.v[i] = x[i] ^ y[i];
    std::uint64_t* v = q.v;
    for (std::int32_t i = 0; i < 8; ++i) {
        std::uint64_t* w = v + 16 * i;
        permute(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
                w[15]);
    }
    // The first round took 16 consecutive words at a time; this one takes pairs 16 words apart,
    // for i = 1 words 2, 3, 18, 19 up to 114, 115.
    for (std::int32_t i = 0; i < 8; ++i) {
        std::uint64_t* w = v + 2 * i;
        permute(w[0], w[1], w[16], w[17], w[32], w[33], w[48], w[49], w[64], w[65], w[80], w[81], w[96],
                w[97], w[112], w[113]);
    }
    if (accumulate) {
        for (std::int32_t i = 0; i < block_words; ++i)
            out[i] ^= q.v[i] ^ r.v[i];
    } else {
        for (std::int32_t i = 0; i < block_words; ++i)
            out[i] = q.v[i] ^ r.v[i];
    }
    hidden::secure_zero(&r, sizeof r);
    hidden::secure_zero(&q, sizeof q);
}

// The working memory: wiped before it goes back, whichever way the hash ends.
class memory_blocks {
public:
    explicit memory_blocks(std::size_t count) : _count(count) {
        _blocks = static_cast<block*>(hidden::array_allocate(count * block_bytes));
        // Pass 0 XORs its results into these blocks, so the zeros make it a plain write; without
        // them the tag would depend on leftover memory.
        std::memset(static_cast<void*>(_blocks), 0, count * block_bytes);
    }
    ~memory_blocks() { hidden::array_free(_blocks, _count * block_bytes); }
    memory_blocks(const memory_blocks&) = delete;
    memory_blocks& operator=(const memory_blocks&) = delete;

    block& at(std::uint32_t lane, std::uint32_t index, std::uint32_t lane_length) noexcept {
        return _blocks[static_cast<std::size_t>(lane) * lane_length + index];
    }

private:
    block* _blocks;
    std::size_t _count;
};

void check(bool condition, const char* message) {
    if (!condition)
        throw_general_exception(message, KREL_LOCATION);
}

} // namespace

array_const_ref<char> type_name(type value) noexcept {
    switch (value) {
    case type::argon2d:
        return "Argon2d";
    case type::argon2i:
        return "Argon2i";
    }
    return {};
}

array_ref<unsigned char> parameters::hash(array_ref<unsigned char> out,
                                          array_const_ref<unsigned char> password,
                                          array_const_ref<unsigned char> salt,
                                          array_const_ref<unsigned char> secret,
                                          array_const_ref<unsigned char> associated_data) {
    const std::uint32_t p = lanes;
    const std::uint32_t m = memory;
    const std::uint32_t t = passes;
    check(p >= 1 && p <= max_lanes, "Argon2 lanes out of range");
    // At least 8 blocks per lane give segments of two or more blocks, so the area computed below
    // is at least 1 and area - 1 cannot wrap.
    check(m >= 8 * static_cast<std::uint64_t>(p) && m <= max_memory_kib, "Argon2 memory out of range");
    // The product is taken in 64 bits: 2^21 passes over 2^21 KiB would wrap to 0 in 32 bits and
    // pass the test.
    check(t >= 1 && static_cast<std::uint64_t>(t) * m <= max_work_kib, "Argon2 passes out of range");
    check(!out.empty(), "Argon2 tag length out of range");
    const auto tag_length = static_cast<std::uint32_t>(out.size());
    const auto kind = static_cast<std::uint32_t>(type);
    const bool independent = type == argon2::type::argon2i;

    // Words can be read before the first address block is made, so without this the tag would
    // depend on the previous hash of the same object.
    if (independent)
        std::memset(address_scratch, 0, sizeof address_scratch);

    // Memory is rounded down to whole segments: m = 100 with p = 3 gives q = 32, s = 8 and total =
    // 96. H0 still takes the m asked for, so 96 and 100 give different tags.
    const std::uint32_t q = 4 * (m / (4 * p)); // lane length
    const std::uint32_t s = q / 4;             // segment length
    const std::uint32_t total = p * q;
    memory_blocks memory_area(total);

    unsigned char h0[72]; // H0, then the block index and lane for the first blocks
    {
        blake2b h(64, nullptr, 0);
        update_le32(h, p);
        update_le32(h, tag_length);
        update_le32(h, m);
        update_le32(h, t);
        update_le32(h, version);
        update_le32(h, kind);
        update_with_length(h, password);
        update_with_length(h, salt);
        update_with_length(h, secret);
        update_with_length(h, associated_data);
        h.finish(h0);
    }
    unsigned char bytes[block_bytes];
    for (std::uint32_t lane = 0; lane < p; ++lane) {
        for (std::uint32_t j = 0; j < 2; ++j) {
            put_le32(h0 + 64, j);
            put_le32(h0 + 68, lane);
            variable_hash(bytes, block_bytes, array_const_ref<unsigned char>(h0, 72));
            block_from_bytes(memory_area.at(lane, j, q), bytes);
        }
    }
    hidden::secure_zero(h0, sizeof h0);

    std::uint64_t* const scratch = address_scratch;
    const block zero{};
    block input{};
    for (std::uint32_t r = 0; r < t; ++r) {
        for (std::uint32_t slice = 0; slice < 4; ++slice) {
            for (std::uint32_t k = 0; k < p; ++k) {
                const std::uint32_t first = (r == 0 && slice == 0) ? 2 : slice * s;
                for (std::uint32_t j = first; j < (slice + 1) * s; ++j) {
                    const std::uint32_t jj = j % s;
                    std::uint64_t pseudo_random;
                    // Block 0 is computed here only from pass 1 on, where its predecessor is the
                    // lane's last block.
                    const block& previous = memory_area.at(k, j == 0 ? q - 1 : j - 1, q);
                    if (independent) {
                        // Unlike RFC 9106, the segment of pass 0, slice 0 starts at block 2 without
                        // making an address block (unless asked to): stored data were derived this way.
                        if (jj % 128 == 0 || (rfc9106_addressing && r == 0 && slice == 0 && j == first)) {
                            // The addresses come from the position and the parameters alone, not
                            // from the password. The counter in v[6] starts at 1 and rises every
                            // 128 blocks: jj = 0 or 2 gives 1, jj = 128 gives 2.
                            input = block{};
                            input.v[0] = r;
                            input.v[1] = k;
                            input.v[2] = slice;
                            input.v[3] = total;
                            input.v[4] = t;
                            input.v[5] = kind;
                            input.v[6] = jj / 128 + 1;
                            compress(zero.v, input.v, scratch, false);
                            compress(zero.v, scratch, scratch, false);
                        }
                        pseudo_random = scratch[jj % 128];
                    } else {
                        pseudo_random = previous.v[0];
                    }
                    const auto j1 = static_cast<std::uint32_t>(pseudo_random);
                    const auto j2 = static_cast<std::uint32_t>(pseudo_random >> 32);
                    const std::uint32_t ref_lane = (r == 0 && slice == 0) ? k : j2 % p;
                    // The blocks this one may reference: finished segments, and in its own lane the
                    // blocks before the previous one; a block at the start of a segment may not
                    // reference the last block of another lane's previous segment.
                    const std::uint32_t finished = r == 0 ? slice * s : 3 * s;
                    // With s = 8 in pass 1, slice 2, jj = 3 gives 24 + 3 - 1 = 26 blocks in the
                    // own lane and 24 in another; jj = 0 gives 23 in both.
                    const std::uint64_t area = ref_lane == k ? std::uint64_t{finished} + jj - 1
                                                             : std::uint64_t{finished} - (jj == 0 ? 1 : 0);
                    // After pass 0 the window opens at the oldest finished segment, the one after
                    // the current slice, and wraps round the lane.
                    const std::uint32_t start = (r == 0 || slice == 3) ? 0 : (slice + 1) * s;
                    // Squaring j1 favours recent blocks, and as x is below 2^32, offset stays
                    // within 0 to area - 1. With area = 26, start = 24 and q = 32, j1 = 0 gives
                    // offset 25 and z = 49 % 32 = 17, the newest block; j1 = 2^31 gives x = 2^30,
                    // offset 19 and z = 11.
                    const std::uint64_t x = (static_cast<std::uint64_t>(j1) * j1) >> 32;
                    const std::uint64_t offset = area - 1 - ((area * x) >> 32);
                    const auto z = static_cast<std::uint32_t>((start + offset) % q);
                    compress(previous.v, memory_area.at(ref_lane, z, q).v, memory_area.at(k, j, q).v, true);
                }
            }
        }
    }
    hidden::secure_zero(&input, sizeof input);

    block c = memory_area.at(0, q - 1, q);
    for (std::uint32_t lane = 1; lane < p; ++lane) {
        const block& last = memory_area.at(lane, q - 1, q);
        for (std::int32_t i = 0; i < block_words; ++i)
            c.v[i] ^= last.v[i];
    }
    block_to_bytes(bytes, c);
    // The length is hashed along with the block and entered H0 too, so a 16-byte tag is not the
    // start of a 32-byte one.
    variable_hash(out.data(), tag_length, array_const_ref<unsigned char>(bytes, block_bytes));
    hidden::secure_zero(&c, sizeof c);
    hidden::secure_zero(bytes, sizeof bytes);
    return out;
}

} // namespace krel::argon2
