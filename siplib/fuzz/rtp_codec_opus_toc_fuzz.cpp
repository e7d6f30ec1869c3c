// libFuzzer target: the Opus binding's decoder on packets as a hostile sender would make them, the
// packet's TOC byte and frame count code (RFC 6716 section 3) read through libopus.
//
// Input: byte 0 chooses the decoder's rate (8000, 16000 or 48000 Hz); the rest is the packet.
// Properties:
//  - the binding's frame size is what bare libopus counts for the packet at that rate (0 for a
//    packet it refuses), the same from the next packet's side;
//  - decoding gives that many samples or none and writes nothing past them; restoring a lost packet
//    from this one writes nothing past them either;
//  - a packet libopus parses repacketizes to the same TOC and frames, and for a single frame, two
//    equal frames (code 1) or two unequal ones (code 2) to the same bytes.
#include "Rtp_CodecInfo.h"
#include "Rtp_Codec_Opus.h"
#include "tests/rtp_codec_payload_cases.h"

#include "siplib_fuzz_seeds.h"

#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& c : Rtp::test::opusPacketCases()) {
        std::vector<std::uint8_t> seed = {1}; // 16000 Hz, as the table counts
        seed.insert(seed.end(), c.packet.begin(), c.packet.end());
        seeds.push_back(seed);
    }
    siplib_fuzz::write_seeds("rtp_codec_opus_toc_fuzz", seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4000)
        return 0;
    static constexpr std::int32_t rates[] = {8000, 16000, 48000};
    const std::int32_t rate = rates[data[0] % 3];
    const std::span<const std::uint8_t> packet(data + 1, size - 1);
    const auto length = static_cast<opus_int32>(packet.size());

    Rtp::MediaParameters parameters;
    parameters.Opus_.Bandwidth = rate;
    const auto decoder = Rtp::Codec::Opus::Info().audioCodecInfoCreateDecoder(parameters);
    const std::int32_t n = decoder->audioDecoderFrameSize(packet);
    const int bare = length > 0 ? opus_packet_get_nb_samples(packet.data(), length, rate) : OPUS_BAD_ARG;
    SIPLIB_FUZZ_CHECK(n == std::max(bare, 0));
    SIPLIB_FUZZ_CHECK(decoder->audioDecoderFrameSizeFromNextOne(packet) == n);
    SIPLIB_FUZZ_CHECK(n <= rate / 1000 * 120);

    const std::size_t guard = 16;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(n) + guard, 0x1235);
    const std::int32_t decoded = decoder->audioDecoderDecode(pcm, packet);
    SIPLIB_FUZZ_CHECK(decoded == 0 || decoded == n);
    for (std::size_t i = static_cast<std::size_t>(n); i < pcm.size(); ++i)
        SIPLIB_FUZZ_CHECK(pcm[i] == 0x1235);
    if (n > 0) {
        std::vector<std::int16_t> restored(static_cast<std::size_t>(n) + guard, 0x1235);
        decoder->audioDecoderDecodeLostPacketFromNextOne(restored, packet);
        for (std::size_t i = static_cast<std::size_t>(n); i < restored.size(); ++i)
            SIPLIB_FUZZ_CHECK(restored[i] == 0x1235);
    }

    unsigned char toc = 0;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    const int count = length > 0 ? opus_packet_parse(packet.data(), length, &toc, frames, sizes, nullptr) : -1;
    if (count > 0) {
        OpusRepacketizer* repacketizer = opus_repacketizer_create();
        SIPLIB_FUZZ_CHECK(opus_repacketizer_cat(repacketizer, packet.data(), length) == OPUS_OK);
        std::vector<unsigned char> out(static_cast<std::size_t>(length) + 64);
        const opus_int32 written = opus_repacketizer_out(repacketizer, out.data(), static_cast<opus_int32>(out.size()));
        opus_repacketizer_destroy(repacketizer);
        SIPLIB_FUZZ_CHECK(written > 0);
        unsigned char toc2 = 0;
        const unsigned char* frames2[48];
        opus_int16 sizes2[48];
        SIPLIB_FUZZ_CHECK(opus_packet_parse(out.data(), written, &toc2, frames2, sizes2, nullptr) == count);
        SIPLIB_FUZZ_CHECK((toc2 & 0xFC) == (toc & 0xFC));
        for (int i = 0; i < count; ++i)
            SIPLIB_FUZZ_CHECK(sizes2[i] == sizes[i] && std::memcmp(frames2[i], frames[i], static_cast<std::size_t>(sizes[i])) == 0);
        const int code = packet[0] & 3;
        if (code == 0 || code == 1 || (code == 2 && sizes[0] != sizes[1]))
            SIPLIB_FUZZ_CHECK(written == length && std::memcmp(out.data(), packet.data(), packet.size()) == 0);
    }
    return 0;
}
