// How long a quit takes with one account registered at kamailio on 127.0.0.1, until the process is
// gone. A round of ours starts the program on a private X server (Xvfb), waits until alice is
// registered, hands "app:?action=quit" to it through a second start and answers the confirmation;
// the span runs from that answer until the process has ended. A round of the peer's starts baresip
// registered as bob at the same kamailio and sends it "quit" over its control socket; the span runs
// from the command until the process has ended. Both sides un-register before they end: each round
// checks it (our log's NotRegistered after the intent, baresip's SIP trace of the REGISTER with
// Expires 0 and its 200). The rounds alternate, ours first; the first pair is not counted. Beside the
// time, the CPU of all our threads over the span, read from /proc until the process ends.
//
// Run by hand: softphone_desktop_bench --benchmark_filter=Quit (SOFTPHONE_QUIT_ROUNDS counted rounds
// each, default 5).
#include "app_test_support.h"
#include "pulse_test_support.h"
#include "startup_test_support.h"

#include "baresip_peer_support.h"

#include "desktop_bench_process.h"
#include "desktop_bench_program.h"
#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib defines None, Bool and Status.
#include "desktop_bench_link.h"

namespace {

using desktop_bench::Figures;
using Clock = std::chrono::steady_clock;

struct QuitWorld {
    app_test::Arguments arguments{{"softphone_quit_bench"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    x_server_test::PrivateXServer x;
    desktop_bench::LinkPeers peers{x, true};
    bool measured = false;
    std::string failure;
    Figures ours;
    Figures peer;
    int round = 0;

    std::optional<std::pair<double, double>> ourRound() {
        startup_test::ProgramHome home;
        const std::unique_ptr<startup_test::ProgramRun> program =
            desktop_bench::startRegistered(home, x.display(), peers, failure);
        if (!program)
            return std::nullopt;
        const pid_t pid = program->programPid().value_or(-1);
        const std::optional<desktop_bench::Confirmation> confirmation =
            desktop_bench::confirmationOf("app:?action=quit", home, "quit", x.display(), peers);
        if (!confirmation) {
            failure = "no confirmation of the quit link";
            return std::nullopt;
        }
        const auto cpuBefore = desktop_bench::threadsCpuNs(pid);
        auto cpuLast = cpuBefore;
        const Clock::time_point start = Clock::now();
        x_server_test::typeInto(confirmation->display, confirmation->box, "", true);
        XCloseDisplay(confirmation->display);
        while (!program->ended() && Clock::now() - start < std::chrono::seconds(30)) {
            const auto now = desktop_bench::threadsCpuNs(pid);
            if (!now.empty())
                cpuLast = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const auto lines = startup_test::logLines(home.logFile());
        if (!program->ended() || startup_test::countOf(lines, "Termination intent: quitting") != 1 ||
            startup_test::countOf(lines, "REGSTATECHANGED-WHEN-UNREGISTERING agentId=acc1, state = NotRegistered") != 1) {
            failure = "the program did not quit un-registered";
            return std::nullopt;
        }
        return std::make_pair(ms, desktop_bench::cpuMsBetween(cpuBefore, cpuLast));
    }

    std::optional<std::pair<double, double>> peerRound() {
        auto bob = std::make_unique<Sip::test::baresip_process>(
            "<sip:bob@127.0.0.1:" + std::to_string(peers.proxy->port()) + ">;auth_pass=secret;regint=600");
        if (!bob->running() || !krel_test::wait_until([&] { return bob->registered(); }, std::chrono::seconds(20))) {
            failure = "baresip did not register";
            return std::nullopt;
        }
        const Clock::time_point start = Clock::now();
        bob->control().command("quit");
        while (bob->running() && Clock::now() - start < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const std::string log = bob->log();
        // Its un-REGISTER carries the zero in the Contact's expires parameter or in an Expires header.
        std::size_t unregister = log.find("expires=0");
        if (unregister == std::string::npos)
            unregister = log.find("Expires: 0");
        if (bob->running() || unregister == std::string::npos || log.find("SIP/2.0 200 OK", unregister) == std::string::npos) {
            failure = "baresip did not quit un-registered: " + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
            return std::nullopt;
        }
        return std::make_pair(ms, 0.0);
    }

    void measure() {
        if (measured || !peers.ok)
            return;
        measured = true;
        desktop_bench::pairedRounds(
            desktop_bench::roundsFrom("SOFTPHONE_QUIT_ROUNDS", 5), [&] { return ourRound(); }, [&] { return peerRound(); },
            ours, peer);
    }
};

QuitWorld& world() {
    static QuitWorld w;
    return w;
}

void BM_QuitRegisteredToGone_Ours(benchmark::State& state) {
    QuitWorld& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.ours, &w.peer, "no peers, or no round quit un-registered on both sides: " + w.failure);
}

void BM_QuitRegisteredToGone_Baresip(benchmark::State& state) {
    QuitWorld& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.peer, nullptr, "no peers, or no round quit un-registered on both sides: " + w.failure);
}

BENCHMARK(BM_QuitRegisteredToGone_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitRegisteredToGone_Baresip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
