// The media player opening files in Qt Multimedia (this binary's one application, its media backend and
// private sound server; a client of the sound server running in the main test binary would break the
// sound of its forked tests): a missing file is a notice and no source; a WAV made by sox shows its
// duration, positions beyond it are ignored, and a drag moves the playback without feeding back.
#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/MediaPlayerWidget/MediaPlayerWidget.h"
#include "Utils/AudioPlayer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

template <class Done> bool pumpUntil(Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

MediaPlayerWidget::Environment quietEnvironment(std::vector<std::pair<QString, int>>* notices = nullptr) {
    MediaPlayerWidget::Environment environment;
    environment.callOutputDeviceId = [] { return QString(); };
    environment.showNotice = [notices](const QString& text, int ms) {
        if (notices != nullptr)
            notices->emplace_back(text, ms);
    };
    return environment;
}

template <class T> T* child(QWidget& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

struct Host {
    QWidget widget;
    Host() { new QVBoxLayout(&widget); }
};

TEST(MediaPlayerWidgetFiles, AMissingFileIsANoticeAndLeavesThePlayerWithoutSource) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Host host;
    std::vector<std::pair<QString, int>> notices;
    auto* player = new MediaPlayerWidget(true, &host.widget, quietEnvironment(&notices));
    player->openFile(folder.filePath(QStringLiteral("gone.wav")), true);
    ASSERT_EQ(notices.size(), 1u);
    // The key itself: the tests load no translations.
    EXPECT_EQ(notices[0].first, QStringLiteral("file_not_found"));
    EXPECT_EQ(notices[0].second, 1500);
    EXPECT_TRUE(player->mediaPlayer()->source().isEmpty());
}

TEST(MediaPlayerWidgetFiles, TheDurationShowsAndPositionsBeyondItAreIgnored) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is missing";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct {
        const char* seconds;
        const char* text;
    } cases[] = {{"59", "00:59"}, {"61", "01:01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const QString file = folder.filePath(QStringLiteral("long.wav"));
        const std::string command = "sox -n -r 8000 -c 1 -b 16 '" + file.toStdString() + "' synth " + c.seconds +
                                    " sine 1000 vol 0.1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        Host host;
        auto* player = new MediaPlayerWidget(true, &host.widget, quietEnvironment());
        player->openFile(file, false);
        ASSERT_TRUE(pumpUntil([&] { return player->mediaPlayer()->duration() > 0; }, 10000));
        pumpUntil([&] { return child<QLabel>(*player, "duration")->text() == QString::fromLatin1(c.text); }, 2000);
        EXPECT_EQ(child<QLabel>(*player, "duration")->text(), QString::fromLatin1(c.text));
        auto* slider = child<ClickSlider>(*player, "time_slider");
        Q_EMIT player->mediaPlayer()->positionChanged(player->mediaPlayer()->duration() + 1000);
        EXPECT_EQ(slider->value(), 0);
        EXPECT_EQ(child<QLabel>(*player, "time")->text(), QStringLiteral("00:00"));
        Q_EMIT player->mediaPlayer()->positionChanged(player->mediaPlayer()->duration() / 2);
        EXPECT_EQ(slider->value(), 50);
        EXPECT_EQ(child<QLabel>(*player, "time")->text(),
                  AudioPlayer::formatDuration(static_cast<qint32>(player->mediaPlayer()->duration() / 2000)));
        int moved = 0;
        QObject::connect(slider, &QAbstractSlider::valueChanged, [&] { ++moved; });
        Q_EMIT slider->sliderMoved(25);
        EXPECT_NEAR(player->mediaPlayer()->position(), player->mediaPlayer()->duration() / 4, 50);
        EXPECT_EQ(moved, 0) << "the move does not feed back into the slider";
        QFile::remove(file);
    }
}

} // namespace
