// The Opus binding: the RFC 7587 format parameters both ways, the packet time and sizes, the payloads
// against bare libopus with the same settings (for the encoder and its clones), restoring a lost packet
// from the in-band FEC of the next one, and what libopus failures give.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opus.h>

#include "Rtp_CodecInfo.h"
#include "Rtp_Codec_Opus.h"
#include "krel_sdp.h"
#include "krel_sdp_parser.h"
#include "tests/codec_test_support.h"
#include "tests/rtp_codec_payload_cases.h"

namespace Rtp {
namespace {

std::string s(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

const Codec::Opus::Info info;

krel::sdp::media_description peer(const std::string& lines) {
    const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n" +
                             lines;
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())))) << text;
    return d.media.empty() ? krel::sdp::media_description{} : d.media[0];
}

TEST(RtpCodecOpus, FormatParametersWritten) {
    struct {
        std::int32_t bandwidth;
        bool setBitRate;
        std::int32_t bitRate;
        bool fec, dtx, vbr;
        const char* fmtp;
    } const cases[] = {
        {16000, true, 32000, true, true, false, "maxplaybackrate=16000;maxaveragebitrate=32000;useinbandfec=1;usedtx=1;cbr=1"},
        {48000, false, 32000, false, false, true, "maxplaybackrate=48000"},
        {8000, true, 5999, false, false, true, "maxplaybackrate=8000"},
        {8000, true, 510001, false, false, true, "maxplaybackrate=8000"},
        {8000, true, 6000, false, false, true, "maxplaybackrate=8000;maxaveragebitrate=6000"},
        {16000, true, 510000, false, true, true, "maxplaybackrate=16000;maxaveragebitrate=510000;usedtx=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        MediaParameters p;
        p.Opus_.Bandwidth = c.bandwidth;
        p.Opus_.SetBitRate = c.setBitRate;
        p.Opus_.BitRateInBitsPerSecond = c.bitRate;
        p.Opus_.UseInbandFec = c.fec;
        p.Opus_.UseDtx = c.dtx;
        p.Opus_.UseVbr = c.vbr;
        krel::sdp::media_description m;
        m.attributes.fmtp.set(krel::string("103"), krel::string("stale"));
        info.commonCodecInfoWriteFormatParameters(m, "103", p);
        ASSERT_EQ(m.attributes.fmtp.size(), 1);
        EXPECT_EQ(s(m.attributes.fmtp.find(krel::string_ref("103"))->view()), c.fmtp);
    }
}

TEST(RtpCodecOpus, FormatParametersRead) {
    struct {
        const char* fmtp;
        std::int32_t bandwidth;     // ours before
        std::int32_t expectBandwidth;
        bool expectSetBitRate;
        std::int32_t expectBitRate;
        bool expectFec, expectDtx, expectVbr;
    } const cases[] = {
        {"maxplaybackrate=12000", 48000, 16000, false, 0, false, false, true},
        {"maxplaybackrate=8000", 48000, 8000, false, 0, false, false, true},
        {"maxplaybackrate=x; maxcodedaudiobandwidth=nb", 48000, 48000, false, 0, false, false, true},
        {"MAXCODEDAUDIOBANDWIDTH=WB", 48000, 16000, false, 0, false, false, true},
        {"maxcodedaudiobandwidth=swb", 48000, 48000, false, 0, false, false, true},
        {"maxcodedaudiobandwidth=xx", 16000, 16000, false, 0, false, false, true},
        {"maxplaybackrate=48000", 16000, 16000, false, 0, false, false, true},
        {"maxplaybackrate=16000;maxplaybackrate=8000", 48000, 16000, false, 0, false, false, true},
        {"maxaveragebitrate=24000;useinbandfec=1;usedtx=1", 48000, 48000, true, 24000, true, true, true},
        {"maxaveragebitrate=5999;useinbandfec=true;usedtx=0", 48000, 48000, false, 0, false, false, true},
        {"maxaveragebitrate=510001;cbr=0", 48000, 48000, false, 0, false, false, true},
        {"cbr=1;stereo=1;sprop-stereo=1", 48000, 48000, false, 0, false, false, false},
        {"", 16000, 16000, false, 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        MediaParameters p;
        p.Opus_.Bandwidth = c.bandwidth;
        p.Opus_.UseInbandFec = true;
        p.Opus_.UseDtx = true;
        p.Opus_.UseVbr = true;
        const std::string fmtp = *c.fmtp ? std::string("a=fmtp:111 ") + c.fmtp + "\r\n" : "";
        info.commonCodecInfoReadFormatParameters(p, peer(fmtp), "111");
        EXPECT_EQ(p.Opus_.Bandwidth, c.expectBandwidth);
        EXPECT_EQ(p.Opus_.SetBitRate, c.expectSetBitRate);
        if (c.expectSetBitRate) {
            EXPECT_EQ(p.Opus_.BitRateInBitsPerSecond, c.expectBitRate);
        }
        EXPECT_EQ(p.Opus_.UseInbandFec, c.expectFec);
        EXPECT_EQ(p.Opus_.UseDtx, c.expectDtx);
        EXPECT_EQ(p.Opus_.UseVbr, c.expectVbr);
    }
    // Another payload's parameters are not ours to read.
    MediaParameters p;
    p.Opus_.Bandwidth = 48000;
    info.commonCodecInfoReadFormatParameters(p, peer("a=fmtp:111 maxplaybackrate=8000\r\n"), "0");
    EXPECT_EQ(p.Opus_.Bandwidth, 48000);
}

TEST(RtpCodecOpus, PacketTimeAndSizes) {
    struct {
        std::int32_t wish, adjusted;
    } const times[] = {{25, 20}, {50, 40}, {100, 60}, {15, 10}, {30, 20}, {45, 40}, {0, 10}, {-30, 10}, {61, 60}};
    for (const auto& t : times)
        EXPECT_EQ(info.commonCodecInfoAdjustPacketTime(t.wish), t.adjusted) << t.wish;

    struct {
        std::int32_t packetTime, bandwidth, mtu, frameSize, maximumPayload;
    } const sizes[] = {
        {25, 16000, 1200, 320, 1160}, {20, 48000, 0, 960, 4056}, {60, 8000, -5, 480, 4056}, {10, 48000, 1500, 480, 1460},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.packetTime);
        MediaParameters p;
        p.AudioPacketTimeInMilliSeconds = c.packetTime;
        p.Opus_.Bandwidth = c.bandwidth;
        p.MaximumTransmissionUnitInBytes = c.mtu;
        EXPECT_EQ(info.audioCodecInfoSampleRate(p), c.bandwidth);
        auto encoder = info.audioCodecInfoCreateEncoder(p);
        EXPECT_EQ(encoder->frameSize(), c.frameSize);
        EXPECT_EQ(encoder->maximumPayloadSize(), c.maximumPayload);
    }
}

// What a bare libopus encoder makes with the controls the parameters name.
std::vector<std::vector<std::uint8_t>> bareEncode(const MediaParameters& p, const std::vector<std::int16_t>& input,
                                                  int frame, int maximumPayload) {
    int error = 0;
    OpusEncoder* e = opus_encoder_create(p.Opus_.Bandwidth, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    if (p.Opus_.SetComplexity)
        opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(p.Opus_.Complexity));
    if (p.Opus_.SetBitRate)
        opus_encoder_ctl(e, OPUS_SET_BITRATE(p.Opus_.BitRateInBitsPerSecond));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(p.Opus_.UseInbandFec ? 1 : 0));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(p.Opus_.ExpectedPacketLossInPercents));
    opus_encoder_ctl(e, OPUS_SET_DTX(p.Opus_.UseDtx ? 1 : 0));
    opus_encoder_ctl(e, OPUS_SET_VBR(p.Opus_.UseVbr ? 1 : 0));
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t at = 0; at + static_cast<std::size_t>(frame) <= input.size(); at += static_cast<std::size_t>(frame)) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(maximumPayload));
        const int n = opus_encode(e, input.data() + at, frame, out.data(), maximumPayload);
        EXPECT_GT(n, 0);
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        packets.push_back(out);
    }
    opus_encoder_destroy(e);
    return packets;
}

