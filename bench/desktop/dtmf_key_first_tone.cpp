// How soon a dial-pad key is heard: from a press of "5" delivered to the number edit in tone-only
// mode (as the dial pad's field has it) until the first sample of at least 1 % of full scale arrives
// from the monitor of the default sink "spk" of a private PulseAudio (pulse_test_support.h), beside
// the SDK's own DTMF tone call (`playDtmfTone`, what the edit's environment reaches) made directly
// at the same point of its round (goal: at most 1.2 times). Both go through the one running SDK
// and its voice unit into the same sink, and one parec hears both, so its latency is in both figures.
//
// The SDK is up as the program has it: its modules, a context and the facade instance, the core
// loop turned by Qt's (the program's message loop notifier), real clocks. Before the timed rounds
// and after them each path's tone is recorded and checked to be 770 + 1336 Hz by a Goertzel filter;
// each round presses, waits for the sound, releases and waits for silence. Rounds alternate the edit
// and the direct call, the order turning each round, the first round not counted. The CPU of each
// round counts every thread of this process (timedRound says how; the sound server and parec,
// outside it, serve both alike).
// (Named outside the "_bench.cpp" pattern, which the desktop start benchmark takes whole.)
//
// Run by hand: softphone_dtmf_key_bench (SOFTPHONE_DTMF_KEY_ROUNDS counted rounds, default 15).
#include "../startup/headless_sdk_support.h"

#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "Qt/krel_qt_message_loop.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"

#include "pulse_test_support.h"
#include "tone_test_support.h"

#include "desktop_bench_report.h"
#include "desktop_bench_sound.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using desktop_bench::Listener;
using desktop_bench::median;
using desktop_bench::pumpFor;
using desktop_bench::pumpUntil;
using desktop_bench::report;

double cpuMs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// The power of one frequency over the samples (the Goertzel recurrence), relative to full scale.
double goertzel(const std::vector<std::int16_t>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (const std::int16_t sample : samples) {
        const double current = sample / 32768.0 + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return power / (double(samples.size()) * double(samples.size()));
}

// 770 and 1336 Hz clearly above every other DTMF frequency over 150 ms of the tone.
bool isFive(const std::vector<std::int16_t>& tone) {
    const double low = goertzel(tone, 770, tone_test::monitorRate);
    const double high = goertzel(tone, 1336, tone_test::monitorRate);
    if (low < 1e-4 || high < 1e-4)
        return false;
    for (const double other : {697.0, 852.0, 941.0, 1209.0, 1477.0, 1633.0}) {
        const double power = goertzel(tone, other, tone_test::monitorRate);
        if (power * 20 >= low || power * 20 >= high)
            return false;
    }
    return true;
}

// desktop_bench::firstSoundMs with the quiet wait first, so that the phase offset comes between it
// and the start.
template <class Start, class Stop>
std::optional<double> firstSoundAfterQuiet(Listener& listener, Start&& start, Stop&& stop) {
    listener.arm();
    const desktop_bench::Clock::time_point begin = desktop_bench::Clock::now();
    start();
    const bool heard = pumpUntil([&] { return listener.first().has_value(); }, std::chrono::seconds(5));
    const std::optional<desktop_bench::Clock::time_point> first = listener.first();
    stop();
    desktop_bench::waitQuiet(listener);
    pumpFor(std::chrono::milliseconds(300));
    if (!heard || !first)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*first - begin).count();
}

// With the press's phase in the sink's period drawn at random the first samples come in steps of a
// period, and the mean follows a small lead more steadily than the median.
double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

struct Sides {
    std::vector<double> ms;
    std::vector<double> cpuMs;
    // The wall time of the press or call itself, before the voice unit has the tone.
    std::vector<double> callMs;
};

struct World {
    pulse_test::PrivatePulse pulse;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<krel::qt::message_loop_notifier> loop;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
    std::unique_ptr<NumberEdit> edit;
    std::unique_ptr<Listener> listener;
    Sides ours;
    Sides direct;
    bool oursHeardAsFive = false;
    bool directHeardAsFive = false;
    bool measured = false;
    bool ok = false;
    // One fixed sequence of offsets, drawn in turn by both sides.
    std::mt19937 random{76};
    std::uniform_int_distribution<int> phase{0, 20000};

