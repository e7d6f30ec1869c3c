// libFuzzer target: the Layer III decoder over arbitrary bytes, fed as the file source feeds it (from
// where the last frame ended, 4 bytes skipped when nothing decodes).
// Properties:
//  - a call never claims more bytes than it was given, and a frame never more than the call;
//  - a decoded frame reports a standard rate, 1 or 2 channels, and 576 or 1,152 samples per channel
//    (or −1), and writes nothing past those samples;
//  - decoding the same bytes with a fresh context gives the same frames and the same PCM, also when each
//    call gets its own heap copy of exactly the bytes it may read and the context runs the portable
//    kernels in place of the eight-lane ones (where the processor has them).
// Seeds: the frames, fixture streams and damaged streams of mp3_decoder_test.cpp.
#include "shared/Audio/Mp3Decoder.h"

#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace Rurezizer;

struct Frame {
    std::int32_t used;
    mp3_frame_info info;
    std::vector<std::int16_t> pcm;
};

constexpr std::int16_t canary = 0x3A5C;

std::vector<Frame> decodeAll(const std::uint8_t* data, std::size_t size, bool exactBuffers) {
    std::vector<Frame> frames;
    Mp3DecoderPtr decoder(mp3_decoder_create());
    FUZZ_CHECK(decoder != nullptr);
    if (exactBuffers)
        hidden::mp3_decoder_use_wide_kernels(decoder.get(), false);
    std::size_t pos = 0;
    int calls = 0;
    while (pos + 4 <= size && calls++ < 4096) {
        std::vector<std::int16_t> pcm(mp3_max_samples_per_frame + 16, canary);
        mp3_frame_info info;
        const auto length = static_cast<std::int32_t>(size - pos);
        std::int32_t used;
        if (exactBuffers) {
            // Only the bytes the call may read, on the heap: a read past them is the address
            // sanitizer's to see.
            std::vector<std::uint8_t> copy(data + pos, data + size);
            used = mp3_decoder_decode(decoder.get(), copy.data(), length, pcm.data(), &info);
        } else {
            used = mp3_decoder_decode(decoder.get(), data + pos, length, pcm.data(), &info);
        }
        FUZZ_CHECK(used >= 0 && used <= length);
        if (used == 0) {
            pos += 4;
            continue;
        }
        FUZZ_CHECK(info.frameSize > 0 && info.frameSize <= used);
        FUZZ_CHECK(info.channels == 1 || info.channels == 2);
        static constexpr std::int32_t rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
        bool knownRate = false;
        for (auto r : rates)
            knownRate = knownRate || r == info.sampleRate;
        FUZZ_CHECK(knownRate);
        const std::int32_t perChannel = info.sampleRate >= 32000 ? 1152 : 576;
        FUZZ_CHECK(info.pcmBytes == -1 || info.pcmBytes == perChannel * info.channels * 2);
        const std::size_t written = info.pcmBytes > 0 ? static_cast<std::size_t>(info.pcmBytes / 2) : 0;
        for (std::size_t i = written; i < pcm.size(); ++i)
            FUZZ_CHECK(pcm[i] == canary);
        pcm.resize(written);
        frames.push_back({used, info, std::move(pcm)});
        pos += static_cast<std::size_t>(used);
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024)
        return 0;
    const auto first = decodeAll(data, size, false);
    const auto second = decodeAll(data, size, true);
    FUZZ_CHECK(first.size() == second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        FUZZ_CHECK(first[i].used == second[i].used);
        FUZZ_CHECK(std::memcmp(&first[i].info, &second[i].info, sizeof(mp3_frame_info)) == 0);
        FUZZ_CHECK(first[i].pcm == second[i].pcm);
    }
    return 0;
}
