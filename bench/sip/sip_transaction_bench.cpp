// Non-INVITE transactions per second over UDP on 127.0.0.1: our transaction layer and transport as the
// UAC beside sipp's own UAC, both against one sipp UAS that answers every OPTIONS with 200. Each side
// runs one transaction at a time (the next OPTIONS leaves when the 200 of the last one is in), so the
// figure is the round trip through the UAC's stack; the UAS and the loopback path are shared.
//
// One iteration is a batch of `batch` transactions. Our side keeps its loop, transport, channel and
// transaction layer across batches as a user agent would; each batch of sipp is one run of its UAC,
// timed by sipp's own statistics (from its first call to its last), so its process start is not
// counted. Before timing, both sides are checked to get a 200 for every OPTIONS.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "sip/sip_parser.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"
// The same loopback port helpers as the transport tests.
#include "../../siplib/tests/sip_peer_support.h"
#include "sip_bench_process.h"

namespace {

using sip_bench::spawn;

using krel::network::address;
using Sip::text_ref;
using Sip::test::free_udp_port;
using Sip::test::port_taken;

constexpr int batch = 500;

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("sip_transaction_bench_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

const char* const uas_scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uas">
<recv request="OPTIONS" />
<send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]uas[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

const char* const uac_scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uac">
<send><![CDATA[

OPTIONS sip:bob@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];rport
Max-Forwards: 70
To: <sip:bob@[remote_ip]:[remote_port]>
From: <sip:alice@[local_ip]:[local_port]>;tag=[pid]uac[call_number]
Call-ID: [call_id]
CSeq: 1 OPTIONS
Contact: <sip:alice@[local_ip]:[local_port]>
User-Agent: bench
Content-Length: 0

]]></send>
<recv response="200" />
</scenario>
)";

// The UAS of both sides, started once and kept for the program's run, with the scenario files.
struct sipp_uas {
    std::uint16_t port = 0;
    pid_t pid = -1;
    std::string scenario = temp_path("uas.xml");
    std::string uac = temp_path("uac.xml");

