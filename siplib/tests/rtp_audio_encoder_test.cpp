// The audio encoder path against a recording payload sink on the fake clock: frames cut from blocks of
// every size for every codec (payloads byte-equal to the bare encoder's), timestamps one frame apart,
// encoding only for a ready sink, the silence payload on every tick, encoder failures that send
// nothing, copies that continue the timeline, DTMF reports with repeated end reports, the 64-bit clock
// arithmetic of long frames and long calls, input at another rate (converted, or refused without
// taking the call down), a 1 kHz tone through the path and back through the codec's decoder, and DTMF
// and audio through the stream's real sender as RFC 4733 packets.

#include "Rtp_AudioEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Rtp_Codec_Basic.h"
#include "krel_exception.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "rtp_network_test_support.h"
#include "tests/codec_test_support.h"

namespace Rtp {
namespace {

using Private::IMediaClock;
using Private::IPayloadSink;
using Private::AudioIo::EncoderBasic;
using Private::AudioIo::IEncoder;

// Serial-number distance from a to b: how far b is ahead of a.
std::int32_t ahead(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a);
}

struct Call {
    enum Kind { Write, Tick, Dtmf } kind = Write;
    bool marker = false;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> payload;
    bool force = false;
    std::uint8_t code = 0;
    bool end = false;
};

class RecordingSink final : public IPayloadSink {
public:
    bool ready = true;
    std::vector<Call> calls;

    bool payloadSinkReady() override { return ready; }
    void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                          std::int32_t length) override {
        Call c;
        c.marker = marker;
        c.timestamp = timestamp;
        c.payload.assign(payload, payload + length);
        calls.push_back(c);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override {
        Call c;
        c.kind = Call::Dtmf;
        c.timestamp = timestamp;
        c.code = code;
        c.end = end;
        calls.push_back(c);
        return 16;
    }
    void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                         bool force) override {
        Call c;
        c.kind = Call::Tick;
        c.marker = marker;
        c.timestamp = timestamp;
        c.payload.assign(payload, payload + std::max(length, 0));
        c.force = force;
        calls.push_back(c);
    }

    std::vector<Call> of(Call::Kind kind) const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
};

// Codes a frame as its samples' little-endian bytes, so a payload shows which samples made it; the
// answer can be overridden per encoded frame (0, negative, too long) to play a failing codec.
class EchoEncoder final : public Bridge::IAudioEncoder {
public:
    struct Script {
        std::int32_t encoded = 0; // frames coded so far, the silent frame included
        std::function<std::int32_t(std::int32_t frame, std::int32_t length)> answer;
    };

    EchoEncoder(std::int32_t frameSize, std::shared_ptr<Script> script)
        : IAudioEncoder(frameSize, 2 * frameSize), _script(std::move(script)) {}

    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<EchoEncoder>(frameSize(), _script);
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (static_cast<std::int32_t>(pcm.size()) != frameSize() ||
            static_cast<std::int32_t>(payload.size()) < maximumPayloadSize())
            return 0;
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            payload[2 * i] = static_cast<std::uint8_t>(pcm[i]);
            payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
        }
        const std::int32_t frame = _script->encoded++;
        return _script->answer ? _script->answer(frame, maximumPayloadSize()) : maximumPayloadSize();
    }

private:
    std::shared_ptr<Script> _script;
};

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& payload) {
    std::vector<std::int16_t> out(payload.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    return out;
}

std::vector<std::int16_t> ramp(std::int32_t from, std::int32_t count) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(from + i + 1);
    return out;
}

// An echo-coded 8 kHz path with the given frame on a recording sink.
struct EchoPath {
    explicit EchoPath(std::int32_t frameSize = 160, std::int32_t rate = 8000)
        : script(std::make_shared<EchoEncoder::Script>()),
          path(sink, rate, rate, std::make_unique<EchoEncoder>(frameSize, script)),
          base(path.audioEncoderBasicMediaClock().mediaClockTimestamp()) {}
    void write(const std::vector<std::int16_t>& x, std::int32_t bandwidth = 8000) {
        path.audioDataSinkWrite(bandwidth, x);
    }

