// A sustained load of OPTIONS over UDP on 127.0.0.1: sipp's UAC sends them at a fixed rate (each a
// transaction of its own, retransmitted by sipp until answered or given up) to our user agent, and, in
// the same run, the same load to kamailio answering every OPTIONS statefully (tm's t_reply, which keeps
// each transaction to absorb retransmissions as ours does). Measured for each: the share of sipp's
// calls answered with a 200 (from sipp's statistics), the CPU time of the answering process per
// request (ours: this process; kamailio: all of its processes, from /proc), and, for ours, the heap in
// use and the resident size second by second, through the load and the 35 s after it in which Timer J
// ends what the load left (written to standard error).
//
// Our user agent keeps its loop, transport and engine across runs as a running softphone would, its
// loop waiting for its own work between samples; kamailio keeps its processes. Our CPU figure holds the
// 35 s after the load (Timer J's work), kamailio's the 6 s after it (tm's wait timer); "load_only" is
// ours up to sipp's exit. Neither side's figure includes sipp's own CPU. Run by hand:
//   siplib_sip_bench --benchmark_filter=OptionsLoad
//
// The flood (`OptionsFlood`): sipp at 20,000 OPTIONS a second for 10 s, more than either side answers
// on its one thread, at each side in turn. Measured from /proc, through the flood and the 35 s after
// sipp's exit: the resident memory's peak growth over its idle figure, its growth at sipp's exit and at
// the end, and the CPU time of every thread (ours: this process; kamailio: all its processes). For
// kamailio the resident figure is the sum of its processes' proportional sizes (Pss), so that its
// shared memory counts once.
//   siplib_sip_bench --benchmark_filter=OptionsFlood
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "sip_bench_process.h"

namespace {

using sip_bench::spawn;
using sip_bench::cpuMicroseconds;
using sip_bench::residentBytes;
using sip_bench::selfCpu;

using namespace Sip;
namespace ll = krel::network::low_latency;
using Sip::test::free_udp_port;

// Time after the load for Timer J (32 s) to end every transaction it left.
constexpr int drainSeconds = 35;

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("sip_options_load_bench_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

std::int64_t heapInUse() { return static_cast<std::int64_t>(::mallinfo2().uordblks); }

// Calls `visit` with the /proc folder and the stat fields after the parent's id of `root` and of each
// of its children (kamailio's workers are children of its first process).
template <class Visit> void forProcessTree(pid_t root, Visit visit) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long long ppid = 0;
        fields >> state >> ppid;
        if (std::stoll(name) == root || ppid == root)
            visit(entry.path(), fields);
    }
}

// The CPU time of a process and of its children.
std::int64_t processTreeCpu(pid_t root) {
    const long tick = ::sysconf(_SC_CLK_TCK);
    std::int64_t total = 0;
    forProcessTree(root, [&](const std::filesystem::path&, std::istringstream& fields) {
        long long skip = 0, utime = 0, stime = 0;
        for (int i = 0; i < 9; ++i)
            fields >> skip;
        fields >> utime >> stime;
        total += (utime + stime) * 1000000LL / tick;
    });
    return total;
}

// Each call is one OPTIONS and its 200; sipp retransmits it on its own timer until the 200 comes or
// it gives up, and counts the call failed then.
const char* const loadScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options load">
<send retrans="500"><![CDATA[

OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
Max-Forwards: 70
To: <sip:alice@example.com>
From: <sip:load@[local_ip]:[local_port]>;tag=[pid]l[call_number]
Call-ID: [call_id]
CSeq: 1 OPTIONS
Contact: <sip:load@[local_ip]:[local_port]>
Accept: application/sdp
Content-Length: 0

]]></send>
<recv response="200" />
</scenario>
)";

struct loadResult {
    long long created = 0;
    long long answered = 0;
    std::int64_t cpu = 0;
};

// The last line of sipp's statistics file: its cumulative counts of calls created and answered.
bool readSippStatistics(const std::string& path, loadResult& out) {
    std::ifstream in(path);
    std::string header, line, last;
    if (!std::getline(in, header))
        return false;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    if (last.empty())
        return false;
    const auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::string field;
        std::istringstream in(s);
        while (std::getline(in, field, ';'))
            out.push_back(field);
        return out;
    };
    const std::vector<std::string> names = split(header), values = split(last);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i] == "TotalCallCreated")
            out.created = std::stoll(values[i]);
        else if (names[i] == "SuccessfulCall(C)")
            out.answered = std::stoll(values[i]);
    }
    return out.created > 0;
}

