// What a call's stream gets from the audio hub in each mode, hold state and early phase: the
// microphone, music on hold, the ring-back tone or nothing, ticks marked silent or not, DTMF or not.
// Captured audio is the sample value 100, music 1000 and the ring-back tone 2000, so every payload
// tells where it came from. The privacy cases come last: captured audio never leaves a session that
// is held or not yet allowed to send, also while the main thread changes modes under a running
// capture thread.

#include "Rtp_Audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "krel_time.h"

namespace Rtp {
namespace {

using Private::IPayloadSink;
using Private::AudioIo::AudioIo;
using Private::AudioIo::Session;
using Private::AudioIo::SessionMode;
using Private::AudioIo::SessionParameters;

constexpr std::int16_t mic = 100, music = 1000, ringBack = 2000;

// Codes a frame as its samples' little-endian bytes, so the stream sees what was encoded.
class EchoEncoder final : public Bridge::IAudioEncoder {
public:
    explicit EchoEncoder(std::int32_t frameSize) : IAudioEncoder(frameSize, 2 * frameSize) {}
    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<EchoEncoder>(frameSize());
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            payload[2 * i] = static_cast<std::uint8_t>(pcm[i]);
            payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
        }
        return maximumPayloadSize();
    }
};

class EchoCodec final : public Bridge::IAudioCodecInfo {
public:
    EchoCodec() : IAudioCodecInfo(u"Echo", u"E", "PCMU/8000", "0", 64000, 8000) {}
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& p) const override {
        return std::make_unique<EchoEncoder>(8 * p.AudioPacketTimeInMilliSeconds);
    }
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters&) const override {
        return nullptr;
    }
};

// What reached the network side: the first sample of each payload (all samples of a block are
// equal), the ticks with their silence flags, and the DTMF events.
class Stream final : public IPayloadSink {
public:
    std::vector<std::int16_t> payloads;
    std::vector<bool> ticks;
    int dtmf = 0;
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        payloads.push_back(length >= 2 ? static_cast<std::int16_t>(payload[0] | (payload[1] << 8)) : 0);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override {
        ++dtmf;
        return 16;
    }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool silent) override {
        ticks.push_back(silent);
    }
    int count(std::int16_t value) const {
        return static_cast<int>(std::count(payloads.begin(), payloads.end(), value));
    }
};

class Device final : public Bridge::IAudioDevice {
public:
    struct Handle final : Bridge::IAudioDeviceHandle {};
    std::unique_ptr<Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Bridge::IAudioDataSink& s,
                                                                Bridge::IAudioDataSource&) override {
        sink = &s;
        return std::make_unique<Handle>();
    }
    Bridge::IAudioDataSink* sink = nullptr;
};

class Tone final : public Bridge::IIndependentAudioDataSource {
public:
    explicit Tone(std::int16_t v) : value(v) {}
    std::int32_t independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t> block, std::int32_t,
                                                std::uint64_t) override {
        std::fill(block.begin(), block.end(), value);
        return static_cast<std::int32_t>(block.size());
    }
    void independentAudioDataSourceReset() override {}
    void independentAudioDataSourceSetBandwidth(std::int32_t) override {}
    std::int16_t value;
};

struct Hub {
    Hub() {
        AudioCodecList codecs;
        codecs.push_back(krel::make_shared<EchoCodec>());
        io = std::make_unique<AudioIo>(device, std::move(codecs));
    }
    std::unique_ptr<Session> session(Stream& stream, Direction direction = Direction::Outgoing,
                                     bool liveEarly = false) {
        SessionParameters p;
        p.sinkPayloadName = krel::string("PCMU/8000");
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.downstream = &stream;
        p.direction = direction;
        p.enableLiveOutgoingDataDuringOutgoingEarlySession = liveEarly;
        return io->createSession(std::move(p));
    }
    // Two 20 ms frames of captured audio, then a key press's end.
    void captureAndPress() {
        std::vector<std::int16_t> block(320, mic);
        device.sink->audioDataSinkWrite(8000, block);
        device.sink->audioDataSinkWriteDTMF(8000, 5, true, 0);
        time.advance_ms(40);
    }

