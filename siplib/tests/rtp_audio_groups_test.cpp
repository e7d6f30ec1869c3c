// Conference groups of the audio hub on the fake clock. Every member's peer sends its own tone, the
// microphone has a tone of its own, and each member's outgoing payloads (its samples, little-endian)
// are decoded and searched with Goertzel: a member carries the microphone and the other members but
// never itself, at every pairing of playback and capture rates; the local user hears every member.
// Then the group's active flag, members leaving and joining (a group of one dissolves), mix-minus
// before clipping, a playback that outruns a stalled capture, DTMF, and all threads running while
// members come and go (run under ASan).

#include "Rtp_Audio_Groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "krel_time.h"
#include "rtp_audio_linear_test_support.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

using Private::ReceivedRtpPacket;
using Private::AudioIo::AudioIo;
using Private::AudioIo::Session;
using Private::AudioIo::SessionMode;
using Private::AudioIo::SessionParameters;
using Group = Private::AudioIo::Session::Group;

using FakeDevice = test::IdleDevice;
using test::LinearCodec;
using test::toneLevel;

// What a member's stream carried: its payloads decoded back to samples, and the DTMF events.
class Stream final : public Private::IPayloadSink {
public:
    std::vector<std::int16_t> pcm;
    std::vector<std::uint32_t> timestamps;
    int dtmf = 0;
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length) override {
        timestamps.push_back(timestamp);
        for (std::int32_t i = 0; i + 1 < length; i += 2)
            pcm.push_back(static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8)));
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override {
        ++dtmf;
        return 16;
    }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}
    std::vector<std::int16_t> last(std::size_t n) const {
        return {pcm.end() - static_cast<std::ptrdiff_t>(std::min(n, pcm.size())), pcm.end()};
    }
};

using Tone = test::Tone;

// One call in the conference: its session, the stream it sends to, and its peer's 20 ms packets.
struct Call {
    Stream stream;
    std::unique_ptr<Session> session;
    Tone peer;
    std::uint32_t sequence = 0;

    void receive() {
        const std::vector<std::int16_t> samples = peer.next(8000, 160);
        std::vector<std::uint8_t> payload;
        for (const std::int16_t s : samples) {
            payload.push_back(static_cast<std::uint8_t>(s));
            payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        }
        ReceivedRtpPacket p;
        p.payloadType = 0;
        p.extendedSequence = sequence;
        p.timestamp = 7000 + sequence * 160;
        p.ssrc = 0x5150;
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        ++sequence;
        session->packetSinkWrite(p);
    }
};

struct Hub {
    Hub() {
        AudioCodecList codecs;
        codecs.push_back(krel::make_shared<LinearCodec>());
        io = std::make_unique<AudioIo>(device, std::move(codecs));
    }

    std::unique_ptr<Call> call(double frequency, double amplitude = 6000) {
        auto c = std::make_unique<Call>();
        c->peer = Tone{.frequency = frequency, .amplitude = amplitude};
        SessionParameters p;
        p.sinkPayloadName = krel::string("PCMU/8000");
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.downstream = &c->stream;
        c->session = io->createSession(std::move(p));
        EXPECT_NE(c->session, nullptr);
        c->session->concludeEarlySession();
        return c;
    }

    // Steps of 20 ms: every call receives a packet, the device reads playback at `playbackRate` and
    // captures a microphone block at `captureRate`. Returns the local playback of the steps.
    std::vector<std::int16_t> run(const std::vector<Call*>& calls, int steps, std::int32_t playbackRate = 8000,
                                  std::int32_t captureRate = 8000) {
        std::vector<std::int16_t> played;
        for (int step = 0; step < steps; ++step) {
            for (Call* c : calls)
                c->receive();
            time.advance_ms(20);
            const std::int32_t n = playbackRate / 50;
            std::vector<std::int16_t> out(static_cast<std::size_t>(n));
            EXPECT_EQ(io->audioDataSourceRead(playbackRate, out.data(), n, n, krel::time::to_ntp(krel::time::now())),
                      n);
            played.insert(played.end(), out.begin(), out.end());
            const std::vector<std::int16_t> block = mic.next(captureRate, captureRate / 50);
            io->audioDataSinkWrite(captureRate, block);
        }
        return played;
    }