    krel::time::fake_clock time;
    RecordingSink sink;
    std::shared_ptr<EchoEncoder::Script> script;
    EncoderBasic path;
    std::uint32_t base;
};

TEST(AudioEncoderPathTest, PartialFramesWaitAndFullOnesGoOutStampedAFrameApart) {
    EchoPath p;
    const auto first = ramp(0, 100), second = ramp(100, 100), third = ramp(200, 280);
    p.write(first);
    EXPECT_TRUE(p.sink.calls.empty());
    p.write(second);
    ASSERT_EQ(p.sink.calls.size(), 2u);
    EXPECT_EQ(p.sink.calls[0].kind, Call::Write);
    EXPECT_FALSE(p.sink.calls[0].marker);
    EXPECT_EQ(ahead(p.base, p.sink.calls[0].timestamp), 160);
    EXPECT_EQ(samplesOf(p.sink.calls[0].payload), ramp(0, 160));
    EXPECT_EQ(p.sink.calls[1].kind, Call::Tick);
    EXPECT_EQ(p.sink.calls[1].timestamp, p.sink.calls[0].timestamp);

    // The 40 samples left over start the next frame; 280 more complete two.
    p.write(third);
    const auto writes = p.sink.of(Call::Write);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(samplesOf(writes[1].payload), ramp(160, 160));
    EXPECT_EQ(samplesOf(writes[2].payload), ramp(320, 160));
    EXPECT_EQ(ahead(p.base, writes[2].timestamp), 480);
}

TEST(AudioEncoderPathTest, OneBlockOfThreeFramesGivesThreePayloadsAndTicksInOrder) {
    EchoPath p;
    p.write(ramp(0, 480));
    ASSERT_EQ(p.sink.calls.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.sink.calls[2 * i].kind, Call::Write);
        EXPECT_EQ(p.sink.calls[2 * i + 1].kind, Call::Tick);
        EXPECT_EQ(ahead(p.base, p.sink.calls[2 * i].timestamp), 160 * (i + 1));
    }
}

TEST(AudioEncoderPathTest, EveryTickOffersTheSilentFrameEncodedAtConstruction) {
    EchoPath p;
    EXPECT_EQ(p.script->encoded, 1); // the silent frame
    p.write(ramp(0, 320));
    const auto ticks = p.sink.of(Call::Tick);
    ASSERT_EQ(ticks.size(), 2u);
    for (const Call& t : ticks) {
        EXPECT_FALSE(t.marker);
        EXPECT_FALSE(t.force);
        EXPECT_EQ(t.payload, std::vector<std::uint8_t>(320, 0));
    }
}

