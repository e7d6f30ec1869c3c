// Two calls' ends joined through everything a live call uses, on the fake clock: each end's test
// device captures a tone into its hub, the session's encoder sends it through the network path over
// memory sockets, a small impairment stage between the sockets loses, delays, reorders and duplicates
// the RTP datagrams, and the other end's session decodes them through its jitter buffer into the hub's
// playback read. Both directions run at once with different tones, so a crossed or looped stream
// shows, and the tone each end plays is checked for its frequency, a floor on its signal-to-noise
// ratio and how far it lags its sender, per codec and impairment; with pauses in the tone, the play-out
// delay is checked to follow what the network's jitter needs.

#include "Rtp_Audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "Rtp_Codec_Basic.h"
#include "Rtp_Codec_Opus.h"
#include "codec_test_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "rtp_network_test_support.h"

namespace {

using Rtp::Private::AudioIo::AudioIo;
using Rtp::Private::AudioIo::Session;
using Rtp::Private::AudioIo::SessionParameters;
using Rtp::test::Bytes;
using Rtp::test::LinkedPaths;
using Rtp::test::PathEnd;

// The sound device of one end: captures a tone at the bandwidth the hub attached it at and records
// what the hub gives it to play, one block per step of the test.
class ToneDevice final : public Rtp::Bridge::IAudioDevice {
public:
    explicit ToneDevice(double frequency) : _frequency(frequency) {}

    struct Handle final : Rtp::Bridge::IAudioDeviceHandle {
        explicit Handle(ToneDevice& d) : device(d) {}
        ~Handle() override {
            device._sink = nullptr;
            device._source = nullptr;
        }
        ToneDevice& device;
    };

    std::unique_ptr<Rtp::Bridge::IAudioDeviceHandle>
    audioDeviceOpen(std::int32_t bandwidth, Rtp::Bridge::IAudioDataSink& sink,
                    Rtp::Bridge::IAudioDataSource& source) override {
        // A new attachment starts a new recording: what was played at another rate is not comparable.
        _bandwidth = bandwidth;
        _sink = &sink;
        _source = &source;
        played.clear();
        _phase = 0;
        return std::make_unique<Handle>(*this);
    }

    void capture(std::int32_t ms) {
        if (!_sink)
            return;
        const std::int32_t n = _bandwidth * ms / 1000;
        std::vector<std::int16_t> block(static_cast<std::size_t>(n));
        // With pauses: 700 ms of tone, then 300 ms of silence, as speech comes in talkspurts.
        const bool quiet = pauses && (_phase / (_bandwidth / 10)) % 10 >= 7;
        for (std::int32_t i = 0; i < n; ++i, ++_phase)
            block[static_cast<std::size_t>(i)] =
                quiet ? 0
                      : static_cast<std::int16_t>(
                            std::lround(amplitude * std::sin(2 * codec_test::pi * _frequency *
                                                             double(_phase) / _bandwidth)));
        _sink->audioDataSinkWrite(_bandwidth, block);
    }

    void play(std::int32_t ms) {
        if (!_source)
            return;
        const std::int32_t n = _bandwidth * ms / 1000;
        std::vector<std::int16_t> block(static_cast<std::size_t>(n), 0);
        const std::int32_t got = _source->audioDataSourceRead(_bandwidth, block.data(), n, n,
                                                              krel::time::to_ntp(krel::time::now()));
        ASSERT_EQ(got, n);
        played.insert(played.end(), block.begin(), block.end());
    }

    std::int32_t bandwidth() const noexcept { return _bandwidth; }
    double frequency() const noexcept { return _frequency; }

    static constexpr double amplitude = 12000;
    bool pauses = false;
    std::vector<std::int16_t> played;

private:
    double _frequency;
    std::int32_t _bandwidth = 0;
    std::int64_t _phase = 0;
    Rtp::Bridge::IAudioDataSink* _sink = nullptr;
    Rtp::Bridge::IAudioDataSource* _source = nullptr;
};

// What happens to RTP datagrams on the way; every figure is a share of datagrams or a delay in ms.
struct Impairment {
    const char* name;
    double loss = 0;
    double duplicate = 0;
    std::int32_t jitterMs = 0;     // each datagram delayed by 0..jitterMs
    std::int32_t reorderEvery = 0; // every n-th datagram held back by reorderMs, behind its successors
    std::int32_t reorderMs = 0;
};

// Moves one direction's RTP datagrams from a path's data socket to the other's through the impairment,
// and its RTCP straight across. A fixed-seed generator, so a floor measured once holds on every run.
class ImpairedLink {
public:
    ImpairedLink(PathEnd& from, PathEnd& to, const Impairment& impairment, std::uint32_t seed)
        : _from(from), _to(to), _impairment(impairment), _state(seed) {}

