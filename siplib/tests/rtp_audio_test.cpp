// The audio hub against a fake sound device and recording streams, on the fake clock: sessions keyed
// into shared dispatchers (one encode per configuration, counted by the codec), the device attached at
// the widest bandwidth in use and re-attached or detached as sessions come and go, capture converted
// once per target bandwidth, send gates, DTMF events with their end reports on every stream, tone
// entries on the shared encoder's timestamps, and the device's faults (unreachable rates, nonsense
// sizes and rates, huge durations) kept from the call.

#include "Rtp_Audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "krel_time.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

using Private::IPayloadSink;
using Private::AudioIo::AudioIo;
using Private::AudioIo::AudioMediaStatus;
using Private::AudioIo::EnergyMeter;
using Private::AudioIo::Session;
using Private::AudioIo::SessionMode;
using Private::AudioIo::SessionParameters;

// Codes a frame as its samples' little-endian bytes and counts every frame coded, so a test sees both
// how often the hub encodes and what it encoded.
class CountingEncoder final : public Bridge::IAudioEncoder {
public:
    CountingEncoder(std::int32_t frameSize, std::shared_ptr<int> count)
        : IAudioEncoder(frameSize, 2 * frameSize), _count(std::move(count)) {}
    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<CountingEncoder>(frameSize(), _count);
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            payload[2 * i] = static_cast<std::uint8_t>(pcm[i]);
            payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
        }
        ++*_count;
        return maximumPayloadSize();
    }

private:
    std::shared_ptr<int> _count;
};

class FakeCodec final : public Bridge::IAudioCodecInfo {
public:
    FakeCodec(const char* name, const char* number, std::int32_t sampleRate)
        : IAudioCodecInfo(u"Fake", u"F", name, number, 64000, sampleRate) {}
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& p) const override {
        return std::make_unique<CountingEncoder>(sampleRate() * p.AudioPacketTimeInMilliSeconds / 1000, encodes);
    }
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters&) const override {
        return nullptr;
    }
    std::shared_ptr<int> encodes = std::make_shared<int>(0);
};

struct Call {
    enum Kind { Write, Tick, Dtmf } kind = Write;
    std::uint32_t timestamp = 0;
    std::vector<std::int16_t> samples; // decoded from the echo payload
    std::uint8_t code = 0;
    bool end = false;
};

class Stream final : public IPayloadSink {
public:
    bool ready = true;
    std::vector<Call> calls;
    bool payloadSinkReady() override { return ready; }
    void payloadSinkWrite(bool, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length) override {
        Call c;
        c.timestamp = timestamp;
        for (std::int32_t i = 0; i + 1 < length; i += 2)
            c.samples.push_back(static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8)));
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
    void payloadSinkTick(bool, std::uint32_t timestamp, const std::uint8_t*, std::int32_t, bool) override {
        Call c;
        c.kind = Call::Tick;
        c.timestamp = timestamp;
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

// The sound device: records every attachment and which are still open.
class FakeDevice final : public Bridge::IAudioDevice {
public:
    struct Handle final : Bridge::IAudioDeviceHandle {
        explicit Handle(FakeDevice& d) : device(d) { ++device.open; }
        ~Handle() override { --device.open; }
        FakeDevice& device;
    };
    std::unique_ptr<Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t bandwidth, Bridge::IAudioDataSink& s,
                                                                Bridge::IAudioDataSource&) override {
        opened.push_back(bandwidth);
        sink = &s;
        return std::make_unique<Handle>(*this);
    }
    std::vector<std::int32_t> opened;
    int open = 0;
    Bridge::IAudioDataSink* sink = nullptr;
};

