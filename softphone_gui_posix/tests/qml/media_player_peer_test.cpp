// The media player on the private sound server (qml_test_support.h) with two null sinks: told that
// calls use "calls", it plays a 1 kHz WAV made by sox, and the sound track of a 2 s test video made
// by ffmpeg, on that sink; parec on its monitor hears the tone and the other sink's monitor stays
// silent.
#include "qml_test_support.h"
#include "tone_test_support.h"

#include "Gui/Common/MediaPlayerWidget/MediaPlayerWidget.h"
#include "Utils/AudioPlayer.h"

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdlib>
#include <string>

namespace {

// The condition is tested before the first slice of events and once more at the end, so one met in
// the last slice still counts as success. It may run many times and must bear that.
template <class Done> bool pumpUntil(Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The sink names given to pactl are expected back as Qt's device ids, so the two are compared
// directly.
bool listed(const char* sink) {
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        if (device.id() == QByteArray(sink))
            return true;
    return false;
}

// Loads both sinks and unloads them when it goes out of scope, also when an ASSERT leaves the test
// early. pactl answers load-module with the module's number, which is kept as text and handed back
// to unload-module.
struct Sinks {
    pulse_test::PrivatePulse& pulse;
    std::string calls;
    std::string other;
    explicit Sinks(pulse_test::PrivatePulse& p) : pulse(p) {
        calls =
            pulse.pactl("load-module module-null-sink sink_name=calls format=s16le rate=48000 channels=2");
        other =
            pulse.pactl("load-module module-null-sink sink_name=other format=s16le rate=48000 channels=2");
        pulse.waitSettled();
    }
    ~Sinks() {
        pulse.pactl("unload-module " + other);
        pulse.pactl("unload-module " + calls);
    }
};

TEST(MediaPlayerPeer, AFilePlaysOnTheCallsSinkOnly) {
    pulse_test::PrivatePulse* pulse = qml_test::privatePulse();
    if (pulse == nullptr || std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pulseaudio, pactl, parec or sox is missing";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Medium {
        const char* name;
        bool audioOnly;
        std::string command;
    };
    const QString wav = folder.filePath(QStringLiteral("tone.wav"));
    const QString video = folder.filePath(QStringLiteral("clip.mp4"));
    // The tone is 2 s long, which leaves room for the 1.2 s the recorder waits for.
    std::vector<Medium> media{
        {"wav", true, "sox -n -r 48000 -c 1 -b 16 '" + wav.toStdString() + "' synth 2 sine 1000 vol 0.5"}};
    // Without ffmpeg the test still runs, with the WAV alone.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0)
        media.push_back({"video", false,
                         "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -f lavfi "
                         "-i sine=frequency=1000:duration=2 -c:v mpeg4 -c:a aac -shortest '" +
                             video.toStdString() + "'"});
    Sinks sinks(*pulse);
    // Qt learns of the new sinks through events, so they are pumped until both show up. Opening a
    // file earlier could find no device called "calls".
    ASSERT_TRUE(pumpUntil([] { return listed("calls") && listed("other"); }, 10000))
        << "Qt never listed the sinks";
    for (const Medium& medium : media) {
        SCOPED_TRACE(medium.name);
        ASSERT_EQ(std::system(medium.command.c_str()), 0);
        const QString file = medium.audioOnly ? wav : video;
        QWidget host;
        new QVBoxLayout(&host);
        MediaPlayerWidget::Environment environment;
        environment.callOutputDeviceId = [] { return QStringLiteral("calls"); };
        environment.showNotice = [](const QString&, int) {};
        auto* player = new MediaPlayerWidget(medium.audioOnly, &host, environment);
        host.show();
        // Opened again after a play, the file is heard again (the second round).
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Both recorders start before the file is opened, so the onset is not missed, and they
            // are new in each round, so sound from the first cannot pass for the second.
            tone_test::MonitorRecorder calls(*pulse, "calls");
            tone_test::MonitorRecorder other(*pulse, "other");
            player->openFile(file, true);
            ASSERT_NE(player->audioOutput(), nullptr);
            EXPECT_EQ(player->audioOutput()->device().id(), QByteArray("calls"));
            const std::size_t wanted = static_cast<std::size_t>(tone_test::monitorRate * 1.2);
            // firstSound() is negative until something is heard. It is tested first because a
            // negative number cast to size_t would become huge. The result of the wait is not
            // used: a timeout shows up in the checks below.
            pumpUntil(
                [&] {
                    return calls.firstSound(0.05) >= 0 &&
                           calls.count() >= wanted + static_cast<std::size_t>(calls.firstSound(0.05));
                },
                10000);
            calls.stop();
            other.stop();
            player->stop();
            const std::ptrdiff_t start = calls.firstSound(0.05);
            ASSERT_GE(start, 0) << "nothing was heard on the calls' sink";
            const auto samples = calls.samples(static_cast<std::size_t>(start));
            // At most 24000 samples from the onset are judged, which leaves out the silence before
            // it. The minimum keeps the end iterator inside a shorter recording.
            const tone_test::Heard heard = tone_test::judge(std::vector<std::int16_t>(
                samples.begin(), samples.begin() + std::min<std::size_t>(samples.size(), 24000)));
            EXPECT_GT(heard.rms, 0.05);
            EXPECT_NEAR(heard.frequency, 1000, 20);
            // The limit for silence is 0.01, five times stricter than the 0.05 that counts as
            // hearing the tone.
            EXPECT_LT(other.firstSound(0.01), 0) << "the other sink heard something";
            // Handles the events that stopping left in the queue, for at most 300 ms, before the
            // next round opens the file again.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
        }
    }
}

} // namespace
