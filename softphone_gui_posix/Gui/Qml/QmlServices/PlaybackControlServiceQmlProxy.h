// PlaybackControlServiceQmlProxy: the singleton "PlaybackControlService" of the module "Tarvento"
// 1.0. It holds nothing; the desktop's QML bridge (Gui/Qml/BridgeToQml.h) emits its signals:
// playbackInterruptionRequested with the reason's name ("IncomingCall", ...) and
// currentAudioDeviceChanged with the new output device's id.
//
// Thread: the GUI thread.
#pragma once

#include "krel_handle.h"

#include <QObject>
#include <QString>

class PlaybackControlServiceQmlProxy final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT

public:
    explicit PlaybackControlServiceQmlProxy(QObject* parent = nullptr);
    ~PlaybackControlServiceQmlProxy() override;

Q_SIGNALS:
    void playbackInterruptionRequested(QString reason);
    void currentAudioDeviceChanged(QString deviceUid);
};
