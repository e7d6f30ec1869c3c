// One whole ZRTP key agreement (Hello to Confirm, both sides' key pairs, DH results, key derivation
// and SRTP session set-up) between two of our endpoints over an in-memory pipe, for DH3k and EC25,
// beside two bzrtp contexts doing the same DH3k exchange (bzrtp as Debian builds it has no NIST
// curves, so X25519 stands beside our EC25 as its fastest agreement). Time is not simulated: the
// timers of both sides are fired as fast as the pipe empties, so the figure is the computation. Each
// exchange must end secure on both sides with equal SAS, or the benchmark stops with an error.
#include <benchmark/benchmark.h>

#include "tests/zrtp_bzrtp/bzrtp_peer.h"
#include "tests/zrtp_endpoint_support.h"

namespace {

using namespace Rtp::test::zrtp;

void ours(benchmark::State& state, const char* agreement) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({agreement}, {"AES_128_CM"}, {"HMAC_SHA1_80"});
    for (auto _ : state) {
        Call call(cacheA, cacheB, settings, settings);
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        const State a = call.a.endpoint->state(), b = call.b.endpoint->state();
        if (!((a == State::Confirmed1 || a == State::Confirmed2) && (b == State::Confirmed1 || b == State::Confirmed2)) ||
            call.a.endpoint->sas() != call.b.endpoint->sas()) {
            state.SkipWithError("the exchange did not end secure with equal SAS");
            return;
        }
    }
}

void theirs(benchmark::State& state, std::uint8_t agreement) {
    for (auto _ : state) {
        BzrtpPeer a(0x1111, agreement), b(0x2222, agreement);
        a.start();
        b.start();
        std::uint64_t now = 1000;
        for (int tick = 0; tick < 2000 && !(a.secure && b.secure); ++tick) {
            now += 50;
            a.iterate(now);
            b.iterate(now);
            auto fromA = std::move(a.sent);
            a.sent.clear();
            for (const auto& d : fromA)
                b.receive(d);
            auto fromB = std::move(b.sent);
            b.sent.clear();
            for (const auto& d : fromB)
                a.receive(d);
        }
        if (!(a.secure && b.secure) || a.sas != b.sas) {
            state.SkipWithError("bzrtp's exchange did not end secure with equal SAS");
            return;
        }
    }
}

void BM_zrtp_ours_DH3k(benchmark::State& state) { ours(state, "DH_P3072"); }
void BM_zrtp_bzrtp_DH3k(benchmark::State& state) { theirs(state, ZRTP_KEYAGREEMENT_DH3k); }
void BM_zrtp_ours_EC25(benchmark::State& state) { ours(state, "ECDH_P256"); }
void BM_zrtp_bzrtp_X255(benchmark::State& state) { theirs(state, ZRTP_KEYAGREEMENT_X255); }

BENCHMARK(BM_zrtp_ours_DH3k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrtp_bzrtp_DH3k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrtp_ours_EC25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrtp_bzrtp_X255)->Unit(benchmark::kMillisecond);

} // namespace
