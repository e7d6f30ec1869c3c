// libFuzzer target: the AMR-WB decoder on a stream of frames from the network, one decoder for the whole
// input so that concealment, comfort noise and homing states follow each other as the frames dictate.
//
// Input: records of one byte for the frame indication (low two bits), one byte for the frame length,
// then the frame.
//  - nothing is read past a frame (each is decoded from an exact-length copy);
//  - a frame consumes at most its own length, and nothing unless it is good or bad;
//  - every output sample has its two low bits clear.
#include "codecs/amrwb/amrwb_core.h"

#include "siplib_fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Codecs::AmrwbDecoderCore decoder;
    SIPLIB_FUZZ_CHECK(decoder.valid());
    std::size_t at = 0;
    while (at + 2 <= size) {
        const int indication = data[at] & 3;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::vector<std::uint8_t> frame(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        std::array<std::int16_t, Codecs::amrwb_frame_samples> out{};
        const int consumed = decoder.decode(out, frame, indication);
        SIPLIB_FUZZ_CHECK(consumed >= 0 && static_cast<std::size_t>(consumed) <= length);
        if (indication > 1)
            SIPLIB_FUZZ_CHECK(consumed == 0);
        for (std::int16_t sample : out)
            SIPLIB_FUZZ_CHECK((sample & 3) == 0);
    }
    return 0;
}