    World() {
        if (!pulse.ready())
            return;
        static int argc = 1;
        static char name[] = "softphone_dtmf_key_bench";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        application = std::make_unique<QApplication>(argc, argv);
        loop = std::make_unique<krel::qt::message_loop_notifier>();
        const std::string home = pulse.dir() + "/sdk-home";
        std::filesystem::create_directories(home);
        headless_sdk::startSdk(home);
        Rurezizer::Context::create<Rurezizer::Context>(headless_sdk::parsed("<config/>"));
        service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        if (!service)
            return;
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
        if (Rurezizer::instance() == nullptr)
            return;
        edit = std::make_unique<NumberEdit>();
        edit->setToneOnly(true);
        edit->show();
        edit->activateWindow();
        edit->setFocus();
        pumpFor(std::chrono::milliseconds(200));

        oursHeardAsFive = heardAsFive([&] { press(); }, [&] { release(); });
        directHeardAsFive = heardAsFive([] { Rurezizer::instance()->audio->playDtmfTone('5'); },
                                        [] { Rurezizer::instance()->audio->dtmfOff(); });
        if (!oursHeardAsFive || !directHeardAsFive)
            return;
        listener = std::make_unique<Listener>(pulse, "spk");
        ok = pumpUntil([&] { return listener->samples() > 4800; }, std::chrono::seconds(5));
    }
    ~World() {
        listener.reset();
        edit.reset();
        pumpFor(std::chrono::milliseconds(50));
        if (service)
            service->destroyInstance();
        pumpFor(std::chrono::milliseconds(50));
        service.reset();
        Rurezizer::Context::destroyCurrent();
        loop.reset();
        application.reset();
    }