    void step(std::int64_t nowMs) {
        std::vector<Bytes> sent;
        sent.swap(_from.data().sent);
        for (Bytes& d : sent) {
            ++offered;
            if (draw() < _impairment.loss) {
                ++dropped;
                continue;
            }
            std::int64_t at =
                nowMs + (_impairment.jitterMs > 0 ? std::int64_t(draw() * (_impairment.jitterMs + 1)) : 0);
            if (_impairment.reorderEvery > 0 && offered % _impairment.reorderEvery == 0) {
                at += _impairment.reorderMs;
                ++reordered;
            }
            if (draw() < _impairment.duplicate) {
                ++duplicated;
                _queue.emplace(at + 1, d);
            }
            _queue.emplace(at, std::move(d));
        }
        while (!_queue.empty() && _queue.begin()->first <= nowMs) {
            _to.data().receive(_queue.begin()->second, _from.data().local);
            _queue.erase(_queue.begin());
        }
        std::vector<Bytes> control;
        control.swap(_from.control().sent);
        for (const Bytes& d : control)
            _to.control().receive(d, _from.control().local);
    }

    int offered = 0, dropped = 0, duplicated = 0, reordered = 0;

private:
    double draw() {
        _state = _state * 1664525u + 1013904223u;
        return double(_state >> 8) / double(1u << 24);
    }

    PathEnd& _from;
    PathEnd& _to;
    const Impairment& _impairment;
    std::uint32_t _state;
    std::multimap<std::int64_t, Bytes> _queue; // by delivery time, then in order of sending
};

struct CodecCase {
    const char* name;
    const char* encodingName;
    std::uint8_t payloadType;
    std::int32_t opusBandwidth;
    std::int32_t clockRate;
    // Floor of the per-window SNR: the median's on every impairment, every window's without loss.
    double snrDb;
};

// One end of the call: its device, hub, network path and session.
struct End {
    End(double frequency, PathEnd& path) : device(frequency), path(path) {
        Rtp::AudioCodecList codecs;
        codecs.push_back(krel::make_shared<Rtp::Codec::PCMU::Info>());
        codecs.push_back(krel::make_shared<Rtp::Codec::G722::Info>());
        codecs.push_back(krel::make_shared<Rtp::Codec::Opus::Info>());
        hub = std::make_unique<AudioIo>(device, std::move(codecs));
    }

    void open(const CodecCase& c, Rtp::Direction direction) {
        SessionParameters p;
        p.direction = direction;
        p.sinkPayloadName = krel::string(c.encodingName);
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.codecOptions.AudioPlc = Rtp::Plc::Enabled;
        p.codecOptions.Opus_.Bandwidth = c.opusBandwidth;
        p.downstream = &path.network->payloadSink();
        // Opus on a dynamic number, as an offer gives it.
        p.payloadMap.push_back({111, krel::string("opus/48000")});
        session = hub->createSession(std::move(p));
        ASSERT_NE(session, nullptr);
        session->concludeEarlySession();
        path.sink.forward = session.get();
        path.shared.payloadType = c.payloadType;
    }

    ToneDevice device;
    PathEnd& path;
    std::unique_ptr<AudioIo> hub;
    std::unique_ptr<Session> session; // after the hub, which it is registered with
};

// Frequency from the zero crossings of x[begin, end).
double crossingFrequency(const std::vector<std::int16_t>& x, std::size_t begin, std::size_t end,
                         double rate) {
    std::size_t crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i)
        if ((x[i - 1] < 0) != (x[i] < 0))
            ++crossings;
    return double(crossings) / 2 * rate / double(end - begin);
}

struct Heard {
    double frequency = 0;
    double medianSnrDb = 0;
    double worstSnrDb = 0;
    double cleanShare = 0;   // the share of windows at 20 dB or more
    double ownToneLevel = 0; // the end's own tone in what it plays, relative to the other's
    double level = 0;        // the other's tone amplitude over what was sent
};

// What an end played in its steady state, against the other end's tone. The jitter buffer may stretch
// or shrink the audio and concealment may shift the phase, so the SNR is a sine fitted per 20 ms window.
Heard hear(const ToneDevice& device, double heardFrequency, std::size_t skipSamples) {
    Heard h;
    const auto& x = device.played;
    const double rate = device.bandwidth();
    const std::size_t window = static_cast<std::size_t>(rate / 50);
    std::vector<double> snrs;
    double amplitude = 0;
    for (std::size_t at = skipSamples; at + window <= x.size(); at += window) {
        snrs.push_back(codec_test::tone_snr_db(x, heardFrequency, rate, at, at + window));
        amplitude += codec_test::fit_tone(x, heardFrequency, rate, at, at + window).amplitude;
    }
    if (snrs.empty())
        return h;
    h.cleanShare = double(std::count_if(snrs.begin(), snrs.end(), [](double v) { return v >= 20; })) /
                   double(snrs.size());
    std::sort(snrs.begin(), snrs.end());
    h.medianSnrDb = snrs[snrs.size() / 2];
    h.worstSnrDb = snrs.front();
    h.frequency = crossingFrequency(x, skipSamples, x.size(), rate);
    h.level = amplitude / double(snrs.size()) / ToneDevice::amplitude;
    const std::vector<std::int16_t> steady(x.begin() + std::ptrdiff_t(skipSamples), x.end());
    const double own = codec_test::fit_tone(steady, device.frequency(), rate, 0, steady.size()).amplitude;
    const double other = codec_test::fit_tone(steady, heardFrequency, rate, 0, steady.size()).amplitude;
    h.ownToneLevel = other > 0 ? own / other : 1;
    return h;
}

