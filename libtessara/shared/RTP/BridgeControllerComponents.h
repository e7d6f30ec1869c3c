// The jobs the bridge controller hands to components that a platform factory makes when the
// controller's services start: playing an audio file to the loudspeaker, recording the microphone
// to a file outside calls, and ringing for incoming calls. Each keeps a plain back pointer to its
// controller (which owns it) and leaves a few platform hooks open.
//
// Thread: the main thread, except that the controller's feeders read the playback source and the
// ringtone player on the audio thread; the components change those only on the main thread,
// before or after the feeder is switched (updateFeeds).
#pragma once

#include <cstdint>
#include <memory>

#include "krel_belts.h"
#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_serializer.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Ringtone {
class Base;
}
namespace ToneGenerator {
class Base;
class WAVFileToneGenerator2;
} // namespace ToneGenerator
namespace Rurezizer::Recorder {
class Controller;
}

namespace Rtp::Bridge {

class ControllerBase;

class ControllerWithPlayback {
public:
    enum class State : std::int32_t { Playing = 0, Paused = 1, Stopped = 2 };
    // "Playing", "Paused", "Stopped"; a value outside raises
    // krel::string_enum::invalid_string_enum_value_exception.
    static krel::string_ref stateName(State state);

    explicit ControllerWithPlayback(ControllerBase& controller);
    virtual ~ControllerWithPlayback();
    ControllerWithPlayback(const ControllerWithPlayback&) = delete;
    ControllerWithPlayback& operator=(const ControllerWithPlayback&) = delete;

    // Called when the controller's services start.
    virtual void start() {}
    // True when the file plays (held at speed 0 until setPlaybackSpeed); an invalid file answers
    // false and publishes nothing.
    bool startPlayback(krel::shared_ptr<krel::deserializer> source, bool loop);
    // Sign: direction; magnitude: speed (the source caps it at 32); 0 holds. Publishes Paused
    // below 1, else Playing. Nothing without a source.
    void setPlaybackSpeed(std::int32_t speed);
    // Publishes Stopped, also when nothing played.
    virtual void stopPlayback();
    // The platform's notice that the current source is about to go.
    virtual void playerWillDestroy() = 0;
    virtual ControllerBase& controller() const noexcept { return _controller; }

    bool isPlaying() const noexcept { return _playing; }
    // The file source the playback feeder reads; null when idle.
    ToneGenerator::WAVFileToneGenerator2* source() const noexcept { return _source.get(); }
    bool sourceValid() const;
    krel::belts::belt<State> states() const { return _states.as_belt(); }

private:
    void dropSource();

    ControllerBase& _controller;
    bool _playing = false;
    std::unique_ptr<ToneGenerator::WAVFileToneGenerator2> _source;
    krel::belts::producer<State> _states;
};

class ControllerWithRecording {
public:
    explicit ControllerWithRecording(ControllerBase& controller);
    virtual ~ControllerWithRecording();
    ControllerWithRecording(const ControllerWithRecording&) = delete;
    ControllerWithRecording& operator=(const ControllerWithRecording&) = delete;

    virtual void start() {}
    // Refuses (false) while recording, when the platform refuses, while a live call exists, when the
    // folders or the file cannot be made. `format` is the recorder's format text ("pcm16", "ulaw",
    // "opus"; empty: the recording preference).
    virtual bool startRecording(const krel::filesystem2::path& path, krel::string_ref format);
    void stopRecording();
    // Milliseconds of audio written; 0 without a recorder.
    std::int32_t recordingDuration() const;

    virtual void attachRecorder() = 0;
    virtual bool canStartRecording() = 0;
    virtual void detachRecorder() = 0;
    virtual ControllerBase& controller() const noexcept { return _controller; }

    Rurezizer::Recorder::Controller* recorder() const noexcept { return _recorder.get(); }

protected:
    // The recorder's written samples and its input rate; a test seam over the recorder.
    virtual std::uint64_t writtenSamples() const;
    virtual std::int32_t inputSampleRate() const;

private:
    ControllerBase& _controller;
    krel::filesystem2::file::file_handle _file;
    std::unique_ptr<Rurezizer::Recorder::Controller> _recorder;
};

class ControllerWithRinging {
public:
    explicit ControllerWithRinging(ControllerBase& controller);
    virtual ~ControllerWithRinging();
    ControllerWithRinging(const ControllerWithRinging&) = delete;
    ControllerWithRinging& operator=(const ControllerWithRinging&) = delete;

    virtual void start() {}
    virtual void startRinging(std::unique_ptr<Ringtone::Base> source);
    virtual void stopRinging();
    // The ringer setting applied again to the source already held (the ring feeder calls it on the
    // audio thread when the sound is off).
    void refreshRinging();
    // After an audio reset: the new rate for the current player; nothing without one.
    void setRingtoneSampleRate(std::int32_t rate);

    // Whether the controller produces the ringtone as audio.
    virtual bool shouldPlayRingtone() = 0;
    virtual void setVibrateOn() = 0;
    virtual void setVibrateOff() = 0;
    virtual ControllerBase& controller() const noexcept { return _controller; }

    ToneGenerator::Base* player() const noexcept { return _player.get(); }
    bool isVibrating() const noexcept { return _vibrating; }
    bool isSounding() const noexcept { return _sounding; }
    bool hasSource() const noexcept { return static_cast<bool>(_source); }

private:
    void applyRingerSetting();

    ControllerBase& _controller;
    // The source first: deleting the component deletes it before the player it made.
    std::unique_ptr<ToneGenerator::Base> _player;
    std::unique_ptr<Ringtone::Base> _source;
    bool _vibrating = false;
    bool _sounding = false;
};

// Video routing; this platform has none (its factory makes no video component).
class ControllerWithVideo {
public:
    virtual ~ControllerWithVideo();
};

} // namespace Rtp::Bridge

namespace Rurezizer::RTP {

// Makes the controller's components when its services start.
class BridgeControllerComponentsFactory : public virtual krel::service_base {
public:
    struct Components {
        std::unique_ptr<Rtp::Bridge::ControllerWithRecording> recording;
        std::unique_ptr<Rtp::Bridge::ControllerWithPlayback> playback;
        std::unique_ptr<Rtp::Bridge::ControllerWithRinging> ringing;
        std::unique_ptr<Rtp::Bridge::ControllerWithVideo> video;
    };

    ~BridgeControllerComponentsFactory() override;
    virtual Components createComponents(Rtp::Bridge::ControllerBase& owner) = 0;
};

} // namespace Rurezizer::RTP
