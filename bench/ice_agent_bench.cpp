// Check-list formation at the size of a call with several interfaces: 10 local and 10 remote candidates
// (host, server-reflexive and relayed, two components, both families), formed as the session does on
// every offer and answer. The result is checked against the pair count worked out by hand.

#include "krel_ice_agent.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace krel::ice;

krel::network::address numbered(std::uint32_t index, bool v6, std::uint16_t port) {
    krel::network::address out;
    if (v6)
        out.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, static_cast<std::uint16_t>(index + 1)};
    else
        out.ipv4 = 0x0A000001u + index;
    out.port = port;
    return out;
}

// Six IPv4 and four IPv6 candidates, components alternating; every third IPv4 one server reflexive on
// the host before it, the last IPv4 pair relayed.
candidate_list make_candidates(std::uint32_t first_address, bool local) {
    candidate_list out;
    for (std::uint32_t i = 0; i < 10; ++i) {
        krel::shared_ptr<candidate> c = krel::make_shared<candidate>();
        const bool v6 = i >= 6;
        c->component = static_cast<std::int32_t>(i % 2 + 1);
        c->address = numbered(first_address + i, v6, static_cast<std::uint16_t>(5000 + i));
        if (i == 2 || i == 3) {
            c->type = candidate_type::server_reflexive;
            c->base = out[i - 2];
            c->related_address = c->base->address;
        } else if (i == 4 || i == 5) {
            c->type = candidate_type::relayed;
        }
        const std::uint16_t preference = static_cast<std::uint16_t>(65535 - i);
        c->priority = candidate_priority(*c, preference);
        c->foundation = local ? candidate_foundation(*c) : krel::string("remote");
        out.push_back(std::move(c));
    }
    return out;
}

void BM_ice_form_check_list_10x10(benchmark::State& state) {
    const candidate_list local = make_candidates(0, true);
    const candidate_list remote = make_candidates(100, false);
    // Per component and family: IPv4 3 x 3, IPv6 2 x 2, twice; the two server-reflexive locals become
    // their bases' and repeat those pairs: 2 x 3 fewer.
    constexpr std::int32_t expected_pairs = 2 * (3 * 3 + 2 * 2) - 2 * 3;
    if (form_check_list(local, remote, role::controlling).pairs.size() != expected_pairs) {
        state.SkipWithError("unexpected pair count");
        return;
    }
    for (auto _ : state) {
        check_list list = form_check_list(local, remote, role::controlling);
        benchmark::DoNotOptimize(list.pairs.data());
    }
}
BENCHMARK(BM_ice_form_check_list_10x10)->Unit(benchmark::kMicrosecond);

} // namespace
