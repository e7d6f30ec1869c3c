// The network path's cost per packet, both ends in one process over memory sockets: a payload written
// by one path, protected and sent, then received by the other, unprotected, validated and delivered;
// plain, and under SDES keys of a counter-mode and a GCM profile. Beside it, the SRTP session alone on the
// same packets (protect, copy out the payload, unprotect): what the path adds is the difference.

#include <benchmark/benchmark.h>

#include "krel_message_pump.h"
#include "tests/rtp_network_test_support.h"

namespace {

using namespace Rtp::test;

void BM_RtpNetworkSendAndReceive(benchmark::State& state) {
    const auto profile = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    krel::message_pump pump;
    LinkedPaths link;
    pump.run_until_idle();
    auto a = link.parametersFor(link.alice, link.bob, true);
    auto b = link.parametersFor(link.bob, link.alice, true);
    if (profile != 0) {
        a.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(profile, true));
        b.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(profile, false));
    }
    link.alice.network->start(std::move(a));
    link.bob.network->start(std::move(b));
    link.carry();
    pump.run_until_idle();
    const Bytes payload(size, 0x5A);
    auto& sink = link.alice.network->payloadSink();
    auto& sent = link.alice.data().sent;
    MemorySocket& bobData = link.bob.data();
    const auto from = link.alice.data().local;
    std::uint32_t timestamp = 0;
    for (auto _ : state) {
        sink.payloadSinkWrite(false, timestamp += 160, payload.data(), static_cast<std::int32_t>(size));
        bobData.receive(sent.back(), from);
        sent.clear();
        if (link.bob.sink.got.size() > 1024)
            link.bob.sink.got.clear();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RtpNetworkSendAndReceive)->ArgsProduct({{0, 1, 7}, {160, 1200}});

void BM_SrtpSessionAlone(benchmark::State& state) {
    const auto profile = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::int32_t>(state.range(1));
    NetworkSrtp sender(sdesKeys(profile, true), {}, false, krel::string_ref("a"));
    NetworkSrtp receiver(sdesKeys(profile, false), {}, false, krel::string_ref("b"));
    krel::array<unsigned char> packet;
    krel::array<unsigned char> payload;
    const Bytes body(static_cast<std::size_t>(size), 0x5A);
    std::uint16_t sequence = 1;
    for (auto _ : state) {
        packet.clear();
        const unsigned char header[12] = {0x80, 0, static_cast<unsigned char>(sequence >> 8),
                                          static_cast<unsigned char>(sequence), 0, 0, 0, 0, 0xA1, 0x1C, 0xE0, 0x01};
        packet.append(krel::array_const_ref<unsigned char>(header, 12));
        packet.append(krel::array_const_ref<unsigned char>(body.data(), size));
        if (!sender.protectRtp(packet, sequence, 0xA11CE001u, size))
            state.SkipWithError("protect");
        payload.clear();
        payload.append(krel::array_const_ref<unsigned char>(packet.data() + 12, packet.size() - 12));
        if (receiver.unprotectRtp(payload, sequence, 0xA11CE001u, packet.view()) != NetworkSrtp::Result::Decrypted)
            state.SkipWithError("unprotect");
        ++sequence;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SrtpSessionAlone)->ArgsProduct({{1, 7}, {160, 1200}});

} // namespace
