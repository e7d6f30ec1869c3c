#pragma once

// MPEG audio Layer III (ISO/IEC 11172-3, ISO/IEC 13818-3 and the 2.5 extension at 8,000, 11,025 and
// 12,000 Hz) decoded one frame at a time into interleaved signed 16-bit PCM, in integer arithmetic.
// Layer I and II, free-format streams and multichannel extensions are not decoded; the CRC is skipped,
// not checked.
//
// Every byte given is taken as hostile: the decoder never reads outside the bytes given, its reservoir
// or its tables, whatever the headers, side information or Huffman codes claim. Bits a frame claims
// beyond its main data read as zero, a granule whose codes overrun its part2_3_length is cut where the
// count runs out, and a frame whose audio cannot be decoded still gives its byte count (pcmBytes −1).
//
// Threads: a context serves one thread at a time; contexts are independent. The shared tables are
// built by the first mp3_decoder_create, which must return before another thread creates or decodes.

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace Rurezizer {

// One per stream; its reservoir, overlap and synthesis history carry from frame to frame, and nothing
// is reset when the caller jumps elsewhere in the stream.
struct mp3_decoder;

struct mp3_frame_info {
    std::int32_t sampleRate = 0; // Hz
    std::int32_t channels = 0;   // 1 or 2
    // Bytes of PCM written for this frame (samples per channel × channels × 2), or −1 when the frame's
    // audio could not be decoded (nothing written).
    std::int32_t pcmBytes = 0;
    // The frame alone, header included; bytes skipped before it are not counted here.
    std::int32_t frameSize = 0;
    std::int32_t bitrate = 0; // bits per second
};

// The most PCM one frame gives: 1,152 samples per channel, two channels.
inline constexpr std::int32_t mp3_max_samples_per_frame = 1152 * 2;

// A zero-initialised context, or null when memory runs out (for the context or the shared tables).
// Release it with std::free (or hold it in an Mp3DecoderPtr).
[[nodiscard]] mp3_decoder* mp3_decoder_create() noexcept;

// Decodes the first complete frame found in data[0, length). Returns the bytes used (frame size plus
// the bytes skipped before its header), or 0 when no complete frame could be decoded: a null context
// or data, fewer than 4 bytes, no header before the last 4 bytes, a free-format frame, or a frame that
// does not fit in the bytes given. The caller then supplies more data or skips bytes.
// pcm must have room for mp3_max_samples_per_frame samples; info may be null.
[[nodiscard]] std::int32_t mp3_decoder_decode(mp3_decoder* decoder, const unsigned char* data, std::int32_t length,
                                              std::int16_t* pcm, mp3_frame_info* info) noexcept;

struct Mp3DecoderFree {
    void operator()(mp3_decoder* decoder) const noexcept { std::free(decoder); }
};
using Mp3DecoderPtr = std::unique_ptr<mp3_decoder, Mp3DecoderFree>;

namespace hidden {
// Where the processor and the operating system allow AVX-512 (F, DQ and BW; CPUID and XGETBV), the IMDCT
// and the synthesis matrixing run eight subbands or time steps at a time, with exactly the samples of
// the portable code. For the tests that hold the two against each other: a context created on such a
// processor uses the eight-lane kernels until told otherwise; turning them on elsewhere is ignored.
bool mp3WideKernelsAvailable() noexcept;
void mp3_decoder_use_wide_kernels(mp3_decoder* decoder, bool on) noexcept;
} // namespace hidden

} // namespace Rurezizer
