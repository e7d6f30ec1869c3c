// The voice-message player over a playback that stands in for the SDK's (positions, pauses and the
// interruption requests under the test's control), and the media player's shape, detaching and
// docking and device key. What opens files in Qt Multimedia is in tests/qml/media_player_widget_test.cpp:
// Qt's sound-server client, once running in this process, breaks the sound of the tests that fork.
#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/MediaPlayerWidget/MediaPlayerWidget.h"
#include "Gui/Common/VoiceMessagePlayer/VoiceMessagePlayer.h"
#include "Utils/AudioPlayer.h"
#include "Utils/QWidgetUtils.h"
#include "app_test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QVideoWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using InterruptionReason = VoiceMessagePlayer::InterruptionReason;

// Nothing here moves by itself: positionMs changes only when play or seek is called or the test
// assigns it. A test can therefore place the playback at an exact millisecond, call the player's
// tick by hand and check the labels without waiting.
class FakePlayback final : public VoiceMessagePlayer::Playback {
public:
    // Succeeds for whatever path it gets and never looks at the file. An empty played list after
    // playVoiceMessage therefore means the player itself turned the file down before asking the
    // playback.
    bool play(const QString& file) override {
        played.push_back(file);
        active = true;
        paused = false;
        positionMs = 0;
        return true;
    }
    void pause() override { paused = true; }
    void resume() override { paused = false; }
    // positionMs keeps its last value, so a player that shows 0:00 after a stop has reset itself
    // and is not just repeating the reported position.
    void stop() override {
        active = false;
        paused = false;
        ++stops;
    }
    void seek(std::uint32_t ms) override { seeks.push_back(ms); positionMs = ms; }
    std::int64_t duration() override { return durationMs; }
    std::int64_t position() override { return positionMs; }
    bool isActive() override { return active; }
    bool isPaused() override { return paused; }
    bool holdsSource() override { return holds; }
    // Holds one subscriber, and a later subscription replaces the earlier one. Releasing the
    // returned handle empties the slot, which is how the interruption test sees that the player
    // has unsubscribed.
    krel::handle2 subscribeToInterruptions(krel::callback<void(InterruptionReason)> callback) override {
        subscriber = std::move(callback);
        ++subscriptions;
        return krel::make_handle2([this] { subscriber = {}; });
    }
    void interrupt(InterruptionReason reason) {
        // After the handle is released the slot is empty, and this check turns a late request into
        // a no-op.
        if (subscriber)
            subscriber(reason);
    }

    std::vector<QString> played;
    std::vector<std::uint32_t> seeks;
    // The default of 0 stands for a file without duration. Tests that need a length set it before
    // playVoiceMessage.
    std::int64_t durationMs = 0;
    std::int64_t positionMs = 0;
    bool active = false;
    bool paused = false;
    bool holds = false;
    int stops = 0;
    int subscriptions = 0;
    krel::callback<void(InterruptionReason)> subscriber;
};

class PlayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Widgets need a living application object, so each test gets its own here, before its
        // body builds any. TearDown drops it once the body's local widgets are gone.
        application.emplace();
        ASSERT_TRUE(folder.isValid());
    }
    void TearDown() override { application.reset(); }

    // A mono 8 kHz WAV of silence (or nothing, for 0 s) written by hand: no tool needed.
    QString wav(const char* name, int seconds) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        QFile file(path);
        // EXPECT and not ASSERT, because a fatal assertion can only return from a void function
        // and this one returns the path.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // 8000 samples a second of two bytes each: 59 s gives 944000 bytes, and 0 s leaves a valid
        // header with no samples after it.
        const quint32 data = static_cast<quint32>(seconds) * 8000 * 2;
        // Both helpers write the value's bytes as they lie in memory. WAV fields are
        // little-endian, so this fits a little-endian machine.
        auto u32 = [&](quint32 v) { file.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](quint16 v) { file.write(reinterpret_cast<const char*>(&v), 2); };
        file.write("RIFF", 4);
        // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk, 8 for
        // the data chunk's header, then the samples. That is 36 + data.
        u32(36 + data);
        file.write("WAVEfmt ", 8);
        // The 16-byte format chunk, whose fields must agree with each other: PCM, one channel,
        // 8000 samples a second, 16000 bytes a second, 2 bytes a frame, 16 bits a sample.
        u32(16);
        u16(1);
        u16(1);
        u32(8000);
        u32(16000);
        u16(2);
        u16(16);
        file.write("data", 4);
        u32(data);
        // The file is flushed and closed when it goes out of scope on return, so the caller gets a
        // path whose content is complete.
        file.write(QByteArray(static_cast<int>(data), '\0'));
        return path;
    }

    std::optional<app_test::Application> application;
    QTemporaryDir folder;
};