// Starts sipp's UAC against `port` for `rate` calls a second during `seconds`.
pid_t startLoad(std::uint16_t port, int rate, int seconds, const std::string& statistics) {
    const std::string scenario = tempPath("load.xml");
    std::ofstream(scenario) << loadScenario;
    std::filesystem::remove(statistics);
    return spawn({"sipp", "127.0.0.1:" + std::to_string(port), "-sf", scenario, "-i", "127.0.0.1", "-p",
                  std::to_string(free_udp_port()), "-t", "u1", "-r", std::to_string(rate), "-m",
                  std::to_string(rate * seconds), "-l", "1000000", "-nostdin", "-trace_stat", "-stf", statistics,
                  "-fd", "1", "-timeout", std::to_string(seconds + 60) + "s"});
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Our user agent, listening on a port of its own: its UDP channel is opened by an OPTIONS of its own to
// a sipp that answers it once, and takes every datagram from 127.0.0.1 after that.
struct ourAgent {
    ourAgent() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        port = free_udp_port();
        const std::uint16_t opener = free_udp_port();
        const std::string scenario = tempPath("opener.xml");
        std::ofstream(scenario) << Sip::test::uas_scenario("OPTIONS", "200");
        const pid_t sipp = spawn({"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(opener), "-m",
                                  "1", "-t", "u1", "-nostdin", "-timeout", "20s"});
        Sip::test::wait_for_port(SOCK_DGRAM, opener);

        Settings s;
        s.AccountId = "load";
        s.UserName = "alice";
        s.Domain = "example.com";
        tree& route = s.RouteSet.add_node(shared_name("Route"));
        tree& uri = route.add_node(shared_name("Uri"));
        set_attribute(uri, "scheme", "sip");
        set_attribute(uri, "host", "127.0.0.1");
        const std::string openerPort = std::to_string(opener);
        set_attribute(uri, "port", krel::array_const_ref<char>(std::string_view(openerPort)));
        set_attribute(uri, "transport", "udp");
        child_add(uri, "Params").attributes.set(shared_name("lr"), krel::stable_array<char>());
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        s.Optional_.TransportLayer_.LocalAddress.port = port;
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        ua = std::make_unique<UserAgent>(nullptr, global, std::move(network),
                                         krel::auto_ptr<Settings>(new Settings(std::move(s))), "Bench");
        Shared& e = ua->engine();
        krel::auto_ptr<tree> request = e.newRequest("OPTIONS");
        set_attribute(*request, "uri", "sip:bob@example.com");
        tree& headers = child_add(*request, "Headers");
        Uri bob;
        bob.user = "bob";
        bob.host = "example.com";
        bob.writeNameAddr(child_add(headers, "To"), "sip");
        child_add(headers, "Call-ID").data = krel::stable_array<char>(e.newCallId().view());
        probe = e.writeClientRequest(e.currentRouteSet(), std::move(request), [] { return 1u; }, {}, {});
        if (!pump->run_until([&] { return exited(sipp); }, 20000))
            throw std::runtime_error("the opening OPTIONS was not answered");
        std::filesystem::remove(scenario);
    }

    global_info global;
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<UserAgent> ua;
    krel::auto_ptr<Shared::ClientRequestId> probe;
    std::uint16_t port = 0;
};

ourAgent& ours() {
    static ourAgent a;
    return a;
}

struct kamailioServer {
    kamailioServer() : port(free_udp_port()), process("options_load") {
        // One worker, as our user agent answers on one thread.
        process.start("#!KAMAILIO\ndebug=0\nlog_stderror=yes\nchildren=1\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
                          std::to_string(port) +
                          "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                          "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"textops.so\"\n"
                          "request_route {\n    if (is_method(\"OPTIONS\")) {\n"
                          "        if (!t_newtran()) { sl_reply_error(); exit; }\n"
                          "        t_reply(\"200\", \"OK\");\n        exit;\n    }\n"
                          "    sl_send_reply(\"404\", \"Not Here\");\n}\n",
                      256);
        if (!process.wait_for({{SOCK_DGRAM, port}}))
            throw std::runtime_error("kamailio did not start");
        std::ifstream pidFile(process.folder() / "kamailio.pid");
        pidFile >> pid;
        if (pid <= 0)
            throw std::runtime_error("kamailio wrote no process id");
    }
    std::uint16_t port;
    Sip::test::kamailio_process process;
    pid_t pid = 0;
};

