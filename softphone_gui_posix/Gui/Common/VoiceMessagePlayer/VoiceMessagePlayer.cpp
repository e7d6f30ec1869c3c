/*
 * Plays a voice message in a compact bar with a play button, a time slider and a close button.
 * playVoiceMessage reads the file's duration, starts the playback and then a 200 ms timer, whose
 * ticks copy the playback's position into the slider and the label and return the bar to the start
 * once the playback is no longer active. Sound goes through the Playback interface, whose SDK
 * version looks up the SDK's object whenever it needs it. Two time scales meet here: the slider
 * runs in the playback's time, the label in the file's, and setSliderPosition converts between
 * them.
 */
#include "Gui/Common/VoiceMessagePlayer/VoiceMessagePlayer.h"

#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/PlayerTimeArea/PlayerTimeArea.h"
#include "Gui/Translation.h"
#include "Utils/QWidgetUtils.h"
#include "shared/Interface/Playback.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_array.h"
#include "krel_serializer.h"

#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

namespace {

using Rurezizer::Media::PlaybackControlService;

krel::filesystem2::path pathOf(const std::wstring& path) {
    return krel::filesystem2::path(krel::qt::to_string(QString::fromStdWString(path)));
}

// Adapts the SDK's playback object to the player's interface. The pointer is fetched through
// _facade at each use and not kept, so the SDK may appear or go between calls. Without it the
// commands do nothing, play returns false, the times are 0 and the state queries answer false.
class SdkPlayback final : public VoiceMessagePlayer::Playback {
public:
    explicit SdkPlayback(std::function<Rurezizer::Instance::Playback*()> facade) : _facade(std::move(facade)) {}

    bool play(const QString& file) override {
        Rurezizer::Instance::Playback* playback = get();
        if (playback == nullptr)
            return false;
        // Voice messages are short: the whole file goes to the bridge as one seekable stream.
        QFile source(file);
        // A file that cannot be opened ends here, before the bridge is touched, so whatever it was
        // playing is left alone.
        if (!source.open(QIODevice::ReadOnly))
            return false;
        const QByteArray data = source.readAll();
        krel::array<unsigned char> bytes;
        bytes.resize(data.size());
        // memcpy must not be given a null pointer even for zero bytes, and an empty array may have
        // one. The empty stream is still handed on to play.
        if (!data.isEmpty())
            std::memcpy(bytes.data(), data.constData(), static_cast<std::size_t>(data.size()));
        return playback->play(krel::shared_ptr<krel::deserializer>(
                                  krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
                                      std::move(bytes))),
                              false);
    }
    void pause() override {
        if (auto* playback = get())
            playback->pause();
    }
    void resume() override {
        if (auto* playback = get())
            playback->resume();
    }
    void stop() override {
        if (auto* playback = get())
            playback->stop();
    }
    void seek(std::uint32_t positionMs) override {
        if (auto* playback = get())
            playback->seek(positionMs);
    }
    std::int64_t duration() override {
        auto* playback = get();
        return playback != nullptr ? playback->duration() : 0;
    }
    std::int64_t position() override {
        auto* playback = get();
        return playback != nullptr ? playback->position() : 0;
    }
    // A paused playback keeps the bridge playing (at speed 0).
    bool isActive() override {
        auto* playback = get();
        return playback != nullptr && playback->isPlaying();
    }
    bool isPaused() override {
        auto* playback = get();
        return playback != nullptr && playback->isPaused();
    }
    // A positive length counts as a loaded source. The play button uses this to choose between
    // resuming and starting the file again.
    bool holdsSource() override {
        auto* playback = get();
        return playback != nullptr && playback->length() > 0;
    }
    krel::handle2 subscribeToInterruptions(krel::callback<void(VoiceMessagePlayer::InterruptionReason)> callback) override {
        // When the service cannot be locked, the caller gets an empty handle and simply hears of
        // no interruptions.
        if (auto service = Rurezizer::SdkServiceHolder::get<PlaybackControlService>().lock())
            return service->subscribeToInterruptions(std::move(callback));
        return krel::handle2();
    }

private:
    Rurezizer::Instance::Playback* get() const { return _facade ? _facade() : nullptr; }

