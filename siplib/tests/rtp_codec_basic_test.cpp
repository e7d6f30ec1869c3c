// The G.711, G.722, G.729A, GSM and iLBC bindings: packets from the packet time, a tone through every
// binding, payloads that are too short or too long, the shared concealment, the G.722 level handling
// and squelch, the iLBC mode negotiation, and GSM against bare libgsm.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gsm.h>

#include "Rtp_CodecInfo.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_Codec_Plc.h"
#include "krel_sdp.h"
#include "krel_sdp_parser.h"
#include "spandsp_peer.h"
#include "tests/codec_test_support.h"

namespace Rtp {
namespace {

using Bridge::IAudioCodecInfo;

std::string s(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

krel::shared_ptr<const IAudioCodecInfo> codec(std::int32_t number) {
    auto c = Codec::createAudioCodecInfo(number);
    EXPECT_TRUE(c) << number;
    return c;
}

MediaParameters withPacketTime(std::int32_t packetTime) {
    MediaParameters p;
    p.AudioPacketTimeInMilliSeconds = packetTime;
    return p;
}

// Encodes `input` packet by packet and decodes every payload; lost packets (by index) are concealed.
std::vector<std::int16_t> roundTrip(const IAudioCodecInfo& info, const MediaParameters& parameters,
                                    const std::vector<std::int16_t>& input, const std::vector<bool>& lost = {}) {
    auto encoder = info.audioCodecInfoCreateEncoder(parameters);
    auto decoder = info.audioCodecInfoCreateDecoder(parameters);
    const auto frame = static_cast<std::size_t>(encoder->frameSize());
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(encoder->maximumPayloadSize()));
    std::vector<std::int16_t> output;
    for (std::size_t at = 0, packet = 0; at + frame <= input.size(); at += frame, ++packet) {
        const std::int32_t length =
            encoder->audioEncoderEncode(payload, std::span<const std::int16_t>(input).subspan(at, frame));
        EXPECT_GT(length, 0);
        std::vector<std::int16_t> pcm(frame);
        if (packet < lost.size() && lost[packet]) {
            EXPECT_TRUE(decoder->audioDecoderDecode(std::span<std::int16_t>(pcm)));
        } else {
            const auto bytes = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
            EXPECT_EQ(decoder->audioDecoderFrameSize(bytes), static_cast<std::int32_t>(frame));
            EXPECT_EQ(decoder->audioDecoderDecode(pcm, bytes), static_cast<std::int32_t>(frame));
        }
        output.insert(output.end(), pcm.begin(), pcm.end());
    }
    return output;
}

// The frequency of a tone from its zero crossings (rising edges) over [begin, end).
double zeroCrossingFrequency(const std::vector<std::int16_t>& x, double sampleRate, std::size_t begin,
                             std::size_t end) {
    std::vector<double> rising;
    for (std::size_t i = begin + 1; i < end; ++i)
        if (x[i - 1] < 0 && x[i] >= 0)
            rising.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
    if (rising.size() < 2)
        return 0;
    return sampleRate * double(rising.size() - 1) / (rising.back() - rising.front());
}

// Every codec of the list: what its binding makes of the packet time, and a 1 kHz tone through it: encoded, decoded, then
// measured for its signal-to-noise ratio and its frequency.
TEST(RtpCodecBasic, ToneThroughEveryBinding) {
    struct {
        const char* name;
        std::int32_t number;
        std::int32_t packetTime;
        std::int32_t frameSize;
        std::int32_t maximumPayload;
        double minimumSnrDb;
    } const cases[] = {
        {"PCMA", 8, 20, 160, 160, 40},       {"PCMU", 0, 20, 160, 160, 40},
        {"PCMA 30 ms", 8, 30, 240, 240, 40}, {"G722", 9, 20, 320, 160, 40},
        {"G722 10 ms", 9, 10, 160, 80, 40},  {"G729a", 18, 20, 160, 20, 22},
        {"G729a 25 ms", 18, 25, 240, 30, 22}, {"GSM", 3, 20, 160, 33, 30},
        {"GSM 50 ms", 3, 50, 320, 66, 30},   {"iLBC 20", 102, 20, 160, 38, 22},
        {"iLBC 30", 102, 30, 240, 50, 22},
        {"Opus", 103, 20, 320, 1460, 25},      {"Opus 40 ms", 103, 40, 640, 1460, 25},
        {"AMR-WB", 107, 20, 320, 71, 15},      {"AMR-WB 60 ms", 107, 60, 960, 211, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = codec(c.number);
        const MediaParameters parameters = withPacketTime(c.packetTime);
        auto encoder = info->audioCodecInfoCreateEncoder(parameters);
        EXPECT_EQ(encoder->frameSize(), c.frameSize);
        EXPECT_EQ(encoder->maximumPayloadSize(), c.maximumPayload);
        const int rate = info->audioCodecInfoSampleRate(parameters);
        const auto input = codec_test::tone(1000, rate, rate * 2, 8000);
        const auto output = roundTrip(*info, parameters, input);
        ASSERT_GE(output.size(), static_cast<std::size_t>(rate));
        // Skip the first 200 ms: the coders adapt and the concealment history delays the output.
        const std::size_t begin = static_cast<std::size_t>(rate) / 5;
        const double snr = codec_test::tone_snr_db(output, 1000, rate, begin, output.size());
        EXPECT_GE(snr, c.minimumSnrDb);
        EXPECT_NEAR(zeroCrossingFrequency(output, rate, begin, output.size()), 1000, 2);
        const double amplitude = codec_test::fit_tone(output, 1000, rate, begin, output.size()).amplitude;
        EXPECT_NEAR(amplitude, 8000, 8000 * 0.25);
    }
}

// A peer's ptime is taken over unless ours is enforced, so the bindings never size a packet from an
// absurd value: it is bounded to 1..200 ms.
TEST(RtpCodecBasic, PacketTimeIsBounded) {
    struct {
        std::int32_t number;
        std::int32_t packetTime;
        std::int32_t frameSize;
    } const cases[] = {
        {8, 0, 8}, {8, -20, 8}, {8, 1000000, 1600}, {9, 2000000000, 3200}, {18, 5, 80}, {3, 10, 160}, {3, 30, 160},
        {3, 70, 480}, {3, 71, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " at " + std::to_string(c.packetTime));
        EXPECT_EQ(codec(c.number)->audioCodecInfoCreateEncoder(withPacketTime(c.packetTime))->frameSize(), c.frameSize);
    }
    for (std::int32_t p : {10, 20, 30, 50, 70})
        EXPECT_EQ(Codec::GSM::framesPerPacket(p), p == 10 ? 1 : (p + 9) / 20) << p;
}

// Only whole frames of a payload decode; a payload without one decodes to nothing, writes nothing
// and leaves the decoder as it was; an output buffer too small for the payload is refused.
TEST(RtpCodecBasic, PayloadLengths) {
    struct {
        const char* name;
        std::int32_t number;
        std::int32_t packetTime;
        std::size_t length;
        std::int32_t samples;
    } const cases[] = {
        {"PCMA 25 ms", 8, 20, 200, 200}, {"PCMA empty", 8, 20, 0, 0},   {"PCMU one byte", 0, 20, 1, 1},
        {"G722", 9, 20, 161, 322},       {"G722 empty", 9, 20, 0, 0},   {"G729a 22 bytes", 18, 20, 22, 160},
        {"G729a 9 bytes", 18, 20, 9, 0}, {"GSM 70 bytes", 3, 20, 70, 320}, {"GSM 32 bytes", 3, 20, 32, 0},
        {"iLBC 30 ms, 100 bytes", 102, 30, 100, 480}, {"iLBC 30 ms, 49 bytes", 102, 30, 49, 0},
        {"iLBC 20 ms, 77 bytes", 102, 20, 77, 320},   {"iLBC 20 ms, 37 bytes", 102, 20, 37, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = codec(c.number);
        auto decoder = info->audioCodecInfoCreateDecoder(withPacketTime(c.packetTime));
        // GSM frames carry a signature nibble; the others take any bytes.
        std::vector<std::uint8_t> payload(c.length, 0x5A);
        for (std::size_t at = 0; c.number == 3 && at < payload.size(); at += 33)
            payload[at] = 0xD5;
        EXPECT_EQ(decoder->audioDecoderFrameSize(payload), c.samples);
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(c.samples) + 8, 0x1234);
        if (c.samples > 0) {
            std::vector<std::int16_t> small(static_cast<std::size_t>(c.samples) - 1, 0x1234);
            EXPECT_EQ(decoder->audioDecoderDecode(small, payload), 0);
            EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::int16_t v) { return v == 0x1234; }));
        }
        EXPECT_EQ(decoder->audioDecoderDecode(pcm, payload), c.samples);
        EXPECT_TRUE(std::all_of(pcm.begin() + c.samples, pcm.end(), [](std::int16_t v) { return v == 0x1234; }));
    }
}

