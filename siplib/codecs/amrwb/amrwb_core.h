#pragma once

// The AMR-WB decoder as the codec binding holds it: one coded frame in (header byte and payload in the
// storage format), 320 samples of 16 kHz audio out, with the standard's homing rules. A holder belongs to
// one binding object whose caller serialises the calls; nothing here locks, logs or allocates per frame.

#include <cstdint>
#include <memory>
#include <span>

#include "codecs/amrwb/amrwb_frame.h"

namespace Codecs {

struct AmrwbDecoderState;

class AmrwbDecoderCore {
public:
    AmrwbDecoderCore();
    ~AmrwbDecoderCore();
    AmrwbDecoderCore(const AmrwbDecoderCore&) = delete;
    AmrwbDecoderCore& operator=(const AmrwbDecoderCore&) = delete;

    // False when the decoder state could not be made; such a holder decodes silence.
    bool valid() const noexcept { return state_ != nullptr; }

    // Decodes one frame given with `indication` (amrwb_indication: good, bad, lost, none) into `output`.
    // `frame` is read only for good and bad frames and is scratch for the call (a bad frame's Q bit is
    // cleared). A frame shorter than its type's size is taken as lost. Returns the bytes consumed: the
    // frame size of the header's type for good and bad frames, 0 otherwise.
    int decode(std::span<std::int16_t, amrwb_frame_samples> output, std::span<std::uint8_t> frame,
               int indication) noexcept;

private:
    std::int16_t homed_ = 1;
    std::int16_t previous_mode_ = 0;
    std::unique_ptr<AmrwbDecoderState> state_;
};

struct AmrwbEncoderHandle;

// The AMR-WB encoder as the codec binding holds it: 320 samples of 16 kHz audio in, one coded frame out
// in the same storage format, with the standard's homing and, when asked, DTX.
class AmrwbEncoderCore {
public:
    AmrwbEncoderCore();
    ~AmrwbEncoderCore();
    AmrwbEncoderCore(const AmrwbEncoderCore&) = delete;
    AmrwbEncoderCore& operator=(const AmrwbEncoderCore&) = delete;

    bool valid() const noexcept;

    // Encodes `input` (its two low bits cleared in place) in `mode` 0-8 into `output`; with `dtx` 1 a
    // pause becomes SID and no-data frames. Returns the frame's size: the mode's, 6 for SID, 1 for no data.
    int encode(std::span<std::uint8_t, amrwb_max_frame_bytes> output,
               std::span<std::int16_t, amrwb_frame_samples> input, std::int16_t mode, std::int16_t dtx) noexcept;

private:
    std::unique_ptr<AmrwbEncoderHandle> handle_;
};

// The parameters of a speech frame's payload in the mode's bit order (bits past the span read as 0).
void amrwb_unpack_speech(int mode, std::span<const std::uint8_t> payload, amrwb_parameters& parameters) noexcept;

// Writes the parameters of a speech frame into its payload in the mode's bit order (the payload is
// zeroed first and must hold the mode's payload bytes).
void amrwb_pack_speech(int mode, const std::int16_t* parameters, std::span<std::uint8_t> payload) noexcept;

// The decoder homing frame of a speech mode 0-8 as parameters, and the homing tests: the whole frame
// (the 23.85 kbit/s high-band gains left out) or only up to the end of the first subframe.
std::span<const std::int16_t> amrwb_decoder_homing_frame(int mode) noexcept;
bool amrwb_is_homing_frame(int mode, const amrwb_parameters& parameters, bool first_subframe_only) noexcept;

} // namespace Codecs
