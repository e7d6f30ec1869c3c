// G.729 Annex A decoder on frames from the network. The input is a run of records: one byte whose value
// modulo 12 is the record's length, then that many bytes: 10 is a frame, 0 an absent frame, anything
// else a frame of the wrong length. A leading byte with its low bit set instead feeds the rest as 16-bit
// samples through the encoder and decodes what it produced. Properties: no read outside the spans (the
// sanitizers), and a decoder state that stays finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/g729a/g729a_core.h"
#include "siplib_fuzz_seeds.h"

namespace {

bool finite(const Codecs::g729a_core_state& state) {
    for (float v : state.excitation) {
        if (!std::isfinite(v)) return false;
    }
    for (float v : state.synthesis) {
        if (!std::isfinite(v)) return false;
    }
    return std::isfinite(state.gain_control_factor);
}

// Frames our encoder made of a gliding two-tone signal, then a damaged parity bit and the extremes.
const std::vector<std::vector<std::uint8_t>> seeds = {
    {0x00, 10, 0x2b, 0x63, 0xf9, 0xaf, 0x55, 0x7c, 0x1b, 0x10, 0x51, 0xac,
     10, 0x0c, 0xf7, 0x70, 0x21, 0xca, 0x88, 0x46, 0xd0, 0xe5, 0xec,
     10, 0x78, 0xd3, 0xaa, 0x97, 0xc3, 0x4c, 0x59, 0x4a, 0x01, 0x6d,
     0,
     10, 0x71, 0x77, 0xd0, 0x1c, 0x75, 0x66, 0x56, 0x11, 0x81, 0xa9,
     10, 0x09, 0xf2, 0x8d, 0x10, 0x1a, 0x68, 0x48, 0x5e, 0x4e, 0xe8,
     10, 0xf2, 0x77, 0xee, 0xf0, 0x60, 0x6c, 0x5b, 0x04, 0x02, 0xad},
    {0x00, 10, 0x2b, 0x63, 0xf9, 0x8f, 0x55, 0x7c, 0x1b, 0x10, 0x51, 0xac, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},
    {0x00, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
    {0x01, 0x00, 0x80, 0xff, 0x7f, 0x00, 0x80, 0xff, 0x7f, 0x10, 0x20, 0x30, 0x40},
};

void decode_records(const std::uint8_t* data, std::size_t size) {
    Codecs::g729a_core_state state;
    Codecs::g729a_core_init_decoder(state);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t wanted = data[at] % 12;
        ++at;
        const std::size_t length = std::min(wanted, size - at);
        // A copy of exactly the record's bytes, so that a read past it is caught.
        std::vector<std::uint8_t> frame(data + at, data + at + length);
        at += length;
        std::int16_t pcm[80];
        Codecs::g729a_core_decode(frame, pcm, state);
        SIPLIB_FUZZ_CHECK(finite(state));
    }
}

void encode_samples(const std::uint8_t* data, std::size_t size) {
    Codecs::g729a_core_state encoder;
    Codecs::g729a_core_init_encoder(encoder);
    Codecs::g729a_core_state decoder;
    Codecs::g729a_core_init_decoder(decoder);
    std::int16_t pcm[80];
    for (std::size_t at = 0; at < size; at += 160) {
        std::memset(pcm, 0, sizeof pcm);
        std::memcpy(pcm, data + at, std::min<std::size_t>(160, size - at));
        std::uint8_t frame[10];
        Codecs::g729a_core_encode(pcm, frame, encoder);
        Codecs::g729a_core_decode(frame, pcm, decoder);
        SIPLIB_FUZZ_CHECK(finite(decoder));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("g729a_fuzz", seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 0x4000) return 0;
    if (data[0] & 1) {
        encode_samples(data + 1, size - 1);
    } else {
        decode_records(data + 1, size - 1);
    }
    return 0;
}
