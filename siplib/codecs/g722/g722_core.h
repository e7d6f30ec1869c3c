#pragma once

// The G.722 wideband coder at 64 kbit/s (16 kHz samples, one byte per two samples): a quadrature-mirror
// filter pair splits the signal into a lower and a higher sub-band, coded with 6-bit and 2-bit
// backward-adaptive ADPCM; the decoder also reads 56 and 48 kbit/s streams (5 or 4 lower-band bits).
// Fixed-point arithmetic saturates at every step as ITU-T G.722 specifies it, so the bytes and samples
// are those of the standard's reference arithmetic.
//
// Every byte value is a valid code, so any payload decodes; a lost or damaged byte only disturbs the
// adaptive state for a while, as on a noisy line. A state belongs to one coder direction and one thread
// at a time; the functions keep no data besides constant tables and allocate nothing.

#include <cstdint>
#include <span>

namespace Codecs {

// One sub-band's ADPCM state. Arrays a and b are used from index 1 (a1, a2, b1..b6); d[0] is the
// newest quantised difference, p the partial reconstructed signal (difference plus zero-section
// estimate), r the reconstructed signal (difference plus signal estimate), newest first.
struct g722_band_state {
    std::int32_t a[3];
    std::int32_t b[7];
    std::int32_t det;      // quantiser scale factor
    std::int32_t d[7];
    std::int32_t nb;       // logarithmic scale factor
    std::int32_t p[3];
    std::int32_t r[3];
    std::int32_t s;        // signal estimate
    std::int32_t sp;       // pole-section estimate
    std::int32_t sz;       // zero-section estimate
};

struct g722_core_state {
    g722_band_state lower;
    g722_band_state higher;
    // The QMF delay lines, emptied on their first use after a reset (armed 0).
    std::int32_t tx_armed;
    std::int32_t tx[24];
    std::int32_t rx_armed;
    std::int32_t rx[24];
};

// Every field to zero. Returns the state.
g722_core_state* g722_core_clear(g722_core_state* state) noexcept;
// Encoder and decoder reset: ADPCM fields to zero except the scale factors (lower 32, higher 8); the
// direction's filter is disarmed. Return the state.
g722_core_state* g722_core_reset_tx(g722_core_state* state) noexcept;
g722_core_state* g722_core_reset_rx(g722_core_state* state) noexcept;

// Codes count / 2 sample pairs into as many bytes and returns that number; an odd last sample is
// ignored, a count below 2 writes nothing and leaves the state as it was. The caller provides count / 2
// bytes at `out`.
std::int32_t g722_core_encode_block(g722_core_state* state, const std::int16_t* samples, std::int32_t count,
                                    std::uint8_t* out) noexcept;

// Decodes each of `length` bytes into two samples and returns 2 x length; a length of zero or less writes
// nothing and leaves the state as it was. Mode 0 or 1 reads 64 kbit/s, 2 reads 56 kbit/s (the upper 5
// lower-band bits), anything else 48 kbit/s (the upper 4). The caller provides 2 x length samples.
std::int32_t g722_core_decode_block(g722_core_state* state, const std::uint8_t* codes, std::int32_t length,
                                    std::int16_t* out, std::int32_t mode) noexcept;

// Bounded forms for payloads of any size: code as many whole pairs or bytes as both spans hold and
// return the number of bytes (encode) or samples (decode) written.
std::size_t g722_core_encode_block(g722_core_state* state, std::span<const std::int16_t> samples,
                                   std::span<std::uint8_t> out) noexcept;
std::size_t g722_core_decode_block(g722_core_state* state, std::span<const std::uint8_t> codes,
                                   std::span<std::int16_t> out, std::int32_t mode) noexcept;

} // namespace Codecs