    krel::time::fake_clock time;
    FakeDevice device;
    std::unique_ptr<AudioIo> io;
    Tone mic{.frequency = 2000};
};

constexpr double present = 0.1;  // each tone is 6000 / 32768 = 0.18 of full scale
constexpr double absent = 0.005;
constexpr int warmUp = 15;       // the jitter buffers' start, the rings' refill
constexpr std::size_t measured = 40 * 160;

// Three calls in a group, at every pairing of playback and capture rates (the rings at the playback
// rate, the mix at the capture rate, the encoders at 8000): each stream carries the microphone and the
// two other peers but not its own peer; the local user hears all three peers and not the microphone.
TEST(AudioGroupTest, EachMemberHearsTheOthersAndTheMicrophoneButNotItself) {
    const struct {
        std::int32_t playback, capture;
    } rates[] = {{8000, 8000}, {48000, 48000}, {16000, 48000}, {48000, 16000}, {44100, 48000}};
    for (const auto& r : rates) {
        SCOPED_TRACE(testing::Message() << r.playback << " playback, " << r.capture << " capture");
        Hub h;
        auto a = h.call(500), b = h.call(1000), c = h.call(1500);
        b->session->joinGroupOf(*a->session);
        c->session->joinGroupOf(*b->session);
        ASSERT_EQ(a->session->group(), c->session->group());
        EXPECT_EQ(a->session->group()->memberCount(), 3);
        for (Call* x : {a.get(), b.get(), c.get()})
            EXPECT_EQ(x->session->mode(), SessionMode::Conference);

        h.run({a.get(), b.get(), c.get()}, warmUp, r.playback, r.capture);
        for (Call* x : {a.get(), b.get(), c.get()})
            x->stream.pcm.clear();
        const std::vector<std::int16_t> played = h.run({a.get(), b.get(), c.get()}, 40, r.playback, r.capture);

        for (Call* x : {a.get(), b.get(), c.get()}) {
            SCOPED_TRACE(x->peer.frequency);
            const std::vector<std::int16_t> sent = x->stream.last(measured);
            ASSERT_GE(sent.size(), measured - 320); // a block still in the encoder's frame at most
            EXPECT_GT(toneLevel(sent, h.mic.frequency, 8000), present) << "the microphone";
            for (Call* y : {a.get(), b.get(), c.get()}) {
                const double level = toneLevel(sent, y->peer.frequency, 8000);
                if (x == y)
                    EXPECT_LT(level, absent) << "its own peer";
                else
                    EXPECT_GT(level, present) << "peer " << y->peer.frequency;
            }
            EXPECT_GT(toneLevel(played, x->peer.frequency, r.playback), present) << "played locally";
        }
        EXPECT_LT(toneLevel(played, h.mic.frequency, r.playback), absent) << "no local echo";
    }
}

