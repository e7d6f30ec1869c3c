// The one report of a function invocation and the owner of what an invocation started.
//
// Continuation: a one-shot completion. complete() always reports through a message posted to the
// main loop and returns that pending report's handle (null for an empty continuation); releasing
// the handle first destroys the callback uncalled.
//
// AsyncContext: held only by the invocation's handle; everything the invocation's work posts or
// calls back refers to it weakly. Destroying it cancels its queued and timed messages, then releases
// the handles it owns from the last to the first (cancelling sub-invocations), then drops the
// caller's callback uncalled. When it reports, that same clean-up runs before the caller hears.
//
// Thread: the main thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Functions {

struct Continuation {
    krel::one_shot_callback<void(bool)> callback;

    Continuation() = default;
    // A template, so that moving a continuation never considers making a callback of one.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Continuation>)
    explicit Continuation(F&& f) : callback(std::forward<F>(f)) {}

    // Runs `next` after this one, with the same value; an empty `next` changes nothing.
    Continuation& then(Continuation next);
    // Posts the report; the continuation is empty afterwards.
    [[nodiscard]] krel::handle2 complete(bool success);
    explicit operator bool() const noexcept { return static_cast<bool>(callback); }
};

struct AsyncContext : krel::enable_shared_from_this<AsyncContext> {
    Continuation continuation;
    krel::array<krel::handle2> handles;
    krel::message::holder messages;

    ~AsyncContext();

    // Takes the continuation over (it is empty afterwards).
    static krel::shared_ptr<AsyncContext> create(Continuation& from);
    // Reports once; a second report finds nothing to report.
    void complete(bool success);
    void addHandle(krel::handle2 handle);
    void post(krel::auto_ptr<krel::message> step);
    // After the delay; delays past the loop's 32-bit millisecond timers are reached by chained
    // timers, each re-armed for what is left on the monotonic clock.
    void postDelayed(krel::callback<void()> step, std::int64_t delayUs);

    // Cancels the messages and releases the handles, the last first.
    void cleanUp() noexcept;
    krel::handle2 handle() const { return krel::handle2(shared_from_this()); }
};

} // namespace Rurezizer::Functions
