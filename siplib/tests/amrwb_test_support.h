#pragma once

// Shared material of the AMR-WB tests: frames vo-amrwbenc writes, the peer the encoder and decoder
// tests measure against.

#include <cstdint>
#include <vector>

#include <vo-amrwbenc/enc_if.h>

#include "codecs/amrwb/amrwb_frame.h"

namespace amrwb_test {

using frame_bytes = std::vector<std::uint8_t>;

// `samples` as vo-amrwbenc's frames of `mode`, one coded frame per 320 samples.
inline std::vector<frame_bytes> peer_encode(const std::vector<std::int16_t>& samples, int mode, bool dtx) {
    void* encoder = E_IF_init();
    std::vector<frame_bytes> frames;
    for (std::size_t at = 0; at + Codecs::amrwb_frame_samples <= samples.size();
         at += Codecs::amrwb_frame_samples) {
        std::uint8_t out[Codecs::amrwb_max_frame_bytes + 4] = {};
        const int size = E_IF_encode(encoder, mode, samples.data() + at, out, dtx ? 1 : 0);
        frames.emplace_back(out, out + size);
    }
    E_IF_exit(encoder);
    return frames;
}

} // namespace amrwb_test
