#pragma once

// Scripts that send a hub session what a hostile or sloppy peer would mix into one audio stream:
// audio packets of the negotiated codecs, RFC 4733 telephone-event packets (from the same sequence
// space, with any event, end bit, volume and duration bytes, also truncated or padded), and packets
// of types nobody negotiated. Shared by the hub's incoming tests (the seeds must hold) and the
// libFuzzer target.
//
// Nothing of ours plays a received telephone event: the hub drops those packets before the decoder.
// So the property is a cross-check between two hubs on the same fake clock: one session gets the whole
// stream, a twin session gets only its audio packets, and after every read both must have produced
// the same samples and report the same incoming codec. A telephone-event or stray packet that reached
// the jitter buffer, replaced the decoder or moved the play-out would make the two differ.
//
// Script: operations, each an opcode byte (low two bits) and its arguments:
//   0 audio packet:  codec (0 PCMU, 1 PCMA, 2 dynamic 96 mapped to PCMU), sequence step (int8),
//                    timestamp step (int8, x 20 units), length / 4, then that many payload bytes
//   1 event packet:  sequence step (int8), timestamp step (int8, x 20 units), length (0-15), bytes
//   2 stray packet:  payload type (7 bits), sequence step (int8), length (0-15), bytes
//   3 read:          20 ms steps of the fake clock (0-3), then one 20 ms device read at 8000 Hz

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_CodecInfo.h"
#include "krel_time.h"

namespace Rtp::test {

class IncomingScriptDevice final : public Bridge::IAudioDevice {
public:
    struct Handle final : Bridge::IAudioDeviceHandle {};
    std::unique_ptr<Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Bridge::IAudioDataSink&,
                                                                Bridge::IAudioDataSource&) override {
        return std::make_unique<Handle>();
    }
};

class IncomingScriptStream final : public Private::IPayloadSink {
public:
    bool payloadSinkReady() override { return false; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t*, std::int32_t) override {}
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}
};

// Runs a script; returns an empty text when the property held, else what broke. twinMisses: the index
// of an audio packet the twin is not given (tests show with it that the cross-check sees a fault).
inline std::string runIncomingScript(const std::uint8_t* data, std::size_t size, int twinMisses = -1) {
    krel::time::fake_clock time;
    static const std::int32_t numbers[] = {0, 8};
    struct Side {
        IncomingScriptDevice device;
        IncomingScriptStream stream;
        std::unique_ptr<Private::AudioIo::AudioIo> io;
        std::unique_ptr<Private::AudioIo::Session> session;
    };
    Side whole, audioOnly;
    for (Side* side : {&whole, &audioOnly}) {
        side->io = std::make_unique<Private::AudioIo::AudioIo>(side->device, Codec::createAudioCodecList(numbers));
        Private::AudioIo::SessionParameters p;
        p.sinkPayloadName = krel::string("PCMU/8000");
        p.codecOptions.AudioPacketTimeInMilliSeconds = 20;
        p.downstream = &side->stream;
        p.payloadMap = {{96, krel::string("PCMU/8000")}, {101, krel::string("telephone-event/8000")}};
        side->session = side->io->createSession(std::move(p));
        if (!side->session)
            return "no session";
    }

    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    std::uint32_t sequence = 40000;
    std::uint32_t timestamp = 90000;
    std::vector<std::uint8_t> payload;
    auto takePayload = [&](std::size_t length) {
        payload.assign(data + at, data + at + std::min(length, size - at));
        at += payload.size();
    };
    auto packet = [&](std::uint8_t type) {
        Private::ReceivedRtpPacket p;
        p.payloadType = type;
        p.extendedSequence = sequence;
        p.timestamp = timestamp;
        p.ssrc = 0x7e1e;
        p.payload = payload.data();
        p.payloadLength = static_cast<std::int32_t>(payload.size());
        return p;
    };
    int reads = 0;
    int audioPackets = 0;
    while (at < size && reads < 400) {
        const std::uint8_t op = next() & 3;
        if (op == 0) {
            static const std::uint8_t types[] = {0, 8, 96};
            const std::uint8_t type = types[next() % 3];
            sequence += static_cast<std::uint32_t>(static_cast<std::int8_t>(next()));
            timestamp += static_cast<std::uint32_t>(static_cast<std::int8_t>(next()) * 20);
            takePayload(std::size_t{next()} * 4);
            const Private::ReceivedRtpPacket p = packet(type);
            whole.session->packetSinkWrite(p);
            if (audioPackets++ != twinMisses)
                audioOnly.session->packetSinkWrite(p);
        } else if (op == 1 || op == 2) {
            const std::uint8_t type = op == 1 ? 101 : static_cast<std::uint8_t>(next() & 0x7f);
            sequence += static_cast<std::uint32_t>(static_cast<std::int8_t>(next()));
            if (op == 1)
                timestamp += static_cast<std::uint32_t>(static_cast<std::int8_t>(next()) * 20);
            takePayload(next() & 15);
            // A stray type that happens to name a negotiated codec is audio: both sides get it.
            const bool audio = op == 2 && (type == 0 || type == 8 || type == 96);
            const Private::ReceivedRtpPacket p = packet(type);
            whole.session->packetSinkWrite(p);
            if (audio)
                audioOnly.session->packetSinkWrite(p);
        } else {
            time.advance_ms(20 * (next() & 3));
            ++reads;
            std::int16_t a[160], b[160];
            const auto now = krel::time::to_ntp(krel::time::now());
            const std::int32_t na = whole.io->audioDataSourceRead(8000, a, 160, 160, now);
            const std::int32_t nb = audioOnly.io->audioDataSourceRead(8000, b, 160, 160, now);
            if (na != nb)
                return "reads wrote " + std::to_string(na) + " and " + std::to_string(nb) + " samples";
            for (std::int32_t i = 0; i < na; ++i)
                if (a[i] != b[i])
                    return "read " + std::to_string(reads) + " differs at sample " + std::to_string(i);
            Private::AudioIo::AudioMediaStatus sa, sb;
            whole.session->collectMediaStatus(sa);
            audioOnly.session->collectMediaStatus(sb);
            if (sa.incomingPayloadNumber.view() != sb.incomingPayloadNumber.view())
                return "incoming codec " + std::string(sa.incomingPayloadNumber.view()) + " against " +
                       std::string(sb.incomingPayloadNumber.view());
        }
    }
    return {};
}