struct Host {
    QWidget widget;
    // The layout belongs to the widget it is given, so nothing deletes it here. Players created
    // with this widget as parent are deleted with it in the same way.
    Host() { new QVBoxLayout(&widget); }
};

// Searches the whole subtree by object name and returns null when no child has both that name and
// that type. Most callers use the result unchecked, so renaming an object in a widget means
// changing the name here too.
template <class T> T* child(QWidget& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

TEST(VoiceMessagePlayerTexts, PositionsReadAsMinutesThenHours) {
    // The rows sit on both sides of each change of form: 59 and 61 around the minute, 3599 and
    // 3600 around the hour. 3725 s is 1 h 2 min 5 s, which shows that minutes are padded only once
    // hours are present.
    struct {
        std::uint64_t seconds;
        const char* text;
    } cases[] = {{0, "0:00"}, {7, "0:07"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}};
    for (const auto& c : cases)
        EXPECT_EQ(VoiceMessagePlayer::positionText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

TEST_F(PlayersTest, AVoiceMessageShowsItsFileDurationAndFollowsThePlayback) {
    struct {
        int seconds;
        const char* duration;
    } cases[] = {{59, "0:59"}, {61, "1:01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        Host host;
        FakePlayback playback;
        // The playback counts in milliseconds, so 59 s becomes 59000, which is also the slider's
        // expected maximum below.
        playback.durationMs = c.seconds * 1000;
        auto* player = new VoiceMessagePlayer(&host.widget, playback);
        const QString file = wav("message.wav", c.seconds);
        player->playVoiceMessage(file.toStdWString());
        // A window that was never shown counts as hidden, so this holds only if playVoiceMessage
        // has shown the host.
        EXPECT_TRUE(host.widget.isVisible() || !host.widget.isHidden());
        EXPECT_EQ(host.widget.height(), 45);
        EXPECT_EQ(child<QLabel>(*player, "dur_label")->text(), QString::fromLatin1(c.duration));
        EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:00"));
        ASSERT_EQ(playback.played.size(), 1u);
        EXPECT_EQ(playback.played[0], file);
        EXPECT_TRUE(QWidgetUtils::isSelected(child<QPushButton>(*player, "play_button")));
        EXPECT_EQ(child<ClickSlider>(*player, "time_slider")->maximum(), c.seconds * 1000);

        // Seven seconds in, the tick shows 0:07; at the end it stops the playback, and the next tick
        // puts the player back at the start.
        playback.positionMs = 7000;
        // The tick is called directly and not awaited from a timer, so each check sees the result
        // of exactly one refresh.
        player->refreshTimerTicked();
        EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:07"));
        EXPECT_EQ(child<ClickSlider>(*player, "time_slider")->value(), 7000);
        playback.positionMs = c.seconds * 1000;
        player->refreshTimerTicked();
        EXPECT_FALSE(playback.active);
        player->refreshTimerTicked();
        EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:00"));
        EXPECT_FALSE(QWidgetUtils::isSelected(child<QPushButton>(*player, "play_button")));

        // Play again after the end starts the file from the beginning.
        child<QPushButton>(*player, "play_button")->click();
        // A second entry proves a fresh play call. A resume would have left the list at one.
        EXPECT_EQ(playback.played.size(), 2u);
        EXPECT_EQ(child<ClickSlider>(*player, "time_slider")->value(), 0);
    }
}

TEST_F(PlayersTest, AnInterruptionPausesTheVoiceMessageAndPlayResumesIt) {
    Host host;
    FakePlayback playback;
    playback.durationMs = 10000;
    {
        auto* player = new VoiceMessagePlayer(&host.widget, playback);
        player->playVoiceMessage(wav("m.wav", 10).toStdWString());
        auto* play = child<QPushButton>(*player, "play_button");
        playback.positionMs = 4000;
        playback.interrupt(InterruptionReason::IncomingCall());
        EXPECT_TRUE(playback.paused);
        EXPECT_FALSE(QWidgetUtils::isSelected(play));
        // A paused playback's ticks change nothing; dragging seeks without resuming.
        player->refreshTimerTicked();
        // The playback stands at 4000 ms, so a tick that was not ignored would have put 0:04 here.
        EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:00"));
        // Emits the signal a drag would send, without mouse events. The handler has to seek and
        // update the label on its own, since no tick follows.
        Q_EMIT child<ClickSlider>(*player, "time_slider")->sliderMoved(6000);
        EXPECT_EQ(playback.seeks, (std::vector<std::uint32_t>{6000}));
        EXPECT_TRUE(playback.paused);
        EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:06"));
        play->click();
        EXPECT_FALSE(playback.paused);
        EXPECT_TRUE(QWidgetUtils::isSelected(play));
        EXPECT_EQ(playback.played.size(), 1u) << "resumed, not started again";
        play->click();
        EXPECT_TRUE(playback.paused);

        // Close while playing stops the sound and hides the host.
        playback.paused = false;
        child<QPushButton>(*player, "close_button")->click();
        EXPECT_FALSE(playback.active);
        EXPECT_TRUE(host.widget.isHidden());
        // Deleting the child takes it out of its parent, so the host does not delete it again. It
        // happens here so that the end of the subscription can be checked while the playback still
        // exists.
        delete player;
    }
    // The subscription ended with the player: a later request reaches nobody.
    EXPECT_FALSE(playback.subscriber);
    // There is no result to compare: the call only has to return without reaching the deleted
    // player.
    playback.interrupt(InterruptionReason::IncomingCall());
}

TEST_F(PlayersTest, AFileWithoutDurationShowsTheStartAndAnUnplayableOneShowsMissing) {
    Host host;
    FakePlayback playback;
    auto* player = new VoiceMessagePlayer(&host.widget, playback);
    // An empty WAV: the playback reports 0 ms; mapping a position onto it must not divide by zero.
    player->playVoiceMessage(wav("empty.wav", 0).toStdWString());
    // A position beyond a duration of 0 is the awkward input. Both the tick and the direct setter
    // have to leave the slider at 0.
    playback.positionMs = 5000;
    player->refreshTimerTicked();
    player->setSliderPosition(5000);
    EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:00"));
    EXPECT_EQ(child<ClickSlider>(*player, "time_slider")->value(), 0);

    QFile junk(folder.filePath(QStringLiteral("junk.wav")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a sound file at all");
    junk.close();
    // Two different failures with one expected outcome: a file that exists but holds no sound, and
    // a path with nothing behind it.
    for (const QString& path : {junk.fileName(), folder.filePath(QStringLiteral("absent.wav"))}) {
        SCOPED_TRACE(path.toStdString());
        // Drops the entry left by the empty WAV or the previous round, so the emptiness check
        // concerns this path alone.
        playback.played.clear();
        player->playVoiceMessage(path.toStdWString());
        EXPECT_TRUE(playback.played.empty());
        EXPECT_FALSE(child<QPushButton>(*player, "play_button")->isEnabled());
        EXPECT_FALSE(child<ClickSlider>(*player, "time_slider")->isEnabled());
        // The key itself: the tests load no translations.
        EXPECT_EQ(child<QLabel>(*player, "dur_label")->text(), QStringLiteral("missing"));
        EXPECT_EQ(child<QLabel>(*player, "time_label")->text(), QStringLiteral("0:00"));
    }
}

// The callbacks a media player needs, with an empty device id for the call output. Notices are
// dropped when the pointer is null. Otherwise the vector is captured by address and has to outlive
// the player.
MediaPlayerWidget::Environment quietEnvironment(std::vector<std::pair<QString, int>>* notices = nullptr) {
    MediaPlayerWidget::Environment environment;
    environment.callOutputDeviceId = [] { return QString(); };
    environment.showNotice = [notices](const QString& text, int ms) {
        if (notices != nullptr)
            notices->emplace_back(text, ms);
    };
    return environment;
}

TEST(MediaPlayerDeviceKey, TheKeyIsTheLastPartUpperCased) {
    // Together the rows give the rule: the key is what follows the last "}.", in upper case. An id
    // without that separator is used whole, two separators still give only the tail, and one at
    // the very end leaves an empty key.
    struct {
        const char* id;
        const char* key;
    } cases[] = {{"", ""},
                 {"calls", "CALLS"},
                 {"{0.0.0.00000000}.{a1b2-c3}", "{A1B2-C3}"},
                 {"x}.}.tail", "TAIL"},
                 {"ends}.", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(MediaPlayerWidget::deviceKey(QString::fromLatin1(c.id)), QString::fromLatin1(c.key)) << c.id;
}

TEST_F(PlayersTest, TheMediaPlayerIsShapedByItsKindAndItsContainer) {
    // Audio only gives the 45-pixel bar with or without a container, and video gives 400. The
    // container alone decides whether the player starts docked, is movable and has the buttons on
    // the right.
    struct {
        bool audioOnly;
        bool withContainer;
        int height;
    } cases[] = {{true, true, 45}, {false, true, 400}, {true, false, 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.audioOnly << c.withContainer);
        Host host;
        auto* player = new MediaPlayerWidget(c.audioOnly, c.withContainer ? &host.widget : nullptr, quietEnvironment());
        // Without a container the player has no parent to delete it, so the test owns it. With one
        // this stays null, because the host deletes its child.
        std::unique_ptr<MediaPlayerWidget> owned(c.withContainer ? nullptr : player);
        EXPECT_EQ(player->height(), c.height);
        EXPECT_EQ(player->videoWidget() != nullptr, !c.audioOnly);
        if (!c.audioOnly) {
            EXPECT_EQ(player->layout()->itemAt(0)->widget(), player->videoWidget()) << "the video sits above the controls";
        }
        EXPECT_EQ(child<QWidget>(*player, "rightActionButtonsWidget") != nullptr, c.withContainer);
        EXPECT_EQ(player->isDocked(), c.withContainer);
        EXPECT_EQ(player->isMovable(), !c.withContainer);
        if (c.withContainer) {
            EXPECT_EQ(host.widget.height(), c.height);
        }
        EXPECT_EQ(child<QLabel>(*player, "time")->text(), QStringLiteral("00:00"));
    }
}

TEST_F(PlayersTest, DetachingAndDockingTwiceReturnsThePlayerToItsContainer) {
    Host host;
    // Shown first, so that a hidden host after the first click is the work of detaching and not
    // just its initial state.
    host.widget.show();
    auto* player = new MediaPlayerWidget(true, &host.widget, quietEnvironment());
    auto* detach = child<QPushButton>(*player, "detachPlayerButton");
    // The second round starts from what docking left behind, so a flag, selection or layout entry
    // that was not restored shows up there.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        detach->click();
        EXPECT_TRUE(player->isWindow());
        EXPECT_TRUE(player->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(player->isMovable());
        EXPECT_TRUE(QWidgetUtils::isSelected(child<QWidget>(*player, "player")));
        EXPECT_TRUE(host.widget.isHidden());
        // The same button docks the player again, so its meaning depends on the current state.
        detach->click();
        EXPECT_EQ(player->parentWidget(), &host.widget);
        EXPECT_FALSE(player->isWindow());
        EXPECT_FALSE(player->isMovable());
        EXPECT_FALSE(QWidgetUtils::isSelected(child<QWidget>(*player, "player")));
        EXPECT_FALSE(QWidgetUtils::isSelected(detach));
        // indexOf gives -1 for a widget outside the layout. Having the right parent is not enough,
        // the player must also be laid out again.
        EXPECT_GE(host.widget.layout()->indexOf(player), 0);
    }
    // The spy is attached only after the rounds, so the single signal it counts comes from the
    // close button.
    QSignalSpy closed(player, &MediaPlayerWidget::playerClosed);
    child<QPushButton>(*player, "closeButton")->click();
    EXPECT_EQ(closed.size(), 1);
    EXPECT_TRUE(host.widget.isHidden());
}

} // namespace
