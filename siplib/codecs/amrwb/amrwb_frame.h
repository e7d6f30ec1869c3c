#pragma once

// The AMR-WB coded frame as it crosses the codec interface: one header byte (frame type FT in bits 6-3,
// frame quality Q in bit 2, the other bits padding) followed by the payload bits, most significant bit
// first, the last byte filled with zero bits. This is the storage-format frame of RFC 4867 without the
// file header. The header and comfort-noise (SID) layouts live here; speech payloads are sorted by
// subjective importance and need the per-mode bit-ordering tables of the speech decoder.
//
// Everything here is a plain function over caller buffers: no allocation, no state, no errors. A frame
// from the network only ever turns into a receive type that the decoder conceals.

#include <array>
#include <cstdint>
#include <span>

namespace Codecs {

inline constexpr int amrwb_frame_samples = 320;   // 20 ms at 16 kHz
inline constexpr int amrwb_max_parameters = 56;
inline constexpr int amrwb_max_frame_bytes = 61;  // header byte and 477 payload bits
inline constexpr int amrwb_sid_mode = 9;
inline constexpr int amrwb_sid_parameters = 7;

using amrwb_parameters = std::array<std::int16_t, amrwb_max_parameters>;

// Receive frame types, as the frame layer hands them to the decoder.
enum class amrwb_rx_type : std::int16_t {
    speech_good = 0,
    speech_degraded = 1,  // never produced by the frame layer
    speech_lost = 2,
    speech_bad = 3,
    sid_first = 4,
    sid_update = 5,
    sid_bad = 6,
    no_data = 7,
};

// What the caller says about the frame it passes along with each decode call. Values other than
// good, bad and none count as lost.
enum class amrwb_indication : int { good = 0, bad = 1, lost = 2, none = 3 };

// Payload bits of the header's frame type: 132, 177, 253, 285, 317, 365, 397, 461, 477 for speech
// modes 0-8, 40 for SID, 0 for the reserved, lost and no-data types. Bit 7 and Q are ignored.
int amrwbFrameBits(std::uint8_t header) noexcept;

// Bytes of a whole coded frame of that frame type (header included): 18 ... 61, 6 for SID, 1 otherwise.
int amrwb_frame_size(int frame_type) noexcept;
// Parameters of a speech mode's frame (18 ... 56), 7 for SID, 0 otherwise.
int amrwb_parameter_count(int frame_type) noexcept;
// Parameters up to the end of the first subframe, the part of a frame the homing test looks at first
// while the decoder is homed; 0 for anything but a speech mode.
int amrwb_parameters_to_subframe1(int frame_type) noexcept;

// Widths in bits of the seven SID parameters: five ISF indices, the log frame energy index and the
// dithering flag.
inline constexpr std::array<int, amrwb_sid_parameters> amrwb_sid_widths = {6, 6, 6, 5, 5, 6, 1};

// What the frame layer makes of one coded frame before the speech decoder sees it.
struct amrwb_frame_reading {
    std::int16_t mode = 0;      // speech mode 0-8 to decode in (a SID's mode indication, may exceed 8)
    amrwb_rx_type rx_type = amrwb_rx_type::no_data;
    std::int32_t consumed = 0;  // bytes of the frame read, header included; 0 for lost and no frame
    bool speech_payload = false;  // the payload is a speech mode's and still to be unpacked
};

// Reads the header (and a SID's whole payload into `parameters`) of `frame` given with `indication`;
// `previous_mode` is the mode of the frame decoded before, used for lost and no-data frames. The
// parameters are zeroed first. `frame` is read only for the good and bad indications, and never past
// the frame size of the type in its header or the end of the span: a frame shorter than its type
// needs is taken as lost and consumes nothing.
amrwb_frame_reading amrwb_read_frame(std::span<const std::uint8_t> frame, int indication, std::int16_t previous_mode,
                                     amrwb_parameters& parameters) noexcept;

// Writes a 6-byte SID frame (header 0x4C) of the seven `parameters`, the SID type (update when
// `update`, else first) and the speech `mode` (0-8) as mode indication. Returns 6.
int amrwb_write_sid(std::span<const std::int16_t, amrwb_sid_parameters> parameters, bool update, int mode,
                    std::span<std::uint8_t, 6> frame) noexcept;

// A no-data frame: the single byte 0x7C (FT 15, Q 1). Returns 1.
int amrwb_write_no_data(std::span<std::uint8_t, 1> frame) noexcept;

} // namespace Codecs
