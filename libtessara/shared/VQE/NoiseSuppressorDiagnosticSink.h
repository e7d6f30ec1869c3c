// What a noise suppressor shows of each block it processed, for the voice unit's diagnostic tracks.
//
// Thread: the suppressor's own (an audio thread), inside its process call; the pointers are valid
// only during the call. The sink belongs to whoever asked for the suppressor and outlives it.
#pragma once

#include <cstdint>

namespace Rurezizer::VQE {

struct NoiseSuppressorDiagnosticFrame {
    static constexpr std::int32_t outgoing = 0;
    static constexpr std::int32_t incoming = 1;

    std::int32_t direction = outgoing;
    std::int32_t sampleRate = 0; // of the block, Hz
    const std::int16_t* input = nullptr;
    std::int32_t inputCount = 0;
    const std::int16_t* output = nullptr;
    std::int32_t outputCount = 0;
};

class NoiseSuppressorDiagnosticSink {
public:
    virtual ~NoiseSuppressorDiagnosticSink() = default;
    virtual void frameProcessed(const NoiseSuppressorDiagnosticFrame& frame) = 0;
};

} // namespace Rurezizer::VQE
