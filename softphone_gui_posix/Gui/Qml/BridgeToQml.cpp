/*
 * Relays SDK notices as signals on the QML playback proxy: interruptions through a subscription
 * made in the constructor, device changes through the delegate method. Both look the proxy up when
 * the notice arrives, so one registered later is still reached.
 */
#include "Gui/Qml/BridgeToQml.h"

#include "Gui/Qml/QmlProxyServiceRegistry.h"
#include "Gui/Qml/QmlServices/PlaybackControlServiceQmlProxy.h"
#include "Qt/krel_qt_str_utils.h"
#include "shared/Media/PlaybackControlService.h"

using Rurezizer::Media::PlaybackControlService;

BridgeToQml::BridgeToQml(const krel::weak_ptr<PlaybackControlService>& weak) {
    const auto service = weak.lock();
    if (!service)
        return;
    // The callback captures nothing, so it does not depend on this object; the returned handle is
    // held as a member.
    _interruptions = service->subscribeToInterruptions([](PlaybackControlService::InterruptionReason reason) {
        if (const QPointer<PlaybackControlServiceQmlProxy> proxy =
                QmlProxyServiceRegistry::getProxy<PlaybackControlServiceQmlProxy>())
            Q_EMIT proxy->playbackInterruptionRequested(krel::qt::to_qstring(reason.to_string()));
    });
}

BridgeToQml::~BridgeToQml() = default;

void BridgeToQml::onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType side) {
    // Capability is tested as a bit set.
    if (side != Rurezizer::AudioDeviceOutput || (device.Capability & Rurezizer::AudioDevice::canPlay) == 0)
        return;
    if (const QPointer<PlaybackControlServiceQmlProxy> proxy = QmlProxyServiceRegistry::getProxy<PlaybackControlServiceQmlProxy>())
        Q_EMIT proxy->currentAudioDeviceChanged(krel::qt::to_qstring(device.Uid.view()));
}
