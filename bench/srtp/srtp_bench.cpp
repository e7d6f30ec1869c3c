// SRTP protect and unprotect of one stream's packets (172 bytes: a 20 ms G.711 frame; 1,200 bytes: a
// video packet) with AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM, beside libsrtp2. Each side keeps
// its session for the whole run, as a call does, and the stream runs on: sequence numbers (and the
// rollover counter) keep going, so every receive passes the replay check for real. Before timing,
// both sides protect the same packet and must give the same bytes; every unprotect's result is
// checked, and each chunk's first plaintext is compared with what was sent.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Rtp_NetworkSrtp.h"
#include "krel_srtp_crypto_suites.h"
#include "tests/srtp_libsrtp_peer.h"

namespace {

using Rtp::Private::NetworkSrtp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t ssrc = 0x12345678;
constexpr std::size_t chunk = 2048; // packets made ahead for the receive benchmarks

struct Keys {
    Bytes key, salt;
};

Keys keysOf(std::int32_t profile, std::uint8_t seed) {
    const auto p = krel::srtp::parameters_of(static_cast<krel::srtp::crypto_suite>(profile));
    Keys k{Bytes(static_cast<std::size_t>(p.master_key_length)), Bytes(static_cast<std::size_t>(p.master_salt_length))};
    for (std::size_t i = 0; i < k.key.size(); ++i)
        k.key[i] = static_cast<std::uint8_t>(seed + 13 * i);
    for (std::size_t i = 0; i < k.salt.size(); ++i)
        k.salt[i] = static_cast<std::uint8_t>(seed * 5 + 3 * i);
    return k;
}

krel::array<unsigned char> toArray(const Bytes& b) {
    return krel::array<unsigned char>(krel::array_const_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size())));
}

std::unique_ptr<NetworkSrtp> ours(std::int32_t profile, const Keys& local, const Keys& remote) {
    NetworkSrtp::KeyMaterial k;
    k.profile = profile;
    k.localMasterKey = toArray(local.key);
    k.localMasterSalt = toArray(local.salt);
    k.remoteMasterKey = toArray(remote.key);
    k.remoteMasterSalt = toArray(remote.salt);
    return std::make_unique<NetworkSrtp>(std::move(k), krel::optional<NetworkSrtp::KeyMaterial>(), false, "Bench");
}

Bytes keyAndSalt(const Keys& k) {
    Bytes out = k.key;
    out.insert(out.end(), k.salt.begin(), k.salt.end());
    return out;
}

void writeHeader(std::uint8_t* p, std::uint32_t index) {
    const auto seq = static_cast<std::uint16_t>(index);
    const std::uint32_t timestamp = index * 160;
    p[0] = 0x80;
    p[1] = 0x00;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
}

