// The desktop's tone player: the ringtone and the short notification tones, played through the
// toolkit's media player on the output devices the sound settings choose, rather than through the
// SDK's audio path. One tone of each type is loaded at a time; playing a type that has none loaded
// (before the preference keys are ready) does nothing.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

#include <cstdint>

// The SDK's tone manager is ::Tone::Manager, which the SDK's own headers name as Tone::Manager from
// inside namespace Rurezizer: once this namespace exists that name would find it instead. The alias
// keeps both readings on the one class, whichever header comes first.
namespace Tone {
class Manager;
}

namespace Rurezizer::Tone {

using Manager = ::Tone::Manager;

enum class ToneType : std::int32_t {
    // Loops while a call rings; played only while some call is incoming and none is established.
    Ringtone = 0,
    // An incoming message.
    TextTone = 1,
    // Do-not-disturb was turned off.
    DndNotification = 2,
    // A message arrived in the conversation being read.
    MessagePop = 3,
};

class TonePlayer : public virtual krel::service_base {
public:
    ~TonePlayer() override = default;

    // Builds the tones again from the theme and the sound settings.
    virtual void loadTones() = 0;
    virtual void play(ToneType type) = 0;
    virtual void stop(ToneType type) = 0;
    virtual bool isPlaying(ToneType type) const = 0;
};

} // namespace Rurezizer::Tone