    std::function<Rurezizer::Instance::Playback*()> _facade;
};

QSizePolicy expandingPreferred() {
    return QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

} // namespace

VoiceMessagePlayer::Playback& VoiceMessagePlayer::sdkPlayback() {
    // One adapter shared by all callers and made on the first call. The lambda asks for the SDK
    // instance at each use, so the adapter may be made before the SDK exists.
    static SdkPlayback playback([]() -> Rurezizer::Instance::Playback* {
        Rurezizer::Instance* const sdk = Rurezizer::instance();
        return sdk != nullptr ? sdk->playback.get() : nullptr;
    });
    return playback;
}

std::unique_ptr<VoiceMessagePlayer::Playback>
VoiceMessagePlayer::facadePlayback(std::function<Rurezizer::Instance::Playback*()> facade) {
    // The caller owns this adapter and must keep it alive longer than a player built on it, which
    // only refers to it.
    return std::make_unique<SdkPlayback>(std::move(facade));
}

VoiceMessagePlayer::VoiceMessagePlayer(QWidget* hostWidget, Playback& used)
    : DragableWidget(hostWidget), host(hostWidget), playback(used) {
    buildForm();
    // A drag seeks only while a playback is active, but the slider and the label follow it either
    // way. The max keeps a negative position from wrapping in the unsigned cast, where -1 would
    // become 4294967295.
    connect(timeSlider, &QAbstractSlider::sliderMoved, this, [this](int position) {
        if (playback.isActive())
            playback.seek(static_cast<std::uint32_t>(std::max(position, 0)));
        setSliderPosition(position);
    });
    timeLabel->setText(QStringLiteral("00:00"));
    durLabel->setText(QStringLiteral("00:00"));
    QWidgetUtils::setSelected(playerMain, false);
    QWidgetUtils::setSelected(playButton, false);
    setFixedHeight(45);
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(200);
    connect(refreshTimer, SIGNAL(timeout()), this, SLOT(refreshTimerTicked()));
    // The subscription ends with the player (the disposer releases it), so no request reaches a gone one.
    add(playback.subscribeToInterruptions([this](InterruptionReason) {
        // Pausing keeps the place: a paused playback still counts as active, so the next click on
        // the play button resumes it from there.
        if (playback.isActive())
            playback.pause();
        QWidgetUtils::setSelected(playButton, false);
    }));
}

VoiceMessagePlayer::~VoiceMessagePlayer() = default;

