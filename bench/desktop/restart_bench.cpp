// How long a restart takes until the new copy's window is on the screen, beside a first start of the
// same build over the same profile. A restart round starts the program on a private X server (Xvfb)
// registered as alice at kamailio on 127.0.0.1, hands "app:restart" to it through a second start and
// answers the confirmation; the span runs from that answer until the X server maps a top-level
// window of another process than the one restarted (its _NET_WM_PID), which is the new copy's. The
// first-start round then starts the program afresh in the same home, once the new copy is ended,
// and its span runs from just before the process is made until its first top-level window is
// mapped. No window manager runs, so a top-level window is a child of the root, and its MapNotify
// is the moment it shows. The rounds alternate, restart first; the first pair is not counted.
// Beside the time, the CPU of every thread of the copies in the span (the ending copy's read until
// it is gone, the new one's at its window's mapping).
//
// Run by hand: softphone_restart_bench (SOFTPHONE_RESTART_ROUNDS counted rounds, default 5).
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
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/select.h>

// Last: Xlib defines None, Bool and Status.
#include "desktop_bench_link.h"
#include <X11/Xatom.h>

namespace {

using desktop_bench::Figures;
using Clock = std::chrono::steady_clock;

// The window's _NET_WM_PID, or 0.
pid_t windowPid(Display* display, Window window) {
    const Atom property = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 32 && items == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// Watches the root window's children being mapped, from the moment it is made.
class MapWatch {
public:
    explicit MapWatch(const std::string& display) : _display(XOpenDisplay(display.c_str())) {
        if (_display != nullptr) {
            XSelectInput(_display, DefaultRootWindow(_display), SubstructureNotifyMask);
            XSync(_display, False);
        }
    }
    ~MapWatch() {
        if (_display != nullptr)
            XCloseDisplay(_display);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // Waits for a top-level window whose process `wanted` accepts to be mapped; returns when it was
    // (the moment its event was read), or none at the deadline. `whileWaiting` runs between events.
    template <class Wanted, class Between>
    std::optional<Clock::time_point> waitForMap(Wanted&& wanted, Between&& whileWaiting, std::chrono::seconds limit) {
        if (_display == nullptr)
            return std::nullopt;
        const Clock::time_point deadline = Clock::now() + limit;
        const int fd = ConnectionNumber(_display);
        while (Clock::now() < deadline) {
            while (XPending(_display) > 0) {
                XEvent event{};
                XNextEvent(_display, &event);
                if (event.type != MapNotify || event.xmap.override_redirect)
                    continue;
                const Clock::time_point at = Clock::now();
                if (wanted(windowPid(_display, event.xmap.window)))
                    return at;
            }
            whileWaiting();
            fd_set read;
            FD_ZERO(&read);
            FD_SET(fd, &read);
            timeval pause{0, 2000};
            (void)::select(fd + 1, &read, nullptr, nullptr, &pause);
        }
        return std::nullopt;
    }

private:
    Display* _display;
};

// Ends a copy the bench did not start itself (the restarted one), by its process id.
void endProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!krel_test::wait_until([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
        ::kill(pid, SIGKILL);
}

struct RestartWorld {
    app_test::Arguments arguments{{"softphone_restart_bench"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    x_server_test::PrivateXServer x;
    desktop_bench::LinkPeers peers{x, false};
    bool measured = false;
    std::string failure;
    Figures restarts;
    Figures starts;
    // The home of the last restart, where the first start that follows it runs.
    std::unique_ptr<startup_test::ProgramHome> home;

    std::optional<std::pair<double, double>> restartRound() {
        home = std::make_unique<startup_test::ProgramHome>();
        const std::unique_ptr<startup_test::ProgramRun> program =
            desktop_bench::startRegistered(*home, x.display(), peers, failure);
        if (!program)
            return std::nullopt;
        const pid_t old = program->programPid().value_or(-1);
        const std::optional<desktop_bench::Confirmation> confirmation =
            desktop_bench::confirmationOf("app:restart", *home, "restart", x.display(), peers);
        if (!confirmation) {
            failure = "no confirmation of the restart link";
            return std::nullopt;
        }
        MapWatch watch(x.display());
        const auto oldBefore = desktop_bench::threadsCpuNs(old);
        auto oldLast = oldBefore;
        pid_t copy = 0;
        const Clock::time_point start = Clock::now();
        x_server_test::typeInto(confirmation->display, confirmation->box, "", true);
        XCloseDisplay(confirmation->display);
        const std::optional<Clock::time_point> shown = watch.waitForMap(
            [&](pid_t pid) {
                if (pid <= 0 || pid == old)
                    return false;
                copy = pid;
                return true;
            },
            [&] {
                const auto now = desktop_bench::threadsCpuNs(old);
                if (!now.empty())
                    oldLast = now;
            },
            std::chrono::seconds(30));
        const double copyCpu = copy > 0 ? desktop_bench::cpuMsBetween({}, desktop_bench::threadsCpuNs(copy)) : 0;
        const bool oldEnded = program->waitForEnd(std::chrono::seconds(20));
        if (copy > 0)
            endProcess(copy);
        if (!shown || !oldEnded || program->exitCode() != 0) {
            failure = "the restart showed no new window, or the old copy did not end";
            return std::nullopt;
        }
        const double ms = std::chrono::duration<double, std::milli>(*shown - start).count();
        return std::make_pair(ms, desktop_bench::cpuMsBetween(oldBefore, oldLast) + copyCpu);
    }

    std::optional<std::pair<double, double>> firstStartRound() {
        if (!home) {
            failure = "no home of a restart to start in";
            return std::nullopt;
        }
        MapWatch watch(x.display());
        const Clock::time_point start = Clock::now();
        auto program = std::make_unique<startup_test::ProgramRun>(
            home->path(""), desktop_bench::onDisplay(*home, x.display(), peers.pulse->server()));
        const pid_t pid = program->programPid().value_or(-1);
        double cpu = 0;
        const std::optional<Clock::time_point> shown = watch.waitForMap(
            [&](pid_t mapped) {
                if (mapped != pid)
                    return false;
                cpu = desktop_bench::cpuMsBetween({}, desktop_bench::threadsCpuNs(pid));
                return true;
            },
            [] {}, std::chrono::seconds(30));
        program.reset();
        home.reset();
        if (!shown) {
            failure = "the first start showed no window";
            return std::nullopt;
        }
        return std::make_pair(std::chrono::duration<double, std::milli>(*shown - start).count(), cpu);
    }

    void measure() {
        if (measured || !peers.ok)
            return;
        measured = true;
        desktop_bench::pairedRounds(
            desktop_bench::roundsFrom("SOFTPHONE_RESTART_ROUNDS", 5), [&] { return restartRound(); },
            [&] { return firstStartRound(); }, restarts, starts);
    }
};

RestartWorld& world() {
    static RestartWorld w;
    return w;
}

void BM_RestartToNewWindow(benchmark::State& state) {
    RestartWorld& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.restarts, nullptr, "no peers, or no round restarted into a window: " + w.failure);
    if (!w.restarts.ms.empty() && !w.starts.ms.empty())
        state.counters["ratio_to_first_start"] = desktop_bench::median(w.restarts.ms) / desktop_bench::median(w.starts.ms);
}

void BM_FirstStartToWindow(benchmark::State& state) {
    RestartWorld& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.starts, nullptr, "no peers, or no round restarted into a window: " + w.failure);
}

BENCHMARK(BM_RestartToNewWindow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstStartToWindow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
