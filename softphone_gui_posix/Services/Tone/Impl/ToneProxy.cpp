#include "Services/Tone/Impl/ToneProxy.h"

#include "krel_incident.h"
#include "krel_location.h"
#include "Qt/krel_qt_string.h"

#include <QAudio>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

#include <cstdint>

namespace Rurezizer::Tone {

namespace {

const char* stateName(const QMediaPlayer* player) {
    if (player == nullptr)
        return "null";
    switch (player->playbackState()) {
    case QMediaPlayer::StoppedState:
        return "Stopped";
    case QMediaPlayer::PlayingState:
        return "Playing";
    case QMediaPlayer::PausedState:
        return "Paused";
    }
    return "Unknown";
}

krel::string text(const QString& value) {
    return krel::qt::to_string(value);
}

krel::string hexAddress(const void* address) {
    return text(QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(address), 16));
}

std::int64_t typeNumber(ToneType type) {
    return static_cast<std::int64_t>(type);
}

// Built-in files are named by their resource URL; anything else is a file of the file system.
QUrl sourceOf(const QString& path) {
    return path.contains(QStringLiteral("qrc:/")) ? QUrl(path) : QUrl::fromLocalFile(path);
}

} // namespace

ToneProxy::ToneProxy(ToneType type, const QString& tonePath, const ToneEnvironment& environment, QObject* parent)
    : QObject(parent), _type(type), _tonePath(tonePath), _environment(environment) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("ToneProxy created");
        s.add_field("type", typeNumber(type));
        s.add_field("tone path", text(tonePath));
    }
    _player = new QMediaPlayer(this);
    _output = new QAudioOutput(this);
    _player->setAudioOutput(_output);
    applySource(tonePath);
    _player->setLoops(type == ToneType::Ringtone ? QMediaPlayer::Infinite : 1);
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message(krel::string::format("ToneProxy QMediaPlayer state changed to %{}\n", stateName(_player)).view());
    });
    // Qt 6.4's FFmpeg backend ignores the loop count and stops at the end of the file: the ringtone
    // starts again from there until it is stopped.
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::EndOfMedia || !_looping)
            return;
        _player->setPosition(0);
        _player->play();
    });
    setVolume(_environment.ringtoneVolume ? _environment.ringtoneVolume() : 100);
    updateOutputDevice();
}

ToneProxy::~ToneProxy() {
    // The player goes before its output, and stops before either goes.
    if (_player)
        _player->stop();
}

void ToneProxy::stateReport(const char* title) const {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(title);
        s.add_field("Type", typeNumber(_type));
        s.add_field("ToneProxy address", hexAddress(this));
        s.add_field("MediaPlayer address", hexAddress(_player));
        s.add_field("Tone path", text(_tonePath));
        s.add_field("Media player state", krel::string(stateName(_player)));
        s.add_field("Tone changed during play", _toneChangedDuringPlay);
    }
}

void ToneProxy::applySource(const QString& path) {
    _player->setSource(sourceOf(path));
}

void ToneProxy::play() {
    stateReport("ToneProxy::play");
    if (isPlaying())
        return;
    if (_type == ToneType::Ringtone) {
        if (!(_environment.hasIncomingCall && _environment.hasIncomingCall())) {
            if (auto s = krel::incident::log_info(KREL_LOCATION))
                s.message("ToneProxy::play there is no incoming call, will not play the ringtone");
            return;
        }
        if (_environment.hasEstablishedCall && _environment.hasEstablishedCall()) {
            if (auto s = krel::incident::log_info(KREL_LOCATION))
                s.message("ToneProxy::play there is already an established call, will not play the ringtone");
            return;
        }
    }
    // The device list may have changed since the device was chosen, with its notice still on its way
    // (a preferred device that came back, one that went): every start picks the device again.
    updateOutputDevice();
    // Without any output device Qt 6.4's FFmpeg backend writes into an audio sink it never opened
    // and takes the process down: no device, no tone.
    if (_output->device().isNull()) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("ToneProxy::play there is no audio output device, will not play the tone");
        return;
    }
    _looping = _type == ToneType::Ringtone;
    _player->play();
}

void ToneProxy::stop() {
    stateReport("ToneProxy::stop");
    _looping = false;
    _player->stop();
    if (_toneChangedDuringPlay) {
        _toneChangedDuringPlay = false;
        setTonePath(_tonePath);
    }
}

void ToneProxy::restart() {
    if (!isPlaying())
        return;
    _player->pause();
    stateReport("ToneProxy::restart");
    updateOutputDevice();
    if (_player->playbackState() == QMediaPlayer::PausedState)
        play();
}

void ToneProxy::setTonePath(const QString& path) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("ToneProxy::setTonePath");
        s.add_field("type", typeNumber(_type));
        s.add_field("current tone path", text(_tonePath));
        s.add_field("new tone path", text(path));
        s.add_field("media player state", krel::string(stateName(_player)));
        s.add_field("tone changed during play", _toneChangedDuringPlay);
    }
    _tonePath = path;
    if (isPlaying()) {
        _toneChangedDuringPlay = true;
        return;
    }
    // The same rule as at construction: a built-in file stays a resource URL.
    applySource(path);
}

void ToneProxy::updateOutputDevice() {
    const QString preferred = _environment.preferredDeviceId ? _environment.preferredDeviceId(_type) : QString();
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("ToneProxy::updateOutputDevice");
        s.add_field("type", typeNumber(_type));
        s.add_field("tone path", text(_tonePath));
        s.add_field("device uid", text(preferred));
    }
    const QByteArray wanted = preferred.toUtf8();
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    for (const QAudioDevice& device : outputs) {
        if (!wanted.isEmpty() && device.id() == wanted) {
            _output->setDevice(device);
            return;
        }
    }
    _output->setDevice(QMediaDevices::defaultAudioOutput());
}

void ToneProxy::setVolume(int percent) {
    const float linear = QAudio::convertVolume(static_cast<float>(percent) / 100.0f, QAudio::LogarithmicVolumeScale,
                                               QAudio::LinearVolumeScale);
    _output->setVolume(linear);
}

bool ToneProxy::isPlaying() const {
    return _player && _player->playbackState() == QMediaPlayer::PlayingState;
}

QByteArray ToneProxy::outputDeviceId() const {
    return _output ? _output->device().id() : QByteArray();
}

} // namespace Rurezizer::Tone
