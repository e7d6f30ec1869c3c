// The sound benchmarks' common parts: a parec listener on a private PulseAudio's monitor, waiting
// with the Qt loop turning, and the paplay round each of them is measured beside. Header-only: each
// benchmark is a program of its own.
#pragma once

#include "desktop_bench_report.h"
#include "pulse_test_support.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace desktop_bench {

using Clock = std::chrono::steady_clock;

// parec on a monitor; the reader notes when the first loud sample after arm() arrived, and when the
// last loud one did.
class Listener {
public:
    Listener(const pulse_test::PrivatePulse& pulse, const std::string& sink) {
        const pulse_test::MonitorStream stream = pulse_test::startMonitor(pulse, sink, 5);
        if (stream.fd < 0)
            return;
        _pid = stream.pid;
        _out = stream.fd;
        _reader = std::thread([this] {
            char buffer[960];
            bool odd = false;
            char held = 0;
            for (;;) {
                const ssize_t n = ::read(_out, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                const Clock::time_point now = Clock::now();
                _samples.fetch_add(static_cast<std::uint64_t>(n) / 2);
                for (ssize_t i = 0; i < n; ++i) {
                    if (!odd) {
                        held = buffer[i];
                        odd = true;
                        continue;
                    }
                    odd = false;
                    std::int16_t sample;
                    const char bytes[2] = {held, buffer[i]};
                    std::memcpy(&sample, bytes, 2);
                    if (std::abs(int(sample)) >= 328) {
                        std::lock_guard<std::mutex> lock(_mutex);
                        if (!_first)
                            _first = now;
                        _last = now;
                    }
                }
            }
        });
    }
    ~Listener() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_reader.joinable())
            _reader.join();
        if (_out >= 0)
            ::close(_out);
    }
    void arm() {
        std::lock_guard<std::mutex> lock(_mutex);
        _first.reset();
    }
    std::optional<Clock::time_point> first() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _first;
    }
    std::optional<Clock::time_point> last() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _last;
    }
    std::uint64_t samples() const { return _samples.load(); }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::thread _reader;
    mutable std::mutex _mutex;
    std::optional<Clock::time_point> _first;
    std::optional<Clock::time_point> _last;
    std::atomic<std::uint64_t> _samples{0};
};

template <class Done> bool pumpUntil(Done&& done, std::chrono::milliseconds deadline) {
    const Clock::time_point end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

inline void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

// Silence for 150 ms on the monitor (the end of the previous sound has passed through).
inline void waitQuiet(const Listener& listener) {
    pumpUntil(
        [&] {
            const std::optional<Clock::time_point> last = listener.last();
            return !last || Clock::now() - *last > std::chrono::milliseconds(150);
        },
        std::chrono::seconds(5));
}


// From a start to the first loud sample: start() makes the sound, stop() ends it, then the monitor
// goes quiet again. No value when nothing was heard within 5 s.
template <class Start, class Stop>
std::optional<double> firstSoundMs(Listener& listener, Start&& start, Stop&& stop) {
    pumpFor(std::chrono::milliseconds(300));
    listener.arm();
    const Clock::time_point begin = Clock::now();
    start();
    const bool heard = pumpUntil([&] { return listener.first().has_value(); }, std::chrono::seconds(5));
    const std::optional<Clock::time_point> first = listener.first();
    stop();
    waitQuiet(listener);
    if (!heard || !first)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*first - begin).count();
}

// paplay of the file into the sink, started (fork and exec) at the round's start.
inline std::optional<double> paplayRound(const pulse_test::PrivatePulse& pulse, Listener& listener,
                                         const std::string& sink, const std::string& file) {
    const std::string server = pulse.server();
    pid_t child = -1;
    return firstSoundMs(
        listener,
        [&] {
            child = ::fork();
            if (child == 0) {
                ::setenv("PULSE_SERVER", server.c_str(), 1);
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execlp("paplay", "paplay", "-d", sink.c_str(), file.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
        },
        [&] {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        });
}

// Rounds that alternate ours and the peer's, the order turning each round; the first round is not
// counted. The environment variable names the counted rounds (default 15).
template <class Ours, class Peer>
void alternateRounds(const char* roundsVariable, Ours&& ourRound, Peer&& peerRound, std::vector<double>& ours,
                     std::vector<double>& peer) {
    const int rounds = roundsFrom(roundsVariable, 15);
    for (int round = 0; round <= rounds; ++round) {
        const bool oursFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isOurs = (turn == 0) == oursFirst;
            const std::optional<double> ms = isOurs ? ourRound() : peerRound();
            if (round == 0 || !ms)
                continue;
            (isOurs ? ours : peer).push_back(*ms);
        }
    }
}

// A 3 s tone of 1 kHz at half scale, 48 kHz mono, made by sox in the private server's folder; empty
// when sox failed.
inline std::string makeTone(const pulse_test::PrivatePulse& pulse) {
    const std::string file = pulse.dir() + "/tone.wav";
    if (std::system(("sox -n -r 48000 -c 1 -b 16 '" + file + "' synth 3 sine 1000 vol 0.5").c_str()) != 0)
        return std::string();
    return file;
}

// The figures of a first-sound benchmark: ours beside paplay's, measured once for both reports.
struct FirstSoundFigures {
    std::vector<double> ours;
    std::vector<double> paplay;
    bool measured = false;

    // Ours beside paplay of file into sink (the rounds of alternateRounds); a second call does nothing.
    template <class Ours>
    void measure(const char* roundsVariable, Ours&& ourRound, const pulse_test::PrivatePulse& pulse,
                 Listener& listener, const std::string& sink, const std::string& file) {
        if (measured)
            return;
        measured = true;
        alternateRounds(
            roundsVariable, std::forward<Ours>(ourRound),
            [&] { return paplayRound(pulse, listener, sink, file); }, ours, paplay);
    }

    // Ours and its ratio to paplay's median; skipped (false) when the world is not ok or `what` was
    // never heard.
    bool reportOurs(benchmark::State& state, bool ok, const std::string& what) const {
        if (!ok || ours.empty()) {
            state.SkipWithError(("no private sound server, or " + what + " was never heard").c_str());
            return false;
        }
        report(state, ours);
        state.counters["ratio_to_paplay"] = paplay.empty() ? 0 : median(ours) / median(paplay);
        return true;
    }

    void reportPaplay(benchmark::State& state, bool ok) const {
        if (!ok || paplay.empty()) {
            state.SkipWithError("no private sound server, or paplay was never heard");
            return;
        }
        report(state, paplay);
    }
};

// Registers a first-sound benchmark's pair, name_Ours and name_Paplay, over the world that world()
// makes on first use (its ok, measure() and figures); extra adds to ours once it is reported.
template <class World, class Extra>
void registerFirstSound(const std::string& name, World& (*world)(), const std::string& what, Extra extra) {
    benchmark::RegisterBenchmark((name + "_Ours").c_str(),
                                 [=](benchmark::State& state) {
                                     World& w = world();
                                     w.measure();
                                     if (w.figures.reportOurs(state, w.ok, what))
                                         extra(state, w);
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "_Paplay").c_str(),
                                 [=](benchmark::State& state) {
                                     World& w = world();
                                     w.measure();
                                     w.figures.reportPaplay(state, w.ok);
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

template <class World>
void registerFirstSound(const std::string& name, World& (*world)(), const std::string& what) {
    registerFirstSound(name, world, what, [](benchmark::State&, World&) {});
}

} // namespace desktop_bench