// An encoder given buffers smaller than its packet encodes nothing.
TEST(RtpCodecBasic, EncoderRefusesShortBuffers) {
    for (std::int32_t number : {0, 3, 8, 9, 18, 102}) {
        SCOPED_TRACE(number);
        auto encoder = codec(number)->audioCodecInfoCreateEncoder(withPacketTime(20));
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(encoder->frameSize()));
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(encoder->maximumPayloadSize()));
        EXPECT_EQ(encoder->audioEncoderEncode(payload, std::span<const std::int16_t>(pcm).first(pcm.size() - 1)), 0);
        EXPECT_EQ(encoder->audioEncoderEncode(std::span<std::uint8_t>(payload).first(payload.size() - 1), pcm), 0);
        EXPECT_GT(encoder->audioEncoderEncode(payload, pcm), 0);
    }
}

// A-law as G.711 codes it: every code decodes as spandsp decodes it and encodes back to itself, and
// the smallest negative samples code like zero.
TEST(RtpCodecBasic, ALawCodes) {
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const std::int16_t value = Codec::PCMA::decodeSample(static_cast<std::uint8_t>(code));
        EXPECT_EQ(value, alaw_to_linear(static_cast<std::uint8_t>(code)));
        EXPECT_EQ(Codec::PCMA::encodeSample(value), code);
    }
    EXPECT_EQ(Codec::PCMA::decodeSample(0xD5), 8);
    EXPECT_EQ(Codec::PCMA::decodeSample(0x55), -8);
    for (std::int16_t v = -7; v <= 7; ++v)
        EXPECT_EQ(Codec::PCMA::encodeSample(v), 0xD5) << v;
    EXPECT_EQ(Codec::PCMA::encodeSample(-8), 0x55);
    EXPECT_EQ(Codec::PCMA::encodeSample(32767), 0xAA);
    EXPECT_EQ(Codec::PCMA::encodeSample(-32768), 0x2A);
}