// Seeds: speech-like PCMU and PCMA runs with key presses in the middle (start, repeats, three end
// packets), stray comfort-noise and unnegotiated packets, truncated events, and a codec switch.
inline std::vector<std::vector<std::uint8_t>> incomingScripts() {
    std::vector<std::vector<std::uint8_t>> scripts;
    auto audio = [](std::vector<std::uint8_t>& s, std::uint8_t codec, std::uint8_t fill) {
        s.insert(s.end(), {0, codec, 1, 8, 40});
        for (int i = 0; i < 160; ++i)
            s.push_back(static_cast<std::uint8_t>(fill + (i % 16) * 9));
    };
    auto event = [](std::vector<std::uint8_t>& s, std::uint8_t code, bool end, std::uint16_t duration,
                    std::uint8_t length = 4) {
        s.insert(s.end(), {1, 1, 0, length, code, static_cast<std::uint8_t>((end ? 0x80 : 0) | 10),
                           static_cast<std::uint8_t>(duration >> 8), static_cast<std::uint8_t>(duration)});
        s.resize(s.size() - (4 - std::min<std::uint8_t>(length, 4)));
    };
    auto read = [](std::vector<std::uint8_t>& s, std::uint8_t steps = 1) { s.insert(s.end(), {3, steps}); };
    for (const std::uint8_t codec : {0, 1, 2}) {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < 6; ++i) {
            audio(s, codec, static_cast<std::uint8_t>(0x20 * i));
            read(s);
        }
        for (const std::uint16_t d : {160, 320, 480}) {
            event(s, 5, false, d);
            read(s);
        }
        for (int i = 0; i < 3; ++i)
            event(s, 5, true, 640);
        for (int i = 0; i < 6; ++i) {
            audio(s, codec, static_cast<std::uint8_t>(0x11 * i));
            read(s);
        }
        for (int i = 0; i < 12; ++i) // the play-out runs about 180 ms behind
            read(s);
        scripts.push_back(s);
    }
    {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < 12; ++i) {
            audio(s, 0, static_cast<std::uint8_t>(0x40 + 0x13 * i));
            s.insert(s.end(), {2, 13, 1, 1, 0x40}); // comfort noise nobody negotiated
            event(s, static_cast<std::uint8_t>(i * 3), i % 2 == 0, 160, static_cast<std::uint8_t>(i % 5));
            s.insert(s.end(), {2, 101, 0, 0});      // an empty event packet as a stray
            read(s);
        }
        for (int i = 0; i < 12; ++i) {
            audio(s, 1, static_cast<std::uint8_t>(0x70 + 0x0b * i));
            read(s);
        }
        for (int i = 0; i < 12; ++i)
            read(s);
        scripts.push_back(s);
    }
    return scripts;
}

} // namespace Rtp::test
