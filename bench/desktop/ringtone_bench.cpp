// How soon a ringing is heard: from the ring start call (the tone player's play of the ringtone, which
// the SDK's ringing makes through DesktopRingtone) until the first sample of at least 1 % of full
// scale arrives from the ring sink's monitor, beside paplay of the same file into the same sink,
// started (fork and exec) at the same point of its round. Both are heard by one parec on the
// monitor of the null sink "ring" of a private PulseAudio (pulse_test_support.h), so its latency is
// in both figures.
//
// The tone player is loaded as the program has it when a call comes: its tones were built when the
// preference keys were ready, and a stopped ringtone is replaced by a fresh player a moment after
// its stop, long before the next call. Each round plays, waits for the sound, stops and waits for silence; rounds
// alternate ours and paplay, the order turning each round, the first round not counted.
//
// The ours row also gives, as load_tones_ms, the time of the first loadTones (the four players made
// and their sources set), which the program spends inside the SDK's start.
//
// Run by hand: softphone_ringtone_bench (SOFTPHONE_RINGTONE_ROUNDS counted rounds, default 15).
#include "Services/Tone/Impl/TonePlayerImpl.h"

#include "pulse_test_support.h"

#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using desktop_bench::median;
using desktop_bench::report;

using Clock = std::chrono::steady_clock;
using Rurezizer::Tone::TonePlayerImpl;
using Rurezizer::Tone::ToneType;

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

void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

// Silence for 150 ms on the monitor (the end of the previous sound has passed through).
void waitQuiet(const Listener& listener) {
    pumpUntil(
        [&] {
            const std::optional<Clock::time_point> last = listener.last();
            return !last || Clock::now() - *last > std::chrono::milliseconds(150);
        },
        std::chrono::seconds(5));
}

struct World {
    pulse_test::PrivatePulse pulse;
    std::string ringModule;
    std::string file;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<TonePlayerImpl> player;
    std::unique_ptr<Listener> listener;
    std::vector<double> ours;
    std::vector<double> paplay;
    bool measured = false;
    double loadTonesMs = 0;
    bool ok = false;

    World() {
        if (!pulse.ready())
            return;
        ringModule = pulse.pactl("load-module module-null-sink sink_name=ring format=s16le rate=48000 channels=2");
        pulse.waitSettled();
        static int argc = 1;
        static char name[] = "softphone_ringtone_bench";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
        application = std::make_unique<QApplication>(argc, argv);
        // paplay plays the very bytes of the built-in ringtone.
        QFile resource(QStringLiteral(":/Sounds/Resources/Sounds/defaultRingtone.wav"));
        if (!resource.open(QIODevice::ReadOnly))
            return;
        file = pulse.dir() + "/ringtone.wav";
        const QByteArray bytes = resource.readAll();
        std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());

        TonePlayerImpl::Environment environment;
        environment.hasIncomingCall = [] { return true; };
        environment.hasEstablishedCall = [] { return false; };
        environment.preferredDeviceId = [](ToneType) { return QStringLiteral("ring"); };
        environment.ringtoneVolume = [] { return 100; };
        environment.ringtoneFile = [] { return QString::fromLatin1(TonePlayerImpl::defaultRingtoneFile); };
        environment.textToneFile = [] { return QString::fromLatin1(TonePlayerImpl::defaultTextToneFile); };
        player = std::make_unique<TonePlayerImpl>(environment);
        const bool listed = pumpUntil(
            [] {
                for (const QAudioDevice& device : QMediaDevices::audioOutputs())
                    if (device.id() == "ring")
                        return true;
                return false;
            },
            std::chrono::seconds(10));
        if (!listed)
            return;
        // What building the four tones adds to the SDK's start (it runs inside it).
        const Clock::time_point loading = Clock::now();
        player->loadTones();
        loadTonesMs = std::chrono::duration<double, std::milli>(Clock::now() - loading).count();
        listener = std::make_unique<Listener>(pulse, "ring");
        ok = pumpUntil([&] { return listener->samples() > 4800; }, std::chrono::seconds(5));
    }
    ~World() {
        listener.reset();
        player.reset();
        application.reset();
    }

    std::optional<double> ourRound() {
        // A call comes long after the player was made: its file is loaded by then.
        pumpFor(std::chrono::milliseconds(300));
        listener->arm();
        const Clock::time_point start = Clock::now();
        player->play(ToneType::Ringtone);
        const bool heard = pumpUntil([&] { return listener->first().has_value(); }, std::chrono::seconds(5));
        const std::optional<Clock::time_point> first = listener->first();
        player->stop(ToneType::Ringtone);
        waitQuiet(*listener);
        if (!heard || !first)
            return std::nullopt;
        return std::chrono::duration<double, std::milli>(*first - start).count();
    }

    std::optional<double> paplayRound() {
        pumpFor(std::chrono::milliseconds(300));
        listener->arm();
        const std::string server = pulse.server();
        const Clock::time_point start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("PULSE_SERVER", server.c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("paplay", "paplay", "-d", "ring", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool heard = pumpUntil([&] { return listener->first().has_value(); }, std::chrono::seconds(5));
        const std::optional<Clock::time_point> first = listener->first();
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        waitQuiet(*listener);
        if (!heard || !first)
            return std::nullopt;
        return std::chrono::duration<double, std::milli>(*first - start).count();
    }

    void measure() {
        if (measured || !ok)
            return;
        measured = true;
        const char* text = std::getenv("SOFTPHONE_RINGTONE_ROUNDS");
        const int rounds = text ? std::max(1, std::atoi(text)) : 15;
        for (int round = 0; round <= rounds; ++round) {
            const bool oursFirst = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool isOurs = (turn == 0) == oursFirst;
                const std::optional<double> ms = isOurs ? ourRound() : paplayRound();
                if (round == 0 || !ms)
                    continue;
                (isOurs ? ours : paplay).push_back(*ms);
            }
        }
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RingtoneFirstSound_Ours(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (!w.ok || w.ours.empty()) {
        state.SkipWithError("no private sound server, or the ringtone was never heard");
        return;
    }
    report(state, w.ours);
    state.counters["ratio_to_paplay"] = w.paplay.empty() ? 0 : median(w.ours) / median(w.paplay);
    state.counters["load_tones_ms"] = w.loadTonesMs;
}

void BM_RingtoneFirstSound_Paplay(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (!w.ok || w.paplay.empty()) {
        state.SkipWithError("no private sound server, or paplay was never heard");
        return;
    }
    report(state, w.paplay);
}

BENCHMARK(BM_RingtoneFirstSound_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingtoneFirstSound_Paplay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
