#include "krel_message_loop.h"

#include "Posix/krel_message_loop_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "Posix/krel_thread_pool_Posix.h"
#include "Posix/krel_time_platform.h"
#include "detail/krel_dispatch_core.h"
#include "detail/krel_handoff_list.h"
#include "detail/krel_runtime_log.h"
#include "krel_sequence_checker.h"
#include "krel_time.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace krel::message_loop {
namespace {

constexpr const char* too_large = "Message queue too large";
constexpr const char* run_function = "krel::message_loop::run";

using hidden::ready_entry;
using ring = hidden::message_ring<ready_entry>;

// The thread-safe posting side. It may outlive the loop: once the loop is gone, posts are kept and
// destroyed with the context.
class context final : public message::dispatcher::multi_thread_context {
public:
    void post(auto_ptr<message> m) override {
        m->stamp_origin(KREL_LOCATION);
        if (!incoming.push(std::move(m)))
            return; // the post that found the list empty wakes the owner
        // Under the lock, so that a loop going away cannot free the queue meanwhile.
        std::lock_guard guard(lock);
        if (notices != nullptr)
            notices->signal();
    }

    std::mutex lock;               // guards work and notices
    hidden::handoff_list incoming; // filled by other threads, taken out whole by the owner
    ring work{too_large};          // work and completion messages, in pairs
    posix::notice_queue* notices = nullptr;
};

class impl final : public posix::notice_target {
public:
    impl() {
        int error = 0;
        _notices = posix::notice_queue::create(*this, error);
        if (_notices == nullptr)
            posix::throw_system_error(error, "create_worker_window()", KREL_LOCATION, true);
        _context = make_shared<context>();
        _context->notices = _notices.get();
    }

    ~impl() {
        // Waits for work callbacks that already run; they post into the context, which is still
        // attached to the queue until below.
        _work.reset();
        {
            std::lock_guard guard(_context->lock);
            _context->notices = nullptr;
        }
        _core.reset(); // pending messages destroyed unrun
        _context.reset();
    }

    std::int32_t references = 1;
    sequence_checker owner{sequence_checker::bind_now};

    posix::notice_queue& notices() noexcept { return *_notices; }
    const shared_ptr<context>& owner_context() const noexcept { return _context; }
    std::size_t timer_count() const noexcept { return _core->timer_count(); }

    void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source,
              const void* tag, const location& origin) {
        owner.assert_current();
        m->stamp_origin(origin);
        if (how == message::mode::immediate) {
            ring& ready = _core->ready();
            const bool was_empty = ready.empty();
            ready.push_back({std::move(m), source, tag});
            if (was_empty)
                _notices->signal(); // no system call while a batch or an earlier post left it readable
            return;
        }
        const std::int64_t now = time::performance_counter();
        const std::int64_t delay_ns = std::int64_t{delay_ms} * 1'000'000;
        _core->add_timer(std::move(m), now + std::max<std::int64_t>(delay_ns, 0), delay_ns, how, source, tag);
        // At once, not at the end of a running batch: a message may wait for its timer in a nested
        // pump. No system call unless the new timer is the earliest.
        _notices->arm_timer_by(first_look(), now);
    }

    void cancel(const void* source, const void* tag, bool by_tag) {
        owner.assert_current();
        // Whatever waits in the handoff is subject to the cancellation as well.
        if (!_context->incoming.empty())
            drain();
        _core->cancel_source(source, by_tag ? tag : nullptr);
        settle_timer();
    }

    bool has_waiting_work() const noexcept { return !_core->ready_empty() || !_context->incoming.empty(); }

    void end_batch() noexcept {
        owner.assert_current();
        if (_batch_depth > 0)
            _end_batch = true;
    }

    // What other threads posted waits under the context's own identity, never under `source`'s, so
    // it needs no draining here.
    void cancel_timers(const void* source) {
        owner.assert_current();
        _core->cancel_source(source, nullptr, false);
        settle_timer();
    }

    void run_work(auto_ptr<message> work, auto_ptr<message> completion) {
        owner.assert_current();
        if (_work == nullptr && !_work_failed) {
            _work = posix::pool_work::create(callback<void()>([this] { work_callback(); }, KREL_LOCATION));
            _work_failed = _work == nullptr;
        }
        if (_work != nullptr) {
            {
                std::lock_guard guard(_context->lock);
                _context->work.push_back({std::move(work)});
                _context->work.push_back({std::move(completion)});
            }
            _work->submit();
            return;
        }
        post(std::move(work), 0, message::mode::immediate, nullptr, nullptr, KREL_LOCATION);
        post(std::move(completion), 0, message::mode::immediate, nullptr, nullptr, KREL_LOCATION);
    }

