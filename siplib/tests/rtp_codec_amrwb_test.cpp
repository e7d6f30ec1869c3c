// The AMR-WB binding: packets from the packet time, the format parameters and the peer checks, and
// both RFC 4867 payload forms. Payloads are cross-checked with peers on both sides: frames
// vo-amrwbenc writes, packed by the test's own reading of RFC 4867 section 4, must decode through our
// binding to what opencore decodes from the frames; our payloads, unpacked by the test, must decode
// with opencore to what our binding decodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencore-amrwb/dec_if.h>

#include "Rtp_CodecInfo.h"
#include "Rtp_Codec_AmrWb.h"
#include "codecs/amrwb/amrwb_frame.h"
#include "krel_sdp.h"
#include "krel_sdp_parser.h"
#include "tests/amrwb_test_support.h"
#include "tests/codec_test_support.h"
#include "tests/rtp_codec_payload_cases.h"

namespace Rtp {
namespace {

using amrwb_test::frame_bytes;
namespace A = Codec::Amrwb;

const A::Info info;

std::string s(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

MediaParameters parameters(std::int32_t packetTime, bool octetAlign) {
    MediaParameters p;
    p.AudioPacketTimeInMilliSeconds = packetTime;
    p.AmrwbOctetAlign = octetAlign;
    return p;
}

krel::sdp::media_description peer(const std::string& fmtp) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 AMR-WB/16000\r\n";
    if (!fmtp.empty())
        text += "a=fmtp:96 " + fmtp + "\r\n";
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()))));
    return d.media.empty() ? krel::sdp::media_description{} : d.media[0];
}

// RFC 4867 section 4 as the test reads it: CMR, table of contents (F, FT, Q), speech bits; the
// octet-aligned form pads the CMR, every entry and every frame to whole bytes.
std::vector<std::uint8_t> referencePack(const std::vector<frame_bytes>& frames, bool octetAligned, int cmr = 15) {
    std::vector<int> bits;
    auto put = [&](unsigned value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bits.push_back((value >> i) & 1);
    };
    auto pad = [&] {
        while (bits.size() % 8)
            bits.push_back(0);
    };
    put(static_cast<unsigned>(cmr), 4);
    if (octetAligned)
        put(0, 4);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const unsigned ft = (frames[i][0] >> 3) & 0x0F, q = (frames[i][0] >> 2) & 1;
        put(i + 1 < frames.size() ? 1 : 0, 1);
        put(ft, 4);
        put(q, 1);
        if (octetAligned)
            put(0, 2);
    }
    for (const auto& f : frames) {
        const int count = Codecs::amrwbFrameBits(f[0]);
        for (int b = 0; b < count; ++b)
            bits.push_back((f[1 + b / 8] >> (7 - b % 8)) & 1);
        if (octetAligned)
            pad();
    }
    pad();
    std::vector<std::uint8_t> out(bits.size() / 8);
    for (std::size_t i = 0; i < bits.size(); ++i)
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bits[i] << (7 - i % 8)));
    return out;
}

