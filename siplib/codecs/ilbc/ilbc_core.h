#pragma once

// iLBC speech coder core (RFC 3951): narrow-band speech (8 kHz, signed 16-bit samples) in 20 ms frames of
// 160 samples coded as 38 bytes (15.2 kbit/s) or 30 ms frames of 240 samples coded as 50 bytes
// (13.33 kbit/s). The arithmetic is single-precision floating point with RFC 3951's algorithms, tables and
// bit stream, so frames interoperate with any RFC 3951 peer; compiled without contraction into fused
// multiply-adds, every machine gives the same samples.
//
// A state serves one direction and one mode: initialise it with the init operation of that direction and
// keep it for the lifetime of the stream; initialising again is the only reset. One thread at a time per
// state; the operations allocate nothing and work on the state and fixed-size stack buffers.

#include <cstddef>
#include <cstdint>
#include <span>

namespace Codecs {

inline constexpr std::size_t ilbc_max_frame_samples = 240;
inline constexpr std::size_t ilbc_max_frame_bytes = 50;

// Bits of every parameter of a coded frame in each of the three classes, most significant part first.
// Coded sub-blocks are counted in coding order (forward sub-blocks nearest first, then backward ones).
struct ilbc_bit_allocation {
    std::uint8_t lsf[6][3];            // split 1, 2, 3 of the first LSF set, then of the second
    std::uint8_t start[3];             // start block index
    std::uint8_t state_first[3];
    std::uint8_t scale[3];             // start-state scale index
    std::uint8_t state_sample[3];      // each start-state sample index
    std::uint8_t remainder_index[3][3]; // start-block remainder: stage 1, 2, 3 codebook index
    std::uint8_t remainder_gain[3][3];
    std::uint8_t sub_block_index[4][3][3]; // coded sub-block, stage
    std::uint8_t sub_block_gain[4][3][3];
};

extern const ilbc_bit_allocation ilbc_bit_allocation_20ms;
extern const ilbc_bit_allocation ilbc_bit_allocation_30ms;

// The parameters fixed by a mode (20 or 30).
struct ilbc_mode_parameters {
    std::int32_t mode;
    std::int32_t frame_length;      // samples
    std::int32_t sub_blocks;        // 40-sample sub-blocks
    std::int32_t coded_sub_blocks;  // sub-blocks outside the 80-sample start block
    std::int32_t bytes_per_frame;
    std::int32_t words_per_frame;
    std::int32_t lsf_sets;
    std::int32_t state_length;      // scalar-coded start-state samples
    const ilbc_bit_allocation* bit_allocation;
};

// The mode's parameters; a mode other than 20 or 30 is a programming error (krel::general_exception).
const ilbc_mode_parameters& ilbc_mode(std::int32_t mode);

// The values of one coded frame.
struct ilbc_frame_parameters {
    std::int32_t lsf[6];
    std::int32_t start;             // 1 to sub-blocks - 1: the start block is sub-blocks start-1 and start
    std::int32_t state_first;       // 1: the scalar start state opens the start block, 0: it closes it
    std::int32_t scale;
    std::int32_t state_samples[58];
    std::int32_t remainder_index[3];
    std::int32_t remainder_gain[3];
    // Stage 2 and 3 of the first coded sub-block are in the search's 8-bit index space here; the frame
    // carries them in 7 bits.
    std::int32_t sub_block_index[4][3];
    std::int32_t sub_block_gain[4][3];
    std::int32_t empty_flag;        // the frame's last bit: 1 marks a frame without speech
};

struct ilbc_encoder_state {
    ilbc_mode_parameters mode;
    float analysis_filter_memory[10];
    float previous_lsf[10];             // unquantised
    float previous_quantised_lsf[10];
    float lpc_buffer[300];              // 60 samples of look-back, then room for the largest frame
    float input_filter_memory[4];       // x(n-1), x(n-2), y(n-1), y(n-2) of the input high-pass filter
};

struct ilbc_decoder_state {
    ilbc_mode_parameters mode;
    float synthesis_memory[10];
    float previous_lsf[10];             // dequantised
    std::int32_t last_pitch_lag;
    std::int32_t concealment_lag;
    std::int32_t concealed_count;       // consecutive concealed frames
    std::int32_t previous_concealed;
    std::int32_t enhancer_after_concealment;
    float previous_lpc[11];
    float previous_residual[240];
    float periodicity;
    std::uint32_t seed;
    float previous_synthesis[6][11];    // the previous frame's per-sub-block synthesis polynomials
    float output_filter_memory[4];      // x(n-1), x(n-2), y(n-1), y(n-2) of the output high-pass filter
    std::int32_t enhancer_enabled;      // the enhancer runs when this is exactly 1
    float enhancer_buffer[640];
    float enhancer_periods[8];
};

enum class ilbc_frame_kind : std::int32_t { lost = 0, received = 1 };

// Sets the mode (20 or 30; anything else is a programming error, krel::general_exception) and every initial
// value; returns the bytes per coded frame (38 or 50).
std::int16_t ilbc_encoder_init(ilbc_encoder_state& state, std::int32_t mode);

// Codes one frame: frame-length samples in, bytes-per-frame bytes out. Spans shorter than that are a
// programming error (krel::general_exception); longer ones are used from their start.
void ilbc_encode_frame(std::span<std::uint8_t> bytes, std::span<const std::int16_t> samples, ilbc_encoder_state& state);

// Sets the mode (20 or 30, as for the encoder), the enhancer setting and every initial value; returns the
// frame length in samples (160 or 240).
std::int16_t ilbc_decoder_init(ilbc_decoder_state& state, std::int32_t mode, std::int32_t enhancer);

// Decodes or conceals one frame into frame-length samples (a shorter span is a programming error,
// krel::general_exception). The bytes come from the network: a received frame of any size but the
// mode's bytes per frame, one marked empty, or one with an impossible start block is concealed as lost,
// so no input reads outside its span. The bytes of a lost frame are not read and may be empty.
void ilbc_decode_frame(std::span<std::int16_t> samples, std::span<const std::uint8_t> bytes, ilbc_decoder_state& state,
                       ilbc_frame_kind kind);

// The frame format (RFC 3951 section 3.8): class 1, 2, then 3 parts of every parameter, most significant
// bit first, then the empty-frame flag. Packing maps the first coded sub-block's stage 2 and 3 indices to
// 7 bits and writes exactly bytes-per-frame bytes (a shorter span is a programming error); it writes the
// flag from the parameters.
void ilbc_pack_frame(const ilbc_frame_parameters& parameters, const ilbc_mode_parameters& mode,
                     std::span<std::uint8_t> bytes);

// Reads a frame of exactly bytes-per-frame bytes (anything else gives false without reading) and maps the
// 7-bit indices back. Returns whether the frame can be decoded: false when it is marked empty or its start
// block index is outside 1 to sub-blocks - 1.
bool ilbc_unpack_frame(std::span<const std::uint8_t> bytes, const ilbc_mode_parameters& mode,
                       ilbc_frame_parameters& parameters);

} // namespace Codecs
