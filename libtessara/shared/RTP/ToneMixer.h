// The tones the bridge controller plays: two lists of queued tones, one mixed into what the
// loudspeaker plays (playback) and one into the microphone signal before it is sent (capture).
//
// An entry belongs to a call (its history event) or to none, and to a route (the call group it
// sounds for; empty: every route). Only entries whose route is empty or the current route are
// mixed, so a tone of a held group stays silent while another group talks.
//
// An entry's life is counted in the samples it has mixed, not in wall time, so that a tone lasts
// as long as the audio it was heard in: with no limit (0) it plays until stopped; with a duration
// it plays that many milliseconds; with a play length it plays that length plus its fade-in and
// fade-out. A finished entry mixes nothing and goes at the next purge (or at once when a stop
// finished it).
//
// Adding an entry of kind 1 to 5 or 7 replaces one of the same kind for the same call, or for the
// same non-empty route: a call has one ringback, one busy tone, one recording warning at a time.
//
// Thread: the lists are guarded by the mixer's lock; add, stop, purge and setCurrentRoute run on the
// main thread, mix on the audio threads. The current route is a copy the main thread refreshes, so
// the audio thread never asks the call repository.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/ToneGenerator/ToneGenerator.h"

namespace Call {
class Repository;
}

namespace Rtp::Bridge {

// The kinds of queued tones.
namespace ToneKind {
constexpr std::int32_t Any = 0; // in a stop request: every kind
constexpr std::int32_t Trying = 1;
constexpr std::int32_t Ringback = 2;
constexpr std::int32_t EndOfCall = 3; // busy or end-of-call tone
constexpr std::int32_t RecordingWarning = 4;
constexpr std::int32_t CallWaiting = 5; // call waiting, transfer beep
constexpr std::int32_t Dtmf = 6;        // DTMF tones and their pauses
constexpr std::int32_t ZrtpHandshake = 7;
} // namespace ToneKind

class ToneEntry {
public:
    using CallKey = Rurezizer::EventHistory::CallEvent::Pointer;
    enum State : std::int32_t { New = 0, Playing = 1, Finished = 5 };

    // A null generator gives an entry that finishes as soon as it starts.
    ToneEntry(std::unique_ptr<ToneGenerator::Base> generator, std::int32_t kind, CallKey call = {},
              krel::string routeKey = {});

    void start() noexcept;
    void stop() noexcept { _state = Finished; }
    bool finished() const noexcept { return _state == Finished; }
    State state() const noexcept { return _state; }

    // Adds the generator's next samples into the block (wrapping) while the entry plays, and
    // finishes it once its limit has been mixed.
    void mixInto(std::int16_t* samples, std::int32_t count);

    // The time it plays: duration, else play length with both fades, else 0 (until stopped).
    std::int32_t limitMs() const noexcept;
    std::int64_t mixedSamples() const noexcept { return _mixed; }

    const CallKey& call() const noexcept { return _call; }
    const krel::string& routeKey() const noexcept { return _routeKey; }
    std::int32_t kind() const noexcept { return _kind; }
    ToneGenerator::Base* generator() const noexcept { return _generator.get(); }

    std::int32_t playLengthMs = 0;
    std::int32_t durationMs = 0;
    std::int32_t fadeInMs = 10;
    std::int32_t fadeOutMs = 10;

private:
    std::unique_ptr<ToneGenerator::Base> _generator;
    CallKey _call;
    krel::string _routeKey;
    std::int32_t _kind;
    State _state = New;
    std::int64_t _mixed = 0;
};

class ToneMixer {
public:
    enum class List : std::int32_t { Playback = 0, Capture = 1 };

    // What a test or a log sees of an entry.
    struct Summary {
        std::int32_t kind = 0;
        ToneEntry::CallKey call;
        krel::string routeKey;
        ToneEntry::State state = ToneEntry::New;
    };

    // The repository tells purge which calls are gone; it may be empty (then no entry is purged
    // for its call).
    explicit ToneMixer(krel::weak_ptr<Call::Repository> repository);

    // Starts the entry and queues it (replacing as the header says); a null entry is ignored.
    void add(List list, std::unique_ptr<ToneEntry> entry);
    // Stops the entries of the call (null: those without a call) of that kind (Any: every kind);
    // the ones it finishes leave the list at once.
    void stop(List list, const ToneEntry::CallKey& call, std::int32_t kind);
    // As stop with Any, sparing the entries of kind `spared`.
    void stopAllBut(List list, const ToneEntry::CallKey& call, std::int32_t spared);
    // Stops the entries whose call the repository no longer knows or which has ended, and removes
    // every finished entry of both lists.
    void purge();
    void mix(List list, std::int16_t* samples, std::int32_t count);
    void setCurrentRoute(krel::string routeKey);

    bool empty(List list) const;
    std::vector<Summary> entries(List list) const;

private:
    std::vector<std::unique_ptr<ToneEntry>>& of(List list) noexcept {
        return list == List::Playback ? _playback : _capture;
    }
    const std::vector<std::unique_ptr<ToneEntry>>& of(List list) const noexcept {
        return list == List::Playback ? _playback : _capture;
    }

    krel::weak_ptr<Call::Repository> _repository;
    mutable std::mutex _lock;
    std::vector<std::unique_ptr<ToneEntry>> _playback;
    std::vector<std::unique_ptr<ToneEntry>> _capture;
    krel::string _currentRoute;
};

} // namespace Rtp::Bridge
