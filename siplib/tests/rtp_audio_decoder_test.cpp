// The audio decoder path: the consolidated input's stretching, skipping, fade-in and concealment
// choices, the play-out position, the jitter-buffer queue's runs (new source, new frame size, the cap
// of ten, drained runs, undecodable payloads), the packet-status reports reaching the published
// receiver statistics, the delay-variation estimators, and real codecs (G.711, G.722, Opus) through
// loss and reordering measured against a direct decode. Time comes from the fake clock.
#include "Rtp_AudioDecoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Rtp_Codec_Basic.h"
#include "Rtp_Codec_Opus.h"
#include "Rtp_DelayVariationEstimator.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "sip_log_capture.h"
#include "tests/audio_decoder_cases.h"
#include "tests/codec_test_support.h"

namespace Rtp::Private {
namespace {

using PacketStatus = AdaptiveJitterBuffer2::PacketStatus;

// A decoder whose payloads say what they decode to: bytes 0-1 the frame size (big-endian), 2-3 the
// sample value, 4 the shape (0 constant, 1 ramp value + i). Concealment and restoration from the next
// packet are switched per test and record what they were asked.
class ScriptedDecoder final : public Bridge::IAudioDecoder {
public:
    static constexpr std::int16_t ConcealedValue = 7000;
    static constexpr std::int16_t RestoredValue = 5555;

    struct Log {
        bool conceals = false;
        bool restores = false;
        std::vector<std::size_t> concealSizes;
        std::vector<std::size_t> restoreSizes;
    };
    explicit ScriptedDecoder(Log& log) : _log(log) {}

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return payload.size() < 5 ? 0 : (payload[0] << 8) | payload[1];
    }
    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        _log.concealSizes.push_back(pcm.size());
        if (!_log.conceals)
            return false;
        std::fill(pcm.begin(), pcm.end(), ConcealedValue);
        return true;
    }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm,
                                    std::span<const std::uint8_t> payload) override {
        const std::int32_t n = audioDecoderFrameSize(payload);
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        const auto value = static_cast<std::int16_t>((payload[2] << 8) | payload[3]);
        for (std::int32_t i = 0; i < n; ++i)
            pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(payload[4] == 1 ? value + i : value);
        return n;
    }
    std::int32_t audioDecoderFrameSizeFromNextOne(std::span<const std::uint8_t> payload) override {
        return _log.restores ? audioDecoderFrameSize(payload) : 0;
    }
    bool audioDecoderDecodeLostPacketFromNextOne(std::span<std::int16_t> pcm,
                                                 std::span<const std::uint8_t> payload) override {
        _log.restoreSizes.push_back(pcm.size());
        if (!_log.restores || payload.size() < 5)
            return false;
        std::fill(pcm.begin(), pcm.end(), RestoredValue);
        return true;
    }

private:
    Log& _log;
};

std::vector<std::uint8_t> scripted(std::int32_t frameSize, std::int16_t value, bool ramp = false) {
    return {static_cast<std::uint8_t>(frameSize >> 8), static_cast<std::uint8_t>(frameSize),
            static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8),
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(ramp ? 1 : 0)};
}

constexpr std::int64_t arrivalBaseUs = 1'700'000'000'000'000;

