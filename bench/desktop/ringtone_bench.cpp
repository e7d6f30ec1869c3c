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
#include "desktop_bench_sound.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using desktop_bench::Listener;
using desktop_bench::pumpUntil;

using Clock = desktop_bench::Clock;
using Rurezizer::Tone::TonePlayerImpl;
using Rurezizer::Tone::ToneType;

struct World {
    pulse_test::PrivatePulse pulse;
    std::string ringModule;
    std::string file;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<TonePlayerImpl> player;
    std::unique_ptr<Listener> listener;
    desktop_bench::FirstSoundFigures figures;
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
        return desktop_bench::firstSoundMs(
            *listener, [&] { player->play(ToneType::Ringtone); }, [&] { player->stop(ToneType::Ringtone); });
    }

    void measure() {
        if (ok)
            figures.measure(
                "SOFTPHONE_RINGTONE_ROUNDS", [&] { return ourRound(); }, pulse, *listener, "ring", file);
    }
};

World& world() {
    static World w;
    return w;
}

} // namespace

int main(int argc, char** argv) {
    desktop_bench::registerFirstSound(
        "BM_RingtoneFirstSound", &world, "the ringtone",
        [](benchmark::State& state, World& w) { state.counters["load_tones_ms"] = w.loadTonesMs; });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