    sipp_uas() {
        std::ofstream(scenario) << uas_scenario;
        std::ofstream(uac) << uac_scenario;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_udp_port();
            pid = spawn({"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(port), "-nostdin"});
            for (int i = 0; i < 200 && !port_taken(SOCK_DGRAM, port); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (port_taken(SOCK_DGRAM, port) && ::waitpid(pid, nullptr, WNOHANG) == 0)
                return;
            stop();
        }
        throw std::runtime_error("sipp UAS did not start");
    }
    ~sipp_uas() {
        stop();
        std::filesystem::remove(scenario);
        std::filesystem::remove(uac);
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

sipp_uas& uas() {
    static sipp_uas server;
    return server;
}

krel::auto_ptr<Sip::tree> options_request(std::uint16_t port, int n) {
    const std::string text =
        "OPTIONS sip:bob@127.0.0.1:" + std::to_string(port) +
        " SIP/2.0\r\nVia: SIP/2.0/UDP placeholder;branch=z9hG4bKx\r\n"
        "Max-Forwards: 70\r\nTo: <sip:bob@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=b" +
        std::to_string(n) + "\r\nCall-ID: bench-" + std::to_string(::getpid()) + "-" + std::to_string(n) +
        "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    if (!p.consume(q, text_ref(text.data(), static_cast<std::int32_t>(text.size()))) || q.empty())
        throw std::runtime_error("request does not parse");
    krel::auto_ptr<Sip::tree> out = std::move(q.pop().message);
    Sip::tree& via = Sip::child_add(Sip::child_add(Sip::child_add(*out, "Headers"), "Via-List"), "Via");
    via.attributes.remove(text_ref("host"));
    via.attributes.remove(text_ref("port"));
    const std::string port_text = std::to_string(port);
    Sip::set_attribute(*out, "host", "127.0.0.1");
    Sip::set_attribute(*out, "port", text_ref(port_text.data(), static_cast<std::int32_t>(port_text.size())));
    Sip::set_attribute(*out, "transport", "udp");
    return out;
}

// Our UAC: the layers as the user agent wires them, on the default message loop.
struct our_uac {
    our_uac() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        settings.local_address.ipv4 = 0x7F000001;
        transport = krel::make_shared<Sip::transport2>(network, global, settings);
        layer = std::make_unique<Sip::transaction>(transport);
        layer->message_authenticate = [](Sip::tree&) {};
        layer->response_handler = [this](Sip::transaction::id_type, krel::auto_ptr<Sip::tree> m) {
            const text_ref code = Sip::attribute(*m, "code");
            if (code == text_ref("200"))
                ++ok;
            else if (code.size() > 0 && code[0] != '1')
                ++other;
        };
        layer->response_error = [this](Sip::transaction::id_type, krel::shared_ptr<const krel::error_stack>) {
            ++other;
        };
    }
    ~our_uac() {
        layer.reset();
        transport.reset();
        network = {};
        pump.reset();
        krel::message_loop::release();
    }

    // Runs `n` transactions, `window` of them at a time (the next starts when one has its final
    // response); false unless each got its 200.
    bool run(int n, int window) {
        const int ok_before = ok;
        int started = 0;
        const auto start_more = [&] {
            while (started < n && started - (ok - ok_before) < window) {
                ++started;
                layer->start_client_transaction(options_request(uas().port, ++counter));
            }
        };
        start_more();
        while (ok - ok_before < n) {
            const int done = ok;
            if (!pump->run_until([&] { return ok > done || other > 0; }, 5000) || other > 0)
                return false;
            start_more();
        }
        return true;
    }

    std::unique_ptr<krel::message_pump> pump;
    Sip::transport_network network;
    Sip::global_info global;
    Sip::transport_settings settings;
    krel::shared_ptr<Sip::transport2> transport;
    std::unique_ptr<Sip::transaction> layer;
    int ok = 0;
    int other = 0;
    // Numbers the Call-IDs of every UAC of the run: the UAS takes a Call-ID it has seen for an old call.
    static inline int counter = 0;
};

// One run of sipp's UAC for `n` calls, `window` at a time; the seconds from its start of traffic to its
// end by its own statistics, or a negative value unless every call got its 200.
double run_sipp_uac(int n, int window) {
    const std::string stats = temp_path("uac_stats.csv");
    std::filesystem::remove(stats);
    const struct removal {
        const std::string& path;
        ~removal() { std::filesystem::remove(path); }
    } stats_removal{stats};
    const pid_t pid = spawn({"sipp",
                             "127.0.0.1:" + std::to_string(uas().port),
                             "-sf",
                             uas().uac,
                             "-i",
                             "127.0.0.1",
                             "-p",
                             std::to_string(free_udp_port()),
                             "-m",
                             std::to_string(n),
                             "-l",
                             std::to_string(window),
                             "-r",
                             "1000000",
                             "-nostdin",
                             "-trace_stat",
                             "-stf",
                             stats,
                             "-fd",
                             "3600",
                             "-timeout",
                             "30s",
                             "-timeout_error"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // The last line holds the cumulative figures; the header line names the columns.
    std::ifstream in(stats);
    std::string header, line, last;
    std::getline(in, header);
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    const auto column = [](const std::string& row, std::size_t index) {
        std::stringstream cells(row);
        std::string cell;
        for (std::size_t i = 0; i <= index && std::getline(cells, cell, ';'); ++i) {
        }
        return cell;
    };
    std::size_t successful = 0;
    {
        std::stringstream cells(header);
        std::string cell;
        for (std::size_t i = 0; std::getline(cells, cell, ';'); ++i)
            if (cell == "SuccessfulCall(C)")
                successful = i;
    }
    if (successful == 0 || std::stoi(column(last, successful)) != n)
        return -1;
    // StartTime and CurrentTime read "date<TAB>time<TAB>seconds.microseconds" since the epoch.
    const auto seconds = [](const std::string& cell) { return std::stod(cell.substr(cell.rfind('\t') + 1)); };
    return seconds(column(last, 2)) - seconds(column(last, 0));
}

// Argument: the transactions in flight at a time.
void BM_OptionsTransactions_Ours(benchmark::State& state) {
    const int window = static_cast<int>(state.range(0));
    our_uac uac;
    if (!uac.run(batch, window)) {
        state.SkipWithError("not every OPTIONS got its 200");
        return;
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!uac.run(batch, window)) {
            state.SkipWithError("not every OPTIONS got its 200");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OptionsTransactions_Ours)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

void BM_OptionsTransactions_Sipp(benchmark::State& state) {
    const int window = static_cast<int>(state.range(0));
    if (run_sipp_uac(batch, window) < 0) {
        state.SkipWithError("sipp's UAC did not get a 200 for every OPTIONS");
        return;
    }
    for (auto _ : state) {
        const double seconds = run_sipp_uac(batch, window);
        if (seconds <= 0) {
            state.SkipWithError("sipp's UAC did not get a 200 for every OPTIONS");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OptionsTransactions_Sipp)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

} // namespace