// 8000 Hz clock and samples, 20 ms packets; delays 30 to 150 ms (a target of 60 ms), so playback
// starts with three packets queued, a queue of two or fewer (the packet being played included)
// answers Slower and one of five or more Faster, and eight packets stay below the shrinking limit.
class DecoderPathTest : public ::testing::Test {
protected:
    void make(Plc plc, std::int32_t clockRate = 8000, std::int32_t sampleRate = 8000,
              std::int32_t minimumMs = 30, std::int32_t maximumMs = 150) {
        path.reset();
        MediaParameters parameters;
        parameters.AudioPlc = plc;
        AudioDecoderBasic::JitterBufferSettings jb;
        jb.minimumMs = minimumMs;
        jb.maximumMs = maximumMs;
        path = std::make_unique<AudioDecoderBasic>(shared, clockRate, sampleRate, parameters, jb,
                                                   std::make_unique<ScriptedDecoder>(log));
    }
    void put(std::uint32_t seq, std::vector<std::uint8_t> payload, std::uint32_t ssrc = 0x1234,
             std::int32_t timestampStep = 160, std::int64_t arrivalUs = 0, std::int32_t padding = 0) {
        ReceivedRtpPacket p;
        p.extendedSequence = seq;
        p.timestamp = 1000 + seq * static_cast<std::uint32_t>(timestampStep);
        p.ssrc = ssrc;
        payload.resize(payload.size() + static_cast<std::size_t>(padding), 0xEE);
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        p.paddingLength = padding;
        p.arrivalUs = arrivalUs != 0 ? arrivalUs : arrivalBaseUs + std::int64_t{seq} * 20000;
        path->packetSinkWrite(p);
    }
    std::vector<std::int16_t> read(std::int32_t capacity, std::int32_t required) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(capacity), -1);
        clock.advance_ms(20);
        const std::int32_t n = path->audioDataSourceRead(8000, out.data(), capacity, required,
                                                         krel::time::to_ntp(krel::time::now()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    const AudioDecoderBasic::JitterBufferQueue& queue() const { return path->jitterBufferQueue(); }

    krel::time::fake_clock clock;
    AudioDecoderShared shared;
    ScriptedDecoder::Log log;
    std::unique_ptr<AudioDecoderBasic> path;
};

std::int16_t fadedOut(std::int16_t v, std::int32_t k, std::int32_t n) {
    return static_cast<std::int16_t>(v * (32768 - k * (32768 / n)) / 32768);
}
std::int16_t fadedIn(std::int16_t v, std::int32_t k, std::int32_t n) {
    return static_cast<std::int16_t>(v * ((k + 1) * (32768 / n)) / 32768);
}

// A silent frame played while the buffer runs low is stretched to twice its length: its first half
// as it was, the second half fading out, then a frame of zeros. Frames of 1024 samples (the frame
// buffer's first capacity) are stretched into 2048 without writing past the buffer, and the codec's
// concealment after them is asked for the stretched length into a buffer that holds it.
TEST_F(DecoderPathTest, SilentFrameStretchedWhenLowAndLoudOneNot) {
    struct {
        std::int16_t value;
        std::int32_t frameSize;
        bool stretched;
    } cases[] = {
        {400, 160, true},   {-400, 160, true},    {0, 160, true},    {401, 160, false},
        {-401, 160, false}, {-32768, 160, false}, {300, 1024, true}, {300, 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " x " << c.frameSize);
        const std::int32_t f = c.frameSize;
        // Delays scaled with the frame, so the queue's states stay those of 20 ms frames.
        make(Plc::Enabled, 8000, 8000, 30 * f / 160, 150 * f / 160);
        log = {};
        log.conceals = true;
        // The first two frames are loud so that nothing is modified before the one under test.
        put(0, scripted(f, 5000), 0x1234, f);
        put(1, scripted(f, 5000), 0x1234, f);
        put(2, scripted(f, c.value), 0x1234, f);
        ASSERT_EQ(read(2 * f, 2 * f).size(), std::size_t(2 * f));
        // The third packet is played with one packet queued: Slower.
        const auto out = read(4 * f, 0);
        ASSERT_EQ(out.size(), std::size_t(c.stretched ? 2 * f : f));
        for (std::int32_t i = 0; i < f / 2; ++i)
            ASSERT_EQ(out[i], c.value) << i;
        for (std::int32_t k = 0; k < f - f / 2; ++k)
            ASSERT_EQ(out[f / 2 + k], c.stretched ? fadedOut(c.value, k, f - f / 2) : c.value) << k;
        if (c.stretched) {
            for (std::int32_t i = f; i < 2 * f; ++i)
                ASSERT_EQ(out[i], 0) << i;
            // Concealment now asks for the stretched length.
            log.concealSizes.clear();
            const auto concealed = read(2 * f, 2 * f);
            ASSERT_EQ(concealed.size(), std::size_t(2 * f));
            ASSERT_FALSE(log.concealSizes.empty());
            EXPECT_EQ(log.concealSizes.front(), std::size_t(2 * f));
        }
    }
}

// The frame after a stretched one is faded in over min(its length / 2, clock rate / 200) samples;
// a second stretch while that fade is pending replaces the fading half by zeros.
TEST_F(DecoderPathTest, FrameAfterStretchFadesIn) {
    make(Plc::Disabled);
    put(0, scripted(160, 5000));
    put(1, scripted(160, 5000));
    put(2, scripted(160, 300));
    ASSERT_EQ(read(320, 320).size(), 320u);
    ASSERT_EQ(read(160, 160).size(), 160u); // first half of the stretched frame 2
    put(3, scripted(160, 6000));
    const auto out = read(320, 0);
    ASSERT_EQ(out.size(), 320u);
    for (std::int32_t i = 0; i < 160; ++i)
        ASSERT_EQ(out[i], 0) << i;
    for (std::int32_t k = 0; k < 40; ++k)
        ASSERT_EQ(out[160 + k], fadedIn(6000, k, 40)) << k;
    for (std::int32_t i = 200; i < 320; ++i)
        ASSERT_EQ(out[i], 6000) << i;

    // Stretched again while its own fade-in is pending: first half faded in, second half zeros.
    make(Plc::Disabled);
    put(0, scripted(160, 5000));
    put(1, scripted(160, 5000));
    put(2, scripted(160, 300));
    ASSERT_EQ(read(480, 0).size(), 640u - 160u); // frames 0, 1 and the stretched 2, capped
    put(3, scripted(160, 200));
    const auto again = read(480, 0);
    ASSERT_EQ(again.size(), 160u + 320u);
    for (std::int32_t k = 0; k < 40; ++k)
        ASSERT_EQ(again[160 + k], fadedIn(200, k, 40)) << k;
    for (std::int32_t i = 200; i < 240; ++i)
        ASSERT_EQ(again[i], 200) << i;
    for (std::int32_t i = 240; i < 480; ++i)
        ASSERT_EQ(again[i], 0) << i;
}

// With the buffer running high the first two silent frames play in full and the third is cut to a
// quarter (40 of 160 samples, faded out); the frame after a cut one is faded in.
TEST_F(DecoderPathTest, SilentFramesShortenedWhenHigh) {
    make(Plc::Disabled);
    for (std::uint32_t s = 0; s < 8; ++s)
        put(s, scripted(160, 300));
    const auto out = read(4000, 0);
    // 160 + 160 + 40 (Faster, third silent) + 40 (Faster, fourth) + 160 + 160 + 160 (Normal) + 320
    // (Slower: the last packet stretched).
    ASSERT_EQ(out.size(), 1200u);
    for (std::int32_t i = 0; i < 320; ++i)
        ASSERT_EQ(out[i], 300) << i;
    for (std::int32_t k = 0; k < 40; ++k)
        ASSERT_EQ(out[320 + k], fadedOut(300, k, 40)) << k;
    // The fourth frame is cut while a fade-in is pending: zeros.
    for (std::int32_t i = 360; i < 400; ++i)
        ASSERT_EQ(out[i], 0) << i;
    // The fifth is played in full, faded in over 40 samples.
    for (std::int32_t k = 0; k < 40; ++k)
        ASSERT_EQ(out[400 + k], fadedIn(300, k, 40)) << k;
    EXPECT_EQ(out[440], 300);
}

// What fills a gap, by policy, codec and jitter-buffer state.
TEST_F(DecoderPathTest, ConcealmentChoices) {
    // Disabled with nothing buffered: nothing unless asked for, then silence in whole 10 ms blocks.
    make(Plc::Disabled);
    EXPECT_EQ(read(160, 0).size(), 0u);
    EXPECT_EQ(read(160, 100), std::vector<std::int16_t>(160, 0));
    EXPECT_EQ(read(160, 50), std::vector<std::int16_t>(80, 0));
    EXPECT_EQ(read(100, 100), std::vector<std::int16_t>(100, 0)); // never more than the capacity

    // Enabled, a codec without concealment, still buffering: comfort noise, quiet but not silent.
    make(Plc::Enabled);
    log = {};
    const auto noise = read(160, 160);
    ASSERT_EQ(noise.size(), 160u);
    EXPECT_LE(*std::max_element(noise.begin(), noise.end()), 20);
    EXPECT_GE(*std::min_element(noise.begin(), noise.end()), -20);
    EXPECT_TRUE(std::any_of(noise.begin(), noise.end(), [](std::int16_t v) { return v != 0; }));
    EXPECT_TRUE(log.concealSizes.empty()); // no frame decoded yet, nothing to ask the codec for

    // Enabled, no codec concealment, the buffer ran empty after playing: the last 10 ms backwards at 3/8.
    make(Plc::Enabled);
    log = {};
    put(0, scripted(160, 1000, true));
    put(1, scripted(160, 1000, true));
    put(2, scripted(160, 1000, true));
    ASSERT_EQ(read(480, 480).size(), 480u);
    const auto replay = read(80, 80);
    ASSERT_EQ(replay.size(), 80u);
    for (std::int32_t i = 0; i < 80; ++i)
        ASSERT_EQ(replay[i], (1000 + 159 - i) * 3 / 8) << i;

    // The codec conceals: frames of the last frame size.
    make(Plc::Enabled);
    log = {};
    log.conceals = true;
    put(0, scripted(160, 1000));
    put(1, scripted(160, 1000));
    put(2, scripted(160, 1000));
    ASSERT_EQ(read(480, 480).size(), 480u);
    EXPECT_EQ(read(200, 100), std::vector<std::int16_t>(160, ScriptedDecoder::ConcealedValue));
    EXPECT_EQ(log.concealSizes, std::vector<std::size_t>{160});

    // Auto follows the session's switch.
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        {
            std::lock_guard<std::mutex> guard(shared.concealmentLock);
            shared.automaticConcealment = automatic;
        }
        make(Plc::Auto);
        log = {};
        log.conceals = true;
        put(0, scripted(160, 1000));
        put(1, scripted(160, 1000));
        put(2, scripted(160, 1000));
        ASSERT_EQ(read(480, 480).size(), 480u);
        EXPECT_EQ(read(160, 160),
                  std::vector<std::int16_t>(160, automatic ? ScriptedDecoder::ConcealedValue : 0));
    }
}

