#include "shared/Interface/Implementation/Playback.h"

#include "shared/RTP/BridgeController.h"
#include "shared/RTP/BridgeControllerComponents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include <cstdint>

namespace Rurezizer {

namespace {

// Holds the controller for the length of one operation, so the component stays valid meanwhile.
struct Target {
    krel::shared_ptr<Rtp::Bridge::Controller> controller;
    Rtp::Bridge::ControllerWithPlayback* playback = nullptr;

    Target() : controller(SdkServiceHolder::get<Rtp::Bridge::Controller>(KREL_LOCATION).lock()) {
        if (controller)
            playback = controller->playbackComponent();
    }
    ToneGenerator::WAVFileToneGenerator2* player() const { return playback ? playback->source() : nullptr; }
};

// The player's rate as a whole number; 0 when it has none (a file that failed to open).
std::uint64_t rateOf(ToneGenerator::WAVFileToneGenerator2& player) {
    const float rate = player.sampleRate();
    return rate > 0 ? static_cast<std::uint64_t>(rate) : 0;
}

std::int32_t toMilliseconds(std::int32_t samples, std::uint64_t rate) {
    if (rate == 0 || samples <= 0)
        return 0;
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(samples) * 1000u / rate);
}

} // namespace

Instance::Playback::~Playback() = default;

Implementation::Playback::Playback() = default;

Implementation::Playback::~Playback() = default;

bool Implementation::Playback::play(krel::shared_ptr<krel::deserializer> source, bool loop) {
    const Target target;
    if (!target.playback || !source)
        return false;
    if (!target.playback->startPlayback(std::move(source), loop))
        return false;
    target.playback->setPlaybackSpeed(1);
    return true;
}

void Implementation::Playback::pause() {
    setSpeed(0);
}

void Implementation::Playback::resume() {
    setSpeed(1);
}

void Implementation::Playback::setSpeed(std::int32_t speed) {
    const Target target;
    if (target.player())
        target.playback->setPlaybackSpeed(speed);
}

bool Implementation::Playback::stop() {
    const Target target;
    if (!target.playback)
        return false;
    const bool wasPlaying = target.playback->isPlaying() || target.player() != nullptr;
    target.playback->stopPlayback();
    return wasPlaying;
}

void Implementation::Playback::seek(std::uint32_t positionMs) {
    const Target target;
    ToneGenerator::WAVFileToneGenerator2* player = target.player();
    if (!player)
        return;
    const std::uint64_t samples = static_cast<std::uint64_t>(positionMs) * rateOf(*player) / 1000u;
    player->seekPlayback(static_cast<std::int32_t>(samples));
}

std::int32_t Implementation::Playback::position() {
    const Target target;
    ToneGenerator::WAVFileToneGenerator2* player = target.player();
    return player ? toMilliseconds(player->playbackPosition(), rateOf(*player)) : 0;
}

std::int32_t Implementation::Playback::duration() {
    const Target target;
    ToneGenerator::WAVFileToneGenerator2* player = target.player();
    return player ? static_cast<std::int32_t>(player->fileDuration()) : 0;
}

std::int32_t Implementation::Playback::length() {
    const Target target;
    ToneGenerator::WAVFileToneGenerator2* player = target.player();
    return player ? toMilliseconds(player->playbackLength(), rateOf(*player)) : 0;
}

bool Implementation::Playback::isPlaying() {
    const Target target;
    return target.playback && target.playback->isPlaying();
}

bool Implementation::Playback::isPaused() {
    const Target target;
    ToneGenerator::WAVFileToneGenerator2* player = target.player();
    return player && player->speed() == 0;
}

} // namespace Rurezizer
