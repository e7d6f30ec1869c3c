// One sound the bridge controller mixes into call audio: a tone generator wrapped with a fade-in, a
// playing time, a fade-out, the call it belongs to and the call group whose audio it belongs to.
//
// An entry has no timer. Its time is a stopwatch started by start(), read in whole milliseconds;
// its state moves only when it is mixed (each mix first makes at most one due transition) or
// stopped, so on the audio path phase changes fall on block boundaries. The gain ramps themselves
// run per sample inside the generator: the entry only arms them.
//
//   Idle --start--> FadingIn (deadline = fadeInMs)      or Playing (deadline = duration) without a fade-in
//   FadingIn --elapsed > deadline--> Playing            (deadline 0 with no duration: plays until stopped)
//   FadingIn --stop--> StopRequested                    (the fade-in completes first)
//   Playing/StopRequested --elapsed >= deadline--> FadingOut (or Finished without a fade-out)
//   FadingOut --elapsed >= deadline--> Finished
//
// A stop never takes effect before fadeInMs + minimumDuration; without a fade-out it finishes the
// entry at once when that time has passed.
//
// Times are 32-bit milliseconds since the start. Past 2^31 - 1 ms the elapsed time stays at that
// value instead of wrapping, and every computed deadline saturates there too: a phase with an end
// then ends (its end is reached), and an entry playing until stopped plays on.
//
// A stop that would set its deadline to 0 (no fade-in, no minimum, stopped in the first
// millisecond) gets 1 instead: 0 is the "no end" of a playing entry and would keep it playing.
//
// Thread: none of its own; the lists' lock (or the owner's, for a queued entry) guards it.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/ToneGenerator/ToneGenerator.h"

namespace Rtp::Bridge {

class PlaybackEntry {
public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    enum State : std::int32_t { Idle = 0, FadingIn = 1, StopRequested = 2, Playing = 3, FadingOut = 4, Finished = 5 };

    // The source may be null: such an entry never starts and never sounds.
    PlaybackEntry(std::unique_ptr<ToneGenerator::Base> source, const CallEventPointer& callEvent, krel::string groupId);
    PlaybackEntry(const PlaybackEntry&) = delete;
    PlaybackEntry& operator=(const PlaybackEntry&) = delete;
    ~PlaybackEntry();

    // Begins an Idle entry; false when it is not Idle or has no source.
    bool start();
    // Asks the entry to end; false when the request was ignored (no source, Idle, or already ending).
    bool stop();
    // At most one transition the stopwatch has made due.
    void advance();
    // advance, then the source's next samples are added into the block while the entry sounds.
    void mixInto(std::int16_t* samples, std::int32_t count);

    // Whole milliseconds since start, held at 2^31 - 1; 0 before start.
    std::int32_t elapsedMs() const noexcept;

    State state = Idle;
    CallEventPointer callEvent;
    // The call group whose audio it belongs to; empty: every group.
    krel::string groupId;
    // The owner's kind of sound; 0 is untagged.
    std::int32_t tag = 0;
    // End of the current phase in ms since start; 0 while Playing means no end.
    std::int32_t deadline = 0;
    // Time after the fade-in before which a stop does not take effect; also the least playing time
    // after the fade-in when there is a duration.
    std::int32_t minimumDuration = 0;
    // Playing time between the fades; 0: until stopped.
    std::int32_t duration = 0;
    std::uint32_t fadeInMs = 10;
    std::uint32_t fadeOutMs = 10;
    // The performance counter at start.
    krel::optional<std::int64_t> stopwatch;
    std::unique_ptr<ToneGenerator::Base> source;
};

} // namespace Rtp::Bridge