class ToneSource final : public Bridge::IIndependentAudioDataSource {
public:
    std::int16_t value = 1000;
    std::int32_t answer = -1; // -1: everything asked for
    std::int32_t bandwidth = 0;
    int resets = 0;
    std::int32_t independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t> block, std::int32_t,
                                                std::uint64_t) override {
        const std::int32_t n = answer < 0 ? static_cast<std::int32_t>(block.size())
                                          : std::min<std::int32_t>(answer, static_cast<std::int32_t>(block.size()));
        std::fill(block.begin(), block.begin() + std::max(n, 0), value);
        return answer < 0 ? n : answer; // a source may also claim more than it was given
    }
    void independentAudioDataSourceReset() override { ++resets; }
    void independentAudioDataSourceSetBandwidth(std::int32_t b) override { bandwidth = b; }
};

struct Hub {
    Hub() {
        auto add = [&](const char* name, const char* number, std::int32_t rate) {
            auto c = krel::make_shared<FakeCodec>(name, number, rate);
            codec.push_back(c.get());
            codecs.push_back(c);
        };
        add("PCMU/8000", "0", 8000);
        add("G722/8000", "9", 16000);
        add("opus/48000", "111", 48000);
        add("L16/24000", "96", 24000); // a bandwidth the hub does not serve
        io = std::make_unique<AudioIo>(device, std::move(codecs));
    }

    std::unique_ptr<Session> session(Stream& stream, const char* name, std::int32_t ptime = 20, bool enforce = false) {
        SessionParameters p;
        p.sinkPayloadName = krel::string(name);
        p.codecOptions.AudioPacketTimeInMilliSeconds = ptime;
        p.codecOptions.AudioEnforceOurPacketTime = enforce;
        p.downstream = &stream;
        p.payloadMap.push_back({0, krel::string("PCMU/8000")});
        auto s = io->createSession(std::move(p));
        // Answered calls: the early phase would hold back what these tests look at.
        if (s)
            s->concludeEarlySession();
        return s;
    }

    void capture(std::int32_t bandwidth, std::int32_t count, std::int16_t value = 100) {
        std::vector<std::int16_t> block(static_cast<std::size_t>(count), value);
        ASSERT_NE(device.sink, nullptr);
        device.sink->audioDataSinkWrite(bandwidth, block);
        time.advance_ms(static_cast<std::int64_t>(count) * 1000 / bandwidth);
    }

    int encodes(int i) const { return *static_cast<const FakeCodec*>(codec[static_cast<std::size_t>(i)])->encodes; }

    krel::time::fake_clock time;
    FakeDevice device;
    AudioCodecList codecs;
    std::vector<const Bridge::IAudioCodecInfo*> codec;
    std::unique_ptr<AudioIo> io;
};

TEST(AudioHubTest, SessionsWithOneEncoderKeyShareOneEncodingAndOthersGetTheirOwn) {
    Hub h;
    Stream a, b, c, d;
    auto sa = h.session(a, "PCMU/8000");
    auto sb = h.session(b, "pcmu/8000"); // names compare ignoring case: same key
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(h.io->dispatcherCount(), 1);
    EXPECT_EQ(h.encodes(0), 1); // the silence frame

    auto sc = h.session(c, "PCMU/8000", 30);
    auto sd = h.session(d, "PCMU/8000", 20, true);
    EXPECT_EQ(h.io->dispatcherCount(), 3);
    EXPECT_EQ(h.io->sessionCount(), 4);

    // 60 ms: three 20 ms frames for each of two keys, two 30 ms frames for the third.
    for (int i = 0; i < 6; ++i)
        h.capture(8000, 80);
    // Three silence frames (one per dispatcher), then 3 + 2 + 3 frames: the shared key codes once.
    EXPECT_EQ(h.encodes(0), 3 + 3 + 2 + 3);
    ASSERT_EQ(a.of(Call::Write).size(), 3u);
    ASSERT_EQ(b.of(Call::Write).size(), 3u);
    EXPECT_EQ(c.of(Call::Write).size(), 2u);
    EXPECT_EQ(d.of(Call::Write).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a.of(Call::Write)[i].timestamp, b.of(Call::Write)[i].timestamp);
        EXPECT_EQ(a.of(Call::Write)[i].samples, std::vector<std::int16_t>(160, 100));
    }
    EXPECT_EQ(a.of(Call::Tick).size(), 3u);

    // The shared dispatcher goes with its last session only.
    sa.reset();
    EXPECT_EQ(h.io->dispatcherCount(), 3);
    sb.reset();
    EXPECT_EQ(h.io->dispatcherCount(), 2);
}

