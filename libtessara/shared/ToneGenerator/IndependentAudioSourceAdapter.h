// Hands a tone generator to the media stack as a tone source (ring-back, music on hold). The media
// stack reads and mixes on its audio thread while the call layer may change the rate or destroy the
// source on the main thread, so every operation holds the adapter's lock for its whole length.
#pragma once

#include "Rtp_Audio.h"
#include "shared/ToneGenerator/ToneGenerator.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace ToneGenerator {

class IndependentAudioSourceAdapter final : public Rtp::Bridge::IIndependentAudioDataSource {
public:
    // The generator may be null: the source then plays silence.
    explicit IndependentAudioSourceAdapter(std::unique_ptr<Base> generator);
    ~IndependentAudioSourceAdapter() override;

    // Rtp::Bridge::IIndependentAudioDataSource
    //
    // Fills the whole block from the generator and returns its answer; without one, zeros over the
    // requested count (at most the block) and returns that count. The bandwidth of the read is the one
    // set last; the read's own argument is not applied.
    std::int32_t independentAudioDataSourceRead(std::int32_t bandwidth, std::span<std::int16_t> block,
                                                std::int32_t minimumCount, std::uint64_t ntpTime) override;
    void independentAudioDataSourceReset() override;
    // A rate that is not positive is ignored.
    void independentAudioDataSourceSetBandwidth(std::int32_t bandwidth) override;

    // Adds the generator's samples into the block (16-bit wrap-around) and returns the block's length;
    // 0 without a generator.
    std::int32_t mix(std::span<std::int16_t> block);

private:
    std::mutex _lock;
    std::unique_ptr<Base> _generator; // guarded by _lock
};

} // namespace ToneGenerator