// Good audio comes out of the concealment 3.75 ms late, unless the block is not whole 10 ms frames.
TEST(RtpCodecBasic, ConcealmentHistoryDelaysWholeFrames) {
    const auto info = codec(8);
    std::vector<std::uint8_t> payload(400);
    const auto tone = codec_test::tone(1000, 8000, 400, 8000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = Codec::PCMA::encodeSample(tone[i]);
    std::vector<std::int16_t> direct(400);
    for (std::size_t i = 0; i < payload.size(); ++i)
        direct[i] = Codec::PCMA::decodeSample(payload[i]);

    auto delayed = info->audioCodecInfoCreateDecoder(withPacketTime(20));
    std::vector<std::int16_t> out(400);
    ASSERT_EQ(delayed->audioDecoderDecode(out, std::span<const std::uint8_t>(payload).first(160)), 160);
    ASSERT_EQ(delayed->audioDecoderDecode(std::span<std::int16_t>(out).subspan(160),
                                          std::span<const std::uint8_t>(payload).subspan(160, 160)),
              160);
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_EQ(out[i], 0) << i;
    for (std::size_t i = 30; i < 320; ++i)
        ASSERT_EQ(out[i], direct[i - 30]) << i;

    auto bypass = info->audioCodecInfoCreateDecoder(withPacketTime(20));
    ASSERT_EQ(bypass->audioDecoderDecode(out, std::span<const std::uint8_t>(payload).first(200)), 200);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 200, direct.begin()));
    // Concealment of a block that is not whole frames fails and leaves it alone.
    std::vector<std::int16_t> odd(200, 7);
    EXPECT_FALSE(bypass->audioDecoderDecode(std::span<std::int16_t>(odd)));
    EXPECT_TRUE(std::all_of(odd.begin(), odd.end(), [](std::int16_t v) { return v == 7; }));
}

