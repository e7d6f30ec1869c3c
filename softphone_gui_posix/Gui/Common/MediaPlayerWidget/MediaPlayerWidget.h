// The compact player of audio and video files received in conversations: play and pause, mute, the
// elapsed time, the duration and a position slider; in a host container also a button that detaches
// it into a floating frameless window (and docks it back) and a close button. It plays on the output
// device that calls use, matched among the system's outputs by the call device's identifier.
//
// The player, its audio output and its video area are the widget's children: their signals end with
// the widget.
//
// Thread: the GUI thread.
#pragma once

#include "Utils/DragableWidget.h"

#include <QString>

#include <functional>

class AudioPlayer;
class ClickSlider;
class QAudioOutput;
class QLabel;
class QPushButton;
class QVideoWidget;

class MediaPlayerWidget : public DragableWidget {
    Q_OBJECT
public:
    // What the widget reads of the program; the SDK's and the main window's unless a test gives its own.
    struct Environment {
        // The identifier of the output device calls use; empty when none is known.
        std::function<QString()> callOutputDeviceId;
        // A notice in the main window's notification bar, shown for `timeoutMs`, without buttons.
        std::function<void(const QString& text, int timeoutMs)> showNotice;
    };
    static Environment sdkEnvironment();

    MediaPlayerWidget(bool audioOnly, QWidget* container, Environment environment = sdkEnvironment());
    ~MediaPlayerWidget() override;

    void openFile(const QString& path, bool startPlaying);
    void pause();
    void stop();

    // The part of a call device's identifier that a system output's upper-cased identifier must
    // contain: what follows the last "}." upper-cased (an empty key matches every output).
    static QString deviceKey(const QString& callDeviceId);

    AudioPlayer* mediaPlayer() const noexcept { return player; }
    QAudioOutput* audioOutput() const noexcept { return output; }
    QVideoWidget* videoWidget() const noexcept { return video; }
    bool isDocked() const noexcept { return docked; }

Q_SIGNALS:
    void playerClosed();

public Q_SLOTS:
    void on_playButton_clicked();
    void on_closeButton_clicked();
    void on_muteButton_clicked();
    void on_detachPlayerButton_clicked();

private:
    void buildForm();
    void dock();
    void onDurationChanged(qint64 duration);
    void onPositionChanged(qint64 position);
    void onStateChanged();
    void onSliderMoved(int value);

    Environment environment;
    AudioPlayer* player = nullptr;
    QWidget* container = nullptr;
    QVideoWidget* video = nullptr;
    QAudioOutput* output = nullptr;
    int videoHeight = 400;
    int audioHeight = 45;
    bool audioOnly;
    bool docked = true;

    QWidget* playerArea = nullptr;
    QPushButton* playButton = nullptr;
    QPushButton* muteButton = nullptr;
    QPushButton* detachPlayerButton = nullptr;
    QPushButton* closeButton = nullptr;
    QWidget* rightActionButtonsWidget = nullptr;
    QLabel* timeLabel = nullptr;
    QLabel* durationLabel = nullptr;
    ClickSlider* timeSlider = nullptr;
};
