// The bridge controller's two lists of playback entries: sentAudioEntries, mixed into the microphone
// audio sent to the peer, and playedAudioEntries, mixed into the call audio played to the user.
//
// add starts an entry and lists it; a tagged entry (any tag but 0 and 6) replaces the first listed
// one with its tag that belongs to the same call event (null matching null) or to the same call
// group (empty matching empty). The replaced entry goes at once, without a fade-out, and the new one
// takes its index. tick stops the entries whose call has ended or left the repository and drops the
// finished ones; stopForCall stops a call's entries of one tag (0: every tag) and drops those that
// finish at once. mix advances and mixes the entries of the active call group and those without one;
// entries of other groups stay frozen while their stopwatches run, and catch up one transition per
// block once their group is active again.
//
// Thread: lock guards both lists and every entry in them; every operation holds it for its whole
// run. mix runs on the audio threads, the others on the main thread. mix reads the active group
// before taking the lock, so the audio path never waits for the repository while holding it, and it
// allocates nothing under the lock. tick asks the repository while holding it.
#pragma once

#include <cstdint>
#include <vector>

#include "krel_scoped_lock.h"
#include "krel_shared_ptr.h"
#include "shared/RTP/PlaybackEntry.h"

namespace Call {
class Repository;
}

namespace Rtp::Bridge {

// The controller's kinds of sound.
namespace PlaybackTag {
constexpr std::int32_t Untagged = 0; // the silence after an in-band digit; in stopForCall, every tag
constexpr std::int32_t Trying = 1;
constexpr std::int32_t Ringback = 2;
constexpr std::int32_t EndOfCall = 3; // busy or end-of-call tone
constexpr std::int32_t RecordingWarning = 4;
constexpr std::int32_t CallWaiting = 5; // call waiting, transfer beep
constexpr std::int32_t Dtmf = 6;
constexpr std::int32_t ZrtpHandshake = 7;
constexpr std::int32_t File = 8; // an audio file played into the calls
} // namespace PlaybackTag

class PlaybackEntryLists {
public:
    using Entries = krel::auto_ptr_array<PlaybackEntry>;

    // What a test or a log sees of an entry.
    struct Summary {
        std::int32_t tag = 0;
        PlaybackEntry::CallEventPointer callEvent;
        krel::string groupId;
        PlaybackEntry::State state = PlaybackEntry::Idle;
    };

    // The repository tells tick which calls have ended and mix which group is active; without one,
    // no call counts as ended and no group as active.
    explicit PlaybackEntryLists(krel::weak_ptr<Call::Repository> repository);
    PlaybackEntryLists(const PlaybackEntryLists&) = delete;
    PlaybackEntryLists& operator=(const PlaybackEntryLists&) = delete;
    ~PlaybackEntryLists();

    // `list` is one of the two lists below. A null entry is ignored; an entry that is not Idle is
    // listed as it is.
    void add(Entries& list, krel::auto_ptr<PlaybackEntry> entry);
    void tick(Entries& list);
    void mix(Entries& list, std::int16_t* samples, std::int32_t count);
    void stopForCall(Entries& list, const PlaybackEntry::CallEventPointer& callEvent, std::int32_t tag);

    bool empty() const;
    std::vector<Summary> entries(const Entries& list) const;

    // Declared in this order so that destruction deletes the played entries, then the sent ones,
    // then the lock.
    mutable krel::critical_section lock;
    Entries sentAudioEntries;
    Entries playedAudioEntries;

private:
    krel::weak_ptr<Call::Repository> _repository;
};

} // namespace Rtp::Bridge
