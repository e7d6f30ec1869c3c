// How soon a number dialled on the keypad is on the wire: the desktop program runs on a private X
// server (Xvfb) registered as alice with kamailio on 127.0.0.1, beside a baresip registered as bob
// with the same kamailio. A round of ours types "200" into the keypad's field as key events (as the
// desktop system tests do), waits as a user does before pressing the call key, and times from the
// Return key's event sent to the X server until the INVITE reaches the far side; a round of the
// peer's times from baresip's "dial sip:200@..." sent on its ctrl_tcp connection until its INVITE
// reaches the same far side. kamailio relays every new INVITE for 200 to the far side, a UDP socket of
// the benchmark's own whose kernel stamps each datagram as it arrives (SO_TIMESTAMPNS), so no
// polling loop is in either figure; the far side answers 486 and the call ends on both sides before
// the next round. The rounds alternate, ours first, and the first pair is not counted.
//
// Each INVITE is checked: its Request-URI names 200 and its From the caller of the round. Beside the
// time, the CPU of every thread of the caller's process over the same span (its threads' schedstat).
//
// Run by hand: softphone_keypad_call_bench (SOFTPHONE_KEYPAD_ROUNDS counted rounds each, default 15;
// SOFTPHONE_KEYPAD_PAUSE_MS the pause between the number and the call key, default 400;
// SOFTPHONE_KEYPAD_KEEP_LOG=<file> keeps the program's log, SOFTPHONE_KEYPAD_CALLGRIND=<file> runs it
// under callgrind, which then times nothing worth quoting; SOFTPHONE_KEYPAD_WINDOWS=<file> appends our
// counted rounds' windows there, "<start> <end>" in wall-clock seconds a line, for a profiler that
// samples the program on the wall clock (perf record -k CLOCK_REALTIME -p <pid>) to be read for them
// alone).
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

using desktop_bench::FarSide;
using desktop_bench::Figures;

using Clock = std::chrono::system_clock;