    // notice_target
    bool has_work_now() override {
        owner.assert_current();
        if (!_core->ready_empty() || !_context->incoming.empty())
            return true;
        return _core->has_timers() && _core->earliest_due() <= time::performance_counter();
    }

    std::uint32_t run_batch() override {
        owner.assert_current();
        // The end of one run is the start of the next.
        std::int64_t now = time::performance_counter();
        const std::int64_t deadline = now + batch_time_limit_us * 1000;
        std::uint32_t ran = 0;
        ++_batch_depth;
        if (!_context->incoming.empty())
            drain();
        if (_core->has_timers()) {
            const std::uint64_t horizon = _core->arming_horizon();
            while (ran < batch_count_limit && now < deadline && !_end_batch &&
                   _core->run_due_timer(now, horizon, [&](message& m) { now = timed_run(m, now); }))
                ++ran;
        }
        // Ready messages are mostly quick, and a clock reading costs about as much as running one:
        // the clock is read after every run while runs are slow, and ever more rarely (at most every
        // max_stride runs) while they stay quick. A span of several runs that turns out long has no
        // single culprit; it is reported at the origin of its last run.
        ring& ready = _core->ready();
        std::uint32_t stride = 1;
        std::uint32_t unread = 0; // runs since the last reading
        location last_origin;
        while (ran < batch_count_limit && now < deadline && !_end_batch && !ready.empty()) {
            {
                ready_entry e = ready.take_front(); // off the queue before it runs
                hidden::run_guarded(*e.msg, run_function, KREL_LOCATION);
                last_origin = e.msg->origin;
            }
            ++ran;
            if (++unread < stride)
                continue;
            const std::int64_t read = time::performance_counter();
            report_if_busy(last_origin, now, read);
            stride = read - now < quick_span_ns ? std::min(stride * 2, max_stride) : 1;
            now = read;
            unread = 0;
        }
        if (unread > 0) {
            const std::int64_t read = time::performance_counter();
            report_if_busy(last_origin, now, read);
            now = read;
        }
        _end_batch = false;
        --_batch_depth;
        settle_timer();
        settle_notice();
        return ran;
    }

private:
    // Moves what other threads posted behind the ready messages, in the order the context got it.
    void drain() {
        // Owns the rest of the chain, should the ready queue refuse to grow.
        struct chain {
            message* next;
            ~chain() {
                while (next != nullptr) {
                    auto_ptr<message> gone(next);
                    next = hidden::handoff_list::pop_next(*gone);
                }
            }
        } rest{_context->incoming.take_all()};
        ring& ready = _core->ready();
        const void* source = _context.get();
        while (rest.next != nullptr) {
            auto_ptr<message> m(rest.next);
            rest.next = hidden::handoff_list::pop_next(*m);
            ready.push_back({std::move(m), source, nullptr});
        }
    }

    // A descriptor armed earlier than needed well ahead (its timer was cancelled) stays so: its
    // wake-up runs an empty batch, which arms it anew. One armed for a time passed or about to (a
    // timer this batch ran) is armed anew here, without that extra pass.
    void settle_timer() noexcept {
        _notices->settle_timer(_core->has_timers() ? first_look() : -1, time::performance_counter());
    }

    // When the descriptor must fire: as late as every pending timer's slack allows, so that slow
    // timers due a few milliseconds apart run on one wake-up. Only while timers are pending.
    std::int64_t first_look() const noexcept {
        return _core->latest_first_look(posix::notice_queue::max_slack_ns, [](std::int64_t delay_ns) {
            return posix::notice_queue::timer_slack_ns(delay_ns);
        });
    }

    // The notice descriptor stays readable while anything waits, so a pump comes back for it after
    // serving its other sources; it is cleared only once nothing does.
    void settle_notice() noexcept {
        if (!_core->ready_empty() || !_context->incoming.empty())
            return;
        _notices->clear();
        if (!_core->ready_empty() || !_context->incoming.empty())
            _notices->signal();
    }

    // A span of runs the clock read as quick enough to read it less often.
    static constexpr std::int64_t quick_span_ns = 50'000;
    static constexpr std::uint32_t max_stride = 16;