void VoiceMessagePlayer::buildForm() {
    setObjectName(QStringLiteral("VoiceMessagePlayer"));
    resize(456, 45);
    setSizePolicy(expandingPreferred());
    setMinimumSize(0, 45);
    setMaximumSize(16777215, 45);
    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_2"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);

    playerMain = new QWidget(this);
    playerMain->setObjectName(QStringLiteral("player_main"));
    playerMain->setMinimumSize(0, 45);
    playerMain->setMaximumSize(16777215, 45);
    QHBoxLayout* row = PlayerForm::rowLayout(playerMain, "horizontalLayout_4", 0, QMargins(10, 0, 10, 0));

    auto* left = new QWidget(playerMain);
    left->setObjectName(QStringLiteral("leftActionButtonsWidget"));
    QHBoxLayout* leftLayout = PlayerForm::rowLayout(left, "horizontalLayout", 0, QMargins());
    playButton = new QPushButton(left);
    // The object name is part of the wiring: connectSlotsByName matches it to
    // on_play_button_clicked, and the style sheet below selects by it. The close button depends on
    // its name in the same way.
    playButton->setObjectName(QStringLiteral("play_button"));
    playButton->setFixedSize(24, 24);
    playButton->setIconSize(QSize(0, 0));
    playButton->setFlat(false);
    leftLayout->addWidget(playButton);
    row->addWidget(left);

    const PlayerForm::TimeArea area =
        PlayerForm::timeArea(playerMain, QStringLiteral("time_label"), QStringLiteral("dur_label"));
    timeLabel = area.time;
    durLabel = area.duration;
    timeSlider = area.slider;
    row->addWidget(area.area);

    auto* right = new QWidget(playerMain);
    right->setObjectName(QStringLiteral("rightActionButtonsWidget"));
    QHBoxLayout* rightLayout = PlayerForm::rowLayout(right, "horizontalLayout_3", 0, QMargins());
    closeButton = new QPushButton(right);
    closeButton->setObjectName(QStringLiteral("close_button"));
    closeButton->setFixedSize(22, 22);
    rightLayout->addWidget(closeButton);
    row->addWidget(right);
    outer->addWidget(playerMain);

    durLabel->setText(QCoreApplication::translate("VoiceMessagePlayer", "00:00"));
    const QString images = QStringLiteral(":/Images/Resources/Images/Playback/");
    // The pictures depend on the "selected" property: setPlaying(true) brings up the pause
    // pictures, setPlaying(false) the play ones. arg puts the image folder in place of every %1.
    playButton->setStyleSheet(
        QStringLiteral("QPushButton#play_button { background: transparent; border-image: url(%1play_btn.svg); "
                       "border-radius: 0px; }\n"
                       "QPushButton#play_button:hover { background: transparent; border-image: url(%1play_btn_hover.svg); }\n"
                       "QPushButton#play_button[selected=\"true\"] { background: transparent; "
                       "border-image: url(%1pause_btn.svg); }\n"
                       "QPushButton#play_button:hover[selected=\"true\"] { background: transparent; "
                       "border-image: url(%1pause_btn_hover.svg); }")
            .arg(images));
    closeButton->setStyleSheet(
        QStringLiteral("QPushButton#close_button { background: transparent; border-image: url(%1close_btn.svg); }\n"
                       "QPushButton#close_button:hover { background: transparent; "
                       "border-image: url(%1close_btn_hover.svg); }")
            .arg(images));
    // Has to follow the creation and naming of the buttons, since it searches the existing
    // children by name; a button added after it would not be connected.
    QMetaObject::connectSlotsByName(this);
}

void VoiceMessagePlayer::setPlaying(bool playing) {
    QWidgetUtils::setSelected(playButton, playing);
}

// Shows the player in its host and starts the file at once. loadMessage runs first because it sets
// `loaded`, which decides between starting the playback with its timer and leaving an empty slider
// with the timer stopped.
void VoiceMessagePlayer::playVoiceMessage(const std::wstring& path) {
    if (host != nullptr) {
        if (QLayout* layout = host->layout()) {
            layout->addWidget(this);
            host->setLayout(layout);
        }
        host->show();
        // The host is pinned to the player's own height, so it takes no more room than the bar.
        host->setFixedHeight(height());
    }
    show();
    loadMessage(path);
    timeSlider->setMinimum(0);
    setPlaying(loaded);
    if (loaded) {
        playback.play(QString::fromStdWString(filePath));
        // Asked for after play, so that it describes the source just started. The slider's maximum
        // uses this value and not fileDurationMs, because seeks and positions are in the
        // playback's time.
        playbackDurationMs = playback.duration();
        timeSlider->setMaximum(static_cast<int>(playbackDurationMs));
        refreshTimer->start();
    } else {
        timeSlider->setMaximum(0);
        refreshTimer->stop();
    }
    timeSlider->setValue(0);
}

// Assumes success and enables the controls, then takes that back if the file is unsupported or its
// reader has no chain. The reader serves only to learn the duration and is gone before the
// playback starts. Example: a duration of 75000 gives the label 75 seconds.
void VoiceMessagePlayer::loadMessage(const std::wstring& path) {
    filePath = path;
    loaded = true;
    playButton->setEnabled(true);
    timeSlider->setEnabled(true);
    const krel::filesystem2::path file = pathOf(path);
    bool opened = false;
    if (ToneGenerator::WAVFileToneGenerator2::isFileSupported(file)) {
        ToneGenerator::WAVFileToneGenerator2 reader(48000, file, false);
        if (reader.hasChain()) {
            opened = true;
            fileDurationMs = static_cast<std::int32_t>(reader.fileDuration());
            durLabel->setText(QWidgetUtils::elapsedTimeText(fileDurationMs / 1000));
            timeLabel->setText(QStringLiteral("0:00"));
        }
    }
    if (!opened) {
        loaded = false;
        playButton->setEnabled(false);
        timeSlider->setEnabled(false);
        durLabel->setText(Rurezizer::translated("missing"));
        timeSlider->setValue(0);
        timeLabel->setText(QStringLiteral("0:00"));
    }
}