    // A key as the window system hands it to the focused field.
    void press() {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"));
        QApplication::sendEvent(edit.get(), &event);
    }
    void release() {
        QKeyEvent event(QEvent::KeyRelease, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"));
        QApplication::sendEvent(edit.get(), &event);
        // A dialled number is cleared before the next; the text never reaches the field's limit.
        edit->clear();
    }

    // Records the monitor while the sound starts and holds for 200 ms, and judges what came.
    template <class Start, class Stop> bool heardAsFive(Start&& start, Stop&& stop) {
        tone_test::MonitorRecorder recorder(pulse, "spk");
        if (!pumpUntil([&] { return recorder.count() > 4800; }, std::chrono::seconds(5)))
            return false;
        start();
        std::ptrdiff_t first = -1;
        const bool heard = pumpUntil(
            [&] { return (first = recorder.firstSound()) >= 0 && recorder.count() > std::size_t(first) + 9600; },
            std::chrono::seconds(5));
        stop();
        recorder.stop();
        pumpFor(std::chrono::milliseconds(300));
        if (!heard)
            return false;
        // 150 ms from 50 ms after the start, clear of the tone's attack.
        std::vector<std::int16_t> tone = recorder.samples(std::size_t(first) + 2400);
        tone.resize(std::min<std::size_t>(tone.size(), 7200));
        return tone.size() == 7200 && isFive(tone);
    }

    // The round's CPU: every thread of the process but this one over the whole round (the SDK's media
    // and audio threads, the listener's reader), and of this one only the press or call itself, since
    // the rest of its time is the waiting loop, which turns as fast for both.
    template <class Start, class Stop> std::optional<double> timedRound(Sides& side, Start&& start, Stop&& stop) {
        const double processBefore = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const double threadBefore = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        double startCpu = 0;
        double startMs = 0;
        // The silence before a round ends a fixed time after the last loud sample, and so at a fixed
        // point of the sink's period: a press a user makes falls anywhere in it, and without this the
        // small lead of one side could land it in the same cycle every round and the other's never.
        const desktop_bench::Clock::time_point until = desktop_bench::Clock::now() + std::chrono::microseconds(phase(random));
        pumpUntil([&] { return desktop_bench::Clock::now() >= until; }, std::chrono::milliseconds(100));
        const std::optional<double> ms = firstSoundAfterQuiet(
            *listener,
            [&] {
                const double before = cpuMs(CLOCK_THREAD_CPUTIME_ID);
                const desktop_bench::Clock::time_point began = desktop_bench::Clock::now();
                start();
                startCpu = cpuMs(CLOCK_THREAD_CPUTIME_ID) - before;
                startMs = std::chrono::duration<double, std::milli>(desktop_bench::Clock::now() - began).count();
            },
            stop);
        const double others =
            (cpuMs(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (cpuMs(CLOCK_THREAD_CPUTIME_ID) - threadBefore);
        if (ms) {
            side.cpuMs.push_back(others + startCpu);
            side.callMs.push_back(startMs);
        }
        return ms;
    }

    void measure() {
        if (measured || !ok)
            return;
        measured = true;
        std::vector<double> oursMs;
        std::vector<double> directMs;
        Sides oursCpu;
        Sides directCpu;
        desktop_bench::alternateRounds(
            "SOFTPHONE_DTMF_KEY_ROUNDS",
            [&] { return timedRound(oursCpu, [&] { press(); }, [&] { release(); }); },
            [&] {
                return timedRound(
                    directCpu, [] { Rurezizer::instance()->audio->playDtmfTone('5'); },
                    [] { Rurezizer::instance()->audio->dtmfOff(); });
            },
            oursMs, directMs);
        ours.ms = oursMs;
        direct.ms = directMs;
        // The first (uncounted) round's CPU goes with it.
        if (!oursCpu.cpuMs.empty())
            oursCpu.cpuMs.erase(oursCpu.cpuMs.begin());
        for (Sides* side : {&oursCpu, &directCpu})
            if (!side->callMs.empty())
                side->callMs.erase(side->callMs.begin());
        if (!directCpu.cpuMs.empty())
            directCpu.cpuMs.erase(directCpu.cpuMs.begin());
        ours.cpuMs = oursCpu.cpuMs;
        direct.cpuMs = directCpu.cpuMs;
        ours.callMs = oursCpu.callMs;
        direct.callMs = directCpu.callMs;
        // Still the same tone after the rounds, else the figures are of something else.
        oursHeardAsFive = heardAsFive([&] { press(); }, [&] { release(); });
        directHeardAsFive = heardAsFive([] { Rurezizer::instance()->audio->playDtmfTone('5'); },
                                        [] { Rurezizer::instance()->audio->dtmfOff(); });
        ok = oursHeardAsFive && directHeardAsFive;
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

void BM_DtmfKeyFirstTone_NumberEdit(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (!w.ok || w.ours.ms.empty()) {
        state.SkipWithError(!w.oursHeardAsFive ? "the edit's key was not heard as 770 + 1336 Hz"
                                               : "no private sound server, or the key was never heard");
        return;
    }
    report(state, w.ours.ms);
    state.counters["ratio_to_direct"] = w.direct.ms.empty() ? 0 : median(w.ours.ms) / median(w.direct.ms);
    state.counters["cpu_ms"] = median(w.ours.cpuMs);
    state.counters["call_ms"] = median(w.ours.callMs);
    state.counters["mean_ms"] = mean(w.ours.ms);
    state.counters["mean_ratio_to_direct"] = w.direct.ms.empty() ? 0 : mean(w.ours.ms) / mean(w.direct.ms);
}

void BM_DtmfKeyFirstTone_SdkDirect(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (!w.ok || w.direct.ms.empty()) {
        state.SkipWithError(!w.directHeardAsFive ? "the SDK's tone was not heard as 770 + 1336 Hz"
                                                 : "no private sound server, or the tone was never heard");
        return;
    }
    report(state, w.direct.ms);
    state.counters["cpu_ms"] = median(w.direct.cpuMs);
    state.counters["call_ms"] = median(w.direct.callMs);
    state.counters["mean_ms"] = mean(w.direct.ms);
}

BENCHMARK(BM_DtmfKeyFirstTone_NumberEdit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtmfKeyFirstTone_SdkDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.reset();
    return 0;
}