TEST(AudioHubTest, DeviceFollowsTheWidestBandwidthInUse) {
    Hub h;
    Stream a, b, c;
    EXPECT_FALSE(h.io->attached());
    auto nb = h.session(a, "PCMU/8000");
    EXPECT_EQ(h.device.opened, (std::vector<std::int32_t>{8000}));
    auto nb2 = h.session(b, "PCMU/8000", 30);
    EXPECT_EQ(h.device.opened.size(), 1u) << "same bandwidth: no re-attachment";
    auto fb = h.session(c, "opus/48000");
    EXPECT_EQ(h.device.opened, (std::vector<std::int32_t>{8000, 48000}));
    EXPECT_EQ(h.device.open, 1);
    EXPECT_EQ(h.io->optimalBandwidth(), 48000);
    fb.reset();
    EXPECT_EQ(h.device.opened.back(), 8000);
    EXPECT_EQ(h.device.open, 1);
    nb.reset();
    nb2.reset();
    EXPECT_EQ(h.device.open, 0);
    EXPECT_FALSE(h.io->attached());
}

std::string field(const krel::incident::entry& e, const char* key) {
    const auto* v = e.find(key);
    return v ? std::string(v->data(), static_cast<std::size_t>(v->size())) : "";
}

// What the device attachment and a key press leave in the log, for whoever reads a call's trace.
TEST(AudioHubTest, AttachmentAndKeyPressLogs) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    {
        Hub h;
        Stream a, b, c;
        auto nb = h.session(a, "PCMU/8000");
        auto nb2 = h.session(b, "PCMU/8000", 30);
        auto fb = h.session(c, "opus/48000");
        h.device.sink->audioDataSinkWriteDTMF(48000, 3, false, 480);
        fb.reset();
        nb.reset();
        nb2.reset();
    }
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> updates;
    std::string previous, outputSize, outputCounts;
    for (const auto& e : kept.got) {
        const std::string m(e->message.data(), static_cast<std::size_t>(e->message.size()));
        if (m.rfind("Rtp::AudioIo::updateAudioIoIfNecessary\n", 0) == 0) {
            updates.push_back(m.substr(m.find('\n') + 1));
            if (field(*e, "Current Optimal Bandwidth") == "Fullband")
                previous = field(*e, "Previous Optimal Bandwidth");
        }
        if (m == "Rtp::Private::AudioIo::audioDataSinkWriteDTMF") {
            outputSize = field(*e, "Output Size");
            outputCounts = field(*e, "Output Counts");
        }
    }
    EXPECT_EQ(updates, (std::vector<std::string>{"Audio I/O reset.", "No update necessary.", "Audio I/O reset.",
                                                 "Audio I/O reset.", "No update necessary.", "Stopping audio I/O."}));
    EXPECT_EQ(previous, "Narrowband");
    EXPECT_EQ(outputSize, "NB: 80\nWB: 160\nFB: 480");
    EXPECT_EQ(outputCounts, "NB: 2\nWB: 0\nFB: 1\nGr: 0");
}

TEST(AudioHubTest, UnknownCodecOrUnservedBandwidthOrNoEncoderGivesNoSessionAndNoDevice) {
    const struct {
        const char* name;
        std::int32_t ptime;
    } cases[] = {
        {"GSM/8000", 20},
        {"L16/24000", 20},
        {"", 20},
        {"PCMU/8000", 0}, // an encoder with no frame: the stream runs without audio, the call goes on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub h;
        Stream a;
        EXPECT_EQ(h.session(a, c.name, c.ptime), nullptr);
        EXPECT_TRUE(h.device.opened.empty());
        EXPECT_EQ(h.io->sessionCount(), 0);
        EXPECT_EQ(h.io->dispatcherCount(), 0);
    }
}