// A lost packet is restored from the one after it when the codec can (Opus in-band FEC); the
// restored frame's timing is the next packet's moved back by one frame.
TEST_F(DecoderPathTest, LostPacketRestoredFromNextOne) {
    make(Plc::Enabled);
    log = {};
    log.restores = true;
    for (std::uint32_t s : {0u, 1u, 2u, 4u, 5u})
        put(s, scripted(160, 3000));
    ASSERT_EQ(read(480, 480).size(), 480u);
    const auto restored = read(160, 160);
    EXPECT_EQ(restored, std::vector<std::int16_t>(160, ScriptedDecoder::RestoredValue));
    EXPECT_EQ(log.restoreSizes, std::vector<std::size_t>{160});
    const PlayoutPosition at = path->audioDecoderBasicPlayoutPosition();
    ASSERT_TRUE(at.valid);
    EXPECT_EQ(at.rtpTimestamp, 1000u + 3 * 160);
    const std::uint64_t arrival4 = krel::time::to_ntp(krel::time::timestamp{arrivalBaseUs + 4 * 20000}).value;
    EXPECT_EQ(at.time.value, arrival4 - (std::uint64_t{160} << 32) / 8000);
    // Packet 4 itself still plays afterwards.
    EXPECT_EQ(read(160, 160), std::vector<std::int16_t>(160, 3000));
    EXPECT_EQ(path->audioDecoderBasicPlayoutPosition().rtpTimestamp, 1000u + 4 * 160);
}

// The play-out position is the timing of the first sample of the last read: the packet's arrival (as
// NTP) and RTP timestamp, moved on by what of its frame was handed out before. With G.722's rates the
// RTP clock runs at half the sample rate.
TEST_F(DecoderPathTest, PlayoutPositionFollowsReads) {
    struct {
        std::int32_t clockRate;
        std::int32_t sampleRate;
        std::int32_t frame;
    } cases[] = {{8000, 8000, 160}, {8000, 16000, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sampleRate);
        make(Plc::Disabled, c.clockRate, c.sampleRate);
        EXPECT_FALSE(path->audioDecoderBasicPlayoutPosition().valid);
        for (std::uint32_t s = 0; s < 3; ++s)
            put(s, scripted(c.frame, 2000), 0x1234, 160);
        const std::int32_t half = c.frame / 2;
        ASSERT_EQ(read(half, half).size(), std::size_t(half));
        PlayoutPosition at = path->audioDecoderBasicPlayoutPosition();
        const std::uint64_t arrival0 = krel::time::to_ntp(krel::time::timestamp{arrivalBaseUs}).value;
        EXPECT_TRUE(at.valid);
        EXPECT_EQ(at.rtpTimestamp, 1000u);
        EXPECT_EQ(at.time.value, arrival0);
        ASSERT_EQ(read(half, half).size(), std::size_t(half));
        at = path->audioDecoderBasicPlayoutPosition();
        EXPECT_EQ(at.rtpTimestamp, 1000u + 80);
        EXPECT_EQ(at.time.value, arrival0 + (std::uint64_t{80} << 32) / 8000);
        ASSERT_EQ(read(c.frame, c.frame).size(), std::size_t(c.frame));
        at = path->audioDecoderBasicPlayoutPosition();
        EXPECT_EQ(at.rtpTimestamp, 1000u + 160);
        EXPECT_EQ(at.time.value, krel::time::to_ntp(krel::time::timestamp{arrivalBaseUs + 20000}).value);
    }
}

