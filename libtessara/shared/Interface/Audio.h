// The facade's audio area: the controls that belong to no one call (DTMF tones, microphone muting
// by microphone type, the audio devices, the ringer's silence).
//
// Without the media bridge (the SDK's services stopped) every operation does nothing and answers the
// neutral value: false, an empty device, an empty snapshot.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"
#include "shared/Interface/ObserverTypes.h"
#include "shared/Media/AudioDevice.h"

#include <memory>

namespace Rurezizer {

class Instance::Audio {
public:
    virtual ~Audio();

    // Starts the digit on the calls of the active group, or only the local tone without one; with
    // `remember` the digit joins the group's typed digits. True.
    virtual bool dtmfOn(char digit, bool remember) = 0;
    // The local keypad tone of the digit alone.
    virtual void playDtmfTone(char digit) = 0;
    virtual void dtmfOff() = 0;
    // `type`: a mask of Microphone::Type bits.
    virtual void setMicrophoneMuted(Microphone::Type type, bool muted) = 0;
    // Whether any bit of the type is muted; false for Unknown (no bit).
    virtual bool isMicrophoneMuted(Microphone::Type type) = 0;
    // A copy of the device in use on that side (the controller's own changes with the device).
    virtual AudioDevice getCurrentAudioDevice(AudioDeviceType side) = 0;
    virtual AudioDeviceSnapshot getAvailableAudioDevices() = 0;
    // True for the ringing modes whose sound is off ("silent", "vibrate").
    virtual bool isRingerSilent() = 0;
};

} // namespace Rurezizer
