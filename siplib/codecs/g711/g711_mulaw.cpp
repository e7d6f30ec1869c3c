/*
 * Converts between mu-law bytes and 16-bit linear samples with one array lookup per element. Two
 * constexpr functions fill the expansion and compression tables, and the public functions only
 * index them, so calls share no mutable state and need no order. The pointer forms take their
 * count as given, while the span forms stop at the shorter span.
 */
#include "codecs/g711/g711_mulaw.h"

#include <algorithm>
#include <array>

namespace Codecs {
namespace {

// Both tables are built by the compiler, so they are constant data: nothing to initialise at run time
// and nothing for two threads to race over.
constexpr std::array<std::int16_t, 256> make_expansion_table() {
    std::array<std::int16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        // Undoes the line inversion, after which bit 7 set means negative. Byte 0x00 becomes 0xFF:
        // segment 7, step 15, magnitude 63 x 128 - 33 = 8031, value -32256.
        const int c = b ^ 0xFF;
        const int segment = (c >> 4) & 7;
        const int step = c & 15;
        // G.711's decoded magnitude on its 14-bit scale (0 to 8031), then our gain.
        const int magnitude = (2 * step + 33) * (1 << segment) - 33;
        const int value = magnitude * 32767 / 8158;
        table[static_cast<std::size_t>(b)] = static_cast<std::int16_t>((c & 0x80) ? -value : value);
    }
    return table;
}

constexpr std::array<std::uint8_t, 8192> make_compression_table() {
    std::array<std::uint8_t, 8192> table{};
    for (int i = 0; i < 8192; ++i) {
        // The lowest sample of the entry's bin of eight, decided three above it.
        const int lowest = i < 4096 ? 8 * i : 8 * i - 65536;
        // Sample 1000 falls in bin 125, so x = 1003, magnitude 249, biased 282, segment 3, step 1
        // and byte 0xCE, which expands to 992.
        const int x = lowest + 3;
        const int magnitude = (x < 0 ? -x : x) * 8158 / 32767;
        const int biased = magnitude + 33;
        int segment = 0;
        // The bias of 33 makes each segment start at a power of two. The largest biased value is
        // 8190, so segment 7 needs no clipping.
        while (segment < 7 && biased >= (64 << segment))
            ++segment;
        // The shift leaves 16 to 31 in segments 1 to 7, and the mask drops the leading one.
        const int step = (biased >> (segment + 1)) & 15;
        const int code = 16 * segment + step;
        // The bin nearest below zero has x = -5 and magnitude 1, hence step 1 and byte 0x7E; this
        // is why 0x7F never appears.
        table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >= 0 ? code ^ 0xFF : code ^ 0x7F);
    }
    return table;
}

constexpr std::array<std::int16_t, 256> expansion_table = make_expansion_table();
constexpr std::array<std::uint8_t, 8192> compression_table = make_compression_table();

} // namespace

std::int16_t mulaw_expand(std::uint8_t code) noexcept { return expansion_table[code]; }

std::uint8_t mulaw_compress(std::int16_t sample) noexcept {
    // The unsigned cast puts negative samples at entries 4096 to 8191; shifting the signed value
    // would give a negative index.
    return compression_table[static_cast<std::uint16_t>(sample) >> 3];
}

std::int32_t mulaw_decode_samples(const std::uint8_t* codes, std::int16_t* samples, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i)
        samples[i] = expansion_table[codes[i]];
    return count;
}

std::int32_t mulaw_encode_samples(const std::int16_t* samples, std::uint8_t* codes, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i)
        codes[i] = compression_table[static_cast<std::uint16_t>(samples[i]) >> 3];
    return count;
}

std::size_t mulaw_decode_samples(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) noexcept {
    // An empty span on either side gives zero, and nothing is read or written.
    const std::size_t n = std::min(codes.size(), samples.size());
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = expansion_table[codes[i]];
    return n;
}

std::size_t mulaw_encode_samples(std::span<const std::int16_t> samples, std::span<std::uint8_t> codes) noexcept {
    const std::size_t n = std::min(codes.size(), samples.size());
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = compression_table[static_cast<std::uint16_t>(samples[i]) >> 3];
    return n;
}

} // namespace Codecs