TEST(AudioHubTest, CaptureIsConvertedOncePerTargetBandwidth) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    Hub h;
    Stream nb20, nb30, wb, fb;
    auto s1 = h.session(nb20, "PCMU/8000");
    auto s2 = h.session(nb30, "PCMU/8000", 30);
    auto s3 = h.session(wb, "G722/8000");
    auto s4 = h.session(fb, "opus/48000");
    for (int i = 0; i < 30; ++i)
        h.capture(48000, 480);
    // 300 ms at every bandwidth, less what the converters' filters hold back.
    EXPECT_GE(nb20.of(Call::Write).size(), 14u);
    EXPECT_GE(nb30.of(Call::Write).size(), 9u);
    EXPECT_GE(wb.of(Call::Write).size(), 14u);
    EXPECT_EQ(fb.of(Call::Write).size(), 15u);
    // Past the filter's start-up, the converted level is the captured one.
    EXPECT_NEAR(nb20.of(Call::Write).back().samples[80], 100, 2);
    EXPECT_NEAR(wb.of(Call::Write).back().samples[160], 100, 2);

    // Capture at a target's own bandwidth drops that target's converter.
    h.capture(8000, 80);
    s1.reset();
    s2.reset();
    s3.reset();
    s4.reset();
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> made, dropped;
    for (const auto& e : kept.got) {
        const std::string message(e->message.data(), static_cast<std::size_t>(e->message.size()));
        const auto* ratio = e->find("Resampling Ratio");
        const std::string r = ratio ? std::string(ratio->data(), static_cast<std::size_t>(ratio->size())) : "";
        if (message == "Rtp::Private::AudioIo::Resampler::Resampler")
            made.push_back(r);
        if (message == "Rtp::Private::AudioIo::Resampler::~Resampler")
            dropped.push_back(r);
    }
    // Two NB dispatchers, one NB converter; none for the capture's own 48000. Capture at 8000 then
    // makes the FB and WB converters anew and drops the NB one.
    EXPECT_EQ(made, (std::vector<std::string>{"1/3", "1/6", "6/1", "2/1"}));
    EXPECT_EQ(dropped, (std::vector<std::string>{"1/3", "1/6"}));
}

TEST(AudioHubTest, UnreachableCaptureRateFailsTheSessionsOfThatBandwidthOnly) {
    Hub h;
    Stream nb, fb;
    auto s1 = h.session(nb, "PCMU/8000");
    auto s2 = h.session(fb, "opus/48000");
    // 8000/44000 = 2/11: no cascade of small stages reaches it. 48000/44000 = 12/11 neither.
    h.capture(44000, 440);
    h.capture(44000, 440);
    EXPECT_TRUE(s1->outgoingFailed());
    EXPECT_TRUE(s2->outgoingFailed());
    EXPECT_TRUE(nb.of(Call::Write).empty());
    // 8000/44100 = 80/441 = 80/(3^2 7^2) is reachable: the sessions recover.
    for (int i = 0; i < 10; ++i)
        h.capture(44100, 441);
    EXPECT_FALSE(s1->outgoingFailed());
    EXPECT_FALSE(s2->outgoingFailed());
    EXPECT_FALSE(nb.of(Call::Write).empty());
    // A session added while the rate is refused is reported failed as well.
    h.capture(44000, 440);
    Stream late;
    auto s3 = h.session(late, "PCMU/8000", 30);
    h.capture(44000, 440);
    EXPECT_TRUE(s3->outgoingFailed());
}

