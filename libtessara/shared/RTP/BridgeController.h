// The SDK's media bridge: what sits between the RTP audio streams of the calls and the sound
// devices. The media engine announces its audio endpoint through a handle; the call model reports
// every state change; the SDK's audio, playback, recording, DTMF and microphone operations go
// through it. ControllerBase is the platform-neutral body; a platform class completes it.
//
// Thread: the main thread's message loop, except the feeders and the capture path, which the voice
// unit calls on its audio threads (see ControllerBase).
#pragma once

#include <cstdint>
#include <memory>

#include "Rtp_Audio.h"
#include "Rtp_AudioData.h"
#include "krel_callback.h"
#include "krel_serializer.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/Media/RingerSetting.h"
#include "shared/RTP/MicrophoneType.h"

namespace Call {
class Base;
}
namespace Ringtone {
class Base;
}
namespace ToneGenerator {
class Base;
}

namespace Rtp::Bridge {

class PlaybackEntry;
class ControllerWithRecording;
class ControllerWithPlayback;
class ControllerWithRinging;
class ControllerWithVideo;
class Controller;

// What the media engine holds while its endpoint is attached to the bridge.
class Handle {
public:
    virtual ~Handle();
};

namespace AudioIo::Impl {

// The RTP audio endpoint as the bridge sees it: where captured audio goes, where received audio comes
// from, and the rate the stream prefers. Constructing it registers it with the controller;
// destroying it unregisters it, after which the controller touches neither sink nor source.
class Handle final : public Bridge::Handle, public IAudioDeviceHandle {
public:
    Handle(Controller& controller, IAudioDataSink& sink, IAudioDataSource& source, std::int32_t optimalBandwidth);
    ~Handle() override;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    IAudioDataSink& sink() const noexcept { return _sink; }
    IAudioDataSource& source() const noexcept { return _source; }
    std::int32_t optimalBandwidth() const noexcept { return _optimalBandwidth; }

private:
    Controller& _controller;
    IAudioDataSink& _sink;
    IAudioDataSource& _source;
    const std::int32_t _optimalBandwidth;
};

} // namespace AudioIo::Impl

class Controller : public virtual krel::service_base, public IAudioDevice {
public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    // (samples, count, extra) -> samples produced or consumed.
    using Feeder = krel::callback<std::int32_t(std::int16_t*, std::int32_t, std::int32_t)>;
    using MicrophoneChangedCallback = krel::callback<void(Rurezizer::Microphone::Type)>;
    using RingtoneProvider = krel::callback<std::unique_ptr<Ringtone::Base>(const CallEventPointer&)>;

    // Bits of sendDtmf's mode.
    static constexpr std::int32_t dtmfLocalTone = 1;
    static constexpr std::int32_t dtmfInBand = 2;
    static constexpr std::int32_t dtmfRfc2833 = 4;

    ~Controller() override;

    // The components; null when the platform made none of that kind.
    virtual const ControllerWithRecording* recordingComponent() const = 0;
    virtual ControllerWithRecording* recordingComponent() = 0;
    virtual const ControllerWithPlayback* playbackComponent() const = 0;
    virtual ControllerWithPlayback* playbackComponent() = 0;
    virtual const ControllerWithRinging* ringingComponent() const = 0;
    virtual ControllerWithRinging* ringingComponent() = 0;
    virtual const ControllerWithVideo* videoComponent() const = 0;
    virtual ControllerWithVideo* videoComponent() = 0;

    // The one audio endpoint; a second replaces the first. Removing a handle that is no longer the
    // current one changes nothing (the endpoint that replaced it keeps its audio).
    virtual void addHandle(AudioIo::Impl::Handle* handle) = 0;
    virtual void removeHandle(AudioIo::Impl::Handle* handle) = 0;

    virtual void callStateChanged(const Call::Base& call) = 0;
    // Start a sound in the call audio played to the user / in the microphone audio sent to the peer.
    virtual void playTone(krel::auto_ptr<PlaybackEntry> entry) = 0;
    virtual void injectTone(krel::auto_ptr<PlaybackEntry> entry) = 0;

    // An audio file mixed into the audio sent to the calls (whatever the microphone says, muted or
    // not), replacing one playing; with `loop` it starts again at its end. Ends by itself at the
    // file's end (unless looping), with stopFilePlayback, or when no call is left. A file that cannot
    // be played is dropped (false).
    virtual bool startFilePlayback(krel::shared_ptr<krel::deserializer> source, bool loop) = 0;
    // False when no file played.
    virtual bool stopFilePlayback() = 0;
    virtual bool isFilePlaying() const = 0;

    // `kinds` is a mask of Rurezizer::Microphone::Type bits.
    virtual void setMicrophone(std::int32_t kinds, bool muted) = 0;
    virtual bool isMicrophoneMuted(std::int32_t kinds) const = 0;
    virtual void setSimulatedMicrophoneDone(bool done) = 0;
    virtual bool isSimulatedMicrophoneDone() const = 0;

    // `mode`: the dtmf bits above. The route key is the call group the key press is for.
    virtual void sendDtmf(std::int32_t mode, char digit, const krel::string& routeKey) = 0;
    virtual void stopDtmf() = 0;

    // False (the generator dropped) while a simulated microphone is installed.
    virtual bool startSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator) = 0;
    // An invalid file is dropped silently; with stopAtEnd the simulation stops with the file.
    virtual void startSimulatedMicrophoneFromFile(krel::shared_ptr<krel::deserializer> source, bool stopAtEnd) = 0;
    // `limitUs`: microseconds from the start after which the simulation times out.
    virtual bool startSimulatedMicrophone(std::unique_ptr<ToneGenerator::Base> generator, std::int32_t limitUs) = 0;
    virtual void stopSimulatedMicrophone() = 0;
    virtual bool hasSimulatedMicrophone() const = 0;

    virtual void setMicrophoneChangedCallback(MicrophoneChangedCallback callback) = 0;
    virtual void setRingtoneProvider(RingtoneProvider provider) = 0;
    // Null without a provider.
    virtual std::unique_ptr<Ringtone::Base> ringtoneForCall(const CallEventPointer& call) = 0;
    // The override preference, each unset component taken from the hardware.
    virtual Rurezizer::RingerSetting getRingerSetting() = 0;
    virtual std::int32_t getCurrentHardwareVolumeInPercents() = 0;
    virtual std::int32_t playbackSampleRate() = 0;
    virtual std::int32_t captureSampleRate() = 0;
    void getPlaybackSampleRate(std::int32_t& out) { out = playbackSampleRate(); }
    void getCaptureSampleRate(std::int32_t& out) { out = captureSampleRate(); }
    virtual bool currentInputCanRecord() = 0;
    // Lets the platform choose the audio mode again, then refresh.
    virtual void attemptModeChange() = 0;
};

} // namespace Rtp::Bridge
