#pragma once

// Saves one buffer of interleaved samples as a whole RIFF/WAVE file in a single call: a 44-byte header
// ("fmt " chunk of 16 bytes, no "fact" chunk, no metadata), the samples unchanged (little-endian), a
// pad byte when the data size is odd, then both size fields patched to what was written. Sizes beyond
// 32 bits are stored as 0xFFFFFFFF.
//
// The file is created or truncated, opened close-on-exec, and a new file gets mode 0600 (recordings
// of what a user said and heard are the user's alone). It is closed before the call returns; a partly
// written file stays on disk with its sizes describing the bytes actually written.
//
// Results:
//   0  every byte of header, samples and sizes written and the file closed;
//   1  no path, or the file could not be opened (nothing is created);
//   2  no sample written: a null sample pointer, a count of 0, or a data write that took nothing;
//   3  a write error: fewer sample bytes written than asked, or the header, the pad, a size patch or
//      the close failed (a full disk, a file-size limit).
//
// Any thread; no state survives the call.

#include <cstdint>

namespace Rurezizer {

namespace WavWriteResult {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t openFailed = 1;
inline constexpr std::int32_t noData = 2;
inline constexpr std::int32_t writeError = 3;
} // namespace WavWriteResult

// 16-bit integer PCM (format tag 1). sampleCount counts values over all channels (frames × channels).
[[nodiscard]] std::int32_t write_wav_file_pcm16(const char* path, const std::int16_t* samples, std::int32_t sampleRate,
                                                std::uint64_t sampleCount, std::int32_t channels);

// 32-bit IEEE floating point (format tag 3).
[[nodiscard]] std::int32_t write_wav_file_float32(const char* path, const float* samples, std::int32_t sampleRate,
                                                  std::uint64_t sampleCount, std::int32_t channels);

} // namespace Rurezizer
