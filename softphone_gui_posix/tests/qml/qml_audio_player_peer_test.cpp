// The QML audio player playing into a null sink of the private sound server (qml_test_support.h): told
// (through the QML bridge, as the audio route would) that the calls now use the sink "calls", it plays
// there; a 1 kHz WAV made by sox, recorded from that sink's monitor by parec, is heard as a 1 kHz tone.
#include "qml_test_support.h"
#include "tone_test_support.h"

#include "Gui/Qml/BridgeToQml.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAudioDevice>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

template <class Done> bool pumpUntil(Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(QmlAudioPlayerPeer, AToneIsHeardOnTheSinkItPlaysTo) {
    pulse_test::PrivatePulse* pulse = qml_test::privatePulse();
    if (pulse == nullptr || std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pulseaudio, pactl, parec or sox is missing";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString wav = folder.filePath(QStringLiteral("tone.wav"));
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + wav.toStdString() + "' synth 2 sine 1000 vol 0.5").c_str()), 0);
    const std::string module = pulse->pactl("load-module module-null-sink sink_name=calls format=s16le rate=48000 channels=2");
    pulse->waitSettled();
    Rurezizer::registerQmlTypes();
    QmlEngine::createInstance();
    BridgeToQml bridge{krel::weak_ptr<Rurezizer::Media::PlaybackControlService>()};
    const QString document = folder.filePath(QStringLiteral("Player.qml"));
    QFile file(document);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("import QtQuick\nimport Controls 1.0\nAudioPlayer { width: 400; height: 100 }\n");
    file.close();
    {
        QmlWidget widget;
        widget.resize(400, 100);
        widget.loadSource(QUrl::fromLocalFile(document).toString());
        QObject* player = widget.rootObject();
        ASSERT_NE(player, nullptr);
        player->setProperty("mediaUrl", QUrl::fromLocalFile(wav));
        ASSERT_TRUE(pumpUntil([&] { return player->property("canBePlayed").toBool(); }, 10000));
        // Qt Multimedia lists the new sink a moment after it is made: the notice is repeated until the
        // player has taken it.
        Rurezizer::AudioDevice calls;
        calls.Uid = krel::string("calls");
        calls.Capability = Rurezizer::AudioDevice::canPlay;
        auto* output = player->property("audioOutput").value<QObject*>();
        ASSERT_NE(output, nullptr);
        ASSERT_TRUE(pumpUntil(
            [&] {
                bridge.onCurrentAudioDeviceChanged(calls, Rurezizer::AudioDeviceOutput);
                return output->property("device").value<QAudioDevice>().id() == QByteArray("calls");
            },
            10000));
        tone_test::MonitorRecorder recorder(*pulse, "calls");
        QMetaObject::invokeMethod(player, "play");
        const std::size_t wanted = static_cast<std::size_t>(tone_test::monitorRate * 1.5);
        pumpUntil([&] { return recorder.count() >= wanted && recorder.firstSound(0.05) >= 0; }, 8000);
        pumpUntil([&] { return recorder.count() >= wanted + static_cast<std::size_t>(recorder.firstSound(0.05)); }, 4000);
        recorder.stop();
        const std::ptrdiff_t start = recorder.firstSound(0.05);
        ASSERT_GE(start, 0) << "nothing was heard";
        const auto samples = recorder.samples(static_cast<std::size_t>(start));
        const tone_test::Heard heard =
            tone_test::judge(std::vector<std::int16_t>(samples.begin(), samples.begin() + std::min<std::size_t>(samples.size(), 24000)));
        EXPECT_GT(heard.rms, 0.1);
        EXPECT_NEAR(heard.frequency, 1000, 20);
        QMetaObject::invokeMethod(player, "stop");
    }
    QmlEngine::destroyInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pulse->pactl("unload-module " + module);
}

} // namespace
