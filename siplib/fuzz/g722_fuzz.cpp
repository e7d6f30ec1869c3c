// libFuzzer target: the G.722 decoder on payloads of any size and content, in every mode.
//
// Input: a mode byte, a byte choosing the output frame's capacity (0 to 255 samples), then the payload.
//  - the bounded decoder writes two samples for each byte that fits and nothing past the frame;
//  - the adaptive state stays within the standard's limits (scale factors, pole coefficients);
//  - decoding is deterministic: a second decoder given the same bytes gives the same samples;
//  - the decoded samples (arbitrary 16-bit audio) encode without fault.
#include "codecs/g722/g722_core.h"

#include "siplib_fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check_band(const Codecs::g722_band_state& band, std::int32_t nb_limit) {
    SIPLIB_FUZZ_CHECK(band.nb >= 0 && band.nb <= nb_limit);
    SIPLIB_FUZZ_CHECK(band.a[2] >= -12288 && band.a[2] <= 12288);
    SIPLIB_FUZZ_CHECK(std::abs(band.a[1]) <= 15360 - band.a[2]);
    SIPLIB_FUZZ_CHECK(band.det > 0 && band.det <= 32767);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::int32_t mode = static_cast<std::int8_t>(data[0]);
    const std::size_t capacity = data[1];
    const std::span<const std::uint8_t> payload(data + 2, size - 2);

    Codecs::g722_core_state decoder;
    Codecs::g722_core_reset_rx(Codecs::g722_core_clear(&decoder));
    std::vector<std::int16_t> frame(capacity + 1, 0x5A5A);
    const std::size_t n = Codecs::g722_core_decode_block(&decoder, payload, std::span<std::int16_t>(frame.data(), capacity), mode);
    SIPLIB_FUZZ_CHECK(n == 2 * std::min(capacity / 2, payload.size()));
    SIPLIB_FUZZ_CHECK(frame[capacity] == 0x5A5A);
    check_band(decoder.lower, 18432);
    check_band(decoder.higher, 22528);

    Codecs::g722_core_state second;
    Codecs::g722_core_reset_rx(Codecs::g722_core_clear(&second));
    std::vector<std::int16_t> whole(2 * payload.size());
    Codecs::g722_core_decode_block(&second, payload.data(), static_cast<std::int32_t>(payload.size()), whole.data(), mode);
    for (std::size_t i = 0; i < n; ++i)
        SIPLIB_FUZZ_CHECK(whole[i] == frame[i]);

    Codecs::g722_core_state encoder;
    Codecs::g722_core_reset_tx(Codecs::g722_core_clear(&encoder));
    std::vector<std::uint8_t> codes(payload.size());
    SIPLIB_FUZZ_CHECK(Codecs::g722_core_encode_block(&encoder, whole.data(), static_cast<std::int32_t>(whole.size()),
                                                     codes.data()) == static_cast<std::int32_t>(payload.size()));
    check_band(encoder.lower, 18432);
    check_band(encoder.higher, 22528);
    return 0;
}
