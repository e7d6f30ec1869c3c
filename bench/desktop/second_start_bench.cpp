// How soon a link handed to a second start is on the wire: the desktop program runs on a private X
// server (Xvfb) registered as alice with kamailio on 127.0.0.1. A round of ours starts the program
// again with "sip:200@127.0.0.1:<port>" (the second start hands the link to the running copy over
// its socket and ends; the running copy dials it) and times from that start until the INVITE reaches
// the far side; a round of the peer's starts baresip with "-e /dial sip:200@..." (its start, its
// configuration and its dial) and times the same span. kamailio relays every new INVITE for 200 to the
// far side, a UDP socket of the benchmark's own whose kernel stamps each datagram as it arrives; the
// far side answers 486 and the call ends before the next round. The rounds alternate, ours first, and
// the first pair is not counted. Beside the time, the CPU of the running program's threads over our
// span (the second start's own is not in it; it ends within the span).
//
// Each INVITE is checked: its Request-URI names 200 and its From the caller of the round.
//
// Run by hand: softphone_desktop_bench --benchmark_filter=SecondStart (SOFTPHONE_SECOND_START_ROUNDS
// counted rounds each, default 10).
#include "app_test_support.h"
#include "pulse_test_support.h"
#include "startup_test_support.h"

#include "baresip_peer_support.h"

#include "desktop_bench_far_side.h"
#include "desktop_bench_process.h"
#include "desktop_bench_program.h"
#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

using desktop_bench::FarSide;
using desktop_bench::Figures;
using Clock = FarSide::Clock;

// 30 s of 16-bit mono silence at 8 kHz, baresip's audio source.
void writeSilence(const std::filesystem::path& path) {
    const std::uint32_t rate = 8000, bytes = rate * 30 * 2;
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    const std::string zeros(bytes, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

struct SecondStartWorld {
    app_test::Arguments arguments{{"softphone_second_start_bench"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    x_server_test::PrivateXServer x;
    FarSide far;
    std::optional<pulse_test::PrivatePulse> pulse;
    std::optional<Sip::test::kamailio_proxy> proxy;
    std::optional<startup_test::ProgramHome> home;
    std::unique_ptr<startup_test::ProgramRun> program;
    std::filesystem::path peerFolder;
    pid_t programPid = -1;
    bool ok = false;
    bool measured = false;
    std::string failure;
    Figures ours;
    Figures peer;
    int round = 0;

    SecondStartWorld() {
        if (!Sip::test::have_program("kamailio") || !Sip::test::have_program("baresip") || !pulse_test::havePulse() ||
            x.display().empty() || !far.ready())
            return;
        pulse.emplace();
        proxy.emplace("    if (is_method(\"INVITE\") && !has_totag() && $rU == \"200\") { $du = \"sip:127.0.0.1:" +
                      std::to_string(far.port()) + "\"; t_relay(); exit; }\n");
        if (!pulse->ready() || !proxy->running())
            return;
        home.emplace();
        home->provision(startup_test::accountProvisioning(proxy->port()));
        program = std::make_unique<startup_test::ProgramRun>(home->path(""), desktop_bench::onDisplay(*home, x.display(), pulse->server()));
        if (!program->waitForOutput("Application is activated\n") || !startup_test::waitUntilRegistered(*home, *program)) {
            failure = "the program did not start or register";
            return;
        }
        programPid = program->programPid().value_or(-1);
        // The peer's folder: a configuration without registration, as baresip dials from it at once.
        peerFolder = std::filesystem::path(home->path("peer"));
        std::filesystem::create_directories(peerFolder);
        writeSilence(peerFolder / "silence.wav");
        std::ofstream(peerFolder / "accounts") << "<sip:carol@127.0.0.1:" << proxy->port() << ">;regint=0\n";
        std::ofstream(peerFolder / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << Sip::test::free_udp_port()
                                             << "\nsip_trans_def udp\nnet_interface 127.0.0.1\n"
                                                "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                                                "module_app account.so\nmodule_app menu.so\naudio_source aufile,"
                                             << (peerFolder / "silence.wav").string()
                                             << "\naudio_player aufile,/dev/null\naudio_alert aufile,/dev/null\n";
        ok = programPid > 0;
    }

    std::size_t logged(const std::string& text) {
        return startup_test::countOf(startup_test::logLines(home->logFile()), text);
    }

    std::optional<FarSide::Invite> nextInvite(std::size_t before, const std::string& caller) {
        return far.nextInvite(before, caller, failure, 1);
    }

    std::optional<std::pair<double, double>> ourRound() {
        const std::size_t before = far.invites().size();
        const std::size_t ended = logged("SIP/2.0 486 Busy Here");
        startup_test::RunOptions options = desktop_bench::onDisplay(*home, x.display(), pulse->server());
        options.arguments = {"sip:200@127.0.0.1:" + std::to_string(proxy->port())};
        const std::string folder = "second-" + std::to_string(round++);
        std::filesystem::create_directories(home->path(folder));
        const auto cpuBefore = desktop_bench::threadsCpuNs(programPid);
        const Clock::time_point start = Clock::now();
        auto second = std::make_unique<startup_test::ProgramRun>(home->path(folder), options);
        const std::optional<FarSide::Invite> invite = nextInvite(before, "alice");
        const auto cpuAfter = desktop_bench::threadsCpuNs(programPid);
        (void)second->exitCode();
        krel_test::wait_until([&] { return logged("SIP/2.0 486 Busy Here") > ended; }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!invite) {
            if (failure.empty())
                failure = "no INVITE from the second start";
            return std::nullopt;
        }
        return std::make_pair(std::chrono::duration<double, std::milli>(invite->arrived - start).count(),
                              desktop_bench::cpuMsBetween(cpuBefore, cpuAfter));
    }

    std::optional<std::pair<double, double>> peerRound() {
        const std::size_t before = far.invites().size();
        const Clock::time_point start = Clock::now();
        auto carol = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{"baresip", "-f", peerFolder.string(), "-e",
                                     "/dial sip:200@127.0.0.1:" + std::to_string(proxy->port())},
            (peerFolder / "baresip.log").string());
        const std::optional<FarSide::Invite> invite = nextInvite(before, "carol");
        // Its call ends with the far side's answer; the process with its stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        carol->terminate();
        carol.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (!invite) {
            if (failure.empty())
                failure = "no INVITE from baresip";
            return std::nullopt;
        }
        return std::make_pair(std::chrono::duration<double, std::milli>(invite->arrived - start).count(), 0.0);
    }

    void measure() {
        if (measured || !ok)
            return;
        measured = true;
        desktop_bench::pairedRounds(
            desktop_bench::roundsFrom("SOFTPHONE_SECOND_START_ROUNDS", 10), [&] { return ourRound(); }, [&] { return peerRound(); },
            ours, peer);
    }
};

SecondStartWorld& world() {
    static SecondStartWorld w;
    return w;
}

void BM_SecondStartLinkToInvite_Ours(benchmark::State& state) {
    SecondStartWorld& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.ours, &w.peer, "no peers, or no round reached the far side on both sides: " + w.failure);
}

void BM_SecondStartLinkToInvite_BaresipStart(benchmark::State& state) {
    SecondStartWorld& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.peer, nullptr, "no peers, or no round reached the far side on both sides: " + w.failure);
}

BENCHMARK(BM_SecondStartLinkToInvite_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondStartLinkToInvite_BaresipStart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
