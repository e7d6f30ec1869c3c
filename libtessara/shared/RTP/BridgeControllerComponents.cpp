/*
 * Implements the shared part of playback, recording and ringing for the bridge controller, plus
 * the audio handle that enters and removes itself in a controller's list. Each component owns the
 * object that does the work: a file source, a recorder or a ringtone player. A start puts that
 * object in place first and then calls attemptModeChange(), so the component's state is already
 * set when the mode is considered. Playback and ringing go on to update the feeds, while recording
 * starts its recorder and then attaches it through a hook left to the derived class.
 */
#include "shared/RTP/BridgeControllerComponents.h"

#include <algorithm>
#include <utility>

#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_string_enum.h"
#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRepository.h"
#include "shared/RTP/BridgeControllerBase.h"
#include "shared/Recorder/Recorder.h"
#include "shared/Recorder/RecorderController.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"
#include "shared/ToneManager/Ringtone.h"

namespace Rtp::Bridge {

namespace {

void logInfo(krel::string_ref text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(text);
        s.add_field("State", krel::string_ref("component"));
    }
}

// The speed control's limit; the source caps it too, the component keeps its published state in step.
constexpr std::int32_t maxPlaybackSpeed = 32;

} // namespace

// --- handles

Handle::~Handle() = default;

namespace AudioIo::Impl {

// Registers itself for exactly its own lifetime: the destructor calls back into the controller, so
// the controller must outlive the handle. Sink and source are held by reference and not owned.
Handle::Handle(Controller& controller, IAudioDataSink& sink, IAudioDataSource& source, std::int32_t optimalBandwidth)
    : _controller(controller), _sink(sink), _source(source), _optimalBandwidth(optimalBandwidth) {
    _controller.addHandle(this);
}

Handle::~Handle() {
    _controller.removeHandle(this);
}

} // namespace AudioIo::Impl

Controller::~Controller() = default;

// --- playback

krel::string_ref ControllerWithPlayback::stateName(State state) {
    switch (state) {
    case State::Playing:
        return "Playing";
    case State::Paused:
        return "Paused";
    case State::Stopped:
        return "Stopped";
    }
    // Reached only by a number cast to State that matches no enumerator. No return follows, so
    // this call must not come back.
    krel::string_enum::hidden::throw_value_not_found(KREL_LOCATION);
}

ControllerWithPlayback::ControllerWithPlayback(ControllerBase& controller) : _controller(controller) {}

ControllerWithPlayback::~ControllerWithPlayback() = default;

bool ControllerWithPlayback::sourceValid() const {
    return _source && _source->hasChain();
}

void ControllerWithPlayback::dropSource() {
    _source.reset();
}

bool ControllerWithPlayback::startPlayback(krel::shared_ptr<krel::deserializer> source, bool loop) {
    // A restart ends the old playback first: the flag falls, the platform hook runs while the old
    // source still exists, and only then is the source deleted.
    if (_playing) {
        _playing = false;
        playerWillDestroy();
        dropSource();
    }
    _playing = true;
    // A null deserializer leaves _source empty, so the call falls through to the failure path
    // below.
    if (source)
        _source = std::make_unique<ToneGenerator::WAVFileToneGenerator2>(controller().sourcePlaybackSampleRate(),
                                                                         std::move(source), loop);
    if (sourceValid()) {
        // The source is held at speed 0 before the feeds are updated, so nothing plays until
        // setPlaybackSpeed() is called.
        _source->setSpeed(0);
        controller().attemptModeChange();
        controller().updateFeeds();
        return true;
    }
    // The hook runs on failure too, even if no source was made; a failed restart therefore calls
    // it twice, once for the old source and once here.
    _playing = false;
    playerWillDestroy();
    dropSource();
    return false;
}

void ControllerWithPlayback::setPlaybackSpeed(std::int32_t speed) {
    if (!_source)
        return;
    // Both directions are limited: 40 becomes 32 and -40 becomes -32. The published state below is
    // chosen from the unclamped argument, which gives the same answer because clamping never
    // crosses 1.
    _source->setSpeed(std::clamp(speed, -maxPlaybackSpeed, maxPlaybackSpeed));
    controller().attemptModeChange();
    controller().updateFeeds();
    _states.next(speed < 1 ? State::Paused : State::Playing);
}

void ControllerWithPlayback::stopPlayback() {
    // The hook and the mode change run with isPlaying() already false but source() still set; the
    // source is dropped after both.
    if (_playing) {
        _playing = false;
        playerWillDestroy();
        controller().attemptModeChange();
    }
    dropSource();
    _states.next(State::Stopped);
}

// --- recording

ControllerWithRecording::ControllerWithRecording(ControllerBase& controller) : _controller(controller) {}

ControllerWithRecording::~ControllerWithRecording() {
    // detachRecorder() is pure virtual and the derived part is already destroyed here, so only
    // stopRecording() can call that hook.
    if (_recorder)
        _recorder->stop();
    _recorder.reset();
}