// Runs of packets: a new source or frame size opens a new buffer while the old one drains; the old
// one goes only when finished and empty; an undecodable payload is dropped and ends nothing; padding
// is not payload.
TEST_F(DecoderPathTest, NewBufferOnStreamChange) {
    make(Plc::Disabled);
    for (std::uint32_t s = 0; s < 3; ++s)
        put(s, scripted(160, 1000));
    // Undecodable (too short to size, or sized 0) and oversized payloads between them.
    put(3, {1, 2});
    put(3, scripted(0, 1000));
    put(3, scripted(AudioDecoderBasic::MaxFrameSize + 1, 1000));
    ASSERT_EQ(queue().entryCount(), 1);
    EXPECT_FALSE(queue().entry(0).finished);
    EXPECT_EQ(queue().entry(0).queuedPackets, 3);

    // A new SSRC: the first run finishes, the second waits behind it.
    for (std::uint32_t s = 100; s < 103; ++s)
        put(s, scripted(160, 2000), 0x5678);
    ASSERT_EQ(queue().entryCount(), 2);
    EXPECT_TRUE(queue().entry(0).finished);
    EXPECT_EQ(queue().entry(1).ssrc, 0x5678u);
    EXPECT_EQ(queue().entry(1).firstTimestamp, 1000u + 100 * 160);
    // The old run plays out, then the new one.
    const auto out = read(960, 960);
    ASSERT_EQ(out.size(), 960u);
    EXPECT_EQ(std::count(out.begin(), out.begin() + 480, 1000), 480);
    EXPECT_EQ(std::count(out.begin() + 480, out.end(), 2000), 480);
    EXPECT_EQ(queue().entryCount(), 1);
    EXPECT_EQ(queue().entry(0).ssrc, 0x5678u);

    // A new frame size of the same source opens a run too; padding bytes do not change the size.
    make(Plc::Disabled);
    put(0, scripted(160, 1000));
    put(1, scripted(160, 1000), 0x1234, 160, 0, 3);
    ASSERT_EQ(queue().entryCount(), 1);
    put(2, scripted(320, 1000), 0x1234, 320);
    ASSERT_EQ(queue().entryCount(), 2);
    EXPECT_EQ(queue().entry(1).frameSize, 320);

    // After a reset the next packet starts a fresh run.
    path->audioDataSourceReset();
    EXPECT_EQ(queue().entryCount(), 0);
    EXPECT_EQ(read(160, 160).size(), 160u); // concealment up to the required count
    put(3, scripted(320, 1000), 0x1234, 320);
    EXPECT_EQ(queue().entryCount(), 1);
}

// Eleven source changes leave ten buffers: the oldest (still playing) stays, the second oldest go.
TEST_F(DecoderPathTest, AtMostTenBuffers) {
    make(Plc::Disabled);
    for (std::uint32_t run = 0; run < 12; ++run)
        for (std::uint32_t s = 0; s < 2; ++s)
            put(run * 10 + s, scripted(160, 1000), 0x100 + run);
    ASSERT_EQ(queue().entryCount(), AudioDecoderBasic::MaxJitterBuffers);
    EXPECT_EQ(queue().entry(0).ssrc, 0x100u);
    EXPECT_EQ(queue().entry(1).ssrc, 0x100u + 3);
    EXPECT_EQ(queue().entry(9).ssrc, 0x100u + 11);
    for (std::int32_t i = 0; i < 9; ++i)
        EXPECT_TRUE(queue().entry(i).finished) << i;
    EXPECT_FALSE(queue().entry(9).finished);

    // A flood of sources stays bounded too.
    for (std::uint32_t run = 0; run < 1000; ++run)
        put(5000 + run, scripted(160, 1000), 0x10000 + run);
    EXPECT_EQ(queue().entryCount(), AudioDecoderBasic::MaxJitterBuffers);
    EXPECT_EQ(queue().entry(0).ssrc, 0x100u);
}

// Every packet status a buffer reports reaches that run's receiver statistics, and those of the
// playing run also the session's published snapshot, which follows the oldest run as runs drain.
TEST_F(DecoderPathTest, PacketStatusReachesReceiverStatistics) {
    make(Plc::Disabled);
    for (std::uint32_t s : {0u, 1u, 2u, 4u})
        put(s, scripted(160, 1000));
    ASSERT_EQ(read(480, 480).size(), 480u); // 0, 1, 2 received
    ASSERT_EQ(read(160, 160).size(), 160u); // 3 lost
    put(1, scripted(160, 1000));            // a copy of a played packet: discarded
    // A second run's statuses stay its own.
    for (std::uint32_t s = 50; s < 53; ++s)
        put(s, scripted(160, 1000), 0x9999);
    put(50, scripted(160, 1000), 0x9999); // duplicate of a queued packet: dropped without a report

    auto published = shared.statisticsSnapshot().published;
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->ssrc, 0x1234u);
    EXPECT_EQ(published->packetDurationMs, 20u);
    const Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats first = queue().entry(0).stats;
    const Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats& snapshot = published->stats;
    auto status = [](const Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats& st, std::uint32_t seq) {
        return st.slotStatus(seq - st.windowStart);
    };
    for (const Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats* st : {&first, &snapshot}) {
        EXPECT_EQ(status(*st, 0), std::uint32_t(PacketStatus::Received));
        EXPECT_EQ(status(*st, 2), std::uint32_t(PacketStatus::Received));
        EXPECT_EQ(status(*st, 3), std::uint32_t(PacketStatus::Lost));
        // The copy of 1 does not overwrite its Received.
        EXPECT_EQ(status(*st, 1), std::uint32_t(PacketStatus::Received));
    }
    EXPECT_FALSE(queue().entry(1).stats.started);

    // Playing out the first run hands the snapshot to the second.
    ASSERT_EQ(read(160 * 4, 160 * 4).size(), 640u);
    published = shared.statisticsSnapshot().published;
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->ssrc, 0x9999u);
    EXPECT_EQ(status(published->stats, 50), std::uint32_t(PacketStatus::Received));

    // Frame counters: every frame asked for, and those a packet gave.
    const auto statistics = shared.statisticsSnapshot();
    EXPECT_GT(statistics.framesRequested, statistics.framesFromPackets);
    EXPECT_GE(statistics.framesFromPackets, 5u);
}

// The delay-variation estimator: nothing before three pairs over 100 ms; the largest deviation in the
// window; a step above the threshold starts over; drift compensation takes a steady clock drift out.
TEST(DelayVariationEstimatorTest, DeviationWindowResetAndDrift) {
    DelayVariationEstimator plain(10000, 3000, false);
    plain.add(0, 0);
    plain.add(20000, 20000);
    EXPECT_FALSE(plain.estimate().has_value());
    plain.add(40000, 40000);
    EXPECT_FALSE(plain.estimate().has_value()); // 40 ms span
    plain.add(100000, 95000);
    ASSERT_TRUE(plain.estimate().has_value());
    EXPECT_EQ(*plain.estimate(), 5000);
    plain.add(120000, 132000);
    EXPECT_EQ(*plain.estimate(), 12000);
    // Old pairs leave the window.
    for (std::int64_t t = 140000; t <= 10200000; t += 20000)
        plain.add(t, t - 120000 + 132000);
    EXPECT_EQ(*plain.estimate(), 0);
    // A step of 4 s restarts it.
    plain.add(10220000, 10220000 + 4000000);
    EXPECT_EQ(plain.pairCount(), 1u);
    EXPECT_FALSE(plain.estimate().has_value());

    // A sender clock 1 % fast: a growing deviation without compensation, nearly none with it.
    DelayVariationEstimator drifting(10000, 10000, false), compensated(10000, 10000, true);
    for (std::int64_t t = 0; t <= 5000000; t += 20000) {
        drifting.add(t, t + t / 100);
        compensated.add(t, t + t / 100);
    }
    EXPECT_GE(*drifting.estimate(), 49000);
    EXPECT_LE(*compensated.estimate(), 1);

    // Bounded whatever the input rate.
    DelayVariationEstimator flood(10000, 3000, false);
    for (std::int64_t t = 0; t < 20000; ++t)
        flood.add(t, t);
    EXPECT_EQ(flood.pairCount(), DelayVariationEstimator::MaxPairs);
}

