// The default message loop: the one dispatcher of the process that every message::source without
// a dispatcher of its own posts to. It lives on the thread that first acquires it (the main thread)
// and delivers only while that thread pumps it: through the GUI's event loop watching its two
// descriptors (krel::posix::default_loop_notices()), or through krel::posix::poll_pump.
//
// Delivery: each wake-up runs one batch: first the timers that are due (earliest first; equal due
// times in arming order), then ready messages in posting order, at most batch_count_limit messages
// and batch_time_limit_us of running in all, so the pump's other events (a GUI's input and painting)
// interleave with bursts of work. The descriptor stays readable while work waits.
//
// A message that throws out of run() is caught and logged as an error at the message's origin
// (text "krel::message_loop::run"); the next message still runs.
//
// Thread: everything here runs on the owner thread (checked in debug builds), except
// owner_context(), which any thread may call at any time (it throws once no loop exists), and the
// post() of the context it returns. No lock is held while a message runs.
#pragma once

#include "krel_message.h"

#include <cstddef>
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
// Modes delayed and repeating: when `delay_ms` has passed (0 or less: in the next batch, never
// inside post); a repeating message runs every period, each period starting when its run is
// handled, until cancelled, and runs at most once per batch. The origin is stamped into the message
// unless it has one. `source` and `tag` are opaque identities for cancellation. Throws "Message
// queue too large" when a queue would pass 2^31 entries.
void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source, const void* tag,
          const location& origin);

// Removes the source's pending messages unrun (nothing for a null source). A cancelled timed
// message never runs, even when it is already due; its timer is gone at once.
void cancel_all(const void* source);

// Removes the source's pending delayed and repeating messages unrun, as cancel_all does, but leaves
// its immediate ones: for a source known to have none waiting, cancel_all without the walk over the
// ready queue.
void cancel_timers(const void* source);

// Removes the pending messages matching both source and tag; nothing unless both are non-null.
// There is no cancellation by tag alone on this loop.
void cancel(const void* source, const void* tag);

// Any thread: the loop's thread-safe posting side. Throws krel::general_exception when no loop
// exists. The context may outlive the loop; what is posted to it then is destroyed unrun with it.
shared_ptr<message::dispatcher::multi_thread_context> owner_context();

// Runs `work` on the background thread pool and then delivers `completion` on the loop (through
// the context, so completions arrive in the order their work finished). When the pool cannot run
// work, both run on the loop's thread, work first.
void run_work(auto_ptr<message> work, auto_ptr<message> completion);

// The armed timers (delayed messages not yet run and repeating ones not cancelled).
std::size_t timer_count();

// Whether a message waits to run on the loop (a ready message or one posted from another thread).
// Work that runs in pieces checks it between pieces and, when it holds, posts its rest behind it: an
// arriving request waits for one piece, not the whole. False without a loop.
bool has_waiting_work() noexcept;

// Ends the running batch after the message that calls it: what waits runs in the next batch, once the
// pump has served its other sources. For a step that has just changed what a GUI shows, so that the
// paint comes before the rest of the loop's work. Nothing outside a batch.
void end_batch();

// Runs of 150 ms or more are reported as busy ("busy_code").
inline constexpr std::int64_t busy_threshold_us = 150'000;

// The bounds of one batch: this many messages, or this much time spent running them (a message is
// never interrupted; the batch ends after the one that crosses the bound).
inline constexpr std::uint32_t batch_count_limit = 256;
inline constexpr std::int64_t batch_time_limit_us = 4'000;

} // namespace krel::message_loop
