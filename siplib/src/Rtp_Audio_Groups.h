#pragma once

// A local conference: the audio sessions of several calls mixed together. The local user hears every
// member anyway (the playback path sums all sessions); each member must hear the microphone and every
// other member but not itself. So each member gets its own encoder, and for every captured block the
// group sums the microphone and every member's decoded incoming audio once, then subtracts each
// member's own contribution before encoding for it (mix minus).
//
// A member's incoming audio reaches the mixer through a ring that the playback path fills at the device
// bandwidth. A ring is bounded (about a second); playback outrunning capture drops the oldest samples.
// A member whose ring runs dry (a new member, or one the peer holds, whose ring is not fed) is left out
// of the sum and of the subtraction until its ring holds a refill threshold again (32 ms at 8000 and
// 16000, about 43 ms at 48000). While the group is inactive the local user is out of the conference:
// the microphone is not mixed in and the members are not played locally, but they still hear each other.
//
// Threads and locks: membership changes (add, remove, joining, founding, activate) on the main thread;
// they take the session and group locks one at a time. Mixing and the DTMF entry run on the device's
// audio thread under the hub's lock, then the group lock, then (in the member's send gate) the
// member session's lock. The playback path writes a ring under the hub's lock, the reading session's
// lock and then the group lock. The group lives as long as a member session holds it; its destructor
// unregisters it from the hub under the hub's lock, so the audio thread never sees it half gone; a
// reference kept elsewhere must be released on the main thread, holding no hub or session lock, and
// before the hub goes.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Rtp_Audio.h"

namespace Rtp::Private::AudioIo {

class Session::Group {
public:
    explicit Group(AudioIo& audioIo);
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Whether the local user takes part (true at first).
    void activate(bool active);
    bool active() const;
    std::int32_t memberCount() const;

    // Adds a member record for the session: its own encoder for the session's codec and options,
    // writing to the session's group payload sink. A codec that cannot make its encoder leaves the
    // member without one (it is mixed for the others but sends nothing and drops DTMF).
    void add(Session& session);
    // Takes the session out of its group, if any; a group left with one member dissolves (that member
    // leaves too). A session in mode Conference returns to Normal and to the shared encoder.
    static void remove(Session& session);

    // --- The device's audio thread, under the hub's lock ---
    // Mixes the captured block (at `bandwidth`) with the members and encodes every member's mix minus.
    void mix(std::int32_t bandwidth, std::span<const std::int16_t> microphone);
    // A key press of `duration` samples at `bandwidth`: an active group sends the event on every
    // member's stream; an inactive one drops it, its members still hearing each other for its length.
    void audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd, std::int32_t duration);
    // The playback path's decoded samples of a member at the device `bandwidth` (also under the
    // session's lock); samples of a session that is not a member are ignored.
    void writeIncomingData(const Session& session, std::int32_t bandwidth, std::span<const std::int16_t> samples);

private:
    class SampleRing;
    class SessionInfo;

    AudioIo& _audioIo;
    krel::string _tag;
    mutable krel::critical_section _lock;
    // Under _lock.
    bool _active = true;
    std::vector<std::int32_t> _accumulator;
    std::vector<std::int16_t> _scratch;
    std::vector<std::unique_ptr<SessionInfo>> _members;
};

} // namespace Rtp::Private::AudioIo
