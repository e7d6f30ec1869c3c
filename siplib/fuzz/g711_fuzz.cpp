// libFuzzer target: the mu-law decoder on payloads of any size.
//
// Input: one byte choosing the output frame's capacity (0 to 255 samples), then the payload.
//  - the bounded decoder writes min(payload, frame) samples and nothing past the frame;
//  - every decoded sample encodes back to its code, except negative zero (0x7F), which comes back as 0xFF.
#include "codecs/g711/g711_mulaw.h"

#include "siplib_fuzz_support.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t capacity = data[0];
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    // One guard sample past the frame catches a write beyond it even where the sanitizer would not.
    std::vector<std::int16_t> frame(capacity + 1, 0x5A5A);
    const std::size_t n = Codecs::mulaw_decode_samples(payload, std::span<std::int16_t>(frame.data(), capacity));
    SIPLIB_FUZZ_CHECK(n == std::min(capacity, payload.size()));
    SIPLIB_FUZZ_CHECK(frame[capacity] == 0x5A5A);
    std::vector<std::uint8_t> again(n);
    Codecs::mulaw_encode_samples(frame.data(), again.data(), static_cast<std::int32_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        SIPLIB_FUZZ_CHECK(again[i] == (payload[i] == 0x7F ? 0xFF : payload[i]));
    return 0;
}
