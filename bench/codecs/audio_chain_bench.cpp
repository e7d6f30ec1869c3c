// The whole audio chain of a call, one second of 16 kHz speech per iteration, for G.722 and Opus: the
// sending end's hub takes 10 ms device blocks and encodes 20 ms frames through its session's encoder
// path, each payload goes as a received packet into the other end's session, whose decoder path queues
// it in the jitter buffer, and that end's hub gives the device 10 ms reads. Beside it the bare peer does
// the codec work alone, keeping its encoder and decoder across iterations as a call keeps them:
// spandsp's G.722 encode and decode, and libopus's. The goal is the chain at most 1.3 times the peer.
//
// Before timing, a fresh chain and fresh peers code the same second and their payloads are checked
// byte-equal; for Opus the chain's played samples past its buffering are also checked to be the bare
// decoder's (G.722's binding low-passes what it decodes, so only its payloads are comparable).
// Time runs on the fake clock, advanced 10 ms per device block, so the jitter buffer sees a steady
// stream however fast the benchmark runs.

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_Codec_Opus.h"
#include "bench_codec_peers.h"
#include "bench_speech.h"
#include "krel_time.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Rtp::Private::AudioIo::AudioIo;
using Rtp::Private::AudioIo::Session;
using Rtp::Private::AudioIo::SessionParameters;
using Payloads = std::vector<std::vector<std::uint8_t>>;

constexpr int rate = 16000;
constexpr int frame = 320; // 20 ms
constexpr int block = 160; // 10 ms, the device's
constexpr int opusMaximumPayload = 1500 - 40;

const std::vector<std::int16_t>& second() {
    static const std::vector<std::int16_t> x = [] {
        const auto speech = bench_speech::render("audio_chain", rate, frame, 20);
        std::vector<std::int16_t> s(rate);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = speech[i % speech.size()];
        return s;
    }();
    return x;
}

class Device final : public Rtp::Bridge::IAudioDevice {
public:
    std::unique_ptr<Rtp::Bridge::IAudioDeviceHandle>
    audioDeviceOpen(std::int32_t, Rtp::Bridge::IAudioDataSink&, Rtp::Bridge::IAudioDataSource&) override {
        return std::make_unique<Rtp::Bridge::IAudioDeviceHandle>();
    }
};

// The wire between the ends: each payload the sending session writes arrives at once as the next
// packet of the receiving session, stamped with the fake clock.
class Wire final : public Rtp::Private::IPayloadSink {
public:
    Payloads* keep = nullptr;
    Session* to = nullptr;
    std::uint8_t payloadType = 0;

    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                          std::int32_t length) override {
        if (keep)
            keep->emplace_back(payload, payload + length);
        if (!to)
            return;
        Rtp::Private::ReceivedRtpPacket p;
        p.marker = marker;
        p.payloadType = payloadType;
        p.extendedSequence = _sequence++;
        p.timestamp = timestamp;
        p.ssrc = 0x5EED;
        p.payload = payload;
        p.payloadLength = length;
        p.arrivalUs = krel::time::current_clock().realtime_us();
        to->packetSinkWrite(p);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}

private:
    std::uint32_t _sequence = 1000;
};

struct CodecCase {
    const char* encodingName;
    std::uint8_t payloadType;
};

// Both ends: the sender's hub and session, the receiver's, and the wire between them.
struct Chain {
    explicit Chain(const CodecCase& c, Payloads* keep = nullptr)
        : sender(senderDevice, codecs()), receiver(receiverDevice, codecs()) {
        wire.keep = keep;
        wire.payloadType = c.payloadType;
        into = receiver.createSession(parameters(c, nullDownstream(), Rtp::Direction::Incoming));
        wire.to = into.get();
        from = sender.createSession(parameters(c, wire, Rtp::Direction::Outgoing));
        from->concludeEarlySession();
        into->concludeEarlySession();
    }

    // One second: 10 ms captured at one end, 10 ms played at the other, as the devices run.
    void run(std::vector<std::int16_t>* played = nullptr) {
        const auto& x = second();
        std::int16_t out[block];
        for (std::size_t i = 0; i < x.size(); i += block) {
            clock.advance_ms(10);
            sender.audioDataSinkWrite(rate, std::span<const std::int16_t>(x.data() + i, block));
            benchmark::DoNotOptimize(
                receiver.audioDataSourceRead(rate, out, block, block, krel::time::to_ntp(krel::time::now())));
            benchmark::ClobberMemory();
            if (played)
                played->insert(played->end(), out, out + block);
        }
    }

    static Rtp::AudioCodecList codecs() {
        Rtp::AudioCodecList list;
        list.push_back(krel::make_shared<Rtp::Codec::G722::Info>());
        list.push_back(krel::make_shared<Rtp::Codec::Opus::Info>());
        return list;
    }

    static Rtp::Private::IPayloadSink& nullDownstream() {
        static Wire none; // the receiving end captures nothing, so nothing reaches it
        return none;
    }

    static SessionParameters parameters(const CodecCase& c, Rtp::Private::IPayloadSink& downstream,
                                        Rtp::Direction direction) {
        SessionParameters p;
        p.direction = direction;
        p.sinkPayloadName = krel::string(c.encodingName);
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.codecOptions.Opus_.Bandwidth = rate;
        p.downstream = &downstream;
        return p;
    }

