// libFuzzer target: the AMR-WB frame layer on frames from the network.
//
// Input: one byte for the frame indication (low two bits) and the previous mode (the rest, mod 9),
// then the coded frame.
//  - nothing is read past the frame (the sanitizer sees the exact-length copy);
//  - a frame that is read consumes at most its own length, and only for the good and bad indications.
#include "codecs/amrwb/amrwb_frame.h"

#include "siplib_fuzz_support.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const int indication = data[0] & 3;
    const auto previous_mode = static_cast<std::int16_t>((data[0] >> 2) % 9);
    // An exact-length copy, so a read one byte past the frame is an address-sanitizer report.
    const std::vector<std::uint8_t> frame(data + 1, data + size);
    Codecs::amrwb_parameters parameters{};
    const auto reading = Codecs::amrwb_read_frame(frame, indication, previous_mode, parameters);
    SIPLIB_FUZZ_CHECK(reading.consumed >= 0 && static_cast<std::size_t>(reading.consumed) <= frame.size());
    if (indication > 1)
        SIPLIB_FUZZ_CHECK(reading.consumed == 0);
    return 0;
}
