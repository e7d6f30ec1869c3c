// How soon an incoming call is announced: kamailio on 127.0.0.1 forks one INVITE from a calling
// baresip (bob) to the two contacts of alice, the desktop program and a second baresip, and the
// round measures, from the dial command, the moment the program's Notify reaches the session bus of
// python3-dbusmock's notification daemon beside the moment the second baresip reports its
// "CALL_INCOMING" on its ctrl_tcp connection. The Notify's moment is the bus's: dbus-monitor in
// profile mode stamps each Notify as the bus hands it over (wall-clock time, as the start is taken
// too), so neither the daemon's Python nor a polling loop is in that figure; the baresip event is
// read by a loop that polls its connection. The caller then hangs up and the round ends when the
// program has closed its notification and the baresip the call.
//
// The program runs offscreen with a private PulseAudio and the private session bus of the daemon;
// the first round is not counted.
//
// Run by hand: softphone_incoming_notify_bench (SOFTPHONE_INCOMING_ROUNDS counted rounds, default 10).
#include "app_test_support.h"
#include "pulse_test_support.h"
#include "startup_test_support.h"
#include "toast_test_support.h"

#include "baresip_peer_support.h"

#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using desktop_bench::median;
using desktop_bench::report;

using Clock = std::chrono::system_clock;

// dbus-monitor --profile on the bus, for the Notify calls: each line "mc\t<seconds>.<microseconds>\t...".
class NotifyMonitor {
public:
    explicit NotifyMonitor(const std::string& address) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::close(pipeFds[0]);
            ::execlp("dbus-monitor", "dbus-monitor", "--address", address.c_str(), "--profile",
                     "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        _fd = pipeFds[0];
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~NotifyMonitor() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_fd >= 0)
            ::close(_fd);
    }
    bool running() const { return _fd >= 0 && _pid > 0; }
    // The stamps of the Notify calls seen so far, in order.
    const std::vector<Clock::time_point>& stamps() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(_fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
        for (std::size_t end; (end = _buffer.find('\n')) != std::string::npos;) {
            const std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            if (line.rfind("mc\t", 0) != 0 || line.find("\tNotify") == std::string::npos)
                continue;
            const double seconds = std::strtod(line.c_str() + 3, nullptr);
            _stamps.push_back(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(seconds))));
        }
        return _stamps;
    }

private:
    pid_t _pid = -1;
    int _fd = -1;
    std::string _buffer;
    std::vector<Clock::time_point> _stamps;
};

struct World {
    app_test::Arguments arguments{{"softphone_incoming_notify_bench"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    std::optional<pulse_test::PrivatePulse> pulse;
    std::optional<Sip::test::kamailio_proxy> proxy;
    std::optional<toast_test::PrivateBus> bus;
    std::optional<toast_test::NotificationServer> server;
    std::optional<startup_test::ProgramHome> home;
    std::unique_ptr<startup_test::ProgramRun> program;
    std::unique_ptr<Sip::test::baresip_process> bob;
    std::unique_ptr<Sip::test::baresip_process> otherAlice;
    std::unique_ptr<NotifyMonitor> monitor;
    bool ok = false;
    bool measured = false;
    std::vector<double> ours;
    std::vector<double> peer;

    World() {
        if (!Sip::test::have_program("kamailio") || !Sip::test::have_program("baresip") ||
            !toast_test::dbusmockAvailable() || !pulse_test::havePulse())
            return;
        pulse.emplace();
        proxy.emplace();
        if (!pulse->ready() || !proxy->running())
            return;
        bus.emplace();
        server.emplace(*bus);
        monitor = std::make_unique<NotifyMonitor>(bus->address);
        home.emplace();
        home->provision(startup_test::accountProvisioning(proxy->port(),
                                                          "<prop name=\"incomingCallDisplayMode\" default=\"notification\"/>"));
        startup_test::RunOptions options;
        options.environment = home->environment();
        options.environment["QT_QPA_PLATFORM"] = "offscreen";
        options.environment["PULSE_SERVER"] = pulse->server();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address;
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS"};
        program = std::make_unique<startup_test::ProgramRun>(home->path(""), options);
        if (!program->waitForOutput("Application is activated\n") || !startup_test::waitUntilRegistered(*home, *program))
            return;
        const std::string registrar = "127.0.0.1:" + std::to_string(proxy->port());
        otherAlice = std::make_unique<Sip::test::baresip_process>("<sip:alice@" + registrar + ">;auth_pass=secret;regint=600");
        bob = std::make_unique<Sip::test::baresip_process>("<sip:bob@" + registrar + ">;auth_pass=secret;regint=600");
        ok = monitor->running() && otherAlice->running() && bob->running() &&
             krel_test::wait_until([&] { return otherAlice->registered() && bob->registered(); }, std::chrono::seconds(20));
    }

    // One forked call; the two announcement times in milliseconds after the dial command.
    std::optional<std::pair<double, double>> round() {
        const std::size_t notified = monitor->stamps().size();
        const std::size_t closed = server->closeCalls().size();
        otherAlice->control().forget();
        bob->control().forget();
        const Clock::time_point start = Clock::now();
        bob->control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy->port()));
        std::optional<Clock::time_point> ourTime;
        std::optional<Clock::time_point> peerTime;
        const Clock::time_point deadline = start + std::chrono::seconds(10);
        while ((!ourTime || !peerTime) && Clock::now() < deadline) {
            if (!peerTime && otherAlice->control().saw("CALL_INCOMING"))
                peerTime = Clock::now();
            if (!ourTime && monitor->stamps().size() > notified)
                ourTime = monitor->stamps()[notified];
        }
        bob->control().command("hangup");
        krel_test::wait_until(
            [&] { return server->closeCalls().size() > closed && otherAlice->control().saw("CALL_CLOSED"); },
            std::chrono::seconds(10));
        if (!ourTime || !peerTime)
            return std::nullopt;
        const auto ms = [&](Clock::time_point at) { return std::chrono::duration<double, std::milli>(at - start).count(); };
        return std::make_pair(ms(*ourTime), ms(*peerTime));
    }

    void measure() {
        if (measured || !ok)
            return;
        measured = true;
        const int rounds = desktop_bench::roundsFrom("SOFTPHONE_INCOMING_ROUNDS", 10);
        for (int i = 0; i <= rounds; ++i) {
            const std::optional<std::pair<double, double>> times = round();
            if (i == 0 || !times)
                continue;
            ours.push_back(times->first);
            peer.push_back(times->second);
        }
        // For a look at where the time went: the program's log of the run.
        if (const char* keep = std::getenv("SOFTPHONE_INCOMING_KEEP_LOG"))
            std::filesystem::copy_file(home->logFile(), keep, std::filesystem::copy_options::overwrite_existing);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_IncomingCallAnnounced_OursNotify(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (w.ours.empty()) {
        state.SkipWithError("no peers, or no round announced the call on both sides");
        return;
    }
    report(state, w.ours);
    state.counters["ratio_to_baresip"] = median(w.ours) / median(w.peer);
}

void BM_IncomingCallAnnounced_BaresipEvent(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (w.peer.empty()) {
        state.SkipWithError("no peers, or no round announced the call on both sides");
        return;
    }
    report(state, w.peer);
}

BENCHMARK(BM_IncomingCallAnnounced_OursNotify)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncomingCallAnnounced_BaresipEvent)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