// An inactive group takes the local user out: the microphone is not mixed, nothing is played and key
// presses are dropped, while the members still hear each other; reactivated, all comes back. A peer
// that holds the call stops filling its ring and drops out of the others' mix.
TEST(AudioGroupTest, ActiveFlagAndRemoteHold) {
    Hub h;
    auto a = h.call(500), b = h.call(1000);
    b->session->joinGroupOf(*a->session);
    const std::shared_ptr<Group> group = a->session->group();
    const struct {
        const char* name;
        bool active;
        HoldState bHeldByPeer;
        bool bInA;
    } phases[] = {
        {"active", true, HoldState::Active, true},
        {"inactive", false, HoldState::Active, true},
        {"active again", true, HoldState::Active, true},
        {"b held by its peer", true, HoldState::Held, false},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.name);
        group->activate(p.active);
        EXPECT_EQ(group->active(), p.active);
        b->session->setHoldStates(HoldState::Active, p.bHeldByPeer);
        h.run({a.get(), b.get()}, warmUp);
        a->stream.pcm.clear();
        a->stream.dtmf = b->stream.dtmf = 0;
        const std::vector<std::int16_t> played = h.run({a.get(), b.get()}, 40);
        const std::vector<std::int16_t> sent = a->stream.last(measured);
        const double micLevel = toneLevel(sent, h.mic.frequency, 8000);
        if (p.active)
            EXPECT_GT(micLevel, present);
        else
            EXPECT_LT(micLevel, absent);
        const double bLevel = toneLevel(sent, 1000, 8000);
        if (p.bInA)
            EXPECT_GT(bLevel, present);
        else
            EXPECT_LT(bLevel, absent);
        EXPECT_LT(toneLevel(sent, 500, 8000), absent);
        for (const double peer : {500.0, 1000.0}) {
            const double level = toneLevel(played, peer, 8000);
            if (p.active)
                EXPECT_GT(level, present) << peer;
            else
                EXPECT_LT(level, absent) << peer;
        }
        h.io->audioDataSinkWriteDTMF(8000, 5, true, 0);
        EXPECT_EQ(a->stream.dtmf > 0, p.active);
        EXPECT_EQ(b->stream.dtmf > 0, p.active);
    }
}

std::string field(const krel::incident::entry& e, const char* key) {
    const auto* v = e.find(key);
    return v ? std::string(v->data(), static_cast<std::size_t>(v->size())) : "";
}

// Capture at 48000 for members encoding at 8000: each member's encoding resampler is made once and then
// kept, and a key press of 960 samples reaches each member's encoder as 160 (one event report, where
// 960 would fill six frames). Inactive, the group drops the key press and says why.
TEST(AudioGroupTest, EncodingResamplerIsMadeOnceAndKeyPressesAreConverted) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    {
        Hub h;
        auto a = h.call(500), b = h.call(1000);
        b->session->joinGroupOf(*a->session);
        h.run({a.get(), b.get()}, warmUp, 48000, 48000);
        a->stream.dtmf = b->stream.dtmf = 0;
        h.io->audioDataSinkWriteDTMF(48000, 5, false, 960);
        EXPECT_EQ(a->stream.dtmf, 1);
        EXPECT_EQ(b->stream.dtmf, 1);
        a->session->group()->activate(false);
        h.io->audioDataSinkWriteDTMF(48000, 5, false, 960);
        EXPECT_EQ(a->stream.dtmf, 1);
        EXPECT_EQ(b->stream.dtmf, 1);
    }
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> changes, ignored, sizes;
    for (const auto& e : kept.got) {
        const std::string m(e->message.data(), static_cast<std::size_t>(e->message.size()));
        if (m == "Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWrite\nEncoding resampler change "
                 "required.")
            changes.push_back(field(*e, "Current Resampling Ratio") + " -> " + field(*e, "Required Resampling Ratio"));
        if (m == "Rtp::Private::AudioIo::Session::Group::audioDataSinkWriteDTMF\nIgnoring DTMF event.")
            ignored.push_back(field(*e, "Reason"));
        if (m == "Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWriteDTMF")
            sizes.push_back(field(*e, "Input Size") + " -> " + field(*e, "Encoder Size"));
        EXPECT_EQ(m.find("Mixing resampler"), std::string::npos) << "rings and mix at one rate";
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"1/1 -> 1/6", "1/1 -> 1/6"}));
    EXPECT_EQ(ignored, std::vector<std::string>{"The group is not active."});
    EXPECT_EQ(sizes, (std::vector<std::string>{"960 -> 160", "960 -> 160"}));
}

