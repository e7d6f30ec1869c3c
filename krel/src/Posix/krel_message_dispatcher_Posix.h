// The dispatcher of a worker thread that runs its own wait loop (the low-latency socket thread):
// the thread calls dispatch() once per turn, which runs at most one message and says how long the
// thread may sleep, and wakes early when the dispatcher's event is set by another thread posting
// through the context; after such a wake it calls drain(). The driving loop is:
//
//     for (;;) {
//         const int timeout = d.dispatch();
//         wait on the sockets and d.wake_event().fd() for at most `timeout` ms;
//         if the event woke it: d.wake_event().try_take(); d.drain();
//     }
//
// Timed messages wait in an indexed heap ordered by due time (cancelling one removes it at once),
// measured on the performance counter in milliseconds since the dispatcher was made. A message that
// throws is caught and logged as an error at its origin (text
// "krel::posix::message_dispatcher::dispatch"), so one faulty message cannot stop the thread.
//
// Thread: everything on the owning thread (the first thread that uses the dispatcher; checked in
// debug builds), except owner_context(), the context's post() and the background work.
#pragma once

#include "Posix/krel_sync_Posix.h"
#include "detail/krel_dispatch_core.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::posix {

class pool_work;

class message_dispatcher final : public message::dispatcher {
public:
    // The event becomes the dispatcher's (its context's); set by the context when other threads
    // post.
    explicit message_dispatcher(event wake);
    ~message_dispatcher() override;

    // message::dispatcher
    // Mode immediate appends to the ready queue (nothing is signalled); timed modes go into the
    // heap, due now + delay. Throws "Message queue too large." past 2^31 ready entries.
    void run_work(auto_ptr<message> work, auto_ptr<message> completion) override;
    void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source,
              const void* tag) override;
    void cancel_source(const void* source) override;
    void cancel_tag(const void* tag) override;
    void cancel_source_tag(const void* source, const void* tag) override;
    shared_ptr<multi_thread_context> owner_context() override;
    shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }

    // Runs at most one message, serving the ready queue and the due timers by turns so that neither
    // starves the other. Returns how long the owner may wait in milliseconds: 0 while ready
    // messages wait, else until the earliest timer, at most 1000.
    int dispatch();

    // Moves what other threads posted into the ready queue, in posting order, with the context as
    // their source. Runs nothing.
    void drain();

    // The event the context sets; the owner waits on its fd().
    event& wake_event() noexcept;

    // The armed timers (delayed messages not yet run and repeating ones not cancelled).
    std::size_t timer_count() const noexcept { return _core.timer_count(); }

private:
    class context;

    std::int64_t now_ms() const;
    void run_ready();
    bool run_due_timer(std::int64_t now);
    void work_callback();

    hidden::dispatch_core _core;
    const std::int64_t _start_counter;
    std::int64_t _last_monotonic_ms;
    shared_ptr<context> _context;
    std::unique_ptr<pool_work> _work;
    bool _work_failed = false;
    bool _turn = false;
    sequence_checker _owner;
};

} // namespace krel::posix
