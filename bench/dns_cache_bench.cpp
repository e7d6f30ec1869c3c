// DNS cache hits per second: A queries for a name the client has cached, each answered through the
// message loop as a caller sees it (the pending query made, the cached records copied, the result
// posted and delivered, the handle released). The first answer comes from a stand-in transport that
// replies at once with a fixed packet, so no packet leaves the process. No peer runs beside it: the
// number is reported on its own.
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

namespace dns = krel::network::dns;

// Answers every transaction with one A record 192.0.2.1 for its name.
class canned_transport final : public dns::client::transport {
public:
    krel::message::source& message_source() override { return _source; }
    void start(krel::auto_ptr<transaction> t, completion done) override {
        dns::bytes answer = t->query;
        answer[2] = 0x81;
        answer[3] = 0x80;
        answer[7] = 1;  // ANCOUNT
        answer[11] = 0; // no OPT record back
        answer.erase_back(11);
        const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 1};
        answer.append(krel::array_const_ref<std::uint8_t>(record, sizeof record));
        t->response = std::move(answer);
        t->result = dns::result::success;
        auto* raw = t.release();
        _source.post(krel::make_message([done, raw] {
            auto call = done;
            call(krel::auto_ptr<transaction>(raw));
        }));
    }
    void kick() override {}

private:
    krel::message::source _source;
};

void BM_dns_cache_hits(benchmark::State& state) {
    krel::message_pump pump;
    dns::client client({}, krel::auto_ptr<dns::client::transport>(new canned_transport));
    dns::client::options options;
    krel::network::address ns;
    ns.ipv4 = 0x7F000001;
    ns.port = 53;
    options.nameservers.push_back(ns);
    client.set_options(options);
    std::int64_t delivered = 0;
    auto callback = dns::client::result_callback<dns::a::record>(
        [&delivered](krel::auto_ptr<dns::request>, krel::auto_ptr<krel::array<dns::a::record>> records) {
            delivered += records ? 1 : 0;
        });
    auto ask = [&] {
        auto r = krel::make_auto<dns::request>();
        r->name = "sip.example.test";
        return client.query_a(std::move(r), callback);
    };
    {
        krel::handle2 first = ask();
        while (delivered == 0)
            pump.run_once(-1);
    }
    constexpr int batch = 1000;
    std::vector<krel::handle2> handles;
    handles.reserve(batch);
    for (auto _ : state) {
        delivered = 0;
        for (int i = 0; i < batch; ++i)
            handles.push_back(ask());
        while (delivered < batch)
            pump.run_once(-1);
        handles.clear();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_dns_cache_hits)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