// The inverse, for payloads that are well formed: the storage-form frames.
std::vector<frame_bytes> referenceUnpack(const std::vector<std::uint8_t>& payload, bool octetAligned) {
    std::size_t position = 0;
    auto get = [&](int count) {
        unsigned v = 0;
        for (int i = 0; i < count; ++i, ++position)
            v = (v << 1) | ((payload.at(position / 8) >> (7 - position % 8)) & 1);
        return v;
    };
    get(octetAligned ? 8 : 4);
    std::vector<std::uint8_t> headers;
    for (bool more = true; more;) {
        more = get(1) != 0;
        const unsigned ft = get(4), q = get(1);
        if (octetAligned)
            get(2);
        headers.push_back(static_cast<std::uint8_t>(ft << 3 | q << 2));
    }
    std::vector<frame_bytes> frames;
    for (std::uint8_t h : headers) {
        const int count = Codecs::amrwbFrameBits(h);
        frame_bytes f(1 + static_cast<std::size_t>((count + 7) / 8), 0);
        f[0] = h;
        for (int b = 0; b < count; ++b)
            f[1 + static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(get(1) << (7 - b % 8));
        if (octetAligned)
            position = (position + 7) / 8 * 8;
        frames.push_back(f);
    }
    return frames;
}

std::vector<std::int16_t> opencoreDecode(const std::vector<frame_bytes>& frames) {
    void* decoder = D_IF_init();
    std::vector<std::int16_t> out;
    for (const auto& f : frames) {
        std::vector<std::int16_t> pcm(320);
        D_IF_decode(decoder, f.data(), pcm.data(), 0);
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    D_IF_exit(decoder);
    return out;
}

TEST(RtpCodecAmrwb, PacketsFromPacketTime) {
    struct {
        std::int32_t packetTime, frameSize, maximumPayload;
    } const cases[] = {{10, 320, 71}, {20, 320, 71}, {30, 320, 71}, {40, 640, 141}, {60, 960, 211}, {0, 320, 71},
                       {200, 3200, 701}, {100000, 3200, 701}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packetTime);
        auto encoder = info.audioCodecInfoCreateEncoder(parameters(c.packetTime, true));
        EXPECT_EQ(encoder->frameSize(), c.frameSize);
        EXPECT_EQ(encoder->maximumPayloadSize(), c.maximumPayload);
    }
}

TEST(RtpCodecAmrwb, FormatParameters) {
    for (bool octet : {true, false}) {
        krel::sdp::media_description m;
        info.commonCodecInfoWriteFormatParameters(m, "107", parameters(20, octet));
        EXPECT_EQ(s(m.attributes.fmtp.find(krel::string_ref("107"))->view()),
                  octet ? "octet-align=1;max-red=0" : "octet-align=0;max-red=0");
    }
    struct {
        const char* fmtp;
        bool ours, result;
    } const cases[] = {
        {"octet-align=1", false, true},         {"OCTET-ALIGN=1", false, true}, {"octet-align=0", true, false},
        {"octet-align=yes", true, false},       {"", true, false},               {"octet-align=1;octet-align=0", false, true},
        {"mode-set=0,1,2; octet-align=1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        MediaParameters p = parameters(20, c.ours);
        info.commonCodecInfoReadFormatParameters(p, peer(c.fmtp), "96");
        EXPECT_EQ(p.AmrwbOctetAlign, c.result);
    }
}

// A peer asking for what we do not do is not matched; everything else is matched under our name.
TEST(RtpCodecAmrwb, PeerChecks) {
    struct {
        const char* fmtp;
        bool supported;
    } const cases[] = {
        {"", true},
        {"crc=0;robust-sorting=0", true},
        {"mode-set=0,1,2,3,4,5,6,7,8;octet-align=1", true},
        {"mode-set=0,1,2", false},
        {"mode-set=0,1,2,3,4,5,6,7", false},
        {"interleaving=0", false},
        {"crc=1", false},
        {"robust-sorting=1", false},
        {"max-red=0;octet-align=0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        krel::string name("amr-wb/16000");
        info.commonCodecInfoQualifyEncodingName(name, peer(c.fmtp), "96");
        EXPECT_EQ(s(name.view()), c.supported ? "AMR-WB/16000" : "amr-wb/16000/Unsupported");
    }
}

// Frames vo-amrwbenc writes (every mode, and with DTX the SID and no-data frames), packed as RFC 4867
// says, decode through the binding to what opencore decodes from the frames, in both forms. Our
// unpacker and packer give the frames and the bytes back.
TEST(RtpCodecAmrwb, PeerFramesThroughOurUnpacker) {
    std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_FALSE(speech.empty()) << codec_test::speech_tools_hint;
    speech.resize(std::min<std::size_t>(speech.size(), 16000 * 3));
    for (int mode : {0, 2, 5, 8}) {
        for (bool dtx : {false, true}) {
            const std::vector<frame_bytes> frames = amrwb_test::peer_encode(speech, mode, dtx);
            const std::vector<std::int16_t> expected = opencoreDecode(frames);
            for (bool octet : {true, false}) {
                for (std::size_t perPacket : {std::size_t{1}, std::size_t{3}}) {
                    SCOPED_TRACE("mode " + std::to_string(mode) + (dtx ? " dtx" : "") + (octet ? " octet" : " efficient") +
                                 " x" + std::to_string(perPacket));
                    auto decoder = info.audioCodecInfoCreateDecoder(parameters(20, octet));
                    std::vector<std::int16_t> ours;
                    for (std::size_t at = 0; at + perPacket <= frames.size(); at += perPacket) {
                        const std::vector<frame_bytes> group(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                                             frames.begin() + static_cast<std::ptrdiff_t>(at + perPacket));
                        const auto payload = referencePack(group, octet);
                        const auto n = static_cast<std::int32_t>(perPacket) * 320;
                        ASSERT_EQ(decoder->audioDecoderFrameSize(payload), n);
                        std::vector<std::int16_t> pcm(static_cast<std::size_t>(n));
                        ASSERT_EQ(decoder->audioDecoderDecode(pcm, payload), n);
                        ours.insert(ours.end(), pcm.begin(), pcm.end());

                        A::Payload read;
                        ASSERT_EQ(A::unpackPayload(payload, octet, read), static_cast<std::int32_t>(perPacket));
                        ASSERT_EQ(read.frameCount, static_cast<std::int32_t>(perPacket));
                        EXPECT_EQ(read.codecModeRequest, 15);
                        for (std::size_t i = 0; i < perPacket; ++i)
                            ASSERT_TRUE(std::equal(group[i].begin(), group[i].end(), read.frames[i].bytes.begin()));
                        std::vector<std::uint8_t> again(payload.size() + 4);
                        ASSERT_EQ(A::packPayload(read, octet, again), static_cast<std::int32_t>(payload.size()));
                        again.resize(payload.size());
                        ASSERT_EQ(again, payload);
                    }
                    ASSERT_EQ(ours.size(), expected.size() / (320 * perPacket) * (320 * perPacket));
                    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), expected.begin()));
                }
            }
        }
    }
}