std::vector<std::vector<std::uint8_t>> ourEncode(Bridge::IAudioEncoder& encoder, const std::vector<std::int16_t>& input) {
    const auto frame = static_cast<std::size_t>(encoder.frameSize());
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t at = 0; at + frame <= input.size(); at += frame) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(encoder.maximumPayloadSize()));
        const std::int32_t n = encoder.audioEncoderEncode(out, std::span<const std::int16_t>(input).subspan(at, frame));
        EXPECT_GT(n, 0);
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        packets.push_back(out);
    }
    return packets;
}

// A peer's RFC 7587 parameters negotiated through the binding, then speech encoded by our encoder, by
// a clone of it and by bare libopus with the same settings: the same bytes. A clone that dropped the
// controls would send at libopus's defaults.
TEST(RtpCodecOpus, SameBytesAsBareLibopus) {
    struct {
        const char* name;
        const char* lines;
        bool enforce;
        std::int32_t ourPacketTime;
        std::int32_t bitRate; // 0: not set
        std::int32_t complexity; // -1: not set
    } const cases[] = {
        {"wide band, FEC, DTX, 40 ms", "a=fmtp:111 maxplaybackrate=16000;stereo=1;useinbandfec=1;usedtx=1\r\na=ptime:40\r\n",
         false, 20, 0, -1},
        {"full band, CBR, 32 kbit/s", "a=fmtp:111 maxaveragebitrate=32000;cbr=1\r\na=ptime:20\r\n", false, 20, 0, 5},
        {"narrow band, our 60 ms enforced", "a=fmtp:111 maxplaybackrate=8000;useinbandfec=0\r\na=ptime:10\r\n", true,
         60, 12000, 10},
    };
    const std::vector<std::int16_t> speech48 = codec_test::render_speech(48000);
    ASSERT_FALSE(speech48.empty()) << codec_test::speech_tools_hint;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaParameters p;
        p.Opus_.Bandwidth = 48000;
        p.Opus_.UseInbandFec = true;
        p.Opus_.UseDtx = true;
        p.Opus_.ExpectedPacketLossInPercents = 10;
        p.Opus_.SetBitRate = c.bitRate > 0;
        p.Opus_.BitRateInBitsPerSecond = c.bitRate;
        p.Opus_.SetComplexity = c.complexity >= 0;
        p.Opus_.Complexity = std::max(c.complexity, 0);
        p.AudioPacketTimeInMilliSeconds = c.ourPacketTime;
        p.AudioEnforceOurPacketTime = c.enforce;
        const auto m = peer(c.lines);
        // The session's part: adopt the peer's ptime unless ours is enforced.
        if (!c.enforce)
            p.AudioPacketTimeInMilliSeconds = std::stoi(s(m.attributes.ptime.view()));
        info.commonCodecInfoReadFormatParameters(p, m, "111");

        auto encoder = info.audioCodecInfoCreateEncoder(p);
        const int rate = p.Opus_.Bandwidth;
        std::vector<std::int16_t> input;
        for (std::size_t i = 0; i < speech48.size(); i += static_cast<std::size_t>(48000 / rate))
            input.push_back(speech48[i]);
        input.resize(std::min<std::size_t>(input.size(), static_cast<std::size_t>(rate) * 3));
        const auto expected = bareEncode(p, input, encoder->frameSize(), encoder->maximumPayloadSize());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ourEncode(*encoder, input), expected);
        auto clone = encoder->audioEncoderClone();
        EXPECT_EQ(clone->frameSize(), encoder->frameSize());
        EXPECT_EQ(clone->maximumPayloadSize(), encoder->maximumPayloadSize());
        EXPECT_EQ(ourEncode(*clone, input), expected);
    }
}