kamailioServer& kamailio() {
    static kamailioServer k;
    return k;
}

void report(benchmark::State& state, const loadResult& r) {
    state.counters["answered_pct"] = 100.0 * static_cast<double>(r.answered) / static_cast<double>(r.created);
    state.counters["requests"] = static_cast<double>(r.created);
    state.counters["cpu_us_per_request"] = static_cast<double>(r.cpu) / static_cast<double>(r.created);
}

// Arguments: the rate (OPTIONS a second) and the length of the load in seconds.
void BM_OptionsLoad_Ours(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    ourAgent& a = ours();
    const std::string statistics = tempPath("ours.csv");
    for (auto _ : state) {
        std::fprintf(stderr, "ours at %d/s: second, heap in use (KiB), resident (KiB)\n", rate);
        const std::int64_t heapBefore = heapInUse();
        std::int64_t heapPeak = heapBefore;
        const auto started = std::chrono::steady_clock::now();
        const std::int64_t cpuStart = selfCpu();
        std::int64_t cpuAtLoadEnd = 0;
        const pid_t sipp = startLoad(a.port, rate, seconds, statistics);
        int sampled = -1;
        const auto sample = [&] {
            const int now = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
            if (now == sampled)
                return;
            sampled = now;
            const std::int64_t heap = heapInUse();
            heapPeak = std::max(heapPeak, heap);
            std::fprintf(stderr, "%d %lld %lld\n", now, static_cast<long long>(heap / 1024),
                         static_cast<long long>(residentBytes() / 1024));
        };
        // The loop runs in slices of 200 ms, between which the samples are taken and sipp's exit looked
        // at: within a slice it waits for its own work only, as a running user agent's loop does.
        const auto deadline = started + std::chrono::seconds(seconds + 90);
        while (!exited(sipp)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(sipp, SIGKILL);
                ::waitpid(sipp, nullptr, 0);
                state.SkipWithError("sipp did not finish");
                return;
            }
            a.pump->run_for(200);
            sample();
        }
        cpuAtLoadEnd = selfCpu();
        for (int slice = 0; slice < drainSeconds * 5; ++slice) {
            a.pump->run_for(200);
            sample();
        }
        loadResult r;
        if (!readSippStatistics(statistics, r)) {
            state.SkipWithError("sipp wrote no statistics");
            return;
        }
        // The drain's CPU (Timer J ending the load's transactions) belongs to the requests too.
        r.cpu = selfCpu() - cpuStart;
        report(state, r);
        state.counters["cpu_us_per_request_load_only"] =
            static_cast<double>(cpuAtLoadEnd - cpuStart) / static_cast<double>(r.created);
        state.counters["heap_peak_growth_KiB"] = static_cast<double>(heapPeak - heapBefore) / 1024.0;
        state.counters["heap_left_after_drain_KiB"] = static_cast<double>(heapInUse() - heapBefore) / 1024.0;
    }
    std::filesystem::remove(statistics);
}

void BM_OptionsLoad_Kamailio(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    kamailioServer& k = kamailio();
    const std::string statistics = tempPath("kamailio.csv");
    for (auto _ : state) {
        const std::int64_t cpuStart = processTreeCpu(k.pid);
        const pid_t sipp = startLoad(k.port, rate, seconds, statistics);
        int status = 0;
        ::waitpid(sipp, &status, 0);
        // tm's wait timer (5 s) ends its transactions after the load.
        ::sleep(6);
        loadResult r;
        if (!readSippStatistics(statistics, r)) {
            state.SkipWithError("sipp wrote no statistics");
            return;
        }
        r.cpu = processTreeCpu(k.pid) - cpuStart;
        report(state, r);
    }
    std::filesystem::remove(statistics);
}

// The CPU time of this process's threads, from /proc.
std::int64_t ownCpu() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000000LL / ::sysconf(_SC_CLK_TCK);
}

// The proportional resident size (Pss) of a process and of its children, in bytes.
std::int64_t processTreePss(pid_t root) {
    std::int64_t total = 0;
    forProcessTree(root, [&](const std::filesystem::path& folder, std::istringstream&) {
        std::ifstream rollup(folder / "smaps_rollup");
        std::string key;
        long long kib = 0;
        while (rollup >> key)
            if (key == "Pss:" && rollup >> kib) {
                total += kib * 1024;
                break;
            }
    });
    return total;
}

// This process's anonymous resident memory (its heap and stacks, not the pages of its program and
// libraries that the flood touched for the first time), in bytes.
std::int64_t anonymousResident() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key)
        if (key == "RssAnon:") {
            long long kib = 0;
            in >> kib;
            return kib * 1024;
        }
    return 0;
}

