// How soon the media player is heard: from opening a WAV with the start-playing flag (what a click on
// a received audio file leads to) until the first sample of at least 1 % of full scale arrives from
// the monitor of the default sink "spk" of a private PulseAudio (pulse_test_support.h), beside paplay
// of the same WAV (a 1 kHz tone made by sox) into the same sink, started (fork and exec) at the same
// point of its round (goal: at most 1.5 times). The player is told that calls use "spk", so it plays
// there as it plays on the calls' output. One parec hears both, so its latency is in both figures.
// Each round opens and plays, waits for the sound, stops and waits for silence; rounds alternate ours
// and paplay, the order turning each round, the first round not counted.
// (Named outside the "_bench.cpp" pattern, which the desktop start benchmark takes whole.)
//
// Run by hand: softphone_media_player_bench (SOFTPHONE_MEDIA_PLAYER_ROUNDS counted rounds, default 15).
#include "Gui/Common/MediaPlayerWidget/MediaPlayerWidget.h"
#include "Utils/AudioPlayer.h"

#include "pulse_test_support.h"

#include "desktop_bench_report.h"
#include "desktop_bench_sound.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using desktop_bench::Listener;
using desktop_bench::pumpUntil;

struct World {
    pulse_test::PrivatePulse pulse;
    std::string file;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QWidget> host;
    MediaPlayerWidget* player = nullptr;
    std::unique_ptr<Listener> listener;
    desktop_bench::FirstSoundFigures figures;
    bool ok = false;

    World() {
        if (!pulse.ready())
            return;
        file = desktop_bench::makeTone(pulse);
        if (file.empty())
            return;
        static int argc = 1;
        static char name[] = "softphone_media_player_bench";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
        application = std::make_unique<QApplication>(argc, argv);
        host = std::make_unique<QWidget>();
        new QVBoxLayout(host.get());
        MediaPlayerWidget::Environment environment;
        environment.callOutputDeviceId = [] { return QStringLiteral("spk"); };
        environment.showNotice = [](const QString&, int) {};
        player = new MediaPlayerWidget(true, host.get(), environment);
        host->show();
        listener = std::make_unique<Listener>(pulse, "spk");
        ok = pumpUntil([&] { return listener->samples() > 4800; }, std::chrono::seconds(5));
    }
    ~World() {
        listener.reset();
        host.reset();
        application.reset();
    }

    std::optional<double> ourRound() {
        return desktop_bench::firstSoundMs(
            *listener, [&] { player->openFile(QString::fromStdString(file), true); }, [&] { player->stop(); });
    }

    void measure() {
        if (ok)
            figures.measure(
                "SOFTPHONE_MEDIA_PLAYER_ROUNDS", [&] { return ourRound(); }, pulse, *listener, "spk", file);
    }
};

// Made at the first benchmark and taken down by main, before the process's static objects go.
std::unique_ptr<World> made;
World& world() {
    if (!made)
        made = std::make_unique<World>();
    return *made;
}

} // namespace

int main(int argc, char** argv) {
    desktop_bench::registerFirstSound("BM_MediaPlayerFirstSound", &world, "the player");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.reset();
    return 0;
}