// Our payloads, in both forms, read by the test's unpacker decode with opencore to what our binding
// decodes; the tone comes through; a two-frame bandwidth-efficient packet starts 1111 1 FT Q 0 FT Q.
TEST(RtpCodecAmrwb, OurPayloadsThroughOpencore) {
    const auto input = codec_test::tone(1000, 16000, 16000 * 2, 8000);
    for (bool octet : {true, false}) {
        for (std::int32_t packetTime : {20, 40, 60}) {
            SCOPED_TRACE(std::string(octet ? "octet " : "efficient ") + std::to_string(packetTime));
            const MediaParameters p = parameters(packetTime, octet);
            auto encoder = info.audioCodecInfoCreateEncoder(p);
            auto decoder = info.audioCodecInfoCreateDecoder(p);
            const auto frame = static_cast<std::size_t>(encoder->frameSize());
            std::vector<frame_bytes> frames;
            std::vector<std::int16_t> ours;
            for (std::size_t at = 0; at + frame <= input.size(); at += frame) {
                std::vector<std::uint8_t> payload(static_cast<std::size_t>(encoder->maximumPayloadSize()));
                const std::int32_t length =
                    encoder->audioEncoderEncode(payload, std::span<const std::int16_t>(input).subspan(at, frame));
                // Mode 8: 477 bits per frame.
                const std::size_t n = frame / 320;
                ASSERT_EQ(length, static_cast<std::int32_t>(octet ? 1 + n * 61 : (4 + n * (6 + 477) + 7) / 8));
                payload.resize(static_cast<std::size_t>(length));
                if (!octet && n == 2) {
                    // 1111, then F=1 FT=1000 Q=1, F=0 FT=1000 Q=1: 1111 1100 0101 0001.
                    EXPECT_EQ(payload[0], 0xFC);
                    EXPECT_EQ(payload[1], 0x51);
                }
                if (octet) {
                    EXPECT_EQ(payload[0], 0xF0);
                    for (std::size_t i = 0; i < n; ++i)
                        EXPECT_EQ(payload[1 + i], i + 1 < n ? 0xC4 : 0x44);
                }
                const auto unpacked = referenceUnpack(payload, octet);
                ASSERT_EQ(unpacked.size(), n);
                frames.insert(frames.end(), unpacked.begin(), unpacked.end());
                std::vector<std::int16_t> pcm(frame);
                ASSERT_EQ(decoder->audioDecoderDecode(pcm, payload), static_cast<std::int32_t>(frame));
                ours.insert(ours.end(), pcm.begin(), pcm.end());
            }
            EXPECT_EQ(ours, opencoreDecode(frames));
            EXPECT_GE(codec_test::tone_snr_db(ours, 1000, 16000, 3200, ours.size()), 15);
        }
    }
}

