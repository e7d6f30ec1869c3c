#include "Desktop/RTP/ControllerImpl_Desktop.h"

#include <utility>

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Rtp::Bridge {

Controller_Desktop::~Controller_Desktop() = default;

ControllerImpl_Desktop::ControllerImpl_Desktop() = default;

ControllerImpl_Desktop::~ControllerImpl_Desktop() = default;

void ControllerImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    ControllerBase::acquire_dependencies(resolver);
    try {
        _desktopKeys = resolver->resolve<DesktopKeysService>();
    } catch (const krel::service_not_found_exception&) {
        _desktopKeys = {};
    }
}

void ControllerImpl_Desktop::services_started() {
    ControllerBase::services_started();
    readPreferredDevices(true);
}

void ControllerImpl_Desktop::handleSettingsChanged() {
    readPreferredDevices(false);
    ControllerBase::handleSettingsChanged();
}

void ControllerImpl_Desktop::readPreferredDevices(bool all) {
    const auto service = _desktopKeys.lock();
    if (!service || !service->isLoaded())
        return;
    auto& keys = service->keys();
    if (all || keys.preferredInputDeviceUid.changed())
        _preferredInput = keys.preferredInputDeviceUid.getStringValue();
    if (all || keys.preferredOutputDeviceUid.changed())
        _preferredOutput = keys.preferredOutputDeviceUid.getStringValue();
    if (all || keys.preferredRingtoneDeviceUid.changed())
        _preferredRingtone = keys.preferredRingtoneDeviceUid.getStringValue();
}

void ControllerImpl_Desktop::addAudioDevicesObserver(const void* owner, DevicesObserver callback) {
    _devicesObservers.set(owner, std::move(callback));
}

void ControllerImpl_Desktop::removeAudioDevicesObserver(const void* owner) {
    _devicesObservers.erase(owner);
}

void ControllerImpl_Desktop::addCurrentAudioDeviceObserver(const void* owner, CurrentDeviceObserver callback) {
    _currentDeviceObservers.set(owner, std::move(callback));
}

void ControllerImpl_Desktop::removeCurrentAudioDeviceObserver(const void* owner) {
    _currentDeviceObservers.erase(owner);
}

void ControllerImpl_Desktop::notifyDevicesObservers(const Rurezizer::AudioDeviceSnapshot& devices) {
    // A copy: an observer may remove itself (or another) while it runs.
    const auto observers = _devicesObservers;
    for (const auto& entry : observers)
        entry.second(devices);
}

void ControllerImpl_Desktop::notifyCurrentDeviceObservers(const Rurezizer::AudioDevice& device,
                                                          Rurezizer::AudioDeviceType type) {
    const auto observers = _currentDeviceObservers;
    for (const auto& entry : observers)
        entry.second(device, type);
}

} // namespace Rtp::Bridge
