// libFuzzer target: the ZRTP endpoint's state machine in a live exchange between two of ours (EC25)
// over the in-memory pipe, with the input scripting what happens on the wire: timer steps, messages
// and raw datagrams injected into side B, the next datagram from A rewritten at a given offset, or
// dropped.
//
// Input: records of a control byte, a 16-bit length and bytes (siplib_fuzz::forEachRawRecord);
// control % 5: 0 one step (both timers, then the pipe), 1 the bytes as a message framed for B,
// 2 the bytes as a raw datagram for B, 3 rewrite the next A-to-B datagram (bytes: offset into the
// message, 16-bit, then the bytes to write there), 4 drop the next A-to-B datagram.
//
// Properties:
//  - B is reported Encrypted only in a confirmed state and with an SRTP session that has a transform;
//  - everything B sends is a ZRTP packet whose CRC and message framing hold;
//  - when nothing was injected or rewritten (drops only) and both sides are confirmed, the SAS is the
//    same on both and the SRTP keys carry media both ways.
#include "tests/zrtp_endpoint_support.h"

#include "siplib_fuzz_seeds.h"
#include "siplib_fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace Rtp::test::zrtp;
using Rtp::Private::NetworkSrtp;

std::vector<std::uint8_t> record(std::uint8_t control, const std::vector<std::uint8_t>& bytes = {}) {
    std::vector<std::uint8_t> out = {control, static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::uint8_t> steps(int n) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < n; ++i) {
        const auto r = record(0);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// The test tables as scripts: a clean exchange, Commits rewritten to name what B does not offer, the
// peer's Error codes, a drop.
std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(steps(40));
    const struct {
        int family;
        const char* code;
    } commits[] = {{0, "N256"}, {1, "AES2"}, {2, "SK32"}, {3, "DH2k"}, {4, "B256"}, {3, "EC38"}};
    for (const auto& c : commits) {
        const std::uint16_t offset = static_cast<std::uint16_t>(56 + 4 * c.family);
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)};
        bytes.insert(bytes.end(), c.code, c.code + 4);
        auto s = steps(3);
        const auto r = record(3, bytes);
        s.insert(s.end(), r.begin(), r.end());
        const auto more = steps(20);
        s.insert(s.end(), more.begin(), more.end());
        out.push_back(s);
    }
    for (const std::uint32_t code : {0x10u, 0x53u, 0xB0u, 0x57u}) {
        auto s = steps(4);
        const auto message = Z::writeMessage(Z::ErrorMessage{code});
        const auto r = record(1, std::vector<std::uint8_t>(message.begin(), message.end()));
        s.insert(s.end(), r.begin(), r.end());
        const auto more = steps(5);
        s.insert(s.end(), more.begin(), more.end());
        out.push_back(s);
    }
    auto dropped = steps(2);
    const auto d = record(4);
    dropped.insert(dropped.end(), d.begin(), d.end());
    const auto more = steps(60);
    dropped.insert(dropped.end(), more.begin(), more.end());
    out.push_back(dropped);
    return out;
}

bool carriesMedia(NetworkSrtp& sender, NetworkSrtp& receiver, std::uint32_t ssrc) {
    std::vector<unsigned char> plain = {0x80, 0, 0, 1, 0, 0, 0, 1, static_cast<unsigned char>(ssrc >> 24),
                                        static_cast<unsigned char>(ssrc >> 16), static_cast<unsigned char>(ssrc >> 8),
                                        static_cast<unsigned char>(ssrc), 1, 2, 3, 4, 5, 6, 7, 8};
    krel::array<unsigned char> packet;
    packet.append(view(plain));
    if (!sender.protectRtp(packet, 1, ssrc, 8))
        return false;
    krel::array<unsigned char> payload;
    payload.append(Ref(packet.data() + 12, packet.size() - 12));
    return receiver.unprotectRtp(payload, 1, ssrc, Ref(packet.data(), packet.size())) == NetworkSrtp::Result::Decrypted &&
           std::memcmp(payload.data(), plain.data() + 12, 8) == 0;
}

bool confirmed(State s) {
    return s == State::Confirmed1 || s == State::Confirmed2;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("zrtp_endpoint_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384)
        return 0;
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    Call call(cacheA, cacheB, settings, settings);
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    bool tampered = false;
    bool dropNext = false;
    std::vector<std::uint8_t> rewriteNext;
    int ops = 0;
    auto filter = [&](bool fromA, Bytes& d) {
        if (!fromA)
            return true;
        if (dropNext) {
            dropNext = false;
            return false;
        }
        if (rewriteNext.size() >= 2) {
            auto packet = Z::openPacket(view(d));
            const std::size_t at = std::size_t{rewriteNext[0]} << 8 | rewriteNext[1];
            if (packet && at < packet->message.size()) {
                const std::size_t n = std::min(rewriteNext.size() - 2, packet->message.size() - at);
                std::memcpy(packet->message.data() + at, rewriteNext.data() + 2, n);
                d = Z::framePacket(packet->sequence, packet->ssrc, view(packet->message));
                tampered = true;
            }
            rewriteNext.clear();
        }
        return true;
    };
    auto checkB = [&] {
        auto& b = call.b;
        if (b.owner.status.securityState == Rtp::Private::NetworkDtls::SecurityStatus::SecurityState::Encrypted) {
            SIPLIB_FUZZ_CHECK(confirmed(b.endpoint->state()));
            SIPLIB_FUZZ_CHECK(b.owner.srtp && b.owner.srtp->hasTransform());
        }
        for (const auto& d : b.owner.sent) {
            SIPLIB_FUZZ_CHECK(d.size() <= static_cast<std::size_t>(Z::MaxDatagram));
            const auto packet = Z::openPacket(view(d));
            SIPLIB_FUZZ_CHECK(packet.has_value());
            SIPLIB_FUZZ_CHECK(Z::checkMessage(view(packet->message)).has_value());
        }
    };
    siplib_fuzz::forEachRawRecord(data, size, [&](std::uint8_t control, krel::array_const_ref<char> bytes) {
        if (++ops > 400)
            return;
        const Bytes raw(reinterpret_cast<const unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
        switch (control % 5) {
        case 0:
            checkB();
            call.step(filter);
            break;
        case 1:
            tampered = true;
            (void)call.b.endpoint->processIncomingPacket(view(Z::framePacket(1, call.a.owner.ssrc, view(raw))));
            break;
        case 2:
            tampered = true;
            (void)call.b.endpoint->processIncomingPacket(view(raw));
            break;
        case 3: rewriteNext = raw; break;
        default: dropNext = true; break;
        }
        checkB();
    });
    if (!tampered && confirmed(call.a.endpoint->state()) && confirmed(call.b.endpoint->state())) {
        SIPLIB_FUZZ_CHECK(call.a.endpoint->sas() == call.b.endpoint->sas());
        SIPLIB_FUZZ_CHECK(call.a.owner.srtp && call.b.owner.srtp);
        SIPLIB_FUZZ_CHECK(carriesMedia(*call.a.owner.srtp, *call.b.owner.srtp, call.a.owner.ssrc));
        SIPLIB_FUZZ_CHECK(carriesMedia(*call.b.owner.srtp, *call.a.owner.srtp, call.b.owner.ssrc));
    }
    return 0;
}