// Payloads that do not fit: the table of contents running off the end or longer than 10 entries
// gives no frames; a frame the payload holds only part of never reaches the core, and the samples
// from it on are silence; frames without speech bits are concealed and do not end the packet. (The
// core clears the two low bits of every sample, so an odd sentinel shows what it did not write.)
TEST(RtpCodecAmrwb, MalformedPayloads) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_FALSE(speech.empty()) << codec_test::speech_tools_hint;
    const std::vector<frame_bytes> mode0 = amrwb_test::peer_encode(
        std::vector<std::int16_t>(speech.begin() + 16000, speech.begin() + 16000 + 320 * 3), 0, false);
    auto octet = info.audioCodecInfoCreateDecoder(parameters(20, true));
    auto efficient = info.audioCodecInfoCreateDecoder(parameters(20, false));

    // F0 04 and the speech bytes of one mode-0 frame: 320 samples.
    std::vector<std::uint8_t> one = {0xF0, 0x04};
    one.insert(one.end(), mode0[0].begin() + 1, mode0[0].end());
    EXPECT_EQ(octet->audioDecoderFrameSize(one), 320);
    std::vector<std::int16_t> pcm(3200, 0x1235);
    EXPECT_EQ(octet->audioDecoderDecode(pcm, one), 320);
    // Eleven entries: no frames.
    std::vector<std::uint8_t> eleven = {0xF0};
    eleven.insert(eleven.end(), 10, 0x84);
    eleven.push_back(0x04);
    eleven.insert(eleven.end(), 11 * 17, 0x00);
    EXPECT_EQ(octet->audioDecoderFrameSize(eleven), 0);
    EXPECT_EQ(A::countFrames(eleven, true), 0);
    for (bool isOctet : {true, false}) {
        SCOPED_TRACE(isOctet ? "octet" : "efficient");
        Bridge::IAudioDecoder& decoder = isOctet ? *octet : *efficient;
        // Three frames, the last cut short by one byte: two decode, the third is silence.
        std::vector<std::uint8_t> cut = referencePack(mode0, isOctet);
        cut.pop_back();
        EXPECT_EQ(decoder.audioDecoderFrameSize(cut), 960);
        std::vector<std::int16_t> out(960, 0x1235);
        EXPECT_EQ(decoder.audioDecoderDecode(out, cut), 960);
        EXPECT_TRUE(std::any_of(out.begin(), out.begin() + 640, [](std::int16_t v) { return v != 0 && v != 0x1235; }));
        EXPECT_TRUE(std::all_of(out.begin() + 640, out.end(), [](std::int16_t v) { return v == 0; }));
        // A no-data frame (FT 15) between two speech frames: all three are decoded.
        const std::vector<frame_bytes> gap = {mode0[0], frame_bytes{0x7C}, mode0[1]};
        const auto payload = referencePack(gap, isOctet);
        std::vector<std::int16_t> all(960, 0x1235);
        EXPECT_EQ(decoder.audioDecoderDecode(all, payload), 960);
        EXPECT_TRUE(std::any_of(all.begin() + 640, all.end(), [](std::int16_t v) { return v != 0 && v != 0x1235; }));
        EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](std::int16_t v) { return v == 0x1235; }));
        // Concealment fills whole frames.
        std::vector<std::int16_t> lost(640, 0x1235);
        EXPECT_TRUE(decoder.audioDecoderDecode(std::span<std::int16_t>(lost)));
        EXPECT_TRUE(std::none_of(lost.begin(), lost.end(), [](std::int16_t v) { return v == 0x1235; }));
    }
}