// Without drift compensation the estimator keeps only the window's extreme offsets; on random traces
// (jitter, clock steps that restart it, pauses that empty the window, floods past its pair cap) it
// must give what a scan of the whole window gives.
TEST(DelayVariationEstimatorTest, KeptExtremesGiveTheScansDeviation) {
    struct Reference {
        std::deque<std::pair<std::int64_t, std::int64_t>> pairs;
        std::int64_t deviation = 0;
        std::int64_t scan() const {
            std::int64_t largest = 0;
            for (const auto& [local, media] : pairs)
                largest = std::max(largest, std::abs((media - pairs.front().second) - (local - pairs.front().first)));
            return largest;
        }
        void add(std::int64_t local, std::int64_t media) {
            pairs.emplace_back(local, media);
            while (pairs.size() > DelayVariationEstimator::MaxPairs ||
                   (pairs.size() > 1 && local - pairs.front().first > 10000000))
                pairs.pop_front();
            deviation = scan();
            if (deviation > 3000000) {
                pairs.assign(1, {local, media});
                deviation = 0;
            }
        }
    };
    std::mt19937_64 random(7);
    for (int trace = 0; trace < 20; ++trace) {
        SCOPED_TRACE(trace);
        DelayVariationEstimator estimator(10000, 3000, false);
        Reference reference;
        std::int64_t local = 5000000000, media = 123456789;
        for (int i = 0; i < 3000; ++i) {
            const std::uint64_t r = random();
            const int kind = static_cast<int>(r % 100);
            const std::int64_t step = kind < 2 ? 11000000 : kind < 5 ? 0 : 20000; // pause, burst, regular
            local += step;
            media += step + (kind >= 95 ? 3500000 : 0);                       // a clock step now and then
            const std::int64_t jitter = static_cast<std::int64_t>((r >> 8) % 120000) - 60000;
            estimator.add(local + jitter, media);
            reference.add(local + jitter, media);
            ASSERT_EQ(estimator.pairCount(), reference.pairs.size()) << i;
            const auto estimate = estimator.estimate();
            if (estimate) {
                ASSERT_EQ(*estimate, reference.deviation) << i;
            }
        }
    }
}

// Arrival jitter: packets of the first half second of a run do not count; afterwards their arrival
// against their timestamps is measured and, with the read jitter, sets the buffer's target.
TEST_F(DecoderPathTest, ArrivalAndReadJitter) {
    make(Plc::Disabled);
    // 25 packets (0.5 s): not yet.
    for (std::uint32_t s = 0; s <= 25; ++s)
        put(s, scripted(160, 1000), 0x1234, 160, arrivalBaseUs + std::int64_t{s} * 20000 + (s % 2) * 15000);
    EXPECT_FALSE(shared.statisticsSnapshot().arrivalJitterUs.has_value());
    for (std::uint32_t s = 26; s <= 40; ++s)
        put(s, scripted(160, 1000), 0x1234, 160, arrivalBaseUs + std::int64_t{s} * 20000 + (s % 2) * 15000);
    const auto arrival = shared.statisticsSnapshot().arrivalJitterUs;
    ASSERT_TRUE(arrival.has_value());
    EXPECT_NEAR(double(*arrival), 15000.0, 1500.0);

    // Reads every 20 ms but one 50 ms late: a read jitter of 30 ms.
    const std::uint32_t targetBefore = queue().entry(0).targetDelay;
    for (int i = 0; i < 10; ++i) {
        std::vector<std::int16_t> out(160);
        clock.advance_ms(i == 5 ? 50 : 20);
        path->audioDataSourceRead(8000, out.data(), 160, 160, krel::time::to_ntp(krel::time::now()));
    }
    const auto readJitter = shared.statisticsSnapshot().readJitterUs;
    ASSERT_TRUE(readJitter.has_value());
    EXPECT_EQ(*readJitter, 30000);
    // The next packet tells the buffer the larger estimate (30 ms against 15 ms).
    put(41, scripted(160, 1000), 0x1234, 160, arrivalBaseUs + 41 * 20000 + 15000);
    EXPECT_NE(queue().entry(0).targetDelay, targetBefore);
}

// ---- Real codecs through loss and reordering

struct CodecCase {
    const char* name;
    std::int32_t payloadNumber;
    std::int32_t clockRate;
    double minimumPathSnrDb; // the path's output against a direct decode of every packet
};

