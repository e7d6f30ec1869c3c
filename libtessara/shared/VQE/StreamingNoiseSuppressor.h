// The capture path's noise suppressor: blocks of any length go in, suppressed samples come out
// together with as many of the unsuppressed input samples, aligned with them, so that a caller that
// pairs the two (the echo canceller) sees matching audio.
//
// Thread: one thread at a time (the capture thread); no lock.
#pragma once

#include "shared/VQE/NoiseSuppressorDiagnosticSink.h"

#include <cstdint>
#include <span>

namespace Rurezizer::VQE {

// Spans into the suppressor's own buffers, valid until its next call; both have the same length.
struct StreamingNoiseSuppressorOutput {
    std::span<const std::int16_t> processed;
    std::span<const std::int16_t> unprocessed;
};

class IStreamingNoiseSuppressor {
public:
    virtual ~IStreamingNoiseSuppressor() = default;
    // Takes samples at the suppressor's input rate; hands out nothing while it gathers a whole frame.
    virtual StreamingNoiseSuppressorOutput process(std::span<const std::int16_t> input) = 0;
    // Null: no diagnostics. Not owned.
    virtual void setDiagnosticSink(NoiseSuppressorDiagnosticSink* sink) = 0;
    // Drops every waiting sample and starts the suppressor afresh. Raises krel::runtime_exception
    // when the suppressor cannot be set up again.
    virtual void reset() = 0;
};

} // namespace Rurezizer::VQE
