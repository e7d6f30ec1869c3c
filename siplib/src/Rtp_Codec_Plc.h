#pragma once

// Packet-loss concealment for the waveform codecs (G.711 A-law and µ-law, GSM, G.722): the method of
// ITU-T G.711 Appendix I (pitch-period repetition with overlap-add, attenuated by 20 % per lost frame
// and silent after six), with its constants scaled to the decoder's sample rate R (10 ms frames of
// R / 100 samples, pitch R / 200 to R / 66, overlap up to R / 264, correlation over R / 50 samples).
//
// Good audio passes through the history and comes out delayed by the largest overlap (3.75 ms), so
// that the first concealed frame can be blended into the end of the last good one.
//
// Both operations take whole multiples of the 10 ms frame only: a block of any other length is left
// as it is and does not enter the history, and concealing it fails. One decoder, one thread.

#include <cstdint>
#include <span>
#include <vector>

namespace Rtp::Codec {

class PacketLossConcealment {
public:
    // R must be a multiple of 100 from 8000 up (8000 and 16000 are used).
    explicit PacketLossConcealment(std::int32_t sampleRate);

    std::int32_t frameSize() const noexcept { return _frame; }
    // The delay that good audio gets, in samples.
    std::int32_t delay() const noexcept { return _overlapMax; }

    // Takes decoded audio into the history and replaces it by the history's delayed output; after a
    // loss the first good frame is blended with the continued concealment. False (block unchanged)
    // when the length is not a whole number of frames.
    bool update(std::span<std::int16_t> samples);
    // Fills the block with concealment. False (block unchanged) when the length is not a whole
    // number of frames.
    bool conceal(std::span<std::int16_t> samples);

private:
    void addToHistory(std::int16_t* frame);
    void saveSpeech(std::int16_t* frame);
    void concealFrame(std::int16_t* frame);
    std::int32_t findPitch() const;
    void continued(std::int16_t* out, std::int32_t count);
    void scale(std::int16_t* out) const;
    const float* pitchEnd() const noexcept { return _pitchBuffer.data() + _historyLength; }
    float* pitchEnd() noexcept { return _pitchBuffer.data() + _historyLength; }

    // Constants of the rate.
    std::int32_t _frame;
    std::int32_t _pitchMax;
    std::int32_t _pitchDifference;
    std::int32_t _overlapMax;
    std::int32_t _historyLength;
    std::int32_t _correlationLength;
    std::int32_t _correlationBufferLength;
    std::int32_t _overlapIncrement;

    // Lost frames since the last good one; the running pitch period, overlap and read position.
    std::int32_t _eraseCount = 0;
    std::int32_t _overlap = 0;
    std::int32_t _offset = 0;
    std::int32_t _pitch = 0;
    std::int32_t _pitchBlockLength = 0;
    std::vector<float> _pitchBuffer; // history as floats while concealing
    std::vector<float> _lastQuarter; // the last overlap samples before the loss
    std::vector<std::int16_t> _history;
};

} // namespace Rtp::Codec