// A 1 kHz tone at half scale, encoded by the binding, sent through 5 % loss and reordering into the
// decoder path, read in 10 ms blocks; the path's output against a direct decode of every packet and
// against a bare decoder concealing the same losses: tone SNR, the measured frequency, and the
// sample-by-sample SNR where the play-out position says which stream sample came out. Measured:
//   codec   direct  bare+loss  path  (tone SNR, dB)   aligned
//   PCMU     49.4     26.5     26.5                    26.5
//   G722     47.1     26.5     27.0                    26.6
//   opus     22.9      8.6     20.2   (FEC restores)   25.1
//   AMR-WB   35.5     11.8     11.7                    11.3
//   GSM      44.7     30.5     29.9                    29.2
//   G729a    27.8      3.3      3.4   (its core's concealment of a pure tone)
//   iLBC     27.9     27.6     27.6                    33.7
TEST(DecoderPathCodecTest, ToneThroughLossAndReordering) {
    const CodecCase cases[] = {
        {"PCMU", 0, 8000, 20.0},     {"G722", 9, 8000, 20.0}, {"opus", 103, 48000, 15.0},
        {"AMR-WB", 107, 16000, 0.0}, {"GSM", 3, 8000, 0.0},   {"G729a", 18, 8000, 0.0},
        {"iLBC", 102, 8000, 0.0},
    };
    std::printf("%-6s %12s %12s %12s %12s %12s %12s\n", "codec", "direct SNR", "bare+loss", "path SNR",
                "direct Hz", "path Hz", "aligned SNR");
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.name);
        krel::time::fake_clock clock;
        MediaParameters parameters;
        parameters.AudioPlc = Plc::Enabled;
        parameters.Opus_.UseInbandFec = true;
        parameters.Opus_.ExpectedPacketLossInPercents = 10;
        const auto info = Codec::createAudioCodecInfo(c.payloadNumber);
        ASSERT_TRUE(info);
        const std::int32_t sampleRate = info->audioCodecInfoSampleRate(parameters);
        auto encoder = info->audioCodecInfoCreateEncoder(parameters);
        auto direct = info->audioCodecInfoCreateDecoder(parameters);
        ASSERT_TRUE(encoder && direct);
        const std::int32_t frame = encoder->frameSize();
        const std::int32_t frames = 150; // 3 s
        const auto pcm = codec_test::tone(1000.0, sampleRate, frame * frames, 16000.0);

        std::vector<std::vector<std::uint8_t>> payloads;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(encoder->maximumPayloadSize()));
        for (std::int32_t i = 0; i < frames; ++i) {
            const std::int32_t n = encoder->audioEncoderEncode(
                buffer,
                std::span<const std::int16_t>(pcm.data() + std::size_t(i) * frame, std::size_t(frame)));
            ASSERT_GT(n, 0);
            payloads.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        std::vector<std::int16_t> reference(std::size_t(frame) * frames);
        for (std::int32_t i = 0; i < frames; ++i)
            ASSERT_EQ(
                direct->audioDecoderDecode(
                    std::span<std::int16_t>(reference.data() + std::size_t(i) * frame, std::size_t(frame)),
                    payloads[std::size_t(i)]),
                frame);

        AudioDecoderShared shared;
        AudioDecoderBasic path(shared, c.clockRate, sampleRate, parameters, {},
                               info->audioCodecInfoCreateDecoder(parameters));
        const auto lost = codec_test::loss_pattern(frames, 0.05);
        // A bare decoder of its own through the same losses, concealing each with the codec alone.
        std::vector<std::int16_t> concealedReference(reference.size(), 0);
        {
            auto bare = info->audioCodecInfoCreateDecoder(parameters);
            for (std::int32_t i = 0; i < frames; ++i) {
                const std::span<std::int16_t> pcmOut(concealedReference.data() + std::size_t(i) * frame,
                                                     std::size_t(frame));
                if (lost[std::size_t(i)])
                    (void)bare->audioDecoderDecode(pcmOut);
                else
                    (void)bare->audioDecoderDecode(pcmOut, payloads[std::size_t(i)]);
            }
        }
        const std::uint32_t unitsPerFrame =
            static_cast<std::uint32_t>(std::int64_t{c.clockRate} * frame / sampleRate);
        auto send = [&](std::int32_t i) {
            if (lost[std::size_t(i)])
                return;
            ReceivedRtpPacket p;
            p.extendedSequence = 7000 + std::uint32_t(i);
            p.timestamp = 90000 + std::uint32_t(i) * unitsPerFrame;
            p.ssrc = 0xABCD;
            p.payload = payloads[std::size_t(i)].data();
            p.payloadLength = static_cast<std::int32_t>(payloads[std::size_t(i)].size());
            p.arrivalUs = krel::time::now().value;
            path.packetSinkWrite(p);
        };
        const std::int32_t block = sampleRate / 100;
        std::vector<std::int16_t> out;
        std::vector<std::int16_t> aligned(reference.size(), 0);
        std::vector<bool> have(reference.size(), false);
        for (std::int32_t tick = 0; tick < frames + 20; ++tick) {
            // Every seventh packet comes one tick late, after its successor.
            if (tick < frames && tick % 7 != 3)
                send(tick);
            if (tick >= 1 && tick - 1 < frames && (tick - 1) % 7 == 3)
                send(tick - 1);
            for (int r = 0; r < 2; ++r) {
                clock.advance_ms(10);
                std::vector<std::int16_t> got(std::size_t(block), 0);
                const std::int32_t n = path.audioDataSourceRead(sampleRate, got.data(), block, block,
                                                                krel::time::to_ntp(krel::time::now()));
                ASSERT_EQ(n, block);
                out.insert(out.end(), got.begin(), got.end());
                const PlayoutPosition at = path.audioDecoderBasicPlayoutPosition();
                if (!at.valid)
                    continue;
                const std::int64_t start = std::int64_t(at.rtpTimestamp - 90000u) * sampleRate / c.clockRate;
                for (std::int32_t k = 0; k < block; ++k) {
                    const std::int64_t j = start + k;
                    if (j >= 0 && j < std::int64_t(aligned.size()) && !have[std::size_t(j)]) {
                        aligned[std::size_t(j)] = got[std::size_t(k)];
                        have[std::size_t(j)] = true;
                    }
                }
            }
        }
        // Steady state: skip the first 400 ms (buffering) and stop 200 ms before the end.
        const std::size_t begin = std::size_t(sampleRate) * 4 / 10;
        const std::size_t end = reference.size() - std::size_t(sampleRate) / 5;
        const double directSnr = codec_test::tone_snr_db(reference, 1000.0, sampleRate, begin, end);
        const double concealedSnr =
            codec_test::tone_snr_db(concealedReference, 1000.0, sampleRate, begin, end);
        // The path's output lags the stream by its buffering delay; measure the same span of it.
        const double pathSnr =
            codec_test::tone_snr_db(out, 1000.0, sampleRate, begin, std::min(end + begin, out.size()));
        auto frequencyOf = [&](const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
            std::size_t crossings = 0;
            for (std::size_t i = from + 1; i < to; ++i)
                if ((x[i - 1] < 0) != (x[i] < 0))
                    ++crossings;
            return double(crossings) / 2 * sampleRate / double(to - from);
        };
        const double directHz = frequencyOf(reference, begin, end);
        const double pathHz = frequencyOf(out, begin, std::min(end + begin, out.size()));
        std::vector<std::int16_t> referenceCovered, pathCovered;
        for (std::size_t j = begin; j < end; ++j)
            if (have[j]) {
                referenceCovered.push_back(reference[j]);
                pathCovered.push_back(aligned[j]);
            }
        const double alignedSnr = codec_test::snr_db(referenceCovered, pathCovered);
        std::printf("%-6s %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f\n", c.name, directSnr, concealedSnr,
                    pathSnr, directHz, pathHz, alignedSnr);
        EXPECT_NEAR(pathHz, 1000.0, 15.0);
        EXPECT_NEAR(directHz, 1000.0, 5.0);
        EXPECT_GE(alignedSnr, c.minimumPathSnrDb);
        EXPECT_GT(referenceCovered.size(), (end - begin) * 8 / 10);
        EXPECT_GE(pathSnr, c.minimumPathSnrDb);
        // Reordering costs nothing and loss no more than the codec's own concealment of it (Opus does
        // better: it restores from the next packet's FEC).
        EXPECT_GE(pathSnr, concealedSnr - 3.0);
    }
}

} // namespace
} // namespace Rtp::Private

