// Messages: the unit of all work that is not plain computation. A message is posted through a
// source (or a holder) to a dispatcher, which owns it from then on and runs it later on its own
// thread, one message at a time. A source cancels everything it posted when it is destroyed, so a
// message may keep a plain pointer to the object that posted it.
#pragma once

#include "krel_callback.h"
#include "krel_location.h"
#include "krel_shared_ptr.h"

#include <cstdint>
#include <vector>

namespace krel {

namespace hidden {
class handoff_list;
}

// A unit of work. Lives on the heap, held by an auto_ptr until posted; the dispatcher then owns it
// and destroys it after its last run, when it is cancelled, or when the dispatcher goes away with
// the message still pending. run() should not throw; when it does, the dispatcher that runs it logs
// the exception as an error at the message's origin and carries on with the next message.
class message {
public:
    // How a post is delivered (passed with every post as a 32-bit value).
    enum class mode : std::int32_t {
        immediate = 0, // after the messages already waiting, in posting order; the delay is ignored
        delayed = 1,   // once, when the delay in milliseconds has passed
        repeating = 2, // every period (the delay) until cancelled; stays owned between runs
    };

    class source;
    class holder;
    class dispatcher;
    class testing_dispatcher;

    message() = default;
    explicit message(location where) noexcept : origin(where) {}
    virtual ~message();
    message(const message&) = delete;
    message& operator=(const message&) = delete;

    virtual void run() = 0;

    // Where the message was first posted from. Empty (null or "" file text) until stamped.
    location origin;

    // Sets the origin to `where` unless the message already carries one, so that a message that is
    // posted again keeps the place it was first posted from.
    void stamp_origin(const location& where) noexcept;

private:
    friend class hidden::handoff_list;
    message* _handoff_next = nullptr; // link while waiting in a cross-thread handoff
};

// A message that calls a callback; the common way to post a piece of code.
class callback_message final : public message {
public:
    explicit callback_message(callback<void()> fn) : _fn(std::move(fn)) {}
    void run() override { _fn(); }

private:
    callback<void()> _fn;
};

// Wraps a callable into a message (a krel::callback made at the given location).
template <typename F> auto_ptr<message> make_message(F&& fn, location where = location::current()) {
    return auto_ptr<message>(new callback_message(callback<void()>(std::forward<F>(fn), where)));
}

// A message for an object that may be gone by the time the message runs (typically a post through
// a multi_thread_context, which the poster cannot cancel). It holds only a weak reference and calls
// fn(target) only when the target still lives at the moment the message runs, keeping it alive for
// the call; otherwise it does nothing. The check happens on the thread that runs the message (the
// dispatcher's thread), so a target released on any thread is never reached after its last owner
// let go.
template <typename T, typename F>
auto_ptr<message> make_guarded_message(const shared_ptr<T>& target, F&& fn,
                                       location where = location::current()) {
    return make_message(
        [weak = weak_ptr<T>(target), fn = std::forward<F>(fn)] {
            if (shared_ptr<T> alive = weak.lock())
                fn(*alive);
        },
        where);
}

// The side of a dispatcher that runs messages. Implementations: the default message loop of the
// main thread (krel_message_loop.h), krel::posix::message_dispatcher for a thread with its own wait
// loop, and testing_dispatcher. Used on the dispatcher's own thread only, except through the
// multi_thread_context that owner_context() gives.
class message::dispatcher {
public:
    // The thread-safe posting side of a dispatcher. post() may be called from any thread; the
    // message is delivered with mode immediate on the dispatcher's thread, in the order this
    // context received it, with the context itself as its source (so the poster cannot cancel
    // it: the message must check for itself that its target still exists). Messages posted after
    // the dispatcher is gone are destroyed, unrun, with the context.
    class multi_thread_context {
    public:
        virtual ~multi_thread_context();
        virtual void post(auto_ptr<message> m) = 0;
    };

    virtual ~dispatcher();

    // Runs `work` off the dispatcher's thread and afterwards delivers `completion` on it.
    virtual void run_work(auto_ptr<message> work, auto_ptr<message> completion) = 0;

    // Queues the message (never runs it inside post). `delay_ms` is ignored for mode immediate.
    // `source` and `tag` are opaque identities for cancellation; null means none.
    virtual void post(auto_ptr<message> m, std::int32_t delay_ms, mode how, const void* source,
                      const void* tag) = 0;

    // Remove every pending entry of that source / tag / both, destroying the messages unrun; the
    // rest keep their order. A null source or tag cancels nothing.
    virtual void cancel_source(const void* source) = 0;
    virtual void cancel_tag(const void* tag) = 0;
    virtual void cancel_source_tag(const void* source, const void* tag) = 0;

