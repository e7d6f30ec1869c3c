// The desktop half of the bridge controller: the audio devices (current and available), observers
// of device changes, the preferred-device identifiers kept in step with their preferences, and the
// rate hooks of the base answered from the processing rates of a voice unit.
//
// Controller_Desktop is the interface the desktop screens reach the devices through; the platform
// class (Posix/RTP/ControllerImpl_Posix) owns the voice unit behind it.
//
// Thread: the main thread; the observer maps carry no lock (the voice unit's notifications are
// posted to the main thread by their callers).
#pragma once

#include <cstdint>

#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_string.h"
#include "shared/Media/AudioDevice.h"
#include "shared/RTP/BridgeControllerBase.h"

namespace Rurezizer::PreferenceKeys {
class LibtessaraKeys_Desktop;
}

namespace Rtp::Bridge {

class Controller_Desktop : public virtual Controller {
public:
    using DevicesObserver = krel::callback<void(const Rurezizer::AudioDeviceSnapshot&)>;
    using CurrentDeviceObserver = krel::callback<void(const Rurezizer::AudioDevice&, Rurezizer::AudioDeviceType)>;

    ~Controller_Desktop() override;

    // One entry per owner: adding again replaces the owner's callback; removing an absent owner
    // does nothing.
    virtual void addAudioDevicesObserver(const void* owner, DevicesObserver callback) = 0;
    virtual void removeAudioDevicesObserver(const void* owner) = 0;
    virtual void addCurrentAudioDeviceObserver(const void* owner, CurrentDeviceObserver callback) = 0;
    virtual void removeCurrentAudioDeviceObserver(const void* owner) = 0;
    // The device the voice unit uses on that side; valid until it changes device.
    virtual const Rurezizer::AudioDevice& getCurrentAudioDevice(Rurezizer::AudioDeviceType type) = 0;
    virtual Rurezizer::AudioDeviceSnapshot getAvailableAudioDevices() = 0;
};

class ControllerImpl_Desktop : public virtual Controller_Desktop, public ControllerBase {
public:
    using DesktopKeysService =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;

    ControllerImpl_Desktop();
    ~ControllerImpl_Desktop() override;

    // --- Controller_Desktop (observers; the device queries are the platform's)
    void addAudioDevicesObserver(const void* owner, DevicesObserver callback) override;
    void removeAudioDevicesObserver(const void* owner) override;
    void addCurrentAudioDeviceObserver(const void* owner, CurrentDeviceObserver callback) override;
    void removeCurrentAudioDeviceObserver(const void* owner) override;

    // The processing rate of the render side (true) or the capture side.
    virtual std::int32_t processingSampleRate(bool render) = 0;

    const krel::string& preferredInputDeviceUid() const noexcept { return _preferredInput; }
    const krel::string& preferredOutputDeviceUid() const noexcept { return _preferredOutput; }
    const krel::string& preferredRingtoneDeviceUid() const noexcept { return _preferredRingtone; }

    std::int32_t devicesObserverCount() const noexcept { return _devicesObservers.size(); }
    std::int32_t currentDeviceObserverCount() const noexcept { return _currentDeviceObservers.size(); }

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;
    void handleSettingsChanged() override;

    std::int32_t sourceCaptureSampleRate() override { return processingSampleRate(false); }
    std::int32_t sourcePlaybackSampleRate() override { return processingSampleRate(true); }

    // Walk the map in owner order and call each callback.
    void notifyDevicesObservers(const Rurezizer::AudioDeviceSnapshot& devices);
    void notifyCurrentDeviceObservers(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType type);

    krel::weak_ptr<DesktopKeysService> desktopKeysService() const { return _desktopKeys; }

private:
    // Every key when `all`, else only those marked changed.
    void readPreferredDevices(bool all);

    krel::array_map<const void*, DevicesObserver> _devicesObservers;
    krel::array_map<const void*, CurrentDeviceObserver> _currentDeviceObservers;
    krel::weak_ptr<DesktopKeysService> _desktopKeys;
    krel::string _preferredInput;
    krel::string _preferredOutput;
    krel::string _preferredRingtone;
};

} // namespace Rtp::Bridge