const Impairment impairments[] = {
    {"clean"},
    {"5% loss", 0.05},
    {"reorder+jitter+dup", 0, 0.03, 30, 7, 30},
    {"all", 0.05, 0.03, 30, 7, 30},
    // The jitter buffer must grow to swallow a spread this wide without a gap.
    {"jitter 80 ms", 0, 0, 80, 0, 0},
    {"heavy", 0.1, 0.1, 60, 4, 50},
};

const CodecCase codecCases[] = {
    {"PCMU", "PCMU/8000", 0, 16000, 8000, 33.0},
    {"G722", "G722/8000", 9, 16000, 8000, 42.0},
    {"opus", "opus/48000", 111, 48000, 48000, 35.0},
};

// A call between Alice (700 Hz, the caller) and Bob (1100 Hz) over linked network paths, each
// direction through its own impairment; run() drives both devices in 10 ms steps on the fake clock.
struct Call {
    Call(const CodecCase& c, const Impairment& impairment, bool pauses)
        : codec(c), alice(700, link.alice), bob(1100, link.bob), toBob(link.alice, link.bob, impairment, 17),
          toAlice(link.bob, link.alice, impairment, 91) {
        alice.device.pauses = pauses;
        bob.device.pauses = pauses;
    }

    // Brings both paths up and opens both sessions.
    void start() {
        pump.run_until_idle();
        ASSERT_EQ(link.alice.network->state(), Rtp::Private::Network::State::Ready);
        ASSERT_EQ(link.bob.network->state(), Rtp::Private::Network::State::Ready);
        link.alice.network->start(link.parametersFor(link.alice, link.bob, false));
        link.bob.network->start(link.parametersFor(link.bob, link.alice, false));
        ASSERT_EQ(link.alice.network->state(), Rtp::Private::Network::State::Started);
        ASSERT_EQ(link.bob.network->state(), Rtp::Private::Network::State::Started);
        alice.open(codec, Rtp::Direction::Outgoing);
        bob.open(codec, Rtp::Direction::Incoming);
    }

    void run(std::int32_t steps) {
        for (std::int32_t i = 0; i < steps; ++i) {
            clock.advance_ms(stepMs);
            const std::int64_t nowUs = krel::time::current_clock().realtime_us();
            link.alice.clock.us = nowUs;
            link.bob.clock.us = nowUs;
            alice.device.capture(stepMs);
            bob.device.capture(stepMs);
            toBob.step(nowUs / 1000);
            toAlice.step(nowUs / 1000);
            pump.run_until_idle();
            alice.device.play(stepMs);
            bob.device.play(stepMs);
        }
    }

    // How far behind its sender an end plays: the sender's media clock now against the RTP timestamp
    // of what the receiver read last.
    double lagMs(const End& sender, const End& receiver) const {
        const auto at = receiver.session->playoutPosition();
        EXPECT_TRUE(at.valid);
        const auto units = static_cast<std::int32_t>(
            sender.session->outgoingMediaClock().mediaClockTimestamp() - at.rtpTimestamp);
        return double(units) * 1000 / codec.clockRate;
    }

    static constexpr std::int32_t stepMs = 10;
    const CodecCase& codec;
    krel::time::fake_clock clock;
    krel::message_pump pump;
    LinkedPaths link;
    End alice;
    End bob;
    ImpairedLink toBob;
    ImpairedLink toAlice;
};