// A packet lost on the way is restored from the in-band FEC of the one after it, much closer to what
// it held than libopus's concealment gets.
TEST(RtpCodecOpus, FecRestoresLostPacketFromNextOne) {
    MediaParameters p;
    p.Opus_.Bandwidth = 16000;
    p.Opus_.UseInbandFec = true;
    p.Opus_.ExpectedPacketLossInPercents = 20;
    p.Opus_.SetBitRate = true;
    p.Opus_.BitRateInBitsPerSecond = 32000;
    auto encoder = info.audioCodecInfoCreateEncoder(p);
    std::vector<std::int16_t> input = codec_test::render_speech(16000);
    ASSERT_FALSE(input.empty()) << codec_test::speech_tools_hint;
    const auto packets = ourEncode(*encoder, input);
    ASSERT_GT(packets.size(), 100u);

    auto reference = info.audioCodecInfoCreateDecoder(p);
    auto restoring = info.audioCodecInfoCreateDecoder(p);
    auto concealing = info.audioCodecInfoCreateDecoder(p);
    double restoredNoise = 0, concealedNoise = 0, signal = 0;
    int restoredCount = 0;
    for (std::size_t k = 0; k + 1 < packets.size(); ++k) {
        std::vector<std::int16_t> want(320), restored(320), concealed(320);
        ASSERT_EQ(reference->audioDecoderDecode(want, packets[k]), 320);
        // Every fifth packet is lost for the other two decoders.
        if (k % 5 == 2) {
            ASSERT_EQ(restoring->audioDecoderFrameSizeFromNextOne(packets[k + 1]), 320);
            if (restoring->audioDecoderDecodeLostPacketFromNextOne(restored, packets[k + 1]))
                ++restoredCount;
            ASSERT_TRUE(concealing->audioDecoderDecode(std::span<std::int16_t>(concealed)));
            for (std::size_t i = 0; i < 320; ++i) {
                signal += double(want[i]) * want[i];
                restoredNoise += (double(restored[i]) - want[i]) * (double(restored[i]) - want[i]);
                concealedNoise += (double(concealed[i]) - want[i]) * (double(concealed[i]) - want[i]);
            }
        } else {
            ASSERT_EQ(restoring->audioDecoderDecode(restored, packets[k]), 320);
            ASSERT_EQ(concealing->audioDecoderDecode(concealed, packets[k]), 320);
        }
    }
    EXPECT_GT(restoredCount, 20);
    const double restoredSnr = 10 * std::log10(signal / restoredNoise);
    const double concealedSnr = 10 * std::log10(signal / concealedNoise);
    EXPECT_GT(restoredSnr, 5);
    EXPECT_GT(restoredSnr, concealedSnr + 5);
}