    krel::time::fake_clock time;
    Device device;
    std::unique_ptr<AudioIo> io;
    Tone mohTone{music}, rbtTone{ringBack};
};

TEST(AudioModesTest, WhatLeavesPerModeHoldAndEarlyPhase) {
    constexpr HoldState A = HoldState::Active, H = HoldState::Held;
    enum Audio : std::int16_t { None = 0, Mic = mic, Music = music, RingBack = ringBack };
    const struct {
        const char* name;
        Direction direction;
        bool liveEarly, moh, rbt;
        HoldState local, remote;
        bool early;
        SessionMode mode;
        Audio audio;
        bool silentTicks, dtmf;
    } cases[] = {
        {"answered", Direction::Outgoing, false, false, false, A, A, false, SessionMode::Normal, Mic, false, true},
        {"outgoing early", Direction::Outgoing, false, false, false, A, A, true, SessionMode::Normal, None, true, true},
        {"outgoing early, live", Direction::Outgoing, true, false, false, A, A, true, SessionMode::Normal, Mic, false,
         true},
        {"outgoing early, live, tone", Direction::Outgoing, true, false, true, A, A, true, SessionMode::RingBackTone,
         RingBack, false, false},
        {"incoming ringing", Direction::Incoming, false, false, false, A, A, true, SessionMode::Normal, None, true,
         true},
        {"incoming ringing, tone", Direction::Incoming, false, false, true, A, A, true, SessionMode::RingBackTone,
         RingBack, false, false},
        {"incoming answered, tone", Direction::Incoming, false, false, true, A, A, false, SessionMode::Normal, Mic,
         false, true},
        {"incoming ringing, tone, held", Direction::Incoming, false, true, true, H, A, true,
         SessionMode::RingBackTone, None, false, false},
        {"held", Direction::Outgoing, false, false, false, H, A, false, SessionMode::Normal, None, false, true},
        {"held, music", Direction::Outgoing, false, true, false, H, A, false, SessionMode::MusicOnHold, Music, false,
         false},
        {"held by peer, music", Direction::Outgoing, false, true, false, A, H, false, SessionMode::Normal, None, false,
         true},
        {"held by both, music", Direction::Outgoing, false, true, false, H, H, false, SessionMode::MusicOnHold, None,
         false, false},
        {"held while early, music", Direction::Outgoing, false, true, false, H, A, true, SessionMode::MusicOnHold,
         None, true, false},
        {"hold state out of range", Direction::Outgoing, false, false, false, static_cast<HoldState>(7), A, false,
         SessionMode::Normal, None, false, true},
        {"peer hold out of range", Direction::Outgoing, false, false, false, A, static_cast<HoldState>(-1), false,
         SessionMode::Normal, None, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub h;
        Stream stream;
        auto s = h.session(stream, c.direction, c.liveEarly);
        ASSERT_TRUE(s);
        if (c.moh)
            s->setMohSource(&h.mohTone);
        if (c.rbt)
            s->setRbtSource(&h.rbtTone);
        s->setHoldStates(c.local, c.remote);
        if (!c.early)
            s->concludeEarlySession();
        EXPECT_EQ(s->mode(), c.mode);
        h.captureAndPress();
        if (c.audio == None) {
            EXPECT_TRUE(stream.payloads.empty());
        } else {
            EXPECT_EQ(stream.payloads, std::vector<std::int16_t>(2, c.audio));
        }
        EXPECT_EQ(stream.ticks, std::vector<bool>(2, c.silentTicks)) << "ticks pass in every mode";
        EXPECT_EQ(stream.dtmf > 0, c.dtmf);
        s->setMohSource(nullptr);
        s->setRbtSource(nullptr);
    }
}

// The ringing incoming call plays the tone until answered, then the microphone; holding with music
// and releasing switches between music and microphone without a gap in either direction's rule.
TEST(AudioModesTest, TransitionsFollowTheRule) {
    Hub h;
    Stream stream;
    auto s = h.session(stream, Direction::Incoming);
    s->setRbtSource(&h.rbtTone);
    s->setMohSource(&h.mohTone);
    h.captureAndPress();
    s->concludeEarlySession();
    EXPECT_EQ(s->mode(), SessionMode::Normal);
    h.captureAndPress();
    s->setHoldStates(HoldState::Held, HoldState::Active);
    h.captureAndPress();
    // The music source removed while holding: the rule gives Normal first, and the held call is silent.
    s->setMohSource(nullptr);
    EXPECT_EQ(s->mode(), SessionMode::Normal);
    h.captureAndPress();
    s->setMohSource(&h.mohTone);
    s->setHoldStates(HoldState::Active, HoldState::Active);
    h.captureAndPress();
    EXPECT_EQ(stream.payloads, (std::vector<std::int16_t>{ringBack, ringBack, mic, mic, music, music, mic, mic}));
    s->setMohSource(nullptr);
    s->setRbtSource(nullptr);
}

// A conference member: the dispatcher serves it nothing and its main gate passes no DTMF; its group
// sink passes the group encoder's output only while answered and neither side holds the call; local
// hold with music hands it back to the dispatcher for the music, and the end of the hold back to
// the group.
TEST(AudioModesTest, ConferenceMemberUsesTheGroupGate) {
    Hub h;
    Stream stream;
    auto s = h.session(stream);
    s->joinedGroup();
    EXPECT_EQ(s->mode(), SessionMode::Conference);
    auto& group = s->groupPayloadSink();
    const std::vector<std::int16_t> frame(160, 3000);
    std::vector<std::uint8_t> payload(320, 0);
    payload[0] = static_cast<std::uint8_t>(3000 & 0xff);
    payload[1] = static_cast<std::uint8_t>(3000 >> 8);
    const std::uint8_t silence[2] = {};
    auto groupWrite = [&] {
        group.payloadSinkWriteWithAudioHint(false, 0, payload.data(), 320, 8000, frame);
        group.payloadSinkTick(false, 0, silence, 2, false);
    };

    groupWrite(); // early: nothing, the tick silent
    EXPECT_TRUE(stream.payloads.empty());
    EXPECT_FALSE(group.payloadSinkReady());
    EXPECT_EQ(stream.ticks, std::vector<bool>{true});
    s->concludeEarlySession();
    EXPECT_EQ(s->mode(), SessionMode::Conference);
    groupWrite();
    EXPECT_TRUE(group.payloadSinkReady());
    EXPECT_EQ(stream.payloads, std::vector<std::int16_t>{3000});
    EXPECT_EQ(group.payloadSinkWriteDTMF(0, 1, false), 16);

    // Nothing of the dispatcher's reaches a conference member, not even ticks or DTMF.
    stream = Stream{};
    h.captureAndPress();
    EXPECT_TRUE(stream.payloads.empty());
    EXPECT_TRUE(stream.ticks.empty());
    EXPECT_EQ(stream.dtmf, 0);

    for (const auto& [local, remote] : {std::pair{HoldState::Held, HoldState::Active},
                                        std::pair{HoldState::Active, HoldState::Held}}) {
        s->setHoldStates(local, remote);
        groupWrite();
        EXPECT_FALSE(group.payloadSinkReady());
    }
    EXPECT_TRUE(stream.payloads.empty());

    s->setMohSource(&h.mohTone);
    s->setHoldStates(HoldState::Held, HoldState::Active);
    EXPECT_EQ(s->mode(), SessionMode::MusicOnHold);
    groupWrite();
    EXPECT_EQ(group.payloadSinkWriteDTMF(0, 1, false), 0);
    h.captureAndPress();
    EXPECT_EQ(stream.payloads, std::vector<std::int16_t>(2, music));
    s->setHoldStates(HoldState::Active, HoldState::Active);
    EXPECT_EQ(s->mode(), SessionMode::Conference);
    groupWrite();
    EXPECT_EQ(stream.payloads.back(), 3000);
    s->setMohSource(nullptr);

    s->leftGroup();
    EXPECT_EQ(s->mode(), SessionMode::Normal);
    h.captureAndPress();
    EXPECT_EQ(stream.count(mic), 2);
}

// Held or not yet allowed to send, a session lets no captured block out and its outgoing meter stays
// at zero, however loud the microphone. Its dispatcher entry told a mode behind the session's back
// (as happens for a moment between a setter's two locks) does not open the way either: a held
// session with music whose entry went back to the shared encoder gets nothing rather than the
// microphone.
TEST(AudioModesTest, CapturedAudioNeverLeavesAHeldSession) {
    Hub h;
    Stream heldStream, liveStream;
    auto held = h.session(heldStream);
    auto live = h.session(liveStream);
    held->concludeEarlySession();
    live->concludeEarlySession();
    held->setOutgoingAudioEnergyUpdatePeriod(0.02);
    held->setMohSource(&h.mohTone);
    held->setHoldStates(HoldState::Held, HoldState::Active);
    h.io->setSinkMode(held->mainPayloadSink(), SessionMode::Normal);
    h.captureAndPress();
    EXPECT_EQ(liveStream.count(mic), 2);
    EXPECT_TRUE(heldStream.payloads.empty());

    held->setMohSource(nullptr);
    for (const auto& [local, remote] : {std::pair{HoldState::Held, HoldState::Active},
                                        std::pair{HoldState::Active, HoldState::Held}}) {
        held->setHoldStates(local, remote);
        h.captureAndPress();
    }
    EXPECT_TRUE(heldStream.payloads.empty());
    EXPECT_EQ(held->outgoingAudioEnergy(), 0);
}

// The main thread keeps changing a held call's mode (music on and off, the peer's hold on and off)
// while the capture thread encodes: the held stream never carries a captured block, and nothing is
// freed or raced under the capture thread (run under ASan).
TEST(AudioModesTest, ModeChangesUnderARunningCaptureThread) {
    Hub h;
    Stream heldStream, liveStream;
    auto held = h.session(heldStream);
    auto live = h.session(liveStream);
    live->concludeEarlySession();
    held->concludeEarlySession();
    held->setHoldStates(HoldState::Held, HoldState::Active);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    Bridge::IAudioDataSink* sink = h.device.sink;
    std::thread capture([&] {
        std::vector<std::int16_t> block(160, mic);
        for (int i = 0; !stop.load(); ++i) {
            sink->audioDataSinkWrite(8000, block);
            if (i % 5 == 0)
                sink->audioDataSinkWriteDTMF(8000, 3, i % 10 == 0, 160);
            blocks.fetch_add(1);
        }
    });
    for (int round = 0; round < 400 || blocks.load() < 400; ++round) {
        held->setMohSource(round % 2 ? &h.mohTone : nullptr);
        held->setHoldStates(HoldState::Held, round % 3 ? HoldState::Active : HoldState::Held);
        held->setRbtSource(round % 5 ? nullptr : &h.rbtTone); // answered: the tone never plays
        (void)held->mode();
        (void)held->outgoingAudioEnergy();
    }
    stop = true;
    capture.join();
    held->setMohSource(nullptr);
    held->setRbtSource(nullptr);
    EXPECT_EQ(heldStream.count(mic), 0);
    EXPECT_EQ(heldStream.count(ringBack), 0);
    EXPECT_GT(liveStream.count(mic), 0);
}

} // namespace
} // namespace Rtp