bool ControllerWithRecording::startRecording(const krel::filesystem2::path& path, krel::string_ref format) {
    if (_recorder || !canStartRecording())
        return false;
    // Recording is for use outside calls: a live call has its own recorder.
    if (const auto calls = controller().repository(); calls && Call::hasLiveCall(*calls))
        return false;
    if (krel::filesystem2::create_parent_directories(path) != krel::filesystem2::create_directories_result::success)
        return false;
    namespace file = krel::filesystem2::file;
    // Opened into a local handle, so a failed open returns with _file and _recorder unchanged.
    file::file_handle handle = file::open(path, file::create_always | file::access_read | file::access_write |
                                                    file::share_read | file::share_write);
    if (!handle)
        return false;
    _file = std::move(handle);
    // The writer only refers to _file, so the handle is moved in first and must stay open for as
    // long as the recorder uses it.
    auto writer = std::make_unique<file::serializer_<file::file_handle&>>(_file);
    _recorder = Rurezizer::Recorder::createController(0, std::move(writer), format);
    controller().attemptModeChange();
    _recorder->start();
    attachRecorder();
    return true;
}

void ControllerWithRecording::stopRecording() {
    if (!_recorder)
        return;
    // The reverse of the start: detach, stop, delete the recorder, and only then close the file
    // its writer refers to. The mode is considered last, when recorder() is already null.
    detachRecorder();
    _recorder->stop();
    _recorder.reset();
    _file = {};
    controller().attemptModeChange();
}

std::uint64_t ControllerWithRecording::writtenSamples() const {
    return _recorder ? _recorder->producedSamples() : 0;
}

std::int32_t ControllerWithRecording::inputSampleRate() const {
    return _recorder ? _recorder->outputSampleRate() : 0;
}

std::int32_t ControllerWithRecording::recordingDuration() const {
    const std::int32_t rate = inputSampleRate();
    // Below 1000 the whole samples per millisecond would be 0 and the division would fail; this
    // also covers the rate of 0 reported without a recorder. At 48000, 96000 samples / 48 gives
    // 2000 ms.
    if (rate < 1000)
        return 0;
    return static_cast<std::int32_t>(writtenSamples() / static_cast<std::uint64_t>(rate / 1000));
}

// --- ringing

ControllerWithRinging::ControllerWithRinging(ControllerBase& controller) : _controller(controller) {}

ControllerWithRinging::~ControllerWithRinging() {
    _source.reset();
    _player.reset();
}

// Vibration and sound are decided separately, and the flags are only ever raised here;
// stopRinging() lowers them. _sounding is set even when no player is made, as with a ringtone that
// plays outside the controller.
void ControllerWithRinging::applyRingerSetting() {
    const Rurezizer::RingerSetting setting = controller().getRingerSetting();
    if (setting.first == 1) {
        setVibrateOn();
        _vibrating = true;
    }
    if (setting.second == 1) {
        _sounding = true;
        if (shouldPlayRingtone() && _source) {
            _player = _source->createGenerator(controller().playbackSampleRate());
            if (_player) {
                controller().attemptModeChange();
                controller().updateFeeds();
            }
        }
    }
}

void ControllerWithRinging::startRinging(std::unique_ptr<Ringtone::Base> source) {
    _source = std::move(source);
    logInfo("Set Ringing on from ControllerWithRinging");
    applyRingerSetting();
}

void ControllerWithRinging::refreshRinging() {
    applyRingerSetting();
}

void ControllerWithRinging::stopRinging() {
    // With neither flag raised there is nothing to end, so a repeated stop returns here without
    // touching the hooks.
    if (!_sounding && !_vibrating)
        return;
    // Remembered because the player is gone by the time the mode and feeds are dealt with at the
    // end.
    const bool hadPlayer = static_cast<bool>(_player);
    if (hadPlayer) {
        // The platform stops pulling ring audio before the player goes.
        controller().doUpdateFeedsFor(ControllerBase::FeederKind::None);
        _player.reset();
    }
    setVibrateOff();
    logInfo("Set Ringing off from ControllerWithRinging");
    // A ringtone that plays outside the controller (no player here) ends only when told.
    if (_source)
        _source->stop();
    _source.reset();
    _sounding = false;
    _vibrating = false;
    if (hadPlayer) {
        controller().postAttemptModeChange();
        controller().updateFeeds();
    }
}

void ControllerWithRinging::setRingtoneSampleRate(std::int32_t rate) {
    if (_player)
        _player->setSampleRate(static_cast<float>(rate));
}

ControllerWithVideo::~ControllerWithVideo() = default;

} // namespace Rtp::Bridge

namespace Rurezizer::RTP {

BridgeControllerComponentsFactory::~BridgeControllerComponentsFactory() = default;

} // namespace Rurezizer::RTP
