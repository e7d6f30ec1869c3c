// Muting the other clients' playback while a call runs, process-wide: a nesting count (only the
// first mute and the last unmute act) and the list of the playback streams (sink inputs) we muted,
// at most `capacity`. Only streams we muted are unmuted again, and only if they are still muted: a
// stream the user had muted before the call stays muted, and a stream the user unmuted during the
// call is left alone.
//
// A process that ends with streams muted would leave the user's other applications silent, so the
// list is also restored at exit (atexit) and on fatal signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the signal handler wakes a restorer thread (started with
// the first mute) that unmutes over a connection of its own, waits for it at most 1.5 s, then puts
// back the signal's previous disposition and raises it again. The handler itself only calls
// async-signal-safe functions.
//
// Thread: mute/unmute on the main thread; the list is kept in atomics so that the restorer and the
// exit handler can read it whatever the main thread was doing.
#pragma once

#include "Posix/VU/PulseClient_Posix.h"

#include <cstdint>
#include <vector>

namespace Rurezizer::VU::posix {

class OtherStreamsMute {
public:
    static constexpr std::int32_t capacity = 1000;

    // Mutes (true) or unmutes (false) the other clients' playback; returns the new nesting count.
    // A pass that cannot list the streams changes nothing but the count (the list stays for the
    // next unmute or the exit).
    static std::int32_t change(bool mute, PulseClient& client);
    static std::int32_t nesting();
    // The streams muted by us and not yet restored.
    static std::vector<std::uint32_t> muted();
    // Unmutes the list over a fresh connection and empties it (what exit and the signals do).
    static void restoreNow();
};

} // namespace Rurezizer::VU::posix