namespace Rtp::Private {
namespace {

// Passes everything to a real decoder, counting restorations from the next packet, which it can
// also refuse (so the same stream shows what the codec's own concealment would have made).
class CountingDecoder final : public Bridge::IAudioDecoder {
public:
    CountingDecoder(std::unique_ptr<Bridge::IAudioDecoder> inner, bool restore, int& restored)
        : _inner(std::move(inner)), _restore(restore), _restored(restored) {}
    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return _inner->audioDecoderFrameSize(payload);
    }
    bool audioDecoderDecode(std::span<std::int16_t> pcm) override { return _inner->audioDecoderDecode(pcm); }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm,
                                    std::span<const std::uint8_t> payload) override {
        return _inner->audioDecoderDecode(pcm, payload);
    }
    std::int32_t audioDecoderFrameSizeFromNextOne(std::span<const std::uint8_t> payload) override {
        return _restore ? _inner->audioDecoderFrameSizeFromNextOne(payload) : 0;
    }
    bool audioDecoderDecodeLostPacketFromNextOne(std::span<std::int16_t> pcm,
                                                 std::span<const std::uint8_t> payload) override {
        const bool ok = _inner->audioDecoderDecodeLostPacketFromNextOne(pcm, payload);
        _restored += ok ? 1 : 0;
        return ok;
    }

private:
    std::unique_ptr<Bridge::IAudioDecoder> _inner;
    bool _restore;
    int& _restored;
};

// Opus with in-band FEC: a lost packet of a changing tone (a sweep, which the codec's own concealment
// cannot simply continue) is restored from the packet after it: in its place in the stream comes
// exactly what a decoder of its own restores, and it matches the sent audio better than libopus's
// concealment of the same gap.
TEST(DecoderPathCodecTest, OpusLostPacketRestoredFromFec) {
    krel::time::fake_clock clock;
    MediaParameters parameters;
    parameters.AudioPlc = Plc::Enabled;
    parameters.Opus_.Bandwidth = 16000;
    parameters.Opus_.UseInbandFec = true;
    parameters.Opus_.ExpectedPacketLossInPercents = 20;
    parameters.Opus_.SetBitRate = true;
    parameters.Opus_.BitRateInBitsPerSecond = 32000;
    const auto info = Codec::createAudioCodecInfo(103);
    ASSERT_TRUE(info);
    auto encoder = info->audioCodecInfoCreateEncoder(parameters);
    const std::int32_t frame = encoder->frameSize();
    const std::int32_t frames = 60;
    std::vector<std::int16_t> pcm(std::size_t(frame) * frames);
    double phase = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double f = 300.0 + 1500.0 * double(i % std::size_t(4 * frame)) / double(4 * frame);
        phase += 2 * codec_test::pi * f / 16000.0;
        pcm[i] = static_cast<std::int16_t>(12000.0 * std::sin(phase));
    }
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(encoder->maximumPayloadSize()));
    for (std::int32_t i = 0; i < frames; ++i) {
        const std::int32_t n = encoder->audioEncoderEncode(
            buffer, std::span<const std::int16_t>(pcm.data() + std::size_t(i) * frame, std::size_t(frame)));
        ASSERT_GT(n, 0);
        payloads.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    const std::int32_t lostFrame = 40;

    auto run = [&](bool restore, int& restored) -> std::vector<std::int16_t> {
        AudioDecoderShared shared;
        AudioDecoderBasic path(shared, 48000, 16000, parameters, {},
                               std::make_unique<CountingDecoder>(
                                   info->audioCodecInfoCreateDecoder(parameters), restore, restored));
        std::vector<std::int16_t> aligned(pcm.size(), 0);
        for (std::int32_t tick = 0; tick < frames + 20; ++tick) {
            if (tick < frames && tick != lostFrame) {
                ReceivedRtpPacket p;
                p.extendedSequence = std::uint32_t(tick);
                p.timestamp = std::uint32_t(tick) * 960;
                p.ssrc = 1;
                p.payload = payloads[std::size_t(tick)].data();
                p.payloadLength = static_cast<std::int32_t>(payloads[std::size_t(tick)].size());
                p.arrivalUs = krel::time::now().value;
                path.packetSinkWrite(p);
            }
            clock.advance_ms(20);
            std::vector<std::int16_t> got(static_cast<std::size_t>(frame));
            EXPECT_EQ(path.audioDataSourceRead(16000, got.data(), frame, frame,
                                               krel::time::to_ntp(krel::time::now())),
                      frame);
            const PlayoutPosition at = path.audioDecoderBasicPlayoutPosition();
            if (!at.valid)
                continue;
            const std::int64_t start = std::int64_t(at.rtpTimestamp) / 3;
            for (std::int32_t k = 0; k < frame; ++k)
                if (start + k < std::int64_t(aligned.size()))
                    aligned[std::size_t(start + k)] = got[std::size_t(k)];
        }
        return aligned;
    };
    // The lost frame's span against what was sent, allowing for the codec's look-ahead delay.
    auto lostFrameSnr = [&](const std::vector<std::int16_t>& aligned) {
        double best = -100;
        const std::vector<std::int16_t> sent(pcm.begin() + std::ptrdiff_t(lostFrame) * frame,
                                             pcm.begin() + std::ptrdiff_t(lostFrame + 1) * frame);
        for (std::size_t delay = 0; delay < 200; ++delay) {
            std::vector<std::int16_t> heard(static_cast<std::size_t>(frame));
            for (std::int32_t k = 0; k < frame; ++k) {
                const std::size_t j = std::size_t(lostFrame) * std::size_t(frame) + std::size_t(k) + delay;
                heard[std::size_t(k)] = j < aligned.size() ? aligned[j] : 0;
            }
            best = std::max(best, codec_test::snr_db(sent, heard));
        }
        return best;
    };
    // What a decoder of its own makes of the lost frame from the packet after it.
    auto direct = info->audioCodecInfoCreateDecoder(parameters);
    std::vector<std::int16_t> scratch(static_cast<std::size_t>(frame)),
        directLost(static_cast<std::size_t>(frame));
    for (std::int32_t i = 0; i < lostFrame; ++i)
        ASSERT_EQ(direct->audioDecoderDecode(scratch, payloads[std::size_t(i)]), frame);
    ASSERT_TRUE(
        direct->audioDecoderDecodeLostPacketFromNextOne(directLost, payloads[std::size_t(lostFrame + 1)]));

    int restoredWithFec = 0, restoredWithout = 0;
    const std::vector<std::int16_t> withFec = run(true, restoredWithFec);
    const std::vector<std::int16_t> withoutFec = run(false, restoredWithout);
    const double fecSnr = lostFrameSnr(withFec), plcSnr = lostFrameSnr(withoutFec);
    std::printf("lost Opus frame: FEC restoration %.1f dB, codec concealment %.1f dB\n", fecSnr, plcSnr);
    EXPECT_EQ(restoredWithFec, 1);
    EXPECT_EQ(restoredWithout, 0);
    EXPECT_GT(fecSnr, plcSnr + 3.0);
    // The path's restored frame is exactly the direct decoder's, in its place in the stream.
    EXPECT_TRUE(std::equal(directLost.begin(), directLost.end(),
                           withFec.begin() + std::ptrdiff_t(lostFrame) * frame));
}

} // namespace
} // namespace Rtp::Private

