// libFuzzer target: the AMR-WB binding's RFC 4867 payload reader and writer, in both forms, and its
// decoder on payloads as a hostile sender would make them.
//
// Input: byte 0 chooses the form (bit 0: octet-aligned) and seeds the frames of a built payload; the
// rest is the payload. Properties:
//  - the reader counts as many entries as the frame counter, reads at most that many frames whole,
//    and the decoder gives entries x 320 samples (nothing for none), writes nothing past them and
//    leaves the samples of frames it could not read silent;
//  - a payload read whole writes back to bytes that read to the same frames and write the same again;
//  - a payload built from the input (any frame types, speech bits with zero padding) reads back to
//    its frames and writes back to the same bytes: unpack then pack is the identity on valid payloads.
#include "Rtp_CodecInfo.h"
#include "Rtp_Codec_AmrWb.h"
#include "codecs/amrwb/amrwb_frame.h"
#include "tests/rtp_codec_payload_cases.h"

#include "siplib_fuzz_seeds.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

namespace A = Rtp::Codec::Amrwb;

bool sameFrames(const A::Payload& a, const A::Payload& b) {
    if (a.frameCount != b.frameCount || a.codecModeRequest != b.codecModeRequest)
        return false;
    for (std::int32_t i = 0; i < a.frameCount; ++i) {
        const auto& x = a.frames[static_cast<std::size_t>(i)];
        const auto& y = b.frames[static_cast<std::size_t>(i)];
        if (!std::equal(x.bytes.begin(), x.bytes.begin() + x.size(), y.bytes.begin()))
            return false;
    }
    return true;
}

void rawPayload(std::span<const std::uint8_t> payload, bool octet) {
    A::Payload read;
    const std::int32_t entries = A::unpackPayload(payload, octet, read);
    SIPLIB_FUZZ_CHECK(entries == A::countFrames(payload, octet));
    SIPLIB_FUZZ_CHECK(entries >= 0 && entries <= A::maximumFramesPerPacket);
    SIPLIB_FUZZ_CHECK(read.frameCount >= 0 && read.frameCount <= entries);

    Rtp::MediaParameters parameters;
    parameters.AmrwbOctetAlign = octet;
    const auto decoder = A::Info().audioCodecInfoCreateDecoder(parameters);
    SIPLIB_FUZZ_CHECK(decoder->audioDecoderFrameSize(payload) == entries * A::frameSamples);
    // Odd values: the core clears the two low bits of what it writes.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(A::maximumFramesPerPacket * A::frameSamples) + 16, 0x1235);
    const std::int32_t n = decoder->audioDecoderDecode(pcm, payload);
    SIPLIB_FUZZ_CHECK(n == entries * A::frameSamples);
    for (std::size_t i = static_cast<std::size_t>(n); i < pcm.size(); ++i)
        SIPLIB_FUZZ_CHECK(pcm[i] == 0x1235);
    for (std::int32_t i = read.frameCount * A::frameSamples; i < n; ++i)
        SIPLIB_FUZZ_CHECK(pcm[static_cast<std::size_t>(i)] == 0);

    if (entries > 0 && read.frameCount == entries) {
        std::vector<std::uint8_t> packed(payload.size() + 2);
        const std::int32_t length = A::packPayload(read, octet, packed);
        SIPLIB_FUZZ_CHECK(length > 0 && static_cast<std::size_t>(length) <= payload.size());
        packed.resize(static_cast<std::size_t>(length));
        A::Payload again;
        SIPLIB_FUZZ_CHECK(A::unpackPayload(packed, octet, again) == entries);
        SIPLIB_FUZZ_CHECK(sameFrames(read, again));
        std::vector<std::uint8_t> twice(packed.size());
        SIPLIB_FUZZ_CHECK(A::packPayload(again, octet, twice) == length && twice == packed);
    }
}

void builtPayload(std::uint8_t control, std::span<const std::uint8_t> bytes, bool octet) {
    A::Payload built;
    built.codecModeRequest = static_cast<std::uint8_t>(bytes.empty() ? 15 : bytes[0] & 0x0F);
    built.frameCount = 1 + (control >> 1) % A::maximumFramesPerPacket;
    std::size_t at = 1;
    auto next = [&]() -> std::uint8_t { return at < bytes.size() ? bytes[at++] : 0; };
    for (std::int32_t i = 0; i < built.frameCount; ++i) {
        A::StorageFrame& frame = built.frames[static_cast<std::size_t>(i)];
        const std::uint8_t kind = next();
        std::uint8_t type = kind & 0x0F;
        if (type >= 10 && type <= 13)
            type = 15; // reserved types stand for no data here
        frame.bytes[0] = static_cast<std::uint8_t>(type << 3 | (kind & 0x10 ? 0x04 : 0x00));
        const std::int32_t bits = Codecs::amrwbFrameBits(frame.bytes[0]);
        for (std::int32_t b = 0; b < (bits + 7) / 8; ++b)
            frame.bytes[static_cast<std::size_t>(1 + b)] = next();
        if (bits % 8)
            frame.bytes[static_cast<std::size_t>(1 + bits / 8)] &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    }
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(A::maximumFramesPerPacket * 70 + 1));
    const std::int32_t length = A::packPayload(built, octet, packed);
    SIPLIB_FUZZ_CHECK(length > 0);
    packed.resize(static_cast<std::size_t>(length));
    A::Payload read;
    SIPLIB_FUZZ_CHECK(A::unpackPayload(packed, octet, read) == built.frameCount);
    SIPLIB_FUZZ_CHECK(sameFrames(built, read));
    std::vector<std::uint8_t> again(packed.size());
    SIPLIB_FUZZ_CHECK(A::packPayload(read, octet, again) == length && again == packed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& c : Rtp::test::amrwbPayloadCases()) {
        std::vector<std::uint8_t> seed = {static_cast<std::uint8_t>(c.octetAligned ? 1 : 0)};
        seed.insert(seed.end(), c.payload.begin(), c.payload.end());
        seeds.push_back(seed);
    }
    siplib_fuzz::write_seeds("rtp_codec_amrwb_payload_fuzz", seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool octet = (data[0] & 1) != 0;
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    rawPayload(payload, octet);
    builtPayload(data[0], payload, octet);
    return 0;
}
