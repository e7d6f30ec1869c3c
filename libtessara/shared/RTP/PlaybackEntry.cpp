/*
 * Takes one audio source through a timed life of fade-in, play, fade-out and finish. start() takes
 * the counter reading from which elapsed time is measured, and deadlines are milliseconds on that
 * scale. Time moves the state only in advance(), which mixInto() calls before it mixes, by at most
 * one phase per call. While playing, a deadline of 0 means no end.
 */
#include "shared/RTP/PlaybackEntry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "krel_time.h"

namespace Rtp::Bridge {

namespace {

constexpr std::int64_t longest = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t ms) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, std::numeric_limits<std::int32_t>::min(), longest));
}

// The end of a phase that must end: 0 would read as "no end" once the entry plays.
std::int32_t phaseEnd(std::int64_t ms) noexcept {
    const std::int32_t end = saturate(ms);
    return end == 0 ? 1 : end;
}

} // namespace

PlaybackEntry::PlaybackEntry(std::unique_ptr<ToneGenerator::Base> source_, const CallEventPointer& callEvent_,
                             krel::string groupId_)
    : callEvent(callEvent_), groupId(std::move(groupId_)), source(std::move(source_)) {}

PlaybackEntry::~PlaybackEntry() = default;

std::int32_t PlaybackEntry::elapsedMs() const noexcept {
    if (!stopwatch)
        return 0;
    const std::int64_t ms = krel::time::counter_elapsed_ms(*stopwatch, krel::time::performance_counter());
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, longest));
}

bool PlaybackEntry::start() {
    if (state != Idle || !source)
        return false;
    stopwatch = krel::time::performance_counter();
    if (fadeInMs != 0) {
        state = FadingIn;
        // A ramp the owner already set on the source is kept.
        source->fadeIn(fadeInMs);
        deadline = saturate(fadeInMs);
    } else {
        state = Playing;
        deadline = duration;
    }
    return true;
}

bool PlaybackEntry::stop() {
    if (!source || (state != FadingIn && state != Playing))
        return false;
    // The earliest end covers the fade-in plus the minimum: with 200 and 500 it is 700. A stop at
    // 300 sets the deadline to 700; one at 900 sets it to 900, so the next advance() acts on it.
    const std::int32_t earliest = saturate(static_cast<std::int64_t>(fadeInMs) + minimumDuration);
    if (fadeOutMs == 0 && (minimumDuration == 0 || elapsedMs() >= earliest)) {
        state = Finished;
        return true;
    }
    // Leaving FadingIn keeps advance() from entering Playing and replacing the stop deadline with
    // one made from the duration.
    if (state == FadingIn)
        state = StopRequested;
    deadline = phaseEnd(std::max(elapsedMs(), earliest));
    return true;
}

void PlaybackEntry::advance() {
    switch (state) {
    case FadingIn:
        if (elapsedMs() > deadline) {
            state = Playing;
            // Counted from the planned end of the fade-in: 200 + max(300, 500) gives 700.
            deadline = duration == 0 ? 0 : phaseEnd(static_cast<std::int64_t>(deadline) + std::max(duration, minimumDuration));
        }
        break;
    case StopRequested:
    case Playing: {
        if (deadline == 0)
            break;
        const std::int32_t elapsed = elapsedMs();
        if (elapsed < deadline)
            break;
        if (fadeOutMs == 0) {
            state = Finished;
            break;
        }
        state = FadingOut;
        // Counted from the time actually reached, so a late call still gets a full fade: 730 + 100
        // gives 830.
        deadline = saturate(static_cast<std::int64_t>(elapsed) + fadeOutMs);
        if (source)
            source->fadeOut(fadeOutMs);
        break;
    }
    case FadingOut:
        if (elapsedMs() >= deadline)
            state = Finished;
        break;
    case Idle:
    case Finished:
        break;
    }
}

void PlaybackEntry::mixInto(std::int16_t* samples, std::int32_t count) {
    advance();
    if (source && state != Idle && state != Finished)
        source->mixInto(samples, count);
}

} // namespace Rtp::Bridge
