// The QML audio player playing into a null sink of the private sound server (qml_test_support.h):
// a 1 kHz WAV made by sox, recorded from the sink's monitor by parec, is heard as a 1 kHz tone.
#include "qml_test_support.h"
#include "tone_test_support.h"

#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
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
    Rurezizer::registerQmlTypes();
    QmlEngine::createInstance();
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
        tone_test::MonitorRecorder recorder(*pulse, "spk");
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
}

} // namespace
