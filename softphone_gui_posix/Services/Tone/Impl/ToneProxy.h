// One loaded tone: a media player with its own audio output, playing one file on the output device
// the sound settings choose for the tone's type ("preferredRingtoneDeviceUid" for the ringtone,
// "preferredOutputDeviceUid" for the others; a device id is the sound server's sink name, as the
// toolkit's device list gives it). The ringtone loops until stopped; the other tones play once.
//
// A file changed while the tone plays takes effect at the next stop, so a ringing never changes its
// sound half-way.
//
// Thread: the main thread.
#pragma once

#include "Services/Tone/TonePlayer.h"

#include <QObject>
#include <QString>

#include <functional>

class QAudioOutput;
class QMediaPlayer;

namespace Rurezizer::Tone {

// What a tone reads from the rest of the program, given by its player.
struct ToneEnvironment {
    std::function<bool()> hasIncomingCall;
    std::function<bool()> hasEstablishedCall;
    // The preferred output device id for the type; empty for the system's default.
    std::function<QString(ToneType)> preferredDeviceId;
    // Percent.
    std::function<int()> ringtoneVolume;
};

class ToneProxy final : public QObject {
    Q_OBJECT
public:
    ToneProxy(ToneType type, const QString& tonePath, const ToneEnvironment& environment, QObject* parent);
    ~ToneProxy() override;

    ToneType type() const noexcept { return _type; }
    const QString& tonePath() const noexcept { return _tonePath; }

    // Starts playing unless it plays; the ringtone only while a call is incoming and none is
    // established.
    void play();
    void stop();
    // While playing: moves the playing tone to the device the settings choose now.
    void restart();
    void setTonePath(const QString& path);
    void updateOutputDevice();
    void setVolume(int percent);
    bool isPlaying() const;

    // The device id the audio output uses now (empty before any device was chosen).
    QByteArray outputDeviceId() const;

private:
    void stateReport(const char* title) const;
    void applySource(const QString& path);

    ToneType _type;
    QString _tonePath;
    ToneEnvironment _environment;
    QMediaPlayer* _player = nullptr;
    QAudioOutput* _output = nullptr;
    bool _toneChangedDuringPlay = false;
    // The ringtone was started and not stopped since: it goes on at the end of its file.
    bool _looping = false;
};

} // namespace Rurezizer::Tone