TEST(AudioEncoderPathTest, ASinkThatIsNotReadyGetsTicksButNothingIsEncoded) {
    EchoPath p;
    p.sink.ready = false;
    p.write(ramp(0, 480));
    EXPECT_TRUE(p.sink.of(Call::Write).empty());
    const auto ticks = p.sink.of(Call::Tick);
    ASSERT_EQ(ticks.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ahead(p.base, ticks[static_cast<std::size_t>(i)].timestamp), 160 * (i + 1));
    EXPECT_EQ(p.script->encoded, 1); // dropped unencoded

    p.sink.ready = true;
    p.write(ramp(480, 160));
    const auto writes = p.sink.of(Call::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(ahead(p.base, writes[0].timestamp), 640);
    EXPECT_EQ(samplesOf(writes[0].payload), ramp(480, 160));
}

// A codec that fails a frame must not put an empty, zero-filled or overlong payload on the wire; the
// timeline stays continuous.
TEST(AudioEncoderPathTest, AFrameTheEncoderCannotCodeSendsNothingButTheTimelineGoesOn) {
    struct Case {
        const char* name;
        std::int32_t answer; // relative to the largest payload when above 0x10000
    };
    const Case cases[] = {{"zero bytes", 0}, {"an error code", -3}, {"past the payload buffer", 0x10001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoPath p;
        p.script->answer = [&](std::int32_t frame, std::int32_t length) {
            if (frame != 2)
                return length;
            return c.answer > 0x10000 ? length + (c.answer - 0x10000) : c.answer;
        };
        p.write(ramp(0, 480)); // frames 1, 2 (failing) and 3
        const auto writes = p.sink.of(Call::Write);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(ahead(p.base, writes[0].timestamp), 160);
        EXPECT_EQ(ahead(p.base, writes[1].timestamp), 480);
        EXPECT_EQ(samplesOf(writes[1].payload), ramp(320, 160));
        EXPECT_EQ(p.sink.of(Call::Tick).size(), 3u);
    }
    // A silent frame that could not be coded leaves the ticks without a payload.
    krel::time::fake_clock time;
    RecordingSink sink;
    auto script = std::make_shared<EchoEncoder::Script>();
    script->answer = [](std::int32_t frame, std::int32_t length) { return frame == 0 ? -1 : length; };
    EncoderBasic path(sink, 8000, 8000, std::make_unique<EchoEncoder>(160, script));
    path.audioDataSinkWrite(8000, ramp(0, 160));
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_TRUE(sink.calls[1].payload.empty());
}

TEST(AudioEncoderPathTest, ACopyContinuesTheSameTimelineWithTheSameSinkAndFrame) {
    EchoPath p;
    p.write(ramp(0, 260)); // one frame out, 100 samples waiting
    std::unique_ptr<IEncoder> copy = p.path.audioEncoderBasicClone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->audioEncoderBasicMediaClock().mediaClockTimestamp(),
              p.path.audioEncoderBasicMediaClock().mediaClockTimestamp());
    const std::uint32_t last = p.sink.of(Call::Write).back().timestamp;

    // The original goes on alone; the copy's clock is its own.
    p.write(ramp(260, 60));
    copy->audioDataSinkWrite(8000, ramp(1000, 60));
    const auto writes = p.sink.of(Call::Write);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(ahead(last, writes[1].timestamp), 160);
    EXPECT_EQ(ahead(last, writes[2].timestamp), 160);
    std::vector<std::int16_t> expected = ramp(160, 100);
    const auto tail = ramp(1000, 60);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(samplesOf(writes[2].payload), expected);
    EXPECT_EQ(p.sink.of(Call::Tick).back().payload, std::vector<std::uint8_t>(320, 0));
}

// RFC 4733: the key press replaces audio, one report per frame period; the end report is repeated by
// the platform (section 2.5.1.4), each one unit on.
TEST(AudioEncoderPathTest, DtmfReportsOneEventPerFrameAndEndReportsOneUnitOn) {
    EchoPath p;
    p.path.audioDataSinkWriteDTMF(8000, 5, false, 320);
    ASSERT_EQ(p.sink.calls.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Call& c = p.sink.calls[static_cast<std::size_t>(i)];
        EXPECT_EQ(c.kind, Call::Dtmf);
        EXPECT_EQ(c.code, 5);
        EXPECT_FALSE(c.end);
        EXPECT_EQ(ahead(p.base, c.timestamp), 160 * (i + 1));
    }
    for (int i = 0; i < 3; ++i)
        p.path.audioDataSinkWriteDTMF(8000, 5, true, 0);
    ASSERT_EQ(p.sink.calls.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        const Call& c = p.sink.calls[static_cast<std::size_t>(2 + i)];
        EXPECT_EQ(c.kind, Call::Dtmf);
        EXPECT_TRUE(c.end);
        EXPECT_EQ(ahead(p.base, c.timestamp), 320 + 1 + i);
    }
    // Audio resumes on the timeline the end reports moved on.
    p.write(ramp(0, 160));
    const auto writes = p.sink.of(Call::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(ahead(p.base, writes[0].timestamp), 320 + 3 + 160);
    EXPECT_EQ(p.script->encoded, 2); // only the silent frame and this one were coded
}

TEST(AudioEncoderPathTest, DtmfFillsTheWaitingFrameWithSilenceAndCountsInTheEncoderRate) {
    struct Case {
        const char* name;
        std::int32_t bandwidth, count;
        std::size_t reports;
    };
    const Case cases[] = {
        {"the rest of a waiting frame", 8000, 60, 1},
        {"a little less", 8000, 59, 0},
        {"counted at 48 kHz", 48000, 360, 1},
        {"counted at 16 kHz, three frames", 16000, 120 + 640, 3},
        {"a negative count", 8000, -400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoPath p;
        p.write(ramp(0, 100));
        p.path.audioDataSinkWriteDTMF(c.bandwidth, 9, false, c.count);
        const auto reports = p.sink.of(Call::Dtmf);
        ASSERT_EQ(reports.size(), c.reports);
        EXPECT_TRUE(p.sink.of(Call::Write).empty());
        EXPECT_TRUE(p.sink.of(Call::Tick).empty());
        for (std::size_t i = 0; i < reports.size(); ++i)
            EXPECT_EQ(ahead(p.base, reports[i].timestamp), static_cast<std::int32_t>(160 * (i + 1)));
    }
    // Audio written after a report that covered part of a frame follows the silence.
    EchoPath p;
    p.path.audioDataSinkWriteDTMF(8000, 1, false, 200);
    p.write(ramp(0, 120));
    const auto writes = p.sink.of(Call::Write);
    ASSERT_EQ(writes.size(), 1u);
    std::vector<std::int16_t> expected(40, 0);
    const auto audio = ramp(0, 120);
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(samplesOf(writes[0].payload), expected);
}

// 60 ms at 48 kHz is 2880 samples: 2880 x 10^6 µs does not fit 32 bits, and a call may last longer
// than 2^31 ms.
TEST(AudioEncoderPathTest, LongFramesAndLongCallsKeepTheClockExact) {
    krel::time::fake_clock time;
    RecordingSink sink;
    EncoderBasic path(sink, 48000, 48000, std::make_unique<EchoEncoder>(2880, std::make_shared<EchoEncoder::Script>()));
    const IMediaClock& clock = path.audioEncoderBasicMediaClock();
    const std::uint32_t base = clock.mediaClockTimestamp();
    time.advance_ms(30);
    EXPECT_EQ(ahead(base, clock.mediaClockTimestamp()), 1440);
    path.audioDataSinkWrite(48000, std::vector<std::int16_t>(2880, 1));
    const std::uint32_t first = sink.of(Call::Write).back().timestamp;
    EXPECT_EQ(ahead(base, first), 2880);
    time.advance_ms(45);
    EXPECT_EQ(ahead(first, clock.mediaClockTimestamp()), 2160);

    time.advance_ms(25LL * 86'400'000);
    EXPECT_EQ(ahead(first, clock.mediaClockTimestamp()), 2880);
    path.audioDataSinkWrite(48000, std::vector<std::int16_t>(2880, 1));
    EXPECT_EQ(ahead(first, sink.of(Call::Write).back().timestamp), 2880);
    time.advance_ms(20);
    EXPECT_EQ(ahead(first, clock.mediaClockTimestamp()), 2880 + 960);
}

TEST(AudioEncoderPathTest, ConstructionRefusesWhatCannotMakeAPath) {
    RecordingSink sink;
    auto script = std::make_shared<EchoEncoder::Script>();
    EXPECT_THROW(EncoderBasic(sink, 8000, 8000, nullptr), krel::general_exception);
    EXPECT_THROW(EncoderBasic(sink, 8000, 0, std::make_unique<EchoEncoder>(160, script)), krel::general_exception);
    EXPECT_THROW(EncoderBasic(sink, 0, 8000, std::make_unique<EchoEncoder>(160, script)), krel::general_exception);
    EXPECT_THROW(EncoderBasic(sink, 8000, 8000, std::make_unique<EchoEncoder>(0, script)), krel::general_exception);
}

// Samples at another rate are converted rather than coded at the wrong speed; a rate no cascade of
// small stages reaches is refused for the stream, and the call goes on.
TEST(AudioEncoderPathTest, InputAtAnotherRateIsConvertedOrRefusedWithoutThrowing) {
    EchoPath p;
    const auto tone48 = codec_test::tone(1000, 48000, 48000, 8000);
    for (std::size_t i = 0; i < tone48.size(); i += 480)
        p.path.audioDataSinkWrite(48000, std::span<const std::int16_t>(tone48.data() + i, 480));
    EXPECT_FALSE(p.path.failed());
    std::vector<std::int16_t> decoded;
    for (const Call& c : p.sink.of(Call::Write)) {
        const auto x = samplesOf(c.payload);
        decoded.insert(decoded.end(), x.begin(), x.end());
    }
    // One second less the resampler's delay.
    EXPECT_GE(decoded.size(), 49u * 160);
    EXPECT_LE(decoded.size(), 50u * 160);
    const auto fit = codec_test::fit_tone(decoded, 1000, 8000, 800, 7000);
    EXPECT_NEAR(fit.amplitude, 8000, 100);
    EXPECT_LT(fit.residual_db, -40);

    // 8000 / 11000 = 8 / 11.
    const std::size_t before = p.sink.calls.size();
    EXPECT_NO_THROW(p.path.audioDataSinkWrite(11000, std::vector<std::int16_t>(1100, 100)));
    EXPECT_TRUE(p.path.failed());
    EXPECT_NO_THROW(p.path.audioDataSinkWrite(11000, std::vector<std::int16_t>(1100, 100)));
    EXPECT_EQ(p.sink.calls.size(), before);
    // The same stream carries audio again at a rate it can take.
    p.write(ramp(0, 320));
    EXPECT_FALSE(p.path.failed());
    EXPECT_EQ(p.sink.calls.size(), before + 4);
}

// ---- real codecs

MediaParameters parameters() {
    MediaParameters p;
    p.AudioPacketTimeInMilliSeconds = 20;
    return p;
}

struct CodecCase {
    const char* name;
    std::int32_t payloadNumber;
};
const CodecCase codecCases[] = {{"PCMU", 0}, {"GSM", 3}, {"PCMA", 8}, {"G722", 9}, {"G729a", 18},
                                {"iLBC", 102}, {"Opus", 103}, {"AMR-WB", 107}};

// Payloads of the bare encoder fed whole frames, after the silent frame the path codes first.
std::vector<std::vector<std::uint8_t>> bareEncode(const Bridge::IAudioCodecInfo& info, const std::vector<std::int16_t>& x) {
    auto encoder = info.audioCodecInfoCreateEncoder(parameters());
    const auto frame = static_cast<std::size_t>(encoder->frameSize());
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(encoder->maximumPayloadSize()));
    const std::vector<std::int16_t> silence(frame, 0);
    (void)encoder->audioEncoderEncode(payload, silence);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i + frame <= x.size(); i += frame) {
        const std::int32_t n = encoder->audioEncoderEncode(payload, std::span<const std::int16_t>(x.data() + i, frame));
        if (n > 0)
            out.emplace_back(payload.begin(), payload.begin() + n);
    }
    return out;
}

TEST(AudioEncoderPathTest, FramesAreCutAtTheCodecFrameFromBlocksOfAnySize) {
    const std::int32_t blockSizes[] = {1, 7, 80, 159, 160, 161, 320, 441, 960, 1000, 4000};
    for (const CodecCase& c : codecCases) {
        const auto info = Codec::createAudioCodecInfo(c.payloadNumber);
        ASSERT_TRUE(info) << c.name;
        const std::int32_t rate = info->audioCodecInfoSampleRate(parameters());
        const auto x = codec_test::tone(440, rate, rate / 2 + 37, 6000); // half a second and a bit
        const auto expected = bareEncode(*info, x);
        for (const std::int32_t block : blockSizes) {
            SCOPED_TRACE(std::string(c.name) + " in blocks of " + std::to_string(block));
            krel::time::fake_clock time;
            RecordingSink sink;
            EncoderBasic path(sink, info->clockRate(), rate, info->audioCodecInfoCreateEncoder(parameters()));
            const std::uint32_t base = path.audioEncoderBasicMediaClock().mediaClockTimestamp();
            for (std::size_t i = 0; i < x.size(); i += static_cast<std::size_t>(block))
                path.audioDataSinkWrite(rate, std::span<const std::int16_t>(
                                                  x.data() + i, std::min<std::size_t>(block, x.size() - i)));
            const auto writes = sink.of(Call::Write);
            const auto ticks = sink.of(Call::Tick);
            const std::size_t frames = x.size() / static_cast<std::size_t>(path.frameSize());
            ASSERT_EQ(ticks.size(), frames);
            ASSERT_EQ(writes.size(), expected.size());
            const auto unitsPerFrame =
                static_cast<std::int32_t>(std::int64_t{info->clockRate()} * path.frameSize() / rate);
            for (std::size_t i = 0; i < frames; ++i)
                ASSERT_EQ(ahead(base, ticks[i].timestamp), unitsPerFrame * static_cast<std::int32_t>(i + 1)) << i;
            for (std::size_t i = 0; i < writes.size(); ++i)
                ASSERT_EQ(writes[i].payload, expected[i]) << i;
            // Each payload goes out with its own frame's tick.
            for (std::size_t i = 0; i < sink.calls.size(); ++i) {
                if (sink.calls[i].kind == Call::Write) {
                    ASSERT_LT(i + 1, sink.calls.size());
                    ASSERT_EQ(sink.calls[i + 1].kind, Call::Tick);
                    ASSERT_EQ(sink.calls[i].timestamp, sink.calls[i + 1].timestamp);
                }
            }
        }
    }
}

TEST(AudioEncoderPathTest, AToneThroughThePathDecodesCleanly) {
    struct Case {
        std::int32_t payloadNumber;
        const char* name;
        double minimumSnrDb;
    };
    // Bounds a few dB under what each codec measured (55, 46, 47, 44 and 35 dB): a frame cut at the wrong
    // place, lost, doubled or stamped out of order costs far more.
    const Case cases[] = {{0, "PCMU", 50}, {8, "PCMA", 42}, {9, "G722", 42}, {103, "Opus", 38}, {107, "AMR-WB", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = Codec::createAudioCodecInfo(c.payloadNumber);
        ASSERT_TRUE(info);
        const std::int32_t rate = info->audioCodecInfoSampleRate(parameters());
        const auto x = codec_test::tone(1000, rate, rate, 8000);
        krel::time::fake_clock time;
        RecordingSink sink;
        EncoderBasic path(sink, info->clockRate(), rate, info->audioCodecInfoCreateEncoder(parameters()));
        const std::size_t block = static_cast<std::size_t>(rate / 100); // 10 ms, as the device delivers
        for (std::size_t i = 0; i < x.size(); i += block)
            path.audioDataSinkWrite(rate, std::span<const std::int16_t>(x.data() + i, block));
        auto decoder = info->audioCodecInfoCreateDecoder(parameters());
        std::vector<std::int16_t> decoded;
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(rate / 10));
        for (const Call& w : sink.of(Call::Write)) {
            const std::int32_t n = decoder->audioDecoderDecode(pcm, w.payload);
            ASSERT_GT(n, 0);
            decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n);
        }
        ASSERT_EQ(decoded.size(), x.size());
        const double snr = codec_test::tone_snr_db(decoded, 1000, rate, decoded.size() / 4, decoded.size());
        EXPECT_GT(snr, c.minimumSnrDb);
    }
}