TEST(AudioHubTest, DeviceBlocksWithNonsenseRatesOrSizesAreRefused) {
    Hub h;
    Stream a;
    auto s = h.session(a, "PCMU/8000");
    const int before = h.encodes(0);
    std::vector<std::int16_t> huge(8001, 1);
    for (std::int32_t rate : {0, -8000, 384001, std::numeric_limits<std::int32_t>::max()}) {
        std::vector<std::int16_t> block(160, 1);
        h.device.sink->audioDataSinkWrite(rate, block);
    }
    h.device.sink->audioDataSinkWrite(8000, huge); // over a second
    h.device.sink->audioDataSinkWriteDTMF(0, 1, false, 160);
    h.device.sink->audioDataSinkWriteDTMF(8000, -3, false, 160);
    EXPECT_EQ(h.encodes(0), before);
    EXPECT_TRUE(a.calls.empty());
    h.capture(8000, 8000); // exactly a second is fine
    EXPECT_EQ(a.of(Call::Write).size(), 50u);
}

TEST(AudioHubTest, DtmfReachesEveryStreamWithItsEndReports) {
    Hub h;
    Stream nb1, nb2, wb, fb;
    auto s1 = h.session(nb1, "PCMU/8000");
    auto s2 = h.session(nb2, "PCMU/8000", 30);
    auto s3 = h.session(wb, "G722/8000");
    auto s4 = h.session(fb, "opus/48000");
    h.capture(48000, 960);
    // Key 5 pressed for 40 ms at the device's 48000, then released (three end reports, RFC 4733
    // section 2.5.1.4).
    h.device.sink->audioDataSinkWriteDTMF(48000, 5, false, 1920);
    for (int i = 0; i < 3; ++i)
        h.device.sink->audioDataSinkWriteDTMF(48000, 5, true, 0);
    for (Stream* s : {&nb1, &nb2, &wb, &fb}) {
        const auto events = s->of(Call::Dtmf);
        ASSERT_GE(events.size(), 4u);
        int ends = 0;
        for (const Call& e : events) {
            EXPECT_EQ(e.code, 5);
            ends += e.end;
        }
        EXPECT_EQ(ends, 3);
        EXPECT_FALSE(events.front().end);
        EXPECT_TRUE(events.back().end);
    }
    // 40 ms gives two 20 ms event reports; at 30 ms the 20 ms of audio before it and the 40 ms of the
    // press fill two frames.
    EXPECT_EQ(nb1.of(Call::Dtmf).size(), 2u + 3u);
    EXPECT_EQ(nb2.of(Call::Dtmf).size(), 2u + 3u);
}

