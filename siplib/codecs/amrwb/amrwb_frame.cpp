/*
 * Turns the header byte of an AMR-WB frame into a receive type and a mode, and reads or writes SID
 * and no-data frames whole. Constant tables indexed by frame type give the sizes, so the reader
 * can check a frame's length before it touches the payload. SID fields go through a pair of bit
 * helpers that advance a shared position, so reader and writer must keep the same field order.
 * Speech payloads are only flagged here and remain to be unpacked.
 */
#include "codecs/amrwb/amrwb_frame.h"

namespace Codecs {

namespace {

constexpr int payload_bits[16] = {132, 177, 253, 285, 317, 365, 397, 461, 477, 40, 0, 0, 0, 0, 0, 0};
constexpr int parameter_counts[10] = {18, 32, 36, 36, 36, 52, 52, 52, 56, 7};
constexpr int parameters_to_subframe1[9] = {9, 14, 15, 15, 15, 19, 19, 19, 19};

// The mask keeps the type within 0-15, so it can index the 16-entry size table without a range
// check; header 0x4C gives 9.
constexpr int frame_type_of(std::uint8_t header) noexcept { return (header >> 3) & 0x0F; }
constexpr bool quality_good(std::uint8_t header) noexcept { return (header & 0x04) != 0; }

// Reads `width` bits, most significant first, from the payload starting at bit `position` (bit 0 is
// bit 7 of the first payload byte).
std::int16_t read_bits(const std::uint8_t* payload, int& position, int width) noexcept {
    // `position` advances in the caller, so successive calls read adjacent fields. Widths up to 15
    // give non-negative results.
    int value = 0;
    for (int i = 0; i < width; ++i, ++position)
        value = (value << 1) | ((payload[position >> 3] >> (7 - (position & 7))) & 1);
    return static_cast<std::int16_t>(value);
}

// Sets bits but does not clear them, so the payload must be zeroed beforehand. Bits of `value`
// above `width` are dropped.
void write_bits(std::uint8_t* payload, int& position, int width, int value) noexcept {
    for (int i = width - 1; i >= 0; --i, ++position) {
        if ((value >> i) & 1)
            payload[position >> 3] |= static_cast<std::uint8_t>(0x80 >> (position & 7));
    }
}

} // namespace

int amrwbFrameBits(std::uint8_t header) noexcept { return payload_bits[frame_type_of(header)]; }

int amrwb_frame_size(int frame_type) noexcept {
    if (frame_type < 0 || frame_type > 15)
        return 1;
    // Rounds up to whole bytes: 132 bits need 17, and the header makes 18.
    return 1 + (payload_bits[frame_type] + 7) / 8;
}

int amrwb_parameter_count(int frame_type) noexcept {
    return frame_type >= 0 && frame_type <= amrwb_sid_mode ? parameter_counts[frame_type] : 0;
}

int amrwb_parameters_to_subframe1(int frame_type) noexcept {
    return frame_type >= 0 && frame_type < amrwb_sid_mode ? parameters_to_subframe1[frame_type] : 0;
}

amrwb_frame_reading amrwb_read_frame(std::span<const std::uint8_t> frame, int indication, std::int16_t previous_mode,
                                     amrwb_parameters& parameters) noexcept {
    parameters.fill(0);
    amrwb_frame_reading reading;
    reading.mode = previous_mode;
    // Tested before the span is looked at, because this indication needs no frame at all; the
    // previous mode stands.
    if (indication == static_cast<int>(amrwb_indication::none)) {
        reading.rx_type = amrwb_rx_type::no_data;
        return reading;
    }
    // Nothing usable arrived: a missing header or a frame cut short of its type's size is a lost frame
    // rather than a read past the buffer.
    if ((indication != static_cast<int>(amrwb_indication::good) &&
         indication != static_cast<int>(amrwb_indication::bad)) ||
        frame.empty() || static_cast<int>(frame.size()) < amrwb_frame_size(frame_type_of(frame[0]))) {
        reading.rx_type = amrwb_rx_type::speech_lost;
        return reading;
    }

    const std::uint8_t header = frame[0];
    const int frame_type = frame_type_of(header);
    // The frame's own Q bit and the caller's indication must agree before the frame counts as
    // good.
    const bool good = quality_good(header) && indication == static_cast<int>(amrwb_indication::good);
    // Set before the type is examined, so a reserved type still consumes its header byte.
    reading.consumed = amrwb_frame_size(frame_type);
    const std::uint8_t* payload = frame.data() + 1;

    if (frame_type < amrwb_sid_mode) {
        reading.mode = static_cast<std::int16_t>(frame_type);
        reading.rx_type = good ? amrwb_rx_type::speech_good : amrwb_rx_type::speech_bad;
        reading.speech_payload = true;
    } else if (frame_type == amrwb_sid_mode) {
        // The seven parameters take 35 bits, the update flag 1 and the mode 4, which fills the 5
        // payload bytes exactly. A bad SID is unpacked too, but its receive type no longer tells
        // update from first.
        int position = 0;
        for (int i = 0; i < amrwb_sid_parameters; ++i)
            parameters[i] = read_bits(payload, position, amrwb_sid_widths[i]);
        const bool update = read_bits(payload, position, 1) != 0;
        reading.mode = read_bits(payload, position, 4);
        reading.rx_type = !good ? amrwb_rx_type::sid_bad : update ? amrwb_rx_type::sid_update : amrwb_rx_type::sid_first;
    } else if (frame_type == 15) {
        reading.rx_type = amrwb_rx_type::no_data;
    } else {
        // Speech lost (14) and the reserved types (10-13) alike: conceal in the previous mode.
        reading.rx_type = amrwb_rx_type::speech_lost;
    }
    return reading;
}

int amrwb_write_sid(std::span<const std::int16_t, amrwb_sid_parameters> parameters, bool update, int mode,
                    std::span<std::uint8_t, 6> frame) noexcept {
    frame[0] = static_cast<std::uint8_t>(0x04 | (amrwb_sid_mode << 3));
    for (int i = 1; i < 6; ++i)
        frame[i] = 0;
    std::uint8_t* payload = frame.data() + 1;
    int position = 0;
    for (int i = 0; i < amrwb_sid_parameters; ++i)
        write_bits(payload, position, amrwb_sid_widths[i], parameters[i]);
    write_bits(payload, position, 1, update ? 1 : 0);
    write_bits(payload, position, 4, mode);
    return 6;
}

int amrwb_write_no_data(std::span<std::uint8_t, 1> frame) noexcept {
    frame[0] = 0x7C;
    return 1;
}

} // namespace Codecs