// Lost packets of a steady tone are filled with the tone, fading by 20 % per 10 ms and silent after
// six frames; the first good packet after the loss blends back in.
TEST(RtpCodecBasic, ConcealmentContinuesAndFades) {
    for (std::int32_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        Codec::PacketLossConcealment plc(rate);
        const std::int32_t frame = rate / 100;
        const auto tone = codec_test::tone(500, rate, frame * 40, 10000);
        std::vector<std::int16_t> out(tone);
        // 20 good frames, 3 lost, 5 good, 8 lost, 4 good.
        std::vector<bool> lost(40, false);
        for (int f : {20, 21, 22, 28, 29, 30, 31, 32, 33, 34, 35})
            lost[static_cast<std::size_t>(f)] = true;
        for (std::int32_t f = 0; f < 40; ++f) {
            auto block = std::span<std::int16_t>(out).subspan(static_cast<std::size_t>(f * frame), frame);
            ASSERT_TRUE(lost[static_cast<std::size_t>(f)] ? plc.conceal(block) : plc.update(block));
        }
        const auto d = static_cast<std::size_t>(plc.delay());
        EXPECT_EQ(plc.delay(), rate / 264);
        // The first lost frame (output frame 20 shifted by the delay) continues the tone closely.
        std::vector<std::int16_t> reference(out.size(), 0);
        for (std::size_t i = d; i < out.size(); ++i)
            reference[i] = tone[i - d];
        const std::vector<std::int16_t> first(out.begin() + 20 * frame, out.begin() + 21 * frame);
        const std::vector<std::int16_t> expected(reference.begin() + 20 * frame, reference.begin() + 21 * frame);
        EXPECT_GE(codec_test::snr_db(expected, first), 15);
        // The seventh and eighth lost frames of the long loss are silent.
        EXPECT_TRUE(std::all_of(out.begin() + 34 * frame + static_cast<std::ptrdiff_t>(d),
                                out.begin() + 36 * frame, [](std::int16_t v) { return v == 0; }));
        // Some frames after the loss the tone is back exactly.
        for (std::size_t i = 38 * static_cast<std::size_t>(frame); i < out.size(); ++i)
            ASSERT_EQ(out[i], reference[i]) << i;
    }
}