    // Reports the run(s) between the readings `started` and `ended` when they took too long.
    static void report_if_busy(const location& origin, std::int64_t started, std::int64_t ended) noexcept {
        // The counter counts nanoseconds: compared raw, converted only for a report.
        static_assert(time::performance_frequency == 1'000'000'000);
        if (ended - started >= busy_threshold_us * 1000) {
            const std::int64_t elapsed = time::counter_elapsed_us(started, ended);
            hidden::log_busy_code(origin, time::now().value - elapsed, time::uptime_us() - elapsed, elapsed);
        }
    }

    // Runs the message, reports it when it ran too long, and returns the clock after the run.
    static std::int64_t timed_run(message& m, std::int64_t started) noexcept {
        hidden::run_guarded(m, run_function, KREL_LOCATION);
        const std::int64_t ended = time::performance_counter();
        report_if_busy(m.origin, started, ended);
        return ended;
    }

    void work_callback() {
        shared_ptr<context> ctx = _context;
        auto_ptr<message> work;
        auto_ptr<message> completion;
        {
            std::lock_guard guard(ctx->lock);
            work = std::move(ctx->work.take_front().msg);
            completion = std::move(ctx->work.take_front().msg);
        }
        hidden::run_guarded(*work, "krel::message_loop::run_work", KREL_LOCATION);
        completion->stamp_origin(KREL_LOCATION);
        ctx->post(std::move(completion));
        work.reset();
    }

    // _notices first: everything below may be signalled through it.
    std::unique_ptr<posix::notice_queue> _notices;
    std::unique_ptr<hidden::dispatch_core> _core = std::make_unique<hidden::dispatch_core>(too_large);
    shared_ptr<context> _context;
    std::unique_ptr<posix::pool_work> _work;
    bool _work_failed = false;
    std::int32_t _batch_depth = 0; // batches running, nested ones included
    bool _end_batch = false;
};

// Owner thread: the loop. Any thread reads `the_context` under `context_lock`, which the owner takes
// to publish and withdraw it, so owner_context() never sees a context being released.
std::atomic<impl*> the_loop{nullptr};
std::mutex context_lock;
shared_ptr<context> the_context;

impl& loop() {
    impl* l = the_loop.load(std::memory_order_relaxed);
    throw_general_exception_if(l == nullptr, "the_loop == nullptr", KREL_LOCATION);
    return *l;
}

} // namespace

void acquire() {
    if (impl* l = the_loop.load(std::memory_order_relaxed)) {
        l->owner.assert_current();
        ++l->references;
        return;
    }
    auto* l = new impl;
    {
        std::lock_guard guard(context_lock);
        the_context = l->owner_context();
    }
    the_loop.store(l, std::memory_order_release);
}

void release() {
    impl* l = the_loop.load(std::memory_order_relaxed);
    if (l == nullptr)
        return;
    l->owner.assert_current();
    if (--l->references > 0)
        return;
    the_loop.store(nullptr, std::memory_order_release);
    shared_ptr<context> withdrawn;
    {
        std::lock_guard guard(context_lock);
        withdrawn = std::move(the_context);
    }
    delete l;
}

bool exists() noexcept {
    return the_loop.load(std::memory_order_acquire) != nullptr;
}

void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source, const void* tag,
          const location& origin) {
    loop().post(std::move(m), delay_ms, how, source, tag, origin);
}

void cancel_all(const void* source) {
    impl* l = the_loop.load(std::memory_order_relaxed);
    if (source == nullptr || l == nullptr)
        return;
    l->cancel(source, nullptr, false);
}

void cancel_timers(const void* source) {
    impl* l = the_loop.load(std::memory_order_relaxed);
    if (source == nullptr || l == nullptr)
        return;
    l->cancel_timers(source);
}

void cancel(const void* source, const void* tag) {
    impl* l = the_loop.load(std::memory_order_relaxed);
    if (source == nullptr || tag == nullptr || l == nullptr)
        return;
    l->cancel(source, tag, true);
}

shared_ptr<message::dispatcher::multi_thread_context> owner_context() {
    shared_ptr<message::dispatcher::multi_thread_context> found;
    {
        std::lock_guard guard(context_lock);
        found = the_context;
    }
    throw_general_exception_if(found.get() == nullptr, "the_loop == nullptr", KREL_LOCATION);
    return found;
}

void run_work(auto_ptr<message> work, auto_ptr<message> completion) {
    loop().run_work(std::move(work), std::move(completion));
}

std::size_t timer_count() {
    return loop().timer_count();
}

bool has_waiting_work() noexcept {
    impl* l = the_loop.load(std::memory_order_relaxed);
    return l != nullptr && l->has_waiting_work();
}

void end_batch() {
    if (impl* l = the_loop.load(std::memory_order_relaxed))
        l->end_batch();
}

} // namespace krel::message_loop

namespace krel::posix {

notice_queue& default_loop_notices() {
    return message_loop::loop().notices();
}

} // namespace krel::posix