TEST(AudioHubTest, HugeDtmfDurationsAreConvertedIn64BitsAndBounded) {
    Hub h;
    Stream fb;
    auto s = h.session(fb, "opus/48000");
    // 2^31-1 samples at 8000 would be 12884901882 at 48000: past 32 bits. The press is cut to a
    // second's worth, i.e. 50 event reports of 20 ms, not billions.
    h.device.sink->audioDataSinkWriteDTMF(8000, 1, false, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(fb.of(Call::Dtmf).size(), 50u);
    h.device.sink->audioDataSinkWriteDTMF(8000, 1, false, -5);
    EXPECT_EQ(fb.of(Call::Dtmf).size(), 50u);
}

TEST(AudioHubTest, HoldHoldsBackAudioButNotTicksOrDtmf) {
    Hub h;
    Stream open, closed;
    auto so = h.session(open, "PCMU/8000");
    auto sc = h.session(closed, "PCMU/8000");
    sc->setHoldStates(HoldState::Active, HoldState::Held);
    h.capture(8000, 320);
    h.device.sink->audioDataSinkWriteDTMF(8000, 2, true, 0);
    EXPECT_EQ(open.of(Call::Write).size(), 2u);
    EXPECT_EQ(open.of(Call::Dtmf).size(), 1u);
    EXPECT_TRUE(closed.of(Call::Write).empty());
    EXPECT_EQ(closed.of(Call::Dtmf).size(), 1u);
    EXPECT_EQ(closed.of(Call::Tick).size(), 2u);
    sc->setHoldStates(HoldState::Active, HoldState::Active);
    h.capture(8000, 160);
    EXPECT_EQ(closed.of(Call::Write).size(), 1u);
    EXPECT_EQ(closed.of(Call::Write)[0].timestamp, open.of(Call::Write)[2].timestamp);

    // With every stream not ready, the shared encoder codes nothing at all.
    open.ready = closed.ready = false;
    const int before = h.encodes(0);
    h.capture(8000, 160);
    EXPECT_EQ(h.encodes(0), before);
}

TEST(AudioHubTest, HeldSessionCarriesItsToneOnTheSharedTimestampsAndNoDtmf) {
    Hub h;
    Stream live, held;
    auto sl = h.session(live, "PCMU/8000");
    auto sh = h.session(held, "PCMU/8000");
    ToneSource music;
    music.answer = 100; // short reads are padded with silence
    sh->setMohSource(&music);
    EXPECT_EQ(music.bandwidth, 8000);
    sh->setHoldStates(HoldState::Held, HoldState::Active);
    EXPECT_EQ(music.resets, 1);
    h.capture(8000, 320);
    h.device.sink->audioDataSinkWriteDTMF(8000, 7, true, 0);
    const auto l = live.of(Call::Write), t = held.of(Call::Write);
    ASSERT_EQ(l.size(), 2u);
    ASSERT_EQ(t.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(t[i].timestamp, l[i].timestamp);
        EXPECT_EQ(l[i].samples, std::vector<std::int16_t>(160, 100));
    }
    std::vector<std::int16_t> first(160, 0);
    std::fill(first.begin(), first.begin() + 100, 1000);
    EXPECT_EQ(t[0].samples, first);
    EXPECT_EQ(held.of(Call::Tick).size(), 2u);
    EXPECT_EQ(live.of(Call::Dtmf).size(), 1u);
    EXPECT_TRUE(held.of(Call::Dtmf).empty());

    // The end report moved the shared clock on by one unit that the copy never saw; the held stream
    // still takes the shared timestamps. A source claiming more than it was given is held to the block.
    music.answer = 1 << 30;
    h.capture(8000, 160);
    ASSERT_EQ(held.of(Call::Write).size(), 3u);
    EXPECT_EQ(held.of(Call::Write)[2].timestamp, live.of(Call::Write)[2].timestamp);
    EXPECT_EQ(held.of(Call::Tick).back().timestamp, live.of(Call::Tick).back().timestamp);

    // Back to normal: the shared encoding again.
    sh->setHoldStates(HoldState::Active, HoldState::Active);
    h.capture(8000, 160);
    EXPECT_EQ(held.of(Call::Write).back().samples, std::vector<std::int16_t>(160, 100));
    sh->setMohSource(nullptr);
}

TEST(AudioHubTest, SnapDurationToSampleGrid) {
    const struct {
        double seconds;
        std::int32_t expected;
    } cases[] = {
        {0.1, 50},
        {0.0333, 16},
        {0.002, 1},
        {0, 0},
        {-1, 0},
        {std::nan(""), 0},
        {1e9, std::numeric_limits<std::int32_t>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
        {3600.0 * 24 * 30, 1296000000}, // a month: past 32-bit samples at 48 kHz
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(AudioIo::snapDurationToSampleGrid(c.seconds), c.expected);
    }
}

TEST(AudioHubTest, EnergyMeterReportsPerPeriodAndRestartsOnNewBandwidth) {
    EnergyMeter m;
    std::vector<std::int16_t> full(1999, -32768);
    m.update(8000, full);
    EXPECT_EQ(m.energy(), 0);
    m.update(8000, std::vector<std::int16_t>{-32768});
    EXPECT_NEAR(m.energy(), 1.0, 1e-4);
    m.update(16000, std::vector<std::int16_t>(100, 1000));
    EXPECT_EQ(m.energy(), 0);
    m.update(16000, std::vector<std::int16_t>(3900, 16384));
    EXPECT_NEAR(m.energy(), 0.25 * 3900 / 4000, 1e-3);
    for (double bad : {0.0, -1.0, std::nan(""), 1e9})
        m.setPeriod(bad);
    EXPECT_NE(m.energy(), 0) << "a rejected period keeps the meter running";
    m.setPeriod(0.01);
    m.update(16000, std::vector<std::int16_t>(160, 32767));
    EXPECT_NEAR(m.energy(), 1.0, 1e-3);
}

TEST(AudioHubTest, OutgoingEnergyAndClockOfASession) {
    Hub h;
    Stream a;
    auto s = h.session(a, "PCMU/8000");
    s->setOutgoingAudioEnergyUpdatePeriod(0.02);
    const std::uint32_t start = s->outgoingMediaClock().mediaClockTimestamp();
    h.capture(8000, 160, 16384);
    EXPECT_NEAR(s->outgoingAudioEnergy(), 0.25, 1e-3);
    EXPECT_EQ(a.of(Call::Write)[0].timestamp - start, 160u);
    EXPECT_EQ(s->incomingAudioEnergy(), 0);
}

} // namespace
} // namespace Rtp