// Concealment of a tone through the bindings keeps the tone going over a lossy stretch.
TEST(RtpCodecBasic, LossyToneThroughConcealingBindings) {
    struct {
        std::int32_t number;
        double minimumSnrDb;
    } const cases[] = {{8, 20}, {0, 20}, {9, 22}, {3, 18}, {18, 3}, {102, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const auto info = codec(c.number);
        const int rate = info->sampleRate();
        const auto input = codec_test::tone(1000, rate, rate * 3, 8000);
        const auto lost = codec_test::loss_pattern(150, 0.05);
        const auto output = roundTrip(*info, withPacketTime(20), input, lost);
        EXPECT_GE(codec_test::tone_snr_db(output, 1000, rate, static_cast<std::size_t>(rate) / 5, output.size()),
                  c.minimumSnrDb);
    }
}

// G.722 level handling: both implementations give back the level that went in.
TEST(RtpCodecBasic, G722Levels) {
    const auto info = codec(9);
    struct {
        const char* name;
        G722Implementation implementation;
        std::int32_t shift;
        double amplitude;
    } const cases[] = {
        {"ITU", G722Implementation::Itu, 0, 8000},
        {"ITU, loud", G722Implementation::Itu, 0, 30000},
        {"reference, shift 2", G722Implementation::ReferenceModernized, 2, 8000},
        {"reference, shift 0", G722Implementation::ReferenceModernized, 0, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaParameters parameters = withPacketTime(20);
        parameters.G722Implementation_ = c.implementation;
        parameters.G722ShiftValue = c.shift;
        const auto input = codec_test::tone(1000, 16000, 32000, c.amplitude);
        const auto output = roundTrip(*info, parameters, input);
        const auto fit = codec_test::fit_tone(output, 1000, 16000, 3200, output.size());
        EXPECT_NEAR(fit.amplitude, c.amplitude, c.amplitude * 0.2);
        EXPECT_LE(fit.residual_db, -20);
    }
}

// With squelch on, a long quiet stretch fades out and then stays exactly silent until the next
// loud packet; without it the quiet signal comes through.
TEST(RtpCodecBasic, G722Squelch) {
    const auto info = codec(9);
    std::vector<std::int16_t> input = codec_test::tone(1000, 16000, 16000, 8000);
    // 0.5 s of faint noise (0 or 1, decoded with a peak well below 5 x gain), then the tone again.
    std::uint32_t seed = 7;
    for (int i = 0; i < 8000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        input.push_back(static_cast<std::int16_t>(static_cast<int>(seed >> 31)));
    }
    const auto tail = codec_test::tone(1000, 16000, 3200, 8000);
    input.insert(input.end(), tail.begin(), tail.end());
    for (bool squelch : {false, true}) {
        SCOPED_TRACE(squelch);
        MediaParameters parameters = withPacketTime(20);
        parameters.G722SquelchEnabled = squelch;
        const auto output = roundTrip(*info, parameters, input);
        // Quiet from 16000 on; after 1600 quiet samples plus a fading packet and the filter's reach,
        // samples 16000 + 2240 .. 24000 are muted.
        const bool silent = std::all_of(output.begin() + 18400, output.begin() + 24000,
                                        [](std::int16_t v) { return v == 0; });
        EXPECT_EQ(silent, squelch);
        const double back = codec_test::fit_tone(output, 1000, 16000, 24640, output.size()).amplitude;
        EXPECT_NEAR(back, 8000, 2000);
    }
}

// The G.722 copy continues the running encoder; the G.729A, GSM and iLBC copies start afresh.
TEST(RtpCodecBasic, EncoderClones) {
    for (std::int32_t number : {8, 0, 9, 18, 3, 102}) {
        SCOPED_TRACE(number);
        const auto info = codec(number);
        const MediaParameters parameters = withPacketTime(20);
        auto running = info->audioCodecInfoCreateEncoder(parameters);
        const auto frame = static_cast<std::size_t>(running->frameSize());
        const auto input = codec_test::tone(700, info->sampleRate(), static_cast<int>(frame) * 3, 9000);
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(running->maximumPayloadSize()));
        running->audioEncoderEncode(payload, std::span<const std::int16_t>(input).first(frame));
        auto copy = running->audioEncoderClone();
        EXPECT_EQ(copy->frameSize(), running->frameSize());
        EXPECT_EQ(copy->maximumPayloadSize(), running->maximumPayloadSize());
        auto fresh = info->audioCodecInfoCreateEncoder(parameters);
        const auto second = std::span<const std::int16_t>(input).subspan(frame, frame);
        std::vector<std::uint8_t> a(payload.size()), b(payload.size()), f(payload.size());
        ASSERT_GT(running->audioEncoderEncode(a, second), 0);
        ASSERT_GT(copy->audioEncoderEncode(b, second), 0);
        ASSERT_GT(fresh->audioEncoderEncode(f, second), 0);
        const bool stateless = number == 8 || number == 0;
        if (number == 9 || stateless) {
            EXPECT_EQ(a, b);
        }
        if (!stateless) {
            EXPECT_EQ(b, number == 9 ? a : f);
            EXPECT_NE(a, f);
        }
    }
}

// GSM through the binding gives the bytes bare libgsm gives for the same frames, and the samples
// libgsm decodes (behind the concealment's delay).
TEST(RtpCodecBasic, GsmAgainstBareLibgsm) {
    const auto info = codec(3);
    const MediaParameters parameters = withPacketTime(40);
    auto encoder = info->audioCodecInfoCreateEncoder(parameters);
    auto decoder = info->audioCodecInfoCreateDecoder(parameters);
    ASSERT_EQ(encoder->frameSize(), 320);
    std::vector<std::int16_t> input = codec_test::render_speech(8000);
    ASSERT_FALSE(input.empty()) << codec_test::speech_tools_hint;
    input.resize(input.size() / 320 * 320);

    gsm bareEncoder = gsm_create();
    gsm bareDecoder = gsm_create();
    std::vector<std::int16_t> ours, bare;
    for (std::size_t at = 0; at < input.size(); at += 320) {
        std::vector<std::uint8_t> payload(66);
        ASSERT_EQ(encoder->audioEncoderEncode(payload, std::span<const std::int16_t>(input).subspan(at, 320)), 66);
        std::vector<std::uint8_t> expected(66);
        for (std::size_t f = 0; f < 2; ++f) {
            std::vector<gsm_signal> frame(input.begin() + static_cast<std::ptrdiff_t>(at + f * 160),
                                          input.begin() + static_cast<std::ptrdiff_t>(at + f * 160 + 160));
            gsm_encode(bareEncoder, frame.data(), expected.data() + f * 33);
            std::vector<gsm_signal> decoded(160);
            ASSERT_EQ(gsm_decode(bareDecoder, expected.data() + f * 33, decoded.data()), 0);
            bare.insert(bare.end(), decoded.begin(), decoded.end());
        }
        ASSERT_EQ(payload, expected) << at;
        std::vector<std::int16_t> pcm(320);
        ASSERT_EQ(decoder->audioDecoderDecode(pcm, payload), 320);
        ours.insert(ours.end(), pcm.begin(), pcm.end());
    }
    gsm_destroy(bareEncoder);
    gsm_destroy(bareDecoder);
    for (std::size_t i = 30; i < ours.size(); ++i)
        ASSERT_EQ(ours[i], bare[i - 30]) << i;
    // A frame without the GSM signature is concealed, not decoded.
    std::vector<std::uint8_t> broken(33, 0x00);
    std::vector<std::int16_t> pcm(160, 0x1234);
    EXPECT_EQ(decoder->audioDecoderDecode(pcm, broken), 160);
    EXPECT_NE(pcm[0], 0x1234);
}

krel::sdp::media_description media(const std::string& lines) {
    const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + lines;
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())))) << text;
    return d.media.empty() ? krel::sdp::media_description{} : d.media[0];
}

