// How soon the QML audio player is heard: from its play() (what a press on play leads to once the
// media is there) until the first sample of at least 1 % of full scale arrives from the monitor of
// the default sink "spk" of a private PulseAudio (pulse_test_support.h), beside paplay of the same WAV
// (a 1 kHz tone made by sox) into the same sink, started (fork and exec) at the same point of its
// round (goal: at most 1.5 times). One parec hears both, so its latency is in both figures. The player
// has loaded its media before the first round, as the player of a downloaded voicemail has; each
// round plays, waits for the sound, stops and waits for silence; rounds alternate ours and paplay,
// the order turning each round, the first round not counted.
//
// Run by hand: softphone_qml_audio_bench (SOFTPHONE_QML_AUDIO_ROUNDS counted rounds, default 15).
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlWidget.h"

#include "pulse_test_support.h"

#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QQuickItem>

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
    std::string file;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QmlWidget> widget;
    QObject* player = nullptr;
    std::unique_ptr<Listener> listener;
    std::vector<double> ours;
    std::vector<double> paplay;
    bool measured = false;
    bool ok = false;

    World() {
        if (!pulse.ready())
            return;
        file = pulse.dir() + "/tone.wav";
        if (std::system(("sox -n -r 48000 -c 1 -b 16 '" + file + "' synth 3 sine 1000 vol 0.5").c_str()) != 0)
            return;
        static int argc = 1;
        static char name[] = "softphone_qml_audio_bench";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
        application = std::make_unique<QApplication>(argc, argv);
        Rurezizer::registerQmlTypes();
        QmlEngine::createInstance();
        const std::string document = pulse.dir() + "/Player.qml";
        std::ofstream(document) << "import QtQuick\nimport Controls 1.0\nAudioPlayer { width: 400; height: 100 }\n";
        widget = std::make_unique<QmlWidget>();
        widget->resize(400, 100);
        widget->loadSource(QUrl::fromLocalFile(QString::fromStdString(document)).toString());
        player = widget->rootObject();
        if (player == nullptr)
            return;
        player->setProperty("mediaUrl", QUrl::fromLocalFile(QString::fromStdString(file)));
        if (!pumpUntil([&] { return player->property("canBePlayed").toBool(); }, std::chrono::seconds(10)))
            return;
        listener = std::make_unique<Listener>(pulse, "spk");
        ok = pumpUntil([&] { return listener->samples() > 4800; }, std::chrono::seconds(5));
    }
    ~World() {
        listener.reset();
        widget.reset();
        QmlEngine::destroyInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        application.reset();
    }

    std::optional<double> ourRound() {
        pumpFor(std::chrono::milliseconds(300));
        listener->arm();
        const Clock::time_point start = Clock::now();
        QMetaObject::invokeMethod(player, "play");
        const bool heard = pumpUntil([&] { return listener->first().has_value(); }, std::chrono::seconds(5));
        const std::optional<Clock::time_point> first = listener->first();
        QMetaObject::invokeMethod(player, "stop");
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
            ::execlp("paplay", "paplay", "-d", "spk", file.c_str(), static_cast<char*>(nullptr));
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
        const char* text = std::getenv("SOFTPHONE_QML_AUDIO_ROUNDS");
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

// Made at the first benchmark and taken down by main, before the process's static objects go (Qt's
// among them).
std::unique_ptr<World> made;
World& world() {
    if (!made)
        made = std::make_unique<World>();
    return *made;
}

void BM_AudioPlayerFirstSound_Ours(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (!w.ok || w.ours.empty()) {
        state.SkipWithError("no private sound server, or the player was never heard");
        return;
    }
    report(state, w.ours);
    state.counters["ratio_to_paplay"] = w.paplay.empty() ? 0 : median(w.ours) / median(w.paplay);
}

void BM_AudioPlayerFirstSound_Paplay(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (!w.ok || w.paplay.empty()) {
        state.SkipWithError("no private sound server, or paplay was never heard");
        return;
    }
    report(state, w.paplay);
}

BENCHMARK(BM_AudioPlayerFirstSound_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioPlayerFirstSound_Paplay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.reset();
    return 0;
}