// A failing encode sends nothing (no made-up payload); an encoder or decoder libopus would not make
// codes nothing; payloads libopus cannot read decode to nothing.
TEST(RtpCodecOpus, FailuresGiveNothing) {
    MediaParameters p;
    p.MaximumTransmissionUnitInBytes = 40; // no room left for a payload
    auto cramped = info.audioCodecInfoCreateEncoder(p);
    ASSERT_EQ(cramped->maximumPayloadSize(), 0);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(cramped->frameSize()), 1000);
    std::vector<std::uint8_t> payload(8, 0xAA);
    EXPECT_EQ(cramped->audioEncoderEncode(payload, pcm), 0);
    EXPECT_EQ(payload, std::vector<std::uint8_t>(8, 0xAA));

    MediaParameters odd;
    odd.Opus_.Bandwidth = 44100;
    auto encoder = info.audioCodecInfoCreateEncoder(odd);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(encoder->frameSize()));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(encoder->maximumPayloadSize()));
    EXPECT_EQ(encoder->audioEncoderEncode(out, samples), 0);
    auto deaf = info.audioCodecInfoCreateDecoder(odd);
    std::vector<std::int16_t> decoded(960);
    const std::vector<std::uint8_t> silence = {0xF8, 0xFF, 0xFE};
    EXPECT_EQ(deaf->audioDecoderFrameSize(silence), 0);
    EXPECT_FALSE(deaf->audioDecoderDecode(std::span<std::int16_t>(decoded)));

    auto decoder = info.audioCodecInfoCreateDecoder(MediaParameters{});
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> bad = {0x03}; // code 3 without its frame count byte
    for (const auto* b : {&empty, &bad}) {
        EXPECT_EQ(decoder->audioDecoderFrameSize(*b), 0);
        std::vector<std::int16_t> untouched(960, 0x1234);
        EXPECT_EQ(decoder->audioDecoderDecode(untouched, *b), 0);
        EXPECT_FALSE(decoder->audioDecoderDecodeLostPacketFromNextOne(untouched, *b));
        EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::int16_t v) { return v == 0x1234; }));
    }
    // Concealment takes whole multiples of 2.5 ms.
    std::vector<std::int16_t> tenMs(160), uneven(161);
    EXPECT_TRUE(decoder->audioDecoderDecode(std::span<std::int16_t>(tenMs)));
    EXPECT_FALSE(decoder->audioDecoderDecode(std::span<std::int16_t>(uneven)));
    // A buffer too small for the packet is refused.
    std::vector<std::int16_t> small(100);
    EXPECT_EQ(decoder->audioDecoderFrameSize(silence), 320);
    EXPECT_EQ(decoder->audioDecoderDecode(small, silence), 0);
}