TEST(RtpCodecBasic, IlbcModeNegotiation) {
    const auto info = codec(102);
    struct {
        const char* peer;
        std::int32_t ours;
        std::int32_t result;
    } const cases[] = {
        {"a=fmtp:102 mode=30\r\n", 20, 30},
        {"a=fmtp:102 mode=20\r\n", 20, 20},
        {"a=fmtp:102 MODE=20\r\n", 20, 20},
        {"a=fmtp:102 mode=20\r\n", 30, 30},
        {"a=fmtp:102 mode=20;mode=30\r\n", 20, 20}, // the first counts
        {"a=ptime:25\r\n", 20, 30},
        {"a=ptime:22\r\n", 20, 20},
        {"a=fmtp:102 mode=25\r\na=ptime:20\r\n", 20, 20},
        {"a=fmtp:102 mode=x\r\n", 20, 30},
        {"", 20, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        const auto m = media(std::string("m=audio 4000 RTP/AVP 102\r\na=rtpmap:102 iLBC/8000\r\n") + c.peer);
        MediaParameters parameters = withPacketTime(c.ours);
        info->commonCodecInfoReadFormatParameters(parameters, m, "102");
        EXPECT_EQ(parameters.AudioPacketTimeInMilliSeconds, c.result);
    }
    // Our mode=30 against a 20 ms wish gives 30 ms frames.
    MediaParameters parameters = withPacketTime(20);
    info->commonCodecInfoReadFormatParameters(parameters, media("m=audio 4000 RTP/AVP 102\r\na=rtpmap:102 iLBC/8000\r\n"
                                                                "a=fmtp:102 mode=30\r\n"),
                                              "102");
    auto encoder = info->audioCodecInfoCreateEncoder(parameters);
    EXPECT_EQ(encoder->frameSize(), 240);
    EXPECT_EQ(encoder->maximumPayloadSize(), 50);
}

TEST(RtpCodecBasic, FormatParametersWritten) {
    struct {
        std::int32_t number;
        std::int32_t packetTime;
        const char* fmtp; // null: none
    } const cases[] = {
        {102, 20, "mode=20"}, {102, 29, "mode=20"}, {102, 30, "mode=30"}, {102, 60, "mode=30"},
        {18, 20, "annexb=no"}, {8, 20, nullptr},     {0, 20, nullptr},     {9, 20, nullptr}, {3, 20, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " at " + std::to_string(c.packetTime));
        krel::sdp::media_description m;
        m.attributes.fmtp.set(krel::string("96"), krel::string("other"));
        if (c.fmtp)
            m.attributes.fmtp.set(krel::string("99"), krel::string("stale"));
        codec(c.number)->commonCodecInfoWriteFormatParameters(m, "99", withPacketTime(c.packetTime));
        const krel::string* written = m.attributes.fmtp.find(krel::string_ref("99"));
        if (!c.fmtp) {
            EXPECT_EQ(written, nullptr);
        } else {
            ASSERT_NE(written, nullptr);
            EXPECT_EQ(s(written->view()), c.fmtp);
        }
        EXPECT_EQ(m.attributes.fmtp.size(), c.fmtp ? 2 : 1);
    }
}

} // namespace
} // namespace Rtp
