// Call set-up over UDP on 127.0.0.1: sipp's built-in UAC ("-sn uac": INVITE with a PCMU offer, ACK on
// the 200, BYE at once) calls our glue user agent, which accepts every incoming call as soon as it is
// queued (an automatic answer) with a PCMU answer on a real RTP socket, and, in the same run and at
// the same time, a headless baresip whose account answers automatically (";answermode=auto"). The time
// from each INVITE to its 200 is read from a capture on the loopback interface (dumpcap), as the
// packets crossed it, so neither sipp's own scheduling nor its statistics' resolution counts.
//
// Our user agent keeps its loop, engine, hub and device as a running softphone would, the loop waiting
// for its own work between the 20 ms steps of its device; baresip keeps its process. Both answer every
// call (sipp's exit status and one 200 to each INVITE in the capture). Run by hand:
//   siplib_call_bench --benchmark_filter=CallSetup
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../sip/sip_bench_process.h"
#include "baresip_peer_support.h"
#include "call_bench_support.h"
#include "sip_peer_support.h"

namespace {

using namespace call_bench;
using Sip::test::free_udp_port;

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("call_setup_bench_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

bool exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// sipp's UAC against 127.0.0.1:`port`, `calls` calls at `rate` a second.
pid_t startCaller(std::uint16_t port, int calls, int rate) {
    return sip_bench::spawn({"sipp", "127.0.0.1:" + std::to_string(port), "-sn", "uac", "-s", "bob", "-i",
                             "127.0.0.1", "-p", std::to_string(free_udp_port()), "-mp",
                             std::to_string(free_udp_port()), "-t", "u1", "-r", std::to_string(rate), "-m",
                             std::to_string(calls), "-l", "64", "-nostdin", "-timeout", "120s"});
}

struct setupTimes {
    std::vector<double> ms; // INVITE to 200, one per answered call
    int invites = 0;
};

// INVITE-to-200 times of the calls to each of `ports`, from the capture: the first INVITE of each
// Call-ID sent to the port and the first 200 to an INVITE sent back from it.
std::map<std::uint16_t, setupTimes> setupTimesOf(const std::string& pcap, const std::vector<std::uint16_t>& ports) {
    const auto listed = [&](std::uint16_t p) { return std::count(ports.begin(), ports.end(), p) > 0; };
    std::map<std::uint16_t, std::map<std::string, std::pair<double, double>>> byPort;
    for (const sip_bench::WireMessage& m : sip_bench::readCapture(pcap, ports)) {
        if (m.method == "INVITE" && listed(m.to)) {
            auto& times = byPort[m.to][m.callId];
            if (times.first == 0)
                times.first = m.time;
        } else if (m.status == "200" && m.cseqMethod == "INVITE" && listed(m.from)) {
            auto& times = byPort[m.from][m.callId];
            if (times.second == 0)
                times.second = m.time;
        }
    }
    std::map<std::uint16_t, setupTimes> result;
    for (const auto& [port, calls] : byPort) {
        setupTimes& r = result[port];
        for (const auto& [id, times] : calls) {
            if (times.first == 0)
                continue;
            ++r.invites;
            if (times.second > times.first)
                r.ms.push_back((times.second - times.first) * 1000.0);
        }
    }
    return result;
}

// Arguments: the number of calls to each answerer and sipp's rate (calls a second).
void BM_CallSetup(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    for (auto _ : state) {
        Loop loop;
        const std::string opener = Sip::test::write_scenario("call_setup_opener.xml",
                                                             Sip::test::uas_scenario("OPTIONS", "200"));
        Sip::test::sipp_process openerPeer(
            {"-sf", opener, "-i", "127.0.0.1", "-m", "1", "-t", "u1", "-nostdin", "-timeout", "20s"});
        const std::uint16_t ourPort = free_udp_port();
        Account ours("bob", 1000, ourPort, openerPeer.port(), answering(Security::Plain, {0}));
        widenPortRange(ours, 64);
        RealTimeDriver driver(loop, {&ours});
        // The engine opens its socket with its first request; sipp answers that OPTIONS once.
        krel::auto_ptr<::Sip::Shared::ClientRequestId> probe =
            ::Sip::test::send_to_bob(ours.agent->core().engine(), "OPTIONS");
        if (!driver.runUntil([&] { return openerPeer.exited(); }, 10000)) {
            state.SkipWithError("the opening OPTIONS was not answered");
            return;
        }
        std::filesystem::remove(opener);

        Sip::test::baresip_options options;
        options.account = "<sip:bob@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU";
        options.extraConfig = "call_max_calls 64\n";
        Sip::test::baresip_process peer(options);
        if (!peer.running()) {
            state.SkipWithError("baresip did not start");
            return;
        }

        const std::string pcap = tempPath("setup.pcapng");
        sip_bench::Capture capture(pcap, {ourPort, peer.sipPort()});
        const bool capturing = driver.runUntil([&] { return capture.started(); }, 10000);
        driver.runFor(300);
        if (!capturing) {
            state.SkipWithError("dumpcap did not start");
            return;
        }

        const pid_t toOurs = startCaller(ourPort, calls, rate);
        const pid_t toPeer = startCaller(peer.sipPort(), calls, rate);
        int ourStatus = -1, peerStatus = -1;
        bool oursDone = false, peerDone = false;
        const bool finished = driver.runUntil(
            [&] {
                dropEndedCalls(ours);
                oursDone = oursDone || exited(toOurs, ourStatus);
                peerDone = peerDone || exited(toPeer, peerStatus);
                return oursDone && peerDone;
            },
            calls * 1000 / rate + 60000);
        driver.runFor(300);
        capture.stop(0);
        for (const auto& [pid, done] : {std::pair{toOurs, oursDone}, std::pair{toPeer, peerDone}})
            if (!done) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        if (!finished) {
            state.SkipWithError("sipp did not finish");
            return;
        }

        std::map<std::uint16_t, setupTimes> times = setupTimesOf(pcap, {ourPort, peer.sipPort()});
        // CALL_BENCH_KEEP_CAPTURE set: the capture stays for a look at each exchange.
        if (std::getenv("CALL_BENCH_KEEP_CAPTURE"))
            std::fprintf(stderr, "capture %s: ours on port %u, baresip on %u\n", pcap.c_str(), ourPort,
                         peer.sipPort());
        else
            std::filesystem::remove(pcap);
        const setupTimes& o = times[ourPort];
        const setupTimes& b = times[peer.sipPort()];
        state.counters["ours_median_ms"] = quantile(o.ms, 0.5);
        state.counters["ours_p90_ms"] = quantile(o.ms, 0.9);
        state.counters["baresip_median_ms"] = quantile(b.ms, 0.5);
        state.counters["baresip_p90_ms"] = quantile(b.ms, 0.9);
        state.counters["median_ratio"] = quantile(o.ms, 0.5) / quantile(b.ms, 0.5);
        state.counters["ours_answered"] = static_cast<double>(o.ms.size());
        state.counters["baresip_answered"] = static_cast<double>(b.ms.size());
        if (WEXITSTATUS(ourStatus) != 0 || WEXITSTATUS(peerStatus) != 0 || static_cast<int>(o.ms.size()) != calls ||
            static_cast<int>(b.ms.size()) != calls) {
            state.SkipWithError(("not every call was answered: sipp exit " + std::to_string(WEXITSTATUS(ourStatus)) +
                                 " (ours), " + std::to_string(WEXITSTATUS(peerStatus)) + " (baresip); 200s " +
                                 std::to_string(o.ms.size()) + " and " + std::to_string(b.ms.size()) + " of " +
                                 std::to_string(calls))
                                    .c_str());
            return;
        }
    }
}

BENCHMARK(BM_CallSetup)->Args({200, 10})->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
