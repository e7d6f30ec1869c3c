// BridgeToQml: carries the SDK's playback interruptions and the calls' output device to QML. While it
// lives, each request of the playback-control service (shared/Media/PlaybackControlService.h) is
// emitted as playbackInterruptionRequested, with the reason's name, and each new current output
// device that can play (an AudioRouteDelegate notice) as currentAudioDeviceChanged, with the sound
// server's device name, on the first live PlaybackControlServiceQmlProxy of the proxy registry; with
// none registered nothing is emitted.
//
// Made by the engine host with the engine (when the SDK's services run) and released with it;
// without the service it does nothing.
//
// Thread: the GUI thread, which runs the core loop.
#pragma once

#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Media {
class PlaybackControlService;
}

class BridgeToQml final : public AudioRouteDelegate {
public:
    explicit BridgeToQml(const krel::weak_ptr<Rurezizer::Media::PlaybackControlService>& service);
    ~BridgeToQml() override;

    // AudioRouteDelegate
    void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType side) override;

private:
    krel::handle2 _interruptions;
};