    krel::time::fake_clock clock;
    Device senderDevice, receiverDevice;
    Wire wire;
    AudioIo sender;
    AudioIo receiver;
    // After the hubs they are registered with; the receiving session before the sending one, which
    // writes to it.
    std::unique_ptr<Session> into;
    std::unique_ptr<Session> from;
};

const CodecCase g722{"G722/8000", 9};
const CodecCase opus{"opus/48000", 103};

// ---- The bare peers, one second of 20 ms frames coded and decoded.

struct SpandspG722 {
    SpandspG722()
        : encoder(bench_peers::spandspG722Encoder(frame)), decoder(g722_decode_init(nullptr, 64000, 0)) {}
    ~SpandspG722() {
        g722_encode_free(encoder);
        g722_decode_free(decoder);
    }
    SpandspG722(const SpandspG722&) = delete;
    SpandspG722& operator=(const SpandspG722&) = delete;

    void run(const std::vector<std::int16_t>& halvedSecond, Payloads* keep = nullptr) {
        std::uint8_t payload[frame / 2];
        std::int16_t out[frame];
        for (std::size_t i = 0; i < halvedSecond.size(); i += frame) {
            const int n = g722_encode(encoder, payload, halvedSecond.data() + i, frame);
            benchmark::DoNotOptimize(g722_decode(decoder, out, payload, n));
            benchmark::ClobberMemory();
            if (keep)
                keep->emplace_back(payload, payload + n);
        }
    }

    g722_encode_state_t* encoder;
    g722_decode_state_t* decoder;
};

struct BareOpus {
    BareOpus()
        : encoder(bench_peers::bareOpusEncoder(rate, frame, opusMaximumPayload)),
          decoder(bench_peers::bareOpusDecoder(rate)) {}

    void run(const std::vector<std::int16_t>& x, Payloads* keep = nullptr,
             std::vector<std::int16_t>* decoded = nullptr) {
        std::uint8_t payload[opusMaximumPayload];
        opus_int16 out[frame];
        for (std::size_t i = 0; i < x.size(); i += frame) {
            const int n = opus_encode(encoder.get(), x.data() + i, frame, payload, opusMaximumPayload);
            benchmark::DoNotOptimize(opus_decode(decoder.get(), payload, n, out, frame, 0));
            benchmark::ClobberMemory();
            if (keep)
                keep->emplace_back(payload, payload + std::max(n, 0));
            if (decoded)
                decoded->insert(decoded->end(), out, out + frame);
        }
    }

    bench_peers::OpusEncoderHandle encoder;
    bench_peers::OpusDecoderHandle decoder;
};

// True when `part` (past its first 100 ms) appears whole in `whole` at some delay: the chain plays the
// bare decoder's samples, only later by its buffering.
bool playsAtSomeDelay(const std::vector<std::int16_t>& whole, const std::vector<std::int16_t>& part) {
    const std::size_t skip = rate / 10;
    for (std::size_t delay = 0; delay + part.size() <= whole.size(); ++delay)
        if (std::equal(part.begin() + skip, part.end(), whole.begin() + std::ptrdiff_t(delay + skip)))
            return true;
    return false;
}

bool sameAsPeer(const CodecCase& c) {
    Payloads ours, theirs;
    Chain chain(c, &ours);
    if (&c == &g722) {
        chain.run();
        SpandspG722 peer;
        peer.run(bench_peers::halved(second()), &theirs);
        return !ours.empty() && ours == theirs;
    }
    // Two seconds played, so that the first second's samples lie whole in them whatever the buffering.
    std::vector<std::int16_t> played;
    chain.run(&played);
    chain.run(&played);
    ours.resize(std::min<std::size_t>(ours.size(), second().size() / frame));
    BareOpus peer;
    std::vector<std::int16_t> decoded;
    peer.run(second(), &theirs, &decoded);
    return !ours.empty() && ours == theirs && playsAtSomeDelay(played, decoded);
}

void BM_AudioChain_G722(benchmark::State& state) {
    if (!sameAsPeer(g722))
        state.SkipWithError("the chain's payloads differ from spandsp's");
    Chain chain(g722);
    for (auto _ : state)
        chain.run();
    state.SetLabel("per second of audio");
}

void BM_AudioChain_G722_Spandsp(benchmark::State& state) {
    if (!sameAsPeer(g722))
        state.SkipWithError("the chain's payloads differ from spandsp's");
    SpandspG722 peer;
    const auto x = bench_peers::halved(second());
    for (auto _ : state)
        peer.run(x);
    state.SetLabel("per second of audio");
}

void BM_AudioChain_Opus(benchmark::State& state) {
    if (!sameAsPeer(opus))
        state.SkipWithError("the chain's payloads or samples differ from libopus's");
    Chain chain(opus);
    for (auto _ : state)
        chain.run();
    state.SetLabel("per second of audio");
}

void BM_AudioChain_Opus_Libopus(benchmark::State& state) {
    if (!sameAsPeer(opus))
        state.SkipWithError("the chain's payloads or samples differ from libopus's");
    BareOpus peer;
    const auto& x = second();
    for (auto _ : state)
        peer.run(x);
    state.SetLabel("per second of audio");
}

} // namespace

BENCHMARK(BM_AudioChain_G722)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioChain_G722_Spandsp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioChain_Opus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioChain_Opus_Libopus)->Unit(benchmark::kMicrosecond);
