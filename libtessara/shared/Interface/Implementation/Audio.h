// The SDK's audio area behind the facade: a forwarder over the media bridge (looked up at every
// call) and the context's call handler, which relays the bridge's device, microphone and ringtone
// news to the observer.
//
// The relays are registered with the bridge for this object's life: the device observers under
// this object as owner, the microphone and ringtone slots (one of each in the bridge, so they
// replace any earlier one) emptied again by the destructor.
//
// Errors: an observer exception about a device change gets the context line "handling audio device
// change", about a microphone change "handling mute change", and goes on.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Audio.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "krel_shared_ptr.h"

namespace Rtp::Bridge {
class Controller;
}

namespace Rurezizer {

class Implementation::Audio final : public Instance::Audio {
public:
    explicit Audio(Implementation& facade);
    ~Audio() override;

    bool dtmfOn(char digit, bool remember) override;
    void playDtmfTone(char digit) override;
    void dtmfOff() override;
    void setMicrophoneMuted(Microphone::Type type, bool muted) override;
    bool isMicrophoneMuted(Microphone::Type type) override;
    AudioDevice getCurrentAudioDevice(AudioDeviceType side) override;
    AudioDeviceSnapshot getAvailableAudioDevices() override;
    bool isRingerSilent() override;

private:
    Implementation& _facade; // outlives this area
    // The bridge the relays were registered with, for the destructor alone: a destructor may run
    // where service look-ups raise (a facade replaced during a stage change). The operations look
    // the bridge up afresh.
    krel::weak_ptr<Rtp::Bridge::Controller> _registeredWith;
};

} // namespace Rurezizer