// The payload table the fuzz target starts from: frames counted, the whole ones read and written
// back to the same bytes; the payloads without frames decode to nothing and write nothing.
TEST(RtpCodecAmrwb, PayloadTable) {
    for (const auto& c : test::amrwbPayloadCases()) {
        SCOPED_TRACE(c.name);
        auto decoder = info.audioCodecInfoCreateDecoder(parameters(20, c.octetAligned));
        EXPECT_EQ(A::countFrames(c.payload, c.octetAligned), c.frames);
        EXPECT_EQ(decoder->audioDecoderFrameSize(c.payload), c.frames * 320);
        std::vector<std::int16_t> pcm(3200 + 8, 0x1235);
        EXPECT_EQ(decoder->audioDecoderDecode(pcm, c.payload), c.frames * 320);
        EXPECT_TRUE(std::all_of(pcm.begin() + c.frames * 320, pcm.end(), [](std::int16_t v) { return v == 0x1235; }));
        A::Payload read;
        EXPECT_EQ(A::unpackPayload(c.payload, c.octetAligned, read), c.frames);
        if (c.frames > 0) {
            EXPECT_EQ(read.frameCount, c.frames);
            std::vector<std::uint8_t> again(c.payload.size());
            EXPECT_EQ(A::packPayload(read, c.octetAligned, again), static_cast<std::int32_t>(c.payload.size()));
            EXPECT_EQ(again, c.payload);
        }
    }
}

// Nine loud frames whose decoded energy saturates the core's energy matching (a payload the fuzz
// target found): they decode without an out-of-range shift, which the sanitizer build would stop.
TEST(RtpCodecAmrwb, SaturatedEnergyDecodes) {
    const std::vector<std::uint8_t> payload = {
        0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x2F, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87,
        0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x9D, 0x9D, 0x9D, 0x9D,
        0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x9D, 0x07, 0xFF,
        0xFF,
    };
    auto decoder = info.audioCodecInfoCreateDecoder(parameters(20, true));
    std::vector<std::int16_t> pcm(9 * 320);
    EXPECT_EQ(decoder->audioDecoderDecode(pcm, payload), 9 * 320);
}

// The copy starts a new core state with the same packet and form.
TEST(RtpCodecAmrwb, EncoderClone) {
    const MediaParameters p = parameters(40, false);
    auto running = info.audioCodecInfoCreateEncoder(p);
    const auto input = codec_test::tone(700, 16000, 640 * 2, 9000);
    std::vector<std::uint8_t> a(141), b(141), f(141);
    ASSERT_GT(running->audioEncoderEncode(a, std::span<const std::int16_t>(input).first(640)), 0);
    auto copy = running->audioEncoderClone();
    auto fresh = info.audioCodecInfoCreateEncoder(p);
    EXPECT_EQ(copy->frameSize(), 640);
    EXPECT_EQ(copy->maximumPayloadSize(), 141);
    const auto second = std::span<const std::int16_t>(input).subspan(640, 640);
    ASSERT_GT(running->audioEncoderEncode(a, second), 0);
    ASSERT_GT(copy->audioEncoderEncode(b, second), 0);
    ASSERT_GT(fresh->audioEncoderEncode(f, second), 0);
    EXPECT_EQ(b, f);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace Rtp