// C's call ends: A and B stay in conference and C is no longer heard. B leaves as well: a group of one
// dissolves, A goes back to the shared encoder and sends the microphone alone. A new call then joins
// A, founding a new group. Joining one's own group changes nothing.
TEST(AudioGroupTest, MembersLeaveAndJoin) {
    Hub h;
    auto a = h.call(500), b = h.call(1000), c = h.call(1500);
    b->session->joinGroupOf(*a->session);
    c->session->joinGroupOf(*a->session);
    h.run({a.get(), b.get(), c.get()}, warmUp);

    c.reset();
    const std::shared_ptr<Group> group = a->session->group();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->memberCount(), 2);
    h.run({a.get(), b.get()}, warmUp);
    a->stream.pcm.clear();
    h.run({a.get(), b.get()}, 40);
    std::vector<std::int16_t> sent = a->stream.last(measured);
    EXPECT_GT(toneLevel(sent, 1000, 8000), present);
    EXPECT_LT(toneLevel(sent, 1500, 8000), absent);
    EXPECT_LT(toneLevel(sent, 500, 8000), absent);

    Group::remove(*b->session);
    EXPECT_EQ(group->memberCount(), 0);
    for (Call* x : {a.get(), b.get()}) {
        EXPECT_EQ(x->session->group(), nullptr);
        EXPECT_EQ(x->session->mode(), SessionMode::Normal);
    }
    a->stream.pcm.clear();
    h.run({a.get(), b.get()}, 40);
    sent = a->stream.last(measured);
    EXPECT_GT(toneLevel(sent, h.mic.frequency, 8000), present) << "the microphone from the shared encoder";
    EXPECT_LT(toneLevel(sent, 1000, 8000), absent);

    auto d = h.call(2500);
    d->session->joinGroupOf(*a->session);
    a->session->joinGroupOf(*a->session);
    ASSERT_TRUE(a->session->group());
    EXPECT_NE(a->session->group(), group);
    EXPECT_EQ(a->session->group()->memberCount(), 2);
    EXPECT_EQ(b->session->group(), nullptr);
    h.run({a.get(), b.get(), d.get()}, warmUp);
    a->stream.pcm.clear();
    d->stream.pcm.clear();
    h.run({a.get(), b.get(), d.get()}, 40);
    sent = a->stream.last(measured);
    EXPECT_GT(toneLevel(sent, 2500, 8000), present);
    EXPECT_LT(toneLevel(sent, 1000, 8000), absent) << "B is no longer a member";
    EXPECT_GT(toneLevel(d->stream.last(measured), 500, 8000), present);
}

// A member's stream keeps one RTP timeline while it joins a group and leaves it again: the group's
// own encoder for the member stamps its frames where the shared encoder would have, so the peer sees
// one payload per 20 ms frame, 160 units apart, and no jump to another random start.
TEST(AudioGroupTest, JoiningAndLeavingKeepsTheStreamsTimeline) {
    Hub h;
    auto a = h.call(500), b = h.call(1000);
    h.run({a.get(), b.get()}, 10);
    b->session->joinGroupOf(*a->session);
    h.run({a.get(), b.get()}, 10);
    Group::remove(*a->session);
    h.run({a.get(), b.get()}, 10);
    for (Call* c : {a.get(), b.get()}) {
        ASSERT_EQ(c->stream.timestamps.size(), 30u);
        for (std::size_t i = 1; i < c->stream.timestamps.size(); ++i)
            EXPECT_EQ(c->stream.timestamps[i] - c->stream.timestamps[i - 1], 160u) << "payload " << i;
    }
}

// Constant peers and microphone: a member's own samples are subtracted from the 32-bit sum before the
// result is clipped, so a loud member whose sum with the others passes full scale is still taken out
// exactly; what remains saturates instead of wrapping.
TEST(AudioGroupTest, MixMinusIsClippedAfterTheSubtraction) {
    const struct {
        double a, b, c, mic;
        std::int16_t expected; // every sample A sends once the rings run
    } cases[] = {
        {20000, 20000, 20000, 20000, 32767},
        {-20000, -20000, -20000, -20000, -32768},
        {30000, 30000, 0, 0, 30000},
        {-30000, 25000, 0, 0, 25000},
        {30000, -12000, 0, 1000, -11000},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << t.a << " " << t.b << " " << t.c << " " << t.mic);
        Hub h;
        h.mic = Tone{.frequency = 0, .amplitude = t.mic};
        auto a = h.call(0, t.a), b = h.call(0, t.b), c = h.call(0, t.c);
        b->session->joinGroupOf(*a->session);
        c->session->joinGroupOf(*a->session);
        h.run({a.get(), b.get(), c.get()}, warmUp + 10);
        const std::vector<std::int16_t> sent = a->stream.last(1600);
        ASSERT_EQ(sent.size(), 1600u);
        EXPECT_EQ(sent, std::vector<std::int16_t>(1600, t.expected));
    }
}