// The packet table the fuzz target starts from: samples from the TOC byte and the frame count code,
// nothing for packets libopus refuses, and never a sample written past the packet's.
TEST(RtpCodecOpus, PacketTable) {
    MediaParameters p;
    p.Opus_.Bandwidth = 16000;
    for (const auto& c : test::opusPacketCases()) {
        SCOPED_TRACE(c.name);
        auto decoder = info.audioCodecInfoCreateDecoder(p);
        EXPECT_EQ(decoder->audioDecoderFrameSize(c.packet), c.samplesAt16000);
        EXPECT_EQ(decoder->audioDecoderFrameSizeFromNextOne(c.packet), c.samplesAt16000);
        std::vector<std::int16_t> pcm(2000, 0x1235);
        const std::int32_t n = decoder->audioDecoderDecode(pcm, c.packet);
        EXPECT_TRUE(n == c.samplesAt16000 || n == 0);
        EXPECT_TRUE(std::all_of(pcm.begin() + c.samplesAt16000, pcm.end(), [](std::int16_t v) { return v == 0x1235; }));
    }
}

TEST(RtpCodecOpus, ErrorCodeText) {
    struct {
        std::int32_t code;
        const char* text;
    } const cases[] = {{0, "0; OPUS_OK"},
                       {-1, "-1; OPUS_BAD_ARG"},
                       {-2, "-2; OPUS_BUFFER_TOO_SMALL"},
                       {-3, "-3; OPUS_INTERNAL_ERROR"},
                       {-4, "-4; OPUS_INVALID_PACKET"},
                       {-5, "-5; OPUS_UNIMPLEMENTED"},
                       {-6, "-6; OPUS_INVALID_STATE"},
                       {-7, "-7; OPUS_ALLOC_FAIL"},
                       {-8, "-8"},
                       {5, "5"}};
    for (const auto& c : cases)
        EXPECT_EQ(s(Codec::Opus::errorCodeText(c.code).view()), c.text);
}

} // namespace
} // namespace Rtp
