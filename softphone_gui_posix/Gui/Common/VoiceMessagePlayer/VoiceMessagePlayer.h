// The 45-pixel strip that plays a voice message (an audio file on disk) in a conversation: play and
// pause, the elapsed time, the file's duration, a position slider and close. Sound goes through the
// SDK's one playback for the whole program; the player drives it and mirrors its state every 200 ms,
// and pauses it whenever the playback-control service asks for an interruption (a call rings, the
// window is hidden). The player places itself into its host's layout and shows and hides the host.
//
// The shown time maps the playback's time line onto the file's own duration; a playback that reports
// no duration (an empty or unreadable file) shows 0:00 with the slider at 0.
//
// Thread: the GUI thread.
#pragma once

#include "Utils/DragableWidget.h"
#include "shared/Interface/Playback.h"
#include "shared/Media/PlaybackControlService.h"

#include "krel_callback.h"
#include "krel_handle.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class ClickSlider;
class QLabel;
class QPushButton;
class QTimer;


class VoiceMessagePlayer : public DragableWidget, public krel::enable_handle2_disposer {
    Q_OBJECT
public:
    using InterruptionReason = Rurezizer::Media::PlaybackControlService::InterruptionReason;

    // What the player drives. The program's is the SDK's playback and playback-control service.
    struct Playback {
        virtual ~Playback() = default;
        virtual bool play(const QString& file) = 0;
        virtual void pause() = 0;
        virtual void resume() = 0;
        virtual void stop() = 0;
        virtual void seek(std::uint32_t positionMs) = 0;
        virtual std::int64_t duration() = 0;
        virtual std::int64_t position() = 0;
        virtual bool isActive() = 0;
        virtual bool isPaused() = 0;
        // The media bridge still holds a file (a paused or finished playback) that resume continues.
        virtual bool holdsSource() = 0;
        // An empty handle when no service is there.
        [[nodiscard]] virtual krel::handle2 subscribeToInterruptions(krel::callback<void(InterruptionReason)> callback) = 0;
    };
    // The SDK's, looked up at every call (the facade may come and go).
    static Playback& sdkPlayback();
    // The same over the facade `facade` gives (null: none), with the SDK's playback-control service.
    static std::unique_ptr<Playback> facadePlayback(std::function<Rurezizer::Instance::Playback*()> facade);

    explicit VoiceMessagePlayer(QWidget* host = nullptr, Playback& playback = sdkPlayback());
    ~VoiceMessagePlayer() override;

    // Shows the player in its host and plays the file; a file that cannot be played shows "missing".
    void playVoiceMessage(const std::wstring& path);
    // Stops the program's playback when one is active.
    static void stopPlayback();

    // "m:ss" below an hour, "h:mm:ss" from an hour on.
    static QString positionText(std::uint64_t seconds);

public Q_SLOTS:
    void on_play_button_clicked();
    void on_close_button_clicked();
    void refreshTimerTicked();
    void setSliderPosition(long position);

private:
    void buildForm();
    void loadMessage(const std::wstring& path);
    void setPlaying(bool playing);

    QWidget* host;
    Playback& playback;
    QTimer* refreshTimer = nullptr;
    QWidget* playerMain = nullptr;
    QPushButton* playButton = nullptr;
    QPushButton* closeButton = nullptr;
    QLabel* timeLabel = nullptr;
    QLabel* durLabel = nullptr;
    ClickSlider* timeSlider = nullptr;
    bool loaded = false;
    std::int32_t fileDurationMs = 0;
    std::int64_t playbackDurationMs = 0;
    std::wstring filePath;
};