    // The thread-safe posting side; may be empty (testing_dispatcher).
    virtual shared_ptr<multi_thread_context> owner_context() = 0;

    // Has no defined use: both dispatchers return an empty pointer, which callers must accept.
    virtual shared_ptr<multi_thread_context> auxiliary_context() = 0;
};

// How objects post. The source's own address identifies the messages it posted; destroying the
// source cancels those still pending (a message already taken out for running is not affected).
// An empty dispatcher means the process's default message loop. Thread: the thread of its
// dispatcher, except owner_context().
//
// Every posting operation takes the message over whatever happens and returns the source. The
// message must not be empty. The origin is stamped into the message unless it has one.
class message::source {
public:
    source() = default;
    explicit source(shared_ptr<dispatcher> d) noexcept : _dispatcher(std::move(d)) {}
    ~source();
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    source& post(auto_ptr<message> m, location origin = location::current());
    source& post_tagged(auto_ptr<message> m, const void* tag, location origin = location::current());
    source& post_delayed(auto_ptr<message> m, std::int32_t delay_ms, location origin = location::current());
    // The delay in microseconds, truncated toward zero to milliseconds (1999 us is 1 ms, -1500 us
    // is -1 ms).
    source& post_delayed(auto_ptr<message> m, std::int64_t delay_us, location origin = location::current());
    source& post_repeating(auto_ptr<message> m, std::int32_t period_ms,
                           location origin = location::current());
    source& post_repeating(auto_ptr<message> m, std::int64_t period_us,
                           location origin = location::current());

    // Removes every pending message of this source (immediate, delayed and repeating) unrun.
    void cancel_all();

    // Any thread once obtained: the dispatcher's thread-safe posting side (the default loop's
    // when the source has no dispatcher).
    shared_ptr<dispatcher::multi_thread_context> owner_context() const;

    const shared_ptr<dispatcher>& get_dispatcher() const noexcept { return _dispatcher; }

protected:
    void route(auto_ptr<message> m, std::int32_t delay_ms, mode how, const void* tag, const location& origin);

private:
    shared_ptr<dispatcher> _dispatcher;
    // Whether an immediate message may still wait in the default loop's ready queue. A source that
    // only sets timers (most of them) is cancelled without a walk over it.
    bool _posted_immediate = false;
};

// A source that also holds one prepared message: the usual single pending notification. The owner
// prepares a message only when none is held, so repeated requests between two deliveries queue one
// message.
class message::holder : public message::source {
public:
    using source::source;
    ~holder();

    using source::post;
    using source::post_delayed;

    // Holds `m`, destroying the previously held message.
    holder& operator=(auto_ptr<message> m) noexcept;
    bool holds() const noexcept { return _held.get() != nullptr; }

    // When a message is held: takes it out (the holder becomes empty) and posts it with mode
    // immediate / delayed and this holder as source. Otherwise nothing.
    holder& post(location origin = location::current());
    holder& post_delayed(std::int32_t delay_ms, location origin = location::current());
    holder& post_delayed(std::int64_t delay_us, location origin = location::current());

    // Cancels everything this holder posted and destroys the held message; the dispatcher stays.
    void reset();

private:
    auto_ptr<message> _held;
};

// A dispatcher that runs nothing: for a component that must be handed a dispatcher but whose
// notifications are not to run. Posts are kept (for inspection) until cancelled or destroyed.
class message::testing_dispatcher final : public message::dispatcher {
public:
    struct entry {
        auto_ptr<message> msg;
        const void* source = nullptr;
        const void* tag = nullptr;
        std::int32_t delay_ms = 0; // 0 in the immediate list
        mode how = mode::immediate;
    };

    testing_dispatcher() = default;
    ~testing_dispatcher() override;

    void run_work(auto_ptr<message> work, auto_ptr<message> completion) override;
    void post(auto_ptr<message> m, std::int32_t delay_ms, mode how, const void* source,
              const void* tag) override;
    void cancel_source(const void* source) override;
    void cancel_tag(const void* tag) override;
    void cancel_source_tag(const void* source, const void* tag) override;
    shared_ptr<multi_thread_context> owner_context() override { return {}; }
    shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }

    const std::vector<entry>& immediate() const noexcept { return _immediate; }
    const std::vector<entry>& timed() const noexcept { return _timed; }

private:
    std::vector<entry> _immediate;
    std::vector<entry> _timed;
};

} // namespace krel