namespace Rtp::Private {
namespace {

// The consolidated input's debug entries are written only with its logging switch on, under the
// session's log name extended by "ConsolidatedInput".
TEST_F(DecoderPathTest, DebugEntriesOnlyWithTheSwitch) {
    for (const bool logging : {false, true}) {
        SCOPED_TRACE(logging);
        Sip::test::kept_entries kept;
        krel::message_pump pump;
        shared.logName = "AudioIo[7]/";
        shared.consolidatedInputLogging = logging;
        make(Plc::Enabled);
        for (std::uint32_t s = 0; s < 8; ++s)
            put(s, scripted(160, 300));
        ASSERT_EQ(read(4000, 0).size(), 1200u);
        // The buffer ran empty at the end of the last read and is buffering again: comfort noise.
        ASSERT_EQ(read(80, 80).size(), 80u);
        path.reset();
        ASSERT_TRUE(kept.flush_through(pump));
        std::vector<std::string> messages;
        for (const auto& e : kept.got) {
            const std::string correlation(e->correlation.data(), e->correlation.size());
            if (correlation == "AudioIo[7]/ConsolidatedInput")
                messages.emplace_back(e->message.data(), e->message.size());
        }
        const std::vector<std::string> expected =
            logging ? std::vector<std::string>{
                          "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::getFrameFromJitterBuffer\nSkipping silent "
                          "packet.",
                          "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::getFrameFromJitterBuffer\nSkipping silent "
                          "packet.",
                          "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::read\nFade-in frame.",
                          "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::read\nFade-in frame.",
                          "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::read\nFade-in frame.",
                          "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::prepareMoreInput\nNot enough data; got "
                          "frame from comfort noise generator.",
                      }
                    : std::vector<std::string>{};
        std::vector<std::string> sortedMessages = messages, sortedExpected = expected;
        std::sort(sortedMessages.begin(), sortedMessages.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(sortedMessages, sortedExpected);
    }
}

} // namespace
} // namespace Rtp::Private

namespace Rtp::Private {
namespace {

// Timestamps that jump ahead by almost half the range on every packet keep the arrival measurement
// in range (no overflow for the sanitizer to find) and the queue bounded.
TEST_F(DecoderPathTest, JumpingTimestampsStayBounded) {
    make(Plc::Enabled);
    for (std::uint32_t s = 0; s < 20000; ++s)
        put(s, scripted(160, 1000), 0x1234, 0x7FFF0000);
    EXPECT_EQ(queue().entryCount(), 1);
    EXPECT_LE(queue().entry(0).queuedPackets, AdaptiveJitterBuffer2::MaxQueuedPackets);
    EXPECT_EQ(read(160, 160).size(), 160u);
}

} // namespace
} // namespace Rtp::Private

namespace Rtp::Private {
namespace {

// The fuzz target's seed scripts hold its properties.
TEST(DecoderPathScriptTest, SeedScriptsHoldTheProperties) {
    const auto scripts = test::decoderScripts();
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(test::runDecoderScript(scripts[i].data(), scripts[i].size()), "");
    }
}

} // namespace
} // namespace Rtp::Private

namespace Rtp::Private {
namespace {

// The read jitter belongs to the playing run: once a new run becomes the oldest, its first read is
// measured against itself and the old run's late read no longer counts.
TEST_F(DecoderPathTest, ReadJitterStartsOverWithTheNextRun) {
    make(Plc::Disabled);
    auto readAfter = [&](std::int64_t ms) {
        std::vector<std::int16_t> out(160);
        clock.advance_ms(ms);
        return path->audioDataSourceRead(8000, out.data(), 160, 160, krel::time::to_ntp(krel::time::now()));
    };
    for (std::uint32_t s = 0; s < 8; ++s)
        put(s, scripted(160, 1000));
    for (int i = 0; i < 6; ++i)
        readAfter(i == 3 ? 50 : 20);
    ASSERT_TRUE(shared.statisticsSnapshot().readJitterUs.has_value());
    EXPECT_EQ(*shared.statisticsSnapshot().readJitterUs, 30000);

    // A new source; the old run drains within the next reads and the new one takes over.
    for (std::uint32_t s = 100; s < 110; ++s)
        put(s, scripted(160, 2000), 0x5678);
    for (int i = 0; i < 4; ++i)
        readAfter(20);
    ASSERT_EQ(queue().entryCount(), 1);
    ASSERT_EQ(queue().entry(0).ssrc, 0x5678u);
    for (int i = 0; i < 8; ++i)
        readAfter(20);
    EXPECT_EQ(*shared.statisticsSnapshot().readJitterUs, 0);
}

} // namespace
} // namespace Rtp::Private
