/*
 * Plays the incoming-call ringtone through the shared TonePlayer service instead of a generator of
 * its own. The object keeps no playing state, so a clone stops and queries the same tone as its
 * original.
 */
#include "Rurezizer/Ringtone/DesktopRingtone.h"

#include "Services/Tone/TonePlayer.h"

#include "shared/SdkServiceHolder.h"

namespace {

using Rurezizer::Tone::TonePlayer;
using Rurezizer::Tone::ToneType;

krel::shared_ptr<TonePlayer> tonePlayer() {
    return Rurezizer::SdkServiceHolder::get<TonePlayer>().lock();
}

} // namespace

// Null is returned even on success, as the player is already sounding; the argument is ignored.
std::unique_ptr<ToneGenerator::Base> DesktopRingtone::createGenerator(std::int32_t) {
    if (const krel::shared_ptr<TonePlayer> player = tonePlayer())
        player->play(ToneType::Ringtone);
    return nullptr;
}

void DesktopRingtone::stop() {
    if (const krel::shared_ptr<TonePlayer> player = tonePlayer())
        player->stop(ToneType::Ringtone);
}

bool DesktopRingtone::isPlaying() const {
    const krel::shared_ptr<TonePlayer> player = tonePlayer();
    return player && player->isPlaying(ToneType::Ringtone);
}

std::unique_ptr<Ringtone::Base> DesktopRingtone::clone() const {
    return std::make_unique<DesktopRingtone>();
}
