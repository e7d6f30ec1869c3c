// What the desktop GUI hears about audio devices: an object with an AudioRouteDelegate part is told,
// while it lives, in registry order (DelegateBase.h), on the main thread. The defaults do nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "shared/Media/AudioDevice.h"

class AudioRouteDelegate : public DelegateBase<AudioRouteDelegate> {
public:
    ~AudioRouteDelegate() override = default;

    // The list of devices changed.
    virtual void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot&) {}
    // The device in use for one side (input or output) changed.
    virtual void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice&, Rurezizer::AudioDeviceType) {}
};
