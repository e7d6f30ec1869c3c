/*
 * Builds a compact media player form and keeps it in step with a QMediaPlayer-based player.
 * Buttons and slider act on the player, and the labels, slider and button states then follow from
 * its signals rather than from the clicks. Each opened file first settles the audio output, then
 * loads the source. With a host container the widget can move between that container and a
 * frameless window of its own; without one it floats from the start and has neither detach nor
 * close button.
 */
#include "Gui/Common/MediaPlayerWidget/MediaPlayerWidget.h"

#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/PlayerTimeArea/PlayerTimeArea.h"
#include "Gui/Translation.h"
#include "Rurezizer/MainScreenInterface.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"
#include "Utils/AudioPlayer.h"
#include "Utils/QWidgetUtils.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Rurezizer.h"

#include "Qt/krel_qt_str_utils.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace {

using PlayerForm::rowLayout;

// Comes back without an owner; the layout it is added to takes it over.
QSpacerItem* fixedGap() {
    return new QSpacerItem(15, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
}

} // namespace

// Both functions look up the SDK or application objects at the time of each call, so an
// environment may be made before these exist. Until then the device identifier is empty and
// notices are dropped.
MediaPlayerWidget::Environment MediaPlayerWidget::sdkEnvironment() {
    Environment environment;
    environment.callOutputDeviceId = [] {
        Rurezizer::Instance* const sdk = Rurezizer::instance();
        if (sdk == nullptr || !sdk->audio)
            return QString();
        return krel::qt::to_qstring(sdk->audio->getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid.view());
    };
    environment.showNotice = [](const QString& text, int timeoutMs) {
        Rurezizer::SoftphoneSDKAppInterface* const app = Rurezizer::SoftphoneSDKAppInterface::current();
        Rurezizer::MainScreenInterface* const window = app != nullptr ? app->window() : nullptr;
        if (window == nullptr)
            return;
        NotificationBarRequest request;
        request.setMessage(text).setDisplayTime(timeoutMs).setShowDuringCalls(true);
        window->showNotificationBar(std::move(request));
    };
    return environment;
}

// The host serves both as parent and as the container to dock in. The form must be built first, as
// the later steps use its layout, labels and buttons.
MediaPlayerWidget::MediaPlayerWidget(bool onlyAudio, QWidget* host, Environment given)
    : DragableWidget(host), environment(std::move(given)), audioOnly(onlyAudio) {
    buildForm();
    container = host;
    player = new AudioPlayer(this);
    int height = audioHeight;
    if (!audioOnly) {
        video = new QVideoWidget(this);
        player->setVideoOutput(video);
        // The cast holds because buildForm installed a QVBoxLayout on this widget. Index 0 puts
        // the picture above the controls.
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, video);
        video->show();
        height = videoHeight;
    }
    // Replaces the 45-pixel height limit from buildForm, and must precede dock(), which copies
    // this height to the container.
    setFixedHeight(height);
    if (container != nullptr) {
        dock();
    } else {
        playerArea->layout()->removeWidget(rightActionButtonsWidget);
        // Deleting the area also deletes the detach and close buttons inside it, so their pointers
        // are cleared along with it.
        delete rightActionButtonsWidget;
        rightActionButtonsWidget = nullptr;
        detachPlayerButton = nullptr;
        closeButton = nullptr;
        docked = false;
        setMovable(true);
    }
    timeLabel->setText(QStringLiteral("00:00"));
    connect(player, &QMediaPlayer::durationChanged, this, &MediaPlayerWidget::onDurationChanged);
    connect(player, &QMediaPlayer::positionChanged, this, &MediaPlayerWidget::onPositionChanged);
    connect(player, &QMediaPlayer::playbackStateChanged, this, &MediaPlayerWidget::onStateChanged);
    connect(timeSlider, &QAbstractSlider::sliderMoved, this, &MediaPlayerWidget::onSliderMoved);
    QWidgetUtils::setSelected(playerArea, false);
    QWidgetUtils::setSelected(playButton, false);
}

MediaPlayerWidget::~MediaPlayerWidget() = default;