// Alice says 700 Hz, Bob 1100 Hz, for four seconds; each must hear the other's tone (and not its own)
// after the first 600 ms, which the jitter buffers spend filling and adapting.
TEST(AudioChainTest, TonesBothWaysThroughImpairedNetwork) {
    std::printf("%-6s %-18s %4s %4s %4s %4s %5s %5s | %7s %8s %8s %6s %5s %6s | %7s %8s %8s %6s %5s %6s\n",
                "codec", "impairment", "sent", "lost", "dup", "late", "A ms", "B ms", "A Hz", "A med dB",
                "A min dB", ">20 dB", "A lvl", "A own", "B Hz", "B med dB", "B min dB", ">20 dB", "B lvl",
                "B own");
    for (const CodecCase& c : codecCases)
        for (const Impairment& impairment : impairments) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << impairment.name);
            Call call(c, impairment, false);
            ASSERT_NO_FATAL_FAILURE(call.start());
            constexpr std::int32_t steps = 400;
            constexpr std::int32_t stepMs = Call::stepMs;
            call.run(steps);
            End& alice = call.alice;
            End& bob = call.bob;
            const ImpairedLink& toBob = call.toBob;
            const ImpairedLink& toAlice = call.toAlice;

            // The buffer starts a quarter of the way from its minimum to its maximum delay and shortens
            // only silent frames, so a steady tone keeps that start delay; what must not happen is that
            // jitter, reordering or duplicates make it grow on.
            const double lagA = call.lagMs(bob, alice), lagB = call.lagMs(alice, bob);
            const Heard a =
                hear(alice.device, bob.device.frequency(), std::size_t(alice.device.bandwidth()) * 6 / 10);
            const Heard b =
                hear(bob.device, alice.device.frequency(), std::size_t(bob.device.bandwidth()) * 6 / 10);
            std::printf("%-6s %-18s %4d %4d %4d %4d %5.0f %5.0f | %7.1f %8.1f %8.1f %6.2f %5.2f %6.3f | "
                        "%7.1f %8.1f %8.1f %6.2f "
                        "%5.2f %6.3f\n",
                        c.name, impairment.name, toBob.offered, toBob.dropped, toBob.duplicated,
                        toBob.reordered, lagA, lagB, a.frequency, a.medianSnrDb, a.worstSnrDb, a.cleanShare,
                        a.level, a.ownToneLevel, b.frequency, b.medianSnrDb, b.worstSnrDb, b.cleanShare,
                        b.level, b.ownToneLevel);

            // Four seconds of 20 ms packets went each way, all of them offered to the impairment.
            EXPECT_GE(toBob.offered, steps * stepMs / 20 - 5);
            EXPECT_GE(toAlice.offered, steps * stepMs / 20 - 5);
            for (const auto& [who, heard, frequency] : {std::tuple{"Alice", a, bob.device.frequency()},
                                                        std::tuple{"Bob", b, alice.device.frequency()}}) {
                SCOPED_TRACE(who);
                EXPECT_NEAR(heard.frequency, frequency, frequency * 0.02);
                EXPECT_GE(heard.medianSnrDb, c.snrDb);
                // Late, reordered and duplicated datagrams cost nothing; a lost one at most the few
                // windows its concealment touches.
                if (impairment.loss == 0)
                    EXPECT_GE(heard.worstSnrDb, c.snrDb);
                else
                    EXPECT_GE(heard.cleanShare, 0.85);
                EXPECT_NEAR(heard.level, 1.0, 0.25);
                EXPECT_LT(heard.ownToneLevel, 0.01);
            }
            EXPECT_LE(lagA, 250);
            EXPECT_LE(lagB, 250);
            EXPECT_FALSE(alice.session->incomingFailed());
            EXPECT_FALSE(bob.session->incomingFailed());
            EXPECT_EQ(call.link.alice.network->counters().receiver.srtpRejected, 0u);
        }
}

} // namespace

// In the pauses between talkspurts the buffer drops silent frames until it holds what the network's
// jitter needs: on a clean network the lag falls to about the minimum delay, a jittery one keeps more,
// and none keeps the start delay a steady tone is stuck with.
TEST(AudioChainTest, PlayOutDelayFollowsTheNetworkInPauses) {
    auto named = [](std::string_view name) {
        return &*std::find_if(std::begin(impairments), std::end(impairments),
                              [&](const Impairment& i) { return name == i.name; });
    };
    const Impairment* clean = named("clean");
    const Impairment* jittery = named("jitter 80 ms");
    for (const CodecCase& c : codecCases) {
        SCOPED_TRACE(c.name);
        double lags[2][2] = {};
        for (const Impairment* impairment : {clean, jittery}) {
            SCOPED_TRACE(impairment->name);
            Call call(c, *impairment, true);
            ASSERT_NO_FATAL_FAILURE(call.start());
            call.run(400);
            const int row = impairment == clean ? 0 : 1;
            lags[row][0] = call.lagMs(call.bob, call.alice);
            lags[row][1] = call.lagMs(call.alice, call.bob);
            std::printf("%-6s %-14s lag Alice %5.0f ms, Bob %5.0f ms\n", c.name, impairment->name,
                        lags[row][0], lags[row][1]);
        }
        for (int end = 0; end < 2; ++end) {
            EXPECT_LE(lags[0][end], 50);
            EXPECT_GE(lags[1][end], lags[0][end] + 30);
            EXPECT_LE(lags[1][end], 150);
        }
    }
}
