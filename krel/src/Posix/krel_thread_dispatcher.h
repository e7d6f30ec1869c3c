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
// Timed messages wait in a heap ordered by due time, measured on the performance counter in
// milliseconds since the dispatcher was made. Exceptions escaping a message are caught and logged,
// so one faulty message cannot stop the thread.
//
// Thread: everything on the owning thread, except the context's post() and the background work.
#pragma once

#include "Posix/krel_posix_sync.h"
#include "detail/krel_message_ring.h"
#include "krel_message.h"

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

private:
    class context;
    struct ready_entry {
        auto_ptr<message> msg;
        const void* source = nullptr;
        const void* tag = nullptr;
    };
    struct timer_entry {
        bool valid = false;
        auto_ptr<message> msg; // empty while a repeating message is out running
        message::message::mode how = message::mode::delayed;
        std::int64_t delay_ms = 0;
        std::int64_t due_ms = 0;
        std::uint64_t sequence = 0;
        const void* source = nullptr;
        const void* tag = nullptr;
    };

    std::int64_t now_ms() const;
    void run_ready();
    bool run_due_timer(std::int64_t now);
    void run_repeating(auto_ptr<message> m, std::uint64_t sequence);
    void push_timer(timer_entry&& e);
    void pop_invalid();
    template <typename Match>
    void cancel(Match match);
    static void work_callback(void* self);

    hidden::message_ring<ready_entry> _ready;
    std::vector<timer_entry> _heap;
    std::uint64_t _sequence = 0;
    const std::int64_t _start_counter;
    std::int64_t _last_monotonic_ms;
    shared_ptr<context> _context;
    std::unique_ptr<pool_work> _work;
    bool _work_failed = false;
    bool _turn = false;
};

} // namespace krel::posix