namespace Rtp {
namespace {

TEST(AudioHubTest, MediaStatusNamesTheCodecsByMapThenByNumber) {
    Hub h;
    Stream a;
    SessionParameters p;
    p.sinkPayloadName = krel::string("G722/8000");
    p.downstream = &a;
    p.payloadMap = {{101, krel::string("opus/48000")}, {9, krel::string("G722/8000")}};
    auto s = h.io->createSession(std::move(p));
    ASSERT_TRUE(s);
    const struct {
        std::int32_t incoming;
        const char* expected;
    } cases[] = {
        {128, "kept"}, // nothing decoded yet: the text stays
        {101, "111"},  // the map names the codec, whatever its default number
        {0, "0"},      // not in the map: the codec with that number
        {77, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.incoming);
        s->setIncomingPayloadNumber(c.incoming);
        AudioMediaStatus status;
        status.incomingPayloadNumber = krel::string("kept");
        s->collectMediaStatus(status);
        EXPECT_TRUE(status.incomingKnown && status.outgoingKnown);
        EXPECT_EQ(std::string(status.incomingPayloadNumber.view().data(),
                              static_cast<std::size_t>(status.incomingPayloadNumber.view().size())),
                  c.expected);
        EXPECT_EQ(std::string(status.outgoingPayloadNumber.view().data(),
                              static_cast<std::size_t>(status.outgoingPayloadNumber.view().size())),
                  "9");
    }
}

} // namespace
} // namespace Rtp

namespace Rtp {
namespace {

// The device thread keeps capturing and pressing keys while calls come and go, change mode and
// re-attach the device: nothing it reaches may be freed under it, and nothing may deadlock.
TEST(AudioHubTest, CaptureThreadAgainstSessionsComingAndGoing) {
    Hub h;
    std::atomic<bool> stop{false};
    std::thread device([&] {
        std::vector<std::int16_t> block(480, 50);
        for (int i = 0; !stop.load(); ++i) {
            h.io->audioDataSinkWrite(i % 3 == 0 ? 44000 : 48000, block);
            if (i % 7 == 0)
                h.io->audioDataSinkWriteDTMF(48000, 4, i % 14 == 0, 480);
        }
    });
    const char* names[] = {"PCMU/8000", "G722/8000", "opus/48000"};
    ToneSource music;
    for (int round = 0; round < 200; ++round) {
        Stream a, b;
        auto sa = h.session(a, names[round % 3]);
        auto sb = h.session(b, names[(round + 1) % 3], round % 2 ? 20 : 30);
        ASSERT_TRUE(sa && sb);
        sb->setMohSource(&music);
        sb->setHoldStates(round % 2 ? HoldState::Held : HoldState::Active, HoldState::Active);
        sa->setHoldStates(HoldState::Active, round % 4 != 0 ? HoldState::Active : HoldState::Held);
        (void)sa->outgoingMediaClock().mediaClockTimestamp();
        (void)sb->outgoingAudioEnergy();
    }
    stop = true;
    device.join();
    EXPECT_EQ(h.io->sessionCount(), 0);
    EXPECT_EQ(h.io->dispatcherCount(), 0);
    EXPECT_EQ(h.device.open, 0);
}

} // namespace
} // namespace Rtp