struct floodFigures {
    std::int64_t idle = 0;
    std::int64_t peak = 0;
    std::int64_t atExit = 0;
    std::int64_t after = 0;
};

// Runs the flood at `port` and samples `resident` every 200 ms through it and the drain after sipp's
// exit, `wait(ms)` standing for the time between samples (ours runs its loop then, kamailio's side
// sleeps). False when sipp does not finish.
template <class Resident, class Wait>
bool runFlood(std::uint16_t port, int rate, int seconds, const std::string& statistics, Resident resident,
              Wait wait, floodFigures& f) {
    f.idle = f.peak = resident();
    const pid_t sipp = startLoad(port, rate, seconds, statistics);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 90);
    while (!exited(sipp)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(sipp, SIGKILL);
            ::waitpid(sipp, nullptr, 0);
            return false;
        }
        wait(200);
        f.peak = std::max(f.peak, resident());
    }
    f.atExit = resident();
    for (int slice = 0; slice < drainSeconds * 5; ++slice) {
        wait(200);
        f.peak = std::max(f.peak, resident());
    }
    f.after = resident();
    return true;
}

void reportFlood(benchmark::State& state, const loadResult& r, const floodFigures& f) {
    report(state, r);
    constexpr double mib = 1024.0 * 1024.0;
    state.counters["idle_MiB"] = static_cast<double>(f.idle) / mib;
    state.counters["peak_growth_MiB"] = static_cast<double>(f.peak - f.idle) / mib;
    state.counters["growth_at_sipp_exit_MiB"] = static_cast<double>(f.atExit - f.idle) / mib;
    state.counters["growth_after_drain_MiB"] = static_cast<double>(f.after - f.idle) / mib;
    state.counters["cpu_s"] = static_cast<double>(r.cpu) / 1e6;
}

void BM_OptionsFlood_Ours(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    ourAgent& a = ours();
    transaction& layer = a.ua->engine().transactionLayer();
    const std::string statistics = tempPath("flood_ours.csv");
    for (auto _ : state) {
        a.pump->run_for(500);
        layer.reset_server_peak();
        const std::uint64_t refused = layer.requests_refused();
        const std::uint64_t endedEarly = layer.servers_ended_early();
        const std::int64_t anonIdle = anonymousResident();
        const std::int64_t cpuStart = ownCpu();
        floodFigures f;
        if (!runFlood(a.port, rate, seconds, statistics, residentBytes, [&](int ms) { a.pump->run_for(ms); }, f)) {
            state.SkipWithError("sipp did not finish");
            return;
        }
        loadResult r;
        if (!readSippStatistics(statistics, r)) {
            state.SkipWithError("sipp wrote no statistics");
            return;
        }
        r.cpu = ownCpu() - cpuStart;
        reportFlood(state, r, f);
        state.counters["anon_growth_after_drain_MiB"] = static_cast<double>(anonymousResident() - anonIdle) / 1048576.0;
        state.counters["server_transactions_peak"] = layer.server_peak();
        state.counters["refused_503"] = static_cast<double>(layer.requests_refused() - refused);
        state.counters["ended_early"] = static_cast<double>(layer.servers_ended_early() - endedEarly);
    }
    std::filesystem::remove(statistics);
}

void BM_OptionsFlood_Kamailio(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    kamailioServer& k = kamailio();
    const std::string statistics = tempPath("flood_kamailio.csv");
    for (auto _ : state) {
        const std::int64_t cpuStart = processTreeCpu(k.pid);
        floodFigures f;
        if (!runFlood(k.port, rate, seconds, statistics, [&] { return processTreePss(k.pid); },
                      [](int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }, f)) {
            state.SkipWithError("sipp did not finish");
            return;
        }
        loadResult r;
        if (!readSippStatistics(statistics, r)) {
            state.SkipWithError("sipp wrote no statistics");
            return;
        }
        r.cpu = processTreeCpu(k.pid) - cpuStart;
        reportFlood(state, r, f);
    }
    std::filesystem::remove(statistics);
}

BENCHMARK(BM_OptionsFlood_Ours)->Args({20000, 10})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_OptionsFlood_Kamailio)->Args({20000, 10})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_OptionsLoad_Ours)->Args({400, 30})->Args({2000, 30})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_OptionsLoad_Kamailio)->Args({400, 30})->Args({2000, 30})->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