// ---- through the stream's real sender

struct SentRtp {
    bool marker;
    std::uint8_t payloadType;
    std::uint32_t timestamp;
    std::vector<std::uint8_t> payload;
};
SentRtp parseSent(const std::vector<std::uint8_t>& d) {
    return {(d[1] & 0x80) != 0, static_cast<std::uint8_t>(d[1] & 0x7F),
            std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7],
            std::vector<std::uint8_t>(d.begin() + 12, d.end())};
}

// RFC 4733 on the wire: every packet of the key press carries the event's start timestamp, the end
// packet is sent three times with the same duration, and the audio after it starts past the event.
TEST(AudioEncoderPathTest, DtmfAndAudioThroughTheNetworkSender) {
    krel::time::fake_clock time;
    krel::message_pump pump;
    test::LinkedPaths link;
    pump.run_until_idle();
    link.alice.network->start(link.parametersFor(link.alice, link.bob, true));
    link.bob.network->start(link.parametersFor(link.bob, link.alice, true));
    ASSERT_EQ(link.alice.network->state(), Private::Network::State::Started);
    auto& sent = link.alice.data().sent;
    sent.clear();

    const auto info = Codec::createAudioCodecInfo(0);
    EncoderBasic path(link.alice.network->payloadSink(), 8000, 8000, info->audioCodecInfoCreateEncoder(parameters()));
    const std::uint32_t base = path.audioEncoderBasicMediaClock().mediaClockTimestamp();
    path.audioDataSinkWrite(8000, codec_test::tone(1000, 8000, 320, 8000));
    path.audioDataSinkWriteDTMF(8000, 4, false, 320);
    for (int i = 0; i < 3; ++i)
        path.audioDataSinkWriteDTMF(8000, 4, true, 0);
    path.audioDataSinkWrite(8000, codec_test::tone(1000, 8000, 160, 8000));

    std::vector<SentRtp> packets;
    for (const auto& d : sent)
        packets.push_back(parseSent(d));
    ASSERT_EQ(packets.size(), 8u);
    for (int i : {0, 1, 7}) {
        EXPECT_EQ(packets[static_cast<std::size_t>(i)].payloadType, 0);
        EXPECT_EQ(packets[static_cast<std::size_t>(i)].payload.size(), 160u);
    }
    EXPECT_EQ(ahead(base, packets[0].timestamp), 160);
    EXPECT_EQ(ahead(base, packets[1].timestamp), 320);
    const std::uint32_t eventStart = packets[2].timestamp;
    EXPECT_EQ(ahead(base, eventStart), 480);
    EXPECT_TRUE(packets[2].marker);
    std::vector<std::uint32_t> durations;
    std::vector<bool> ends;
    for (std::size_t i = 2; i < 7; ++i) {
        SCOPED_TRACE(i);
        const SentRtp& p = packets[i];
        EXPECT_EQ(p.payloadType, 101);
        EXPECT_EQ(p.timestamp, eventStart);
        ASSERT_EQ(p.payload.size(), 4u);
        EXPECT_EQ(p.payload[0], 4);
        ends.push_back((p.payload[1] & 0x80) != 0);
        durations.push_back(std::uint32_t{p.payload[2]} << 8 | p.payload[3]);
    }
    EXPECT_EQ(ends, (std::vector<bool>{false, false, true, true, true}));
    EXPECT_EQ(durations, (std::vector<std::uint32_t>{1, 160, 161, 161, 161}));
    EXPECT_EQ(ahead(base, packets[7].timestamp), 640 + 3 + 160);
    EXPECT_GT(ahead(eventStart + durations.back(), packets[7].timestamp), 0);
}

} // namespace
} // namespace Rtp