Bytes plainPacket(std::size_t size, std::uint32_t index) {
    Bytes p(size);
    for (std::size_t i = 12; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(i * 7 + 1);
    writeHeader(p.data(), index);
    return p;
}

// Our sender and libsrtp's on the same keys give the same bytes for the same packet.
bool sidesAgree(std::int32_t profile, std::size_t size) {
    const Keys a = keysOf(profile, 1), b = keysOf(profile, 2);
    auto our = ours(profile, a, b);
    Rtp::srtp_peer::Session peer(profile, true, keyAndSalt(a));
    for (std::uint32_t index : {1u, 2u, 65536u + 3}) {
        const Bytes plain = plainPacket(size, index);
        auto packet = toArray(plain);
        if (!our->protectRtp(packet, static_cast<std::uint16_t>(index), ssrc, static_cast<std::int32_t>(size - 12)))
            return false;
        Bytes theirs = plain;
        if (peer.protect(theirs) != srtp_err_status_ok)
            return false;
        if (Bytes(packet.begin(), packet.end()) != theirs)
            return false;
    }
    return true;
}

void BM_SrtpProtect_Ours(benchmark::State& state) {
    const auto profile = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    if (!sidesAgree(profile, size)) {
        state.SkipWithError("our packet differs from libsrtp's");
        return;
    }
    auto sender = ours(profile, keysOf(profile, 1), keysOf(profile, 2));
    const Bytes plain = plainPacket(size, 0);
    krel::array<unsigned char> packet;
    packet.reserve(static_cast<std::int32_t>(size + 64));
    std::uint32_t index = 0;
    for (auto _ : state) {
        packet.resize(static_cast<std::int32_t>(size));
        std::memcpy(packet.data(), plain.data(), size);
        writeHeader(packet.data(), ++index);
        benchmark::DoNotOptimize(
            sender->protectRtp(packet, static_cast<std::uint16_t>(index), ssrc, static_cast<std::int32_t>(size - 12)));
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SrtpProtect_Libsrtp(benchmark::State& state) {
    const auto profile = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    Rtp::srtp_peer::Session sender(profile, true, keyAndSalt(keysOf(profile, 1)));
    const Bytes plain = plainPacket(size, 0);
    Bytes buffer(size + SRTP_MAX_TRAILER_LEN + 16);
    std::uint32_t index = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), plain.data(), size);
        writeHeader(buffer.data(), ++index);
        int len = static_cast<int>(size);
        if (sender.protect(buffer.data(), len) != srtp_err_status_ok) {
            state.SkipWithError("libsrtp protect failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Packets of the stream from `next` on, made by libsrtp's sender (the peer of our receiver).
struct Stream {
    Stream(std::int32_t profile, std::size_t size) : size(size), sender(profile, true, keyAndSalt(keysOf(profile, 2))) {}
    void make(std::vector<Bytes>& out) {
        out.resize(chunk);
        for (auto& p : out) {
            p = plainPacket(size, ++next);
            int len = static_cast<int>(size);
            p.resize(size + SRTP_MAX_TRAILER_LEN + 16);
            if (sender.protect(p.data(), len) != srtp_err_status_ok)
                throw std::runtime_error("libsrtp protect failed");
            p.resize(static_cast<std::size_t>(len));
        }
    }
    std::size_t size;
    Rtp::srtp_peer::Session sender;
    std::uint32_t next = 0;
};

void BM_SrtpUnprotect_Ours(benchmark::State& state) {
    const auto profile = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    Stream stream(profile, size);
    auto receiver = ours(profile, keysOf(profile, 1), keysOf(profile, 2));
    std::vector<Bytes> packets;
    stream.make(packets);
    std::size_t at = 0;
    krel::array<unsigned char> payload;
    payload.reserve(static_cast<std::int32_t>(size + 64));
    for (auto _ : state) {
        if (at == packets.size()) {
            state.PauseTiming();
            stream.make(packets);
            at = 0;
            state.ResumeTiming();
        }
        const Bytes& wire = packets[at++];
        // The receiving path hands over a copy of what follows the header.
        payload.resize(static_cast<std::int32_t>(wire.size() - 12));
        std::memcpy(payload.data(), wire.data() + 12, wire.size() - 12);
        const auto result = receiver->unprotectRtp(
            payload, static_cast<std::uint16_t>(wire[2] << 8 | wire[3]), ssrc,
            krel::array_const_ref<unsigned char>(wire.data(), static_cast<std::int32_t>(wire.size())));
        if (result != NetworkSrtp::Result::Decrypted) {
            state.SkipWithError("our unprotect failed");
            break;
        }
        if (at == 1) {
            const Bytes plain = plainPacket(size, static_cast<std::uint32_t>(stream.next - chunk + 1));
            if (std::memcmp(payload.data(), plain.data() + 12, size - 12) != 0) {
                state.SkipWithError("our plaintext differs from what was sent");
                break;
            }
        }
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SrtpUnprotect_Libsrtp(benchmark::State& state) {
    const auto profile = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    Stream stream(profile, size);
    Rtp::srtp_peer::Session receiver(profile, false, keyAndSalt(keysOf(profile, 2)));
    std::vector<Bytes> packets;
    stream.make(packets);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at == packets.size()) {
            state.PauseTiming();
            stream.make(packets);
            at = 0;
            state.ResumeTiming();
        }
        // libsrtp works in the receive buffer itself, as its users do.
        Bytes& wire = packets[at++];
        int len = static_cast<int>(wire.size());
        if (receiver.unprotect(wire.data(), len) != srtp_err_status_ok) {
            state.SkipWithError("libsrtp unprotect failed");
            break;
        }
        if (at == 1) {
            const Bytes plain = plainPacket(size, static_cast<std::uint32_t>(stream.next - chunk + 1));
            if (static_cast<std::size_t>(len) != size || std::memcmp(wire.data(), plain.data(), size) != 0) {
                state.SkipWithError("libsrtp's plaintext differs from what was sent");
                break;
            }
        }
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"profile", "bytes"});
    for (const int profile : {1, 7})
        for (const int size : {172, 1200})
            b->Args({profile, size});
}

BENCHMARK(BM_SrtpProtect_Ours)->Apply(arguments);
BENCHMARK(BM_SrtpProtect_Libsrtp)->Apply(arguments);
BENCHMARK(BM_SrtpUnprotect_Ours)->Apply(arguments);
BENCHMARK(BM_SrtpUnprotect_Libsrtp)->Apply(arguments);

} // namespace
