#include "codecs/g711/g711_mulaw.h"

#include "codec_test_support.h"
#include "spandsp_peer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <vector>

namespace {

using namespace Codecs;

// The code's place on the quantiser's scale: sign and segment-step magnitude, so that neighbouring
// decision intervals differ by one. Both zeros (0x7F, 0xFF) are 0.
int code_ordinal(std::uint8_t code) {
    const int c = code ^ 0xFF;
    return (c & 0x80) ? -(c & 0x7F) : (c & 0x7F);
}

TEST(MulawDecode, TableRows) {
    const struct {
        std::uint8_t code;
        std::int16_t value;
    } rows[] = {
        {0xFF, 0},      {0x7F, 0},     {0x00, -32256}, {0x80, 32256}, {0xFE, 8},     {0xF0, 120},
        {0xEF, 132},    {0xDF, 397},   {0xC0, 1891},   {0xB0, 3916},  {0x9F, 8350},  {0x81, 31228},
        {0x6F, -132},   {0x01, -31228},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(mulaw_expand(row.code), row.value);
        std::int16_t out = 1234;
        EXPECT_EQ(mulaw_decode_samples(&row.code, &out, 1), 1);
        EXPECT_EQ(out, row.value);
    }
    // Lowest segment: plain steps of 8.
    for (int step = 0; step < 16; ++step)
        EXPECT_EQ(mulaw_expand(static_cast<std::uint8_t>(0xFF - step)), 8 * step);
    // Odd symmetry.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(mulaw_expand(static_cast<std::uint8_t>(b)), -mulaw_expand(static_cast<std::uint8_t>(b ^ 0x80)))
            << b;
}

TEST(MulawEncode, TableRows) {
    const struct {
        int first, last;
        std::uint8_t code;
    } rows[] = {
        {0, 7, 0xFF},          {-8, -1, 0x7E},        {8, 15, 0xFE},   {1728, 1735, 0xC3},
        {1736, 1736, 0xC2},    {32760, 32767, 0x80},  {-32768, -32761, 0x00},
    };
    for (const auto& row : rows) {
        for (int s = row.first; s <= row.last; ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(mulaw_compress(static_cast<std::int16_t>(s)), row.code);
        }
    }
    // Negative zero is never produced; round trips of full scale land on +-32256.
    for (int s = -32768; s <= 32767; ++s)
        ASSERT_NE(mulaw_compress(static_cast<std::int16_t>(s)), 0x7F) << s;
    EXPECT_EQ(mulaw_expand(mulaw_compress(32767)), 32256);
    EXPECT_EQ(mulaw_expand(mulaw_compress(-32768)), -32256);
}

TEST(MulawBlocks, CountsAndBounds) {
    const std::uint8_t codes[4] = {0x00, 0x80, 0xFF, 0x7E};
    std::int16_t samples[4] = {7, 7, 7, 7};
    for (std::int32_t count : {0, -1, -100}) {
        EXPECT_EQ(mulaw_decode_samples(codes, samples, count), count);
        EXPECT_EQ(mulaw_encode_samples(samples, const_cast<std::uint8_t*>(codes), count), count);
        EXPECT_EQ(samples[0], 7);
    }
    EXPECT_EQ(mulaw_decode_samples(codes, samples, 3), 3);
    EXPECT_EQ(samples[0], -32256);
    EXPECT_EQ(samples[2], 0);
    EXPECT_EQ(samples[3], 7);

    // A payload longer than the frame it is decoded into stops at the frame's end.
    std::vector<std::uint8_t> payload(400, 0x80);
    std::vector<std::int16_t> frame(160, 0);
    EXPECT_EQ(mulaw_decode_samples(payload, frame), 160u);
    EXPECT_EQ(frame.back(), 32256);
    std::vector<std::uint8_t> out(10, 0);
    EXPECT_EQ(mulaw_encode_samples(frame, out), 10u);
    EXPECT_EQ(out[9], 0x80);
}

// Our scale is 32767/8158 of G.711's 14-bit magnitudes where spandsp uses 4: within one quantiser
// step of each other, both ways, over every code and every sample.
TEST(MulawPeer, WithinOneStepOfSpandsp) {
    for (int b = 0; b < 256; ++b) {
        const auto code = static_cast<std::uint8_t>(b);
        const int segment = ((code ^ 0xFF) >> 4) & 7;
        const int step_size = 8 << segment;
        EXPECT_LE(std::abs(mulaw_expand(code) - ulaw_to_linear(code)), step_size) << b;
    }
    for (int s = -32768; s <= 32767; ++s) {
        const int ours = code_ordinal(mulaw_compress(static_cast<std::int16_t>(s)));
        const int theirs = code_ordinal(linear_to_ulaw(s));
        ASSERT_LE(std::abs(ours - theirs), 1) << s;
    }
}

// Encoding then decoding stays within half a step plus the ignored low bits of the sample; decoding
// then encoding gives every code back but negative zero, which comes back as positive zero.
TEST(MulawRoundTrip, ErrorWithinHalfAStep) {
    for (int b = 0; b < 256; ++b) {
        const auto code = static_cast<std::uint8_t>(b);
        EXPECT_EQ(mulaw_compress(mulaw_expand(code)), b == 0x7F ? 0xFF : b) << b;
    }
    for (int s = -32768; s <= 32767; ++s) {
        const std::uint8_t code = mulaw_compress(static_cast<std::int16_t>(s));
        const int segment = ((code ^ 0xFF) >> 4) & 7;
        const int step_size = 8 << segment;
        // The top segment's upper edge clips at +-32256 + half a step.
        ASSERT_LE(std::abs(mulaw_expand(code) - s), step_size / 2 + 8 + (segment == 7 ? 512 : 0)) << s;
    }
}

// 1 kHz at -6 dBFS through 20 ms frames: clean, and with 5% of the frames lost (played as silence,
// since the coder has no concealment).
TEST(MulawTone, SnrCleanAndWithFrameLoss) {
    const int rate = 8000, frame = 160, frames = 250;
    const auto input = codec_test::tone(1000, rate, frame * frames, 16384);
    std::vector<std::uint8_t> payload(input.size());
    mulaw_encode_samples(input.data(), payload.data(), static_cast<std::int32_t>(input.size()));
    std::vector<std::int16_t> clean(input.size()), lossy(input.size(), 0);
    mulaw_decode_samples(payload.data(), clean.data(), static_cast<std::int32_t>(payload.size()));
    const auto lost = codec_test::loss_pattern(frames, 0.05);
    int lost_count = 0;
    for (int f = 0; f < frames; ++f) {
        if (lost[static_cast<std::size_t>(f)]) {
            ++lost_count;
            continue;
        }
        mulaw_decode_samples(payload.data() + f * frame, lossy.data() + f * frame, frame);
    }
    EXPECT_GT(lost_count, 5);
    EXPECT_LT(lost_count, 25);
    const double snr_clean = codec_test::tone_snr_db(clean, 1000, rate, 0, clean.size());
    const double snr_lossy = codec_test::tone_snr_db(lossy, 1000, rate, 0, lossy.size());
    std::printf("1 kHz tone SNR: %.1f dB clean, %.1f dB with %d of %d frames lost\n", snr_clean, snr_lossy, lost_count, frames);
    EXPECT_GT(snr_clean, 33.0);
    EXPECT_GT(snr_lossy, 11.5);
    EXPECT_LT(snr_lossy, snr_clean);
}

// Speech keeps the segment coder's roughly constant relative precision: its SNR against the input stays
// near that of a tone.
TEST(MulawSpeech, SnrOnSpeech) {
    const auto speech = codec_test::render_speech(8000);
    ASSERT_GT(speech.size(), 8000u) << codec_test::speech_tools_hint;
    std::vector<std::uint8_t> payload(speech.size());
    std::vector<std::int16_t> decoded(speech.size());
    mulaw_encode_samples(speech.data(), payload.data(), static_cast<std::int32_t>(speech.size()));
    mulaw_decode_samples(payload.data(), decoded.data(), static_cast<std::int32_t>(payload.size()));
    const double snr = codec_test::snr_db(speech, decoded);
    std::printf("speech SNR: %.1f dB\n", snr);
    EXPECT_GT(snr, 35.0);
}

} // namespace