void MediaPlayerWidget::buildForm() {
    // A name given beforehand is kept.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MediaPlayerWidget"));
    resize(463, 45);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumSize(0, 45);
    // The large number is Qt's limit for widget sizes, so the width is left unbounded while the
    // height stays at 45.
    setMaximumSize(16777215, 45);
    auto* main = new QVBoxLayout(this);
    main->setObjectName(QStringLiteral("mainVerticalLayout"));
    main->setSpacing(0);
    main->setContentsMargins(0, 0, 0, 0);

    playerArea = new QWidget(this);
    playerArea->setObjectName(QStringLiteral("player"));
    playerArea->setMinimumSize(0, 45);
    playerArea->setMaximumSize(16777215, 45);
    QHBoxLayout* row = rowLayout(playerArea, "horizontalLayout_4", 0, QMargins(10, 0, 10, 0));

    auto* left = new QWidget(playerArea);
    left->setObjectName(QStringLiteral("leftActionButtonsWidget"));
    QHBoxLayout* leftLayout = rowLayout(left, "horizontalLayout", 0, QMargins());
    playButton = new QPushButton(left);
    playButton->setObjectName(QStringLiteral("playButton"));
    playButton->setFixedSize(24, 24);
    playButton->setIconSize(QSize(0, 0));
    playButton->setFlat(false);
    leftLayout->addWidget(playButton);
    leftLayout->addItem(fixedGap());
    muteButton = new QPushButton(left);
    muteButton->setObjectName(QStringLiteral("muteButton"));
    muteButton->setFixedSize(24, 24);
    muteButton->setBaseSize(26, 22);
    leftLayout->addWidget(muteButton);
    row->addWidget(left);

    const PlayerForm::TimeArea area =
        PlayerForm::timeArea(playerArea, QStringLiteral("time"), QStringLiteral("duration"));
    timeLabel = area.time;
    timeLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    timeLabel->setScaledContents(false);
    durationLabel = area.duration;
    timeSlider = area.slider;
    timeSlider->setMaximumSize(16777215, 16777215);
    row->addWidget(area.area);

    rightActionButtonsWidget = new QWidget(playerArea);
    rightActionButtonsWidget->setObjectName(QStringLiteral("rightActionButtonsWidget"));
    QHBoxLayout* rightLayout = rowLayout(rightActionButtonsWidget, "horizontalLayout_3", 0, QMargins());
    rightLayout->addItem(fixedGap());
    detachPlayerButton = new QPushButton(rightActionButtonsWidget);
    detachPlayerButton->setObjectName(QStringLiteral("detachPlayerButton"));
    detachPlayerButton->setFixedSize(24, 24);
    rightLayout->addWidget(detachPlayerButton);
    rightLayout->addItem(fixedGap());
    closeButton = new QPushButton(rightActionButtonsWidget);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setFixedSize(22, 22);
    rightLayout->addWidget(closeButton);
    row->addWidget(rightActionButtonsWidget);
    main->addWidget(playerArea);
    // Connects slots named on_<object name>_clicked to the buttons, so it must come after the
    // children exist and have their names. Renaming a button's object name without its slot would
    // silently leave the button without effect.
    QMetaObject::connectSlotsByName(this);
}

// For example, "{0.0}.{ab-12}" splits into "{0.0" and "{ab-12}", giving "{AB-12}"; "card1", having
// no separator, gives "CARD1". Keeping empty parts means the list has at least one entry, which
// last() needs.
QString MediaPlayerWidget::deviceKey(const QString& callDeviceId) {
    if (callDeviceId.isEmpty())
        return QString();
    return callDeviceId.split(QStringLiteral("}."), Qt::KeepEmptyParts).last().toUpper();
}

// Needs a container. If that has no layout, the widget simply stays its child. The container takes
// over the player's fixed height, 45 for audio or 400 with video.
void MediaPlayerWidget::dock() {
    if (QLayout* layout = container->layout())
        layout->addWidget(this);
    container->show();
    container->setFixedHeight(height());
}

void MediaPlayerWidget::openFile(const QString& path, bool startPlaying) {
    // A missing function counts as an unknown device: the empty key then matches the first output
    // listed. If no output matches, the current one stays as it is.
    const QString key = deviceKey(environment.callOutputDeviceId ? environment.callOutputDeviceId() : QString());
    for (const QAudioDevice& device : QMediaDevices::audioOutputs()) {
        if (!QString::fromUtf8(device.id()).toUpper().contains(key))
            continue;
        // Each open takes the device calls use now. An output already on it stays: replacing the
        // output of a player that has just played left about one play in three unheard.
        if (output != nullptr && output->device().id() == device.id())
            break;
        QAudioOutput* previous = output;
        // The player is given the new output before the old one is deleted, so it does not hold a
        // pointer to a destroyed object.
        output = new QAudioOutput(device, this);
        player->setAudioOutput(output);
        delete previous;
        // Made again for each new output, because the connection ends with the old one. This is
        // what updates the mute button.
        connect(output, &QAudioOutput::mutedChanged, this,
                [this](bool muted) { QWidgetUtils::setSelected(muteButton, muted); });
        break;
    }
    if (QFileInfo::exists(path)) {
        AudioPlayer::setLocalFile(*player, path);
        if (startPlaying)
            player->play();
        else
            player->stop();
        return;
    }
    // The player keeps its previous source when the file is missing; the notice is shown for 1.5
    // seconds.
    if (environment.showNotice)
        environment.showNotice(Rurezizer::translated("file_not_found"), 1500);
}