// Three cases: an active playback toggles between pause and resume, an inactive one that still
// holds a source is resumed, and with no source the file is started again from the beginning. The
// active check comes first because a paused playback is active too.
void VoiceMessagePlayer::on_play_button_clicked() {
    if (playback.isActive()) {
        if (playback.isPaused()) {
            setPlaying(true);
            playback.resume();
        } else {
            playback.pause();
            setPlaying(false);
        }
        return;
    }
    setPlaying(true);
    if (playback.holdsSource()) {
        playback.resume();
        return;
    }
    playback.play(QString::fromStdWString(filePath));
    // Uses the duration stored by playVoiceMessage, as the same file is started again.
    timeSlider->setRange(0, static_cast<int>(playbackDurationMs));
    timeSlider->setValue(0);
    refreshTimer->start();
}

void VoiceMessagePlayer::refreshTimerTicked() {
    if (playback.isActive()) {
        // The timer keeps running through a pause, so the display picks up again after a resume
        // without anyone restarting it.
        if (playback.isPaused())
            return;
        const std::int64_t position = playback.position();
        setSliderPosition(static_cast<long>(position));
        // The end is detected here by position. The buttons and the slider are not reset in this
        // tick but in a later one that finds the playback inactive. With a duration of 0 the first
        // active, unpaused tick already stops.
        if (position >= playbackDurationMs)
            playback.stop();
        return;
    }
    // Reached when the playback ended or was stopped elsewhere, so the bar returns to its start
    // however that came about.
    refreshTimer->stop();
    setPlaying(false);
    setSliderPosition(0);
}

void VoiceMessagePlayer::on_close_button_clicked() {
    // The refresh timer is not stopped here; it stops itself on a tick that finds the playback
    // inactive.
    if (playback.isActive())
        playback.stop();
    close();
    if (host != nullptr)
        host->hide();
}

// Minutes are not padded below an hour, but they are above it: 75 gives "1:15" and 3725 gives
// "1:02:05" (3725 / 3600 = 1, 3725 / 60 % 60 = 2, 3725 % 60 = 5).
QString VoiceMessagePlayer::positionText(std::uint64_t seconds) {
    if (seconds < 3600)
        return QString::asprintf("%lu:%02lu", static_cast<unsigned long>(seconds / 60),
                                 static_cast<unsigned long>(seconds % 60));
    return QString::asprintf("%lu:%02lu:%02lu", static_cast<unsigned long>(seconds / 3600),
                             static_cast<unsigned long>(seconds / 60 % 60), static_cast<unsigned long>(seconds % 60));
}

void VoiceMessagePlayer::setSliderPosition(long position) {
    // A playback that reports no duration (an empty or unreadable file) has no time line to map onto
    // the file's: the player shows the start instead of dividing by zero.
    if (playbackDurationMs <= 0) {
        const QSignalBlocker blocked(timeSlider);
        timeSlider->setValue(0);
        timeLabel->setText(positionText(0));
        return;
    }
    {
        // While the user holds the slider, setValue may emit sliderMoved, whose handler seeks and
        // calls this method again. Blocking the signals keeps a timer tick from turning into a
        // seek.
        const QSignalBlocker blocked(timeSlider);
        timeSlider->setValue(static_cast<int>(position));
    }
    // Scales the playback's time to the file's and then to whole seconds: position 5000 of 10000
    // in a file of 20000 gives 10000, shown as "0:10". The product needs 64 bits, as 60000 * 60000
    // already exceeds a 32-bit int. Multiplying before dividing keeps the fraction.
    const std::int64_t mapped = static_cast<std::int64_t>(position) * fileDurationMs / playbackDurationMs / 1000;
    timeLabel->setText(positionText(static_cast<std::uint64_t>(std::max<std::int64_t>(mapped, 0))));
}

void VoiceMessagePlayer::stopPlayback() {
    // Works on the shared SDK playback, whichever Playback a given player was built with.
    Playback& playback = sdkPlayback();
    if (playback.isActive())
        playback.stop();
}