// The capture stalls while playback goes on for seconds at 44100, then both run at 48000: the rings
// stay bounded (the oldest samples are dropped), their change of rate keeps the queued delay without
// overflowing, and the mix minus is exact again.
TEST(AudioGroupTest, PlaybackOutrunningAStalledCaptureStaysBounded) {
    Hub h;
    auto a = h.call(500), b = h.call(1000);
    b->session->joinGroupOf(*a->session);
    for (int step = 0; step < 200; ++step) {
        a->receive();
        b->receive();
        h.time.advance_ms(20);
        std::vector<std::int16_t> out(882);
        h.io->audioDataSourceRead(44100, out.data(), 882, 882, krel::time::to_ntp(krel::time::now()));
    }
    h.run({a.get(), b.get()}, 100, 48000, 48000);
    a->stream.pcm.clear();
    h.run({a.get(), b.get()}, 40, 48000, 48000);
    const std::vector<std::int16_t> sent = a->stream.last(measured);
    EXPECT_GT(toneLevel(sent, 1000, 8000), present);
    EXPECT_LT(toneLevel(sent, 500, 8000), absent);
}

// Capture, network and playback threads run while the main thread founds and dissolves groups,
// toggles the active flag and creates and deletes member sessions (ASan sees any use after free, the
// locks any order fault as a hang).
TEST(AudioGroupTest, ThreadsRunWhileMembersComeAndGo) {
    Hub h;
    auto a = h.call(500), b = h.call(1000);
    std::atomic<bool> stop{false};
    std::atomic<int> captured{0};
    std::thread capture([&] {
        Tone mic{.frequency = 2000};
        for (int i = 0; !stop.load(); ++i) {
            h.io->audioDataSinkWrite(8000, mic.next(8000, 160));
            if (i % 7 == 0)
                h.io->audioDataSinkWriteDTMF(8000, 4, i % 14 == 0, 160);
            captured.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::thread network([&] {
        while (!stop.load()) {
            a->receive();
            b->receive();
            std::this_thread::yield();
        }
    });
    std::thread playback([&] {
        std::vector<std::int16_t> out(320);
        const auto now = krel::time::to_ntp(krel::time::now());
        for (int i = 0; !stop.load(); ++i) {
            // The playback rate changes now and then, so the rings are rebuilt under the mixer.
            const std::int32_t rate = i % 50 < 25 ? 8000 : 16000;
            h.io->audioDataSourceRead(rate, out.data(), rate / 50, rate / 50, now);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 60 || captured.load() < 300; ++round) {
        auto c = h.call(1500);
        b->session->joinGroupOf(*a->session);
        c->session->joinGroupOf(*b->session);
        if (auto g = a->session->group())
            g->activate(round % 2 == 0);
        if (round % 3 == 0)
            Group::remove(*b->session);
        c.reset(); // with B gone this dissolves the group
        std::this_thread::yield();
    }
    stop = true;
    capture.join();
    network.join();
    playback.join();
    Group::remove(*a->session);
    EXPECT_EQ(a->session->group(), nullptr);
    EXPECT_EQ(b->session->group(), nullptr);
    EXPECT_EQ(a->session->mode(), SessionMode::Normal);
    EXPECT_FALSE(a->stream.pcm.empty());
}

} // namespace
} // namespace Rtp
