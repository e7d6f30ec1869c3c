#pragma once

// The mu-law sample coder of the PCMU payload and the recorder's mu-law files: one byte per 16-bit
// sample, stateless, by lookups in two constant tables.
//
// The tables keep G.711's segment layout (sign, 8 segments of 16 steps, every bit inverted on the
// line) but map full scale to +-32256 rather than G.711's +-32124: the 14-bit magnitudes are scaled by
// 32767/8158 on decoding and by the inverse on encoding, where the three low bits of a sample are
// ignored. Payloads stay G.711 bytes; only the linear scale differs by under 0.5%.
//
// Reentrant, no allocation, any thread.

#include <cstdint>
#include <span>

namespace Codecs {

// samples[i] = the linear value of codes[i], for i in [0, count); a count of zero or less writes
// nothing. Returns count unchanged. The caller provides `count` elements at both pointers.
std::int32_t mulaw_decode_samples(const std::uint8_t* codes, std::int16_t* samples, std::int32_t count) noexcept;

// codes[i] = the mu-law code of samples[i], for i in [0, count); a count of zero or less writes nothing.
// Returns count unchanged. The caller provides `count` elements at both pointers. Never produces 0x7F.
std::int32_t mulaw_encode_samples(const std::int16_t* samples, std::uint8_t* codes, std::int32_t count) noexcept;

// Bounded forms for payloads of any size: code min(input, output) elements and return how many.
std::size_t mulaw_decode_samples(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) noexcept;
std::size_t mulaw_encode_samples(std::span<const std::int16_t> samples, std::span<std::uint8_t> codes) noexcept;

// The linear value of one code and the code of one sample (the tables' entries).
std::int16_t mulaw_expand(std::uint8_t code) noexcept;
std::uint8_t mulaw_compress(std::int16_t sample) noexcept;

} // namespace Codecs
