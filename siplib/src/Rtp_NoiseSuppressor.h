#pragma once

// Noise suppression of received audio: what the voice-quality layer plugs into the engine. The
// engine keeps a factory and its sessions ask it for one suppressor per stream; the factory's maker
// chooses the level and algorithm.
//
// Thread: a suppressor belongs to the stream that made it and runs on that stream's audio thread.

#include <cstdint>
#include <memory>
#include <span>

#include "krel_callback.h"

namespace Rtp::Bridge {

class INoiseSuppressor {
public:
    virtual ~INoiseSuppressor() = default;
    // Suppresses noise in a frame of mono 16-bit samples in place.
    virtual void noiseSuppressorProcess(std::span<std::int16_t> pcm, std::int32_t sampleRate) = 0;
};

// Makes a suppressor, or null when the stream is to have none. An empty factory: no suppression.
using NoiseSuppressorFactory = krel::callback<std::unique_ptr<INoiseSuppressor>()>;

} // namespace Rtp::Bridge
