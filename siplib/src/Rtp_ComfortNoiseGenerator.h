#pragma once

// Faint background noise for the capture path: the bridge sends it in place of the microphone while
// it keeps the microphone out of the stream (telephone-event digits), so the far end hears a line
// that is still alive rather than dead silence.
//
// The noise is uniform white noise of peak `amplitude`/32768 of full scale, shaped by a fixed
// sixth-order all-pole filter (gain about 58.45 at 0 Hz, never negative impulse response, so the
// noise leans towards low frequencies), scaled to 16 bits, rounded half away from zero and clipped.
// With amplitude 10 no sample exceeds 585 in magnitude; clipping needs an amplitude above about 560.
//
// Thread: one thread at a time, no lock. The generator owns its random source, so it may be built on
// one thread and filled on another (the capture thread) without disturbing the per-thread generator
// that the building thread's other users draw from.

#include <array>
#include <cstdint>
#include <span>

#include "krel_random_fortuna.h"

namespace Rtp {

class ComfortNoiseGenerator {
public:
    // Random source seeded from the process's Fortuna generator.
    explicit ComfortNoiseGenerator(std::int32_t amplitude);
    // Random source with a fixed seed: the same seed and amplitude give the same samples.
    ComfortNoiseGenerator(std::int32_t amplitude, std::uint32_t seed);

    // Writes `count` samples, continuing the filter where the last call left it, so consecutive
    // fills form one continuous signal. A count of 0 or less writes nothing and changes nothing.
    // No allocation.
    void fill(std::int16_t* samples, std::int32_t count);
    void fill(std::span<std::int16_t> samples);

    std::int32_t amplitude() const { return _amplitude; }

private:
    krel::random::uniform::generator _random;
    std::int32_t _amplitude;
    // The filter's last outputs before scaling, newest first: y[n-1] ... y[n-6].
    std::array<float, 6> _history{};
};

} // namespace Rtp