void MediaPlayerWidget::pause() {
    player->pause();
}

void MediaPlayerWidget::stop() {
    player->stop();
}

void MediaPlayerWidget::onDurationChanged(qint64) {
    // The player counts in milliseconds; the division drops the rest, so 125900 becomes 125
    // seconds.
    durationLabel->setText(AudioPlayer::formatDuration(static_cast<qint32>(player->duration() / 1000)));
}

void MediaPlayerWidget::onPositionChanged(qint64 position) {
    const qint64 duration = player->duration();
    // While the duration is still 0, just position 0 gets past this check.
    if (position > duration)
        return;
    {
        // Keeps this update from coming back through sliderMoved as a seek. At 30000 of 120000 ms
        // the ratio is 0.25, so the slider goes to 25 and the label gets 30 seconds.
        const QSignalBlocker blocked(timeSlider);
        // A file whose duration is not known yet stays at the start.
        const float ratio = duration > 0 ? static_cast<float>(position) / static_cast<float>(duration) : 0.0f;
        timeSlider->setValue(static_cast<int>(ratio * 100));
    }
    timeLabel->setText(AudioPlayer::formatDuration(static_cast<qint32>(position / 1000)));
}

void MediaPlayerWidget::onStateChanged() {
    switch (player->playbackState()) {
    // Also reached when a file plays to its end, so the display returns to the start. A pause
    // leaves slider and time where they are.
    case QMediaPlayer::StoppedState: {
        const QSignalBlocker blocked(timeSlider);
        timeSlider->setValue(0);
        timeLabel->setText(QStringLiteral("00:00"));
        QWidgetUtils::setSelected(playButton, false);
        break;
    }
    case QMediaPlayer::PlayingState:
        QWidgetUtils::setSelected(playButton, true);
        break;
    case QMediaPlayer::PausedState:
        QWidgetUtils::setSelected(playButton, false);
        break;
    }
}

// The reverse of onPositionChanged: value 25 of 120000 ms seeks to 30000. The position change may
// update the slider at once; the inner blocker restores the state it found, so signals stay
// blocked until this method ends.
void MediaPlayerWidget::onSliderMoved(int value) {
    const QSignalBlocker blocked(timeSlider);
    player->setPosition(static_cast<qint64>(static_cast<double>(player->duration()) * value / 100));
}

// Starts from the beginning after a stop and resumes after a pause. The button's look is left to
// onStateChanged.
void MediaPlayerWidget::on_playButton_clicked() {
    if (player->playbackState() == QMediaPlayer::PlayingState)
        player->pause();
    else
        player->play();
}

// The signal goes out last, when playback has stopped and the container is hidden.
void MediaPlayerWidget::on_closeButton_clicked() {
    player->stop();
    if (container != nullptr)
        container->hide();
    close();
    Q_EMIT playerClosed();
}

void MediaPlayerWidget::on_muteButton_clicked() {
    // Before a matching output has been found there is nothing to mute. The button's look follows
    // from mutedChanged.
    if (output != nullptr)
        output->setMuted(!output->isMuted());
}

// Needs a container; the button for it exists just in that case.
void MediaPlayerWidget::on_detachPlayerButton_clicked() {
    docked = !docked;
    if (!docked) {
        // Read before the reparenting, which changes what the widget's origin maps to.
        const QPoint at = mapToGlobal(QPoint(0, 0));
        setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
        // Without a window manager nothing would place the new window: it opens where it sat.
        move(at);
        // setParent hides a widget, so it has to be shown again, here and after docking.
        show();
        container->hide();
    } else {
        // Without window flags this turns the floating window back into a plain child, which
        // dock() then puts into the container's layout.
        setParent(container);
        dock();
        show();
    }
    setMovable(!docked);
    QWidgetUtils::setSelected(playerArea, !docked);
    QWidgetUtils::setSelected(detachPlayerButton, !docked);
}
