// The default message loop: the one dispatcher of the process that every message::source without
// a dispatcher of its own posts to. It lives on the thread that first acquires it (the main thread)
// and delivers only while that thread pumps it: through the GUI's event loop watching its
// descriptors, or through krel::posix::poll_pump. It delivers one queued message per notice and
// re-signals while more wait, so the pump's other events interleave with bursts of work.
//
// Thread: everything here runs on the owner thread, except owner_context() and the post() of the
// context it returns, which any thread may call. No lock is held while a message runs.
#pragma once

#include "krel_message.h"

#include <cstdint>

namespace krel::message_loop {

// Creates the loop on the first call (the calling thread becomes its owner) or adds a reference.
// Throws krel::posix::platform_exception when the loop's descriptors cannot be made.
void acquire();

// Drops a reference; the last one destroys the loop: pending messages are destroyed unrun, running
// background work is waited for, and a later acquire() makes a new loop.
void release();

// Whether a loop exists.
bool exists() noexcept;

// Queues the message. Mode immediate: after the messages already waiting (the delay is ignored).
// Modes delayed and repeating: when `delay_ms` has passed (0 or less: on the next turn of the
// pump, never inside post); a repeating message runs every period, each period starting when its
// run is handled, until cancelled. The origin is stamped into the message unless it has one.
// `source` and `tag` are opaque identities for cancellation. Throws "Message queue too large"
// when a queue would pass 2^31 entries.
void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source, const void* tag,
          const location& origin);

// Removes the source's pending messages unrun (nothing for a null source). A cancelled timed
// message never runs, even when its timer has already fired and the notice is queued.
void cancel_all(const void* source);

// Removes the pending messages matching both source and tag; nothing unless both are non-null.
// There is no cancellation by tag alone on this loop.
void cancel(const void* source, const void* tag);

// The loop's thread-safe posting side (any thread may post to it once obtained).
shared_ptr<message::dispatcher::multi_thread_context> owner_context();

// Runs `work` on the background thread pool and then delivers `completion` on the loop (through
// the context, so completions arrive in the order their work finished). When the pool cannot run
// work, both run on the loop's thread, work first.
void run_work(auto_ptr<message> work, auto_ptr<message> completion);

// Runs of 150 ms or more are reported as busy ("busy_code").
inline constexpr std::int64_t busy_threshold_us = 150'000;

} // namespace krel::message_loop
