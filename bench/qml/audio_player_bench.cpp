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
#include "desktop_bench_sound.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QQuickItem>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
    std::unique_ptr<QmlWidget> widget;
    QObject* player = nullptr;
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
        return desktop_bench::firstSoundMs(
            *listener, [&] { QMetaObject::invokeMethod(player, "play"); }, [&] { QMetaObject::invokeMethod(player, "stop"); });
    }

    void measure() {
        if (ok)
            figures.measure(
                "SOFTPHONE_QML_AUDIO_ROUNDS", [&] { return ourRound(); }, pulse, *listener, "spk", file);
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

} // namespace

int main(int argc, char** argv) {
    desktop_bench::registerFirstSound("BM_AudioPlayerFirstSound", &world, "the player");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.reset();
    return 0;
}
