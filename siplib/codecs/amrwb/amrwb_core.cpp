#include "codecs/amrwb/amrwb_core.h"

#include <algorithm>
#include <new>

#include "codecs/amrwb/amrwb_decoder.h"
#include "codecs/amrwb/amrwb_encoder.h"
#include "codecs/amrwb/detail/amrwb_tables.h"

namespace Codecs {

namespace {

using AmrwbDetail::amrwb_bit_position;

constexpr std::int16_t homing_output = 0x0008;

struct mode_order {
    const amrwb_bit_position* positions;
    int count;
};

mode_order bit_order(int mode) {
    using namespace AmrwbDetail;
    switch (mode) {
    case 0: return {bit_order_mode0, 132};
    case 1: return {bit_order_mode1, 177};
    case 2: return {bit_order_mode2, 253};
    case 3: return {bit_order_mode3, 285};
    case 4: return {bit_order_mode4, 317};
    case 5: return {bit_order_mode5, 365};
    case 6: return {bit_order_mode6, 397};
    case 7: return {bit_order_mode7, 461};
    default: return {bit_order_mode8, 477};
    }
}

bool is_high_band_gain(int mode, int parameter) {
    return mode == 8 && (parameter == 19 || parameter == 31 || parameter == 43 || parameter == 55);
}

} // namespace

void amrwb_unpack_speech(int mode, std::span<const std::uint8_t> payload, amrwb_parameters& parameters) noexcept {
    parameters.fill(0);
    if (mode < 0 || mode > 8)
        return;
    const mode_order order = bit_order(mode);
    const int available = static_cast<int>(std::min<std::size_t>(payload.size() * 8, order.count));
    for (int bit = 0; bit < available; ++bit) {
        if ((payload[bit >> 3] >> (7 - (bit & 7))) & 1) {
            const amrwb_bit_position& p = order.positions[bit];
            parameters[p.parameter] = static_cast<std::int16_t>(parameters[p.parameter] + p.weight);
        }
    }
}

void amrwb_pack_speech(int mode, const std::int16_t* parameters, std::span<std::uint8_t> payload) noexcept {
    std::fill(payload.begin(), payload.end(), 0);
    if (mode < 0 || mode > 8)
        return;
    const mode_order order = bit_order(mode);
    const int available = static_cast<int>(std::min<std::size_t>(payload.size() * 8, order.count));
    for (int bit = 0; bit < available; ++bit) {
        const amrwb_bit_position& p = order.positions[bit];
        if ((parameters[p.parameter] & p.weight) != 0)
            payload[bit >> 3] = static_cast<std::uint8_t>(payload[bit >> 3] | (0x80 >> (bit & 7)));
    }
}

std::span<const std::int16_t> amrwb_decoder_homing_frame(int mode) noexcept {
    using namespace AmrwbDetail;
    switch (mode) {
    case 0: return homing_mode0;
    case 1: return homing_mode1;
    case 2: return homing_mode2;
    case 3: return homing_mode3;
    case 4: return homing_mode4;
    case 5: return homing_mode5;
    case 6: return homing_mode6;
    case 7: return homing_mode7;
    case 8: return homing_mode8;
    default: return {};
    }
}

bool amrwb_is_homing_frame(int mode, const amrwb_parameters& parameters, bool first_subframe_only) noexcept {
    const std::span<const std::int16_t> homing = amrwb_decoder_homing_frame(mode);
    if (homing.empty())
        return false;
    // The reference compares a 23.85 kbit/s frame whole even for the first-subframe test.
    const int count = first_subframe_only && mode != 8 ? amrwb_parameters_to_subframe1(mode)
                                                       : static_cast<int>(homing.size());
    for (int i = 0; i < count; ++i) {
        if (!is_high_band_gain(mode, i) && parameters[i] != homing[i])
            return false;
    }
    return true;
}

AmrwbEncoderCore::AmrwbEncoderCore() : handle_(new (std::nothrow) AmrwbEncoderHandle) {
    if (handle_ == nullptr)
        return;
    handle_->state.reset(new (std::nothrow) AmrwbEncoderState);
    if (handle_->state == nullptr) {
        handle_.reset();
        return;
    }
    amrwbEncoderReset(*handle_->state, true);
}

AmrwbEncoderCore::~AmrwbEncoderCore() = default;

bool AmrwbEncoderCore::valid() const noexcept { return handle_ != nullptr; }

int AmrwbEncoderCore::encode(std::span<std::uint8_t, amrwb_max_frame_bytes> output,
                             std::span<std::int16_t, amrwb_frame_samples> input, std::int16_t mode,
                             std::int16_t dtx) noexcept {
    if (handle_ == nullptr) {
        output[0] = 0x7c;
        return 1;
    }
    return amrwbEncodeFrame(*handle_, std::clamp<int>(mode, 0, 8), input.data(), output.data(), dtx != 0 ? 1 : 0);
}

AmrwbDecoderCore::AmrwbDecoderCore() : state_(new (std::nothrow) AmrwbDecoderState) {
    if (state_ != nullptr)
        amrwbDecoderReset(*state_, true);
}

AmrwbDecoderCore::~AmrwbDecoderCore() = default;

int AmrwbDecoderCore::decode(std::span<std::int16_t, amrwb_frame_samples> output, std::span<std::uint8_t> frame,
                             int indication) noexcept {
    if (state_ == nullptr) {
        std::fill(output.begin(), output.end(), 0);
        return 0;
    }
    if (indication == static_cast<int>(amrwb_indication::bad) && !frame.empty())
        frame[0] = static_cast<std::uint8_t>(frame[0] & ~0x04);

    amrwb_parameters parameters;
    const amrwb_frame_reading reading = amrwb_read_frame(frame, indication, previous_mode_, parameters);
    if (reading.speech_payload)
        amrwb_unpack_speech(reading.mode, frame.subspan(1), parameters);

    const bool speech = reading.rx_type == amrwb_rx_type::speech_good || reading.rx_type == amrwb_rx_type::speech_bad;
    const int mode = reading.mode;
    bool homing = false;
    if (homed_ != 0 && speech && amrwb_is_homing_frame(mode, parameters, true)) {
        std::fill(output.begin(), output.end(), homing_output);
        homing = true;
    } else {
        amrwbDecodeFrame(*state_, reading.mode, parameters.data(), reading.rx_type, output.data());
    }
    for (std::int16_t& sample : output)
        sample = static_cast<std::int16_t>(sample & ~3);
    if (homed_ == 0)
        homing = speech && amrwb_is_homing_frame(mode, parameters, false);
    if (homing)
        amrwbDecoderReset(*state_, true);
    homed_ = homing ? 1 : 0;
    previous_mode_ = reading.mode;
    return reading.consumed;
}

} // namespace Codecs