struct World {
    app_test::Arguments arguments{{"softphone_keypad_call_bench"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    x_server_test::PrivateXServer x;
    FarSide far;
    std::optional<pulse_test::PrivatePulse> pulse;
    std::optional<Sip::test::kamailio_proxy> proxy;
    std::optional<startup_test::ProgramHome> home;
    std::unique_ptr<startup_test::ProgramRun> program;
    std::unique_ptr<Sip::test::baresip_process> bob;
    Display* display = nullptr;
    Window window = None;
    pid_t programPid = -1;
    pid_t bobPid = -1;
    bool ok = false;
    bool measured = false;
    std::string failure;
    Figures ours;
    Figures peer;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
    std::pair<Clock::time_point, Clock::time_point> lastWindow;

    World() {
        if (!Sip::test::have_program("kamailio") || !Sip::test::have_program("baresip") || !pulse_test::havePulse() ||
            x.display().empty() || !far.ready())
            return;
        pulse.emplace();
        // Every new INVITE for 200 goes to the far side, whoever calls it.
        proxy.emplace("    if (is_method(\"INVITE\") && !has_totag() && $rU == \"200\") { $du = \"sip:127.0.0.1:" +
                      std::to_string(far.port()) + "\"; t_relay(); exit; }\n");
        if (!pulse->ready() || !proxy->running())
            return;
        home.emplace();
        home->provision(startup_test::accountProvisioning(proxy->port()));
        startup_test::RunOptions options = desktop_bench::onDisplay(*home, x.display(), pulse->server());
        // For a look at where the time goes: the program under callgrind, counting only from the
        // keypad's dial action inwards and the tasks of the SDK's loop (the call's set-up goes on
        // there), with the time of the system calls.
        if (const char* profile = std::getenv("SOFTPHONE_KEYPAD_CALLGRIND"))
            options.command = {"/usr/bin/valgrind", "--tool=callgrind", std::string("--callgrind-out-file=") + profile,
                               "--toggle-collect=*DialKeypad*performDialAction*", "--toggle-collect=*message_loop*run_batch*",
                               "--collect-systime=nsec", SOFTPHONE_PROGRAM};
        program = std::make_unique<startup_test::ProgramRun>(home->path(""), options);
        if (!program->waitForOutput("Application is activated\n") || !startup_test::waitUntilRegistered(*home, *program)) {
            failure = "the program did not start or register";
            return;
        }
        programPid = program->programPid().value_or(-1);
        bob = std::make_unique<Sip::test::baresip_process>("<sip:bob@127.0.0.1:" + std::to_string(proxy->port()) +
                                                           ">;auth_pass=secret;regint=600");
        if (!bob->running() || !krel_test::wait_until([&] { return bob->registered(); }, std::chrono::seconds(20))) {
            failure = "baresip did not register";
            return;
        }
        bobPid = desktop_bench::processWith(bob->dir().string()).value_or(-1);
        display = XOpenDisplay(x.display().c_str());
        if (display == nullptr ||
            !krel_test::wait_until([&] { return (window = x_server_test::largestTopLevel(display)) != None; },
                                   std::chrono::seconds(20))) {
            failure = "no window of the program";
            return;
        }
        ok = programPid > 0 && bobPid > 0;
    }
    ~World() {
        if (display != nullptr)
            XCloseDisplay(display);
    }

    std::size_t logged(const std::string& text) {
        return startup_test::countOf(startup_test::logLines(home->logFile()), text);
    }

    std::optional<FarSide::Invite> nextInvite(std::size_t before, const std::string& caller) {
        return far.nextInvite(before, caller, failure, 0);
    }

    // One call from the keypad: milliseconds and CPU milliseconds from the Return key to the INVITE.
    std::optional<std::pair<double, double>> ourRound() {
        const std::size_t before = far.invites().size();
        const std::size_t ended = logged("SIP/2.0 486 Busy Here");
        x_server_test::typeInto(display, window, "200", false);
        // A user looks at the number before pressing the call key; the key tones it started play on.
        const char* pause = std::getenv("SOFTPHONE_KEYPAD_PAUSE_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(pause ? std::atoi(pause) : 400));
        const auto cpuBefore = desktop_bench::threadsCpuNs(programPid);
        const Clock::time_point start = Clock::now();
        x_server_test::typeInto(display, window, "", true);
        const std::optional<FarSide::Invite> invite = nextInvite(before, "alice");
        const auto cpuAfter = desktop_bench::threadsCpuNs(programPid);
        // The call ends with the far side's answer; the keypad is back when the call screen has gone.
        krel_test::wait_until([&] { return logged("SIP/2.0 486 Busy Here") > ended; }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!invite)
            return std::nullopt;
        lastWindow = {start, invite->arrived};
        return std::make_pair(std::chrono::duration<double, std::milli>(invite->arrived - start).count(),
                              desktop_bench::cpuMsBetween(cpuBefore, cpuAfter));
    }

    void writeWindows(const char* file) const {
        std::FILE* out = std::fopen(file, "a");
        if (out == nullptr)
            return;
        const auto seconds = [](Clock::time_point t) {
            return std::chrono::duration<double>(t.time_since_epoch()).count();
        };
        for (const auto& [start, end] : windows)
            std::fprintf(out, "%.6f %.6f\n", seconds(start), seconds(end));
        std::fclose(out);
    }

    // One call from baresip's dial command, timed the same way.
    std::optional<std::pair<double, double>> peerRound() {
        const std::size_t before = far.invites().size();
        bob->control().forget();
        const auto cpuBefore = desktop_bench::threadsCpuNs(bobPid);
        const Clock::time_point start = Clock::now();
        bob->control().command("dial", "sip:200@127.0.0.1:" + std::to_string(proxy->port()));
        const std::optional<FarSide::Invite> invite = nextInvite(before, "bob");
        const auto cpuAfter = desktop_bench::threadsCpuNs(bobPid);
        krel_test::wait_until([&] { return bob->control().saw("CALL_CLOSED"); }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!invite)
            return std::nullopt;
        return std::make_pair(std::chrono::duration<double, std::milli>(invite->arrived - start).count(),
                              desktop_bench::cpuMsBetween(cpuBefore, cpuAfter));
    }

    void measure() {
        if (measured || !ok)
            return;
        measured = true;
        const int rounds = desktop_bench::roundsFrom("SOFTPHONE_KEYPAD_ROUNDS", 15);
        for (int i = 0; i <= rounds; ++i) {
            const auto mine = ourRound();
            const auto theirs = peerRound();
            if (i == 0 || !mine || !theirs)
                continue;
            ours.add(mine->first, mine->second);
            windows.push_back(lastWindow);
            peer.add(theirs->first, theirs->second);
        }
        if (const char* file = std::getenv("SOFTPHONE_KEYPAD_WINDOWS"))
            writeWindows(file);
        if (const char* keep = std::getenv("SOFTPHONE_KEYPAD_KEEP_LOG"))
            std::filesystem::copy_file(home->logFile(), keep, std::filesystem::copy_options::overwrite_existing);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_KeypadCallToInvite_Ours(benchmark::State& state) {
    World& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.ours, &w.peer, "no peers, or no round reached the far side on both sides: " + w.failure);
}

void BM_KeypadCallToInvite_BaresipDial(benchmark::State& state) {
    World& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.peer, nullptr, "no peers, or no round reached the far side on both sides: " + w.failure);
}

BENCHMARK(BM_KeypadCallToInvite_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeypadCallToInvite_BaresipDial)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
