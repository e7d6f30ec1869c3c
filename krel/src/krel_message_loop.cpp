#include "krel_message_loop.h"

#include "Posix/krel_message_loop_posix.h"
#include "Posix/krel_posix_error.h"
#include "Posix/krel_thread_pool.h"
#include "detail/krel_message_ring.h"
#include "detail/krel_runtime_log.h"
#include "krel_time.h"

#include <mutex>
#include <utility>
#include <vector>

namespace krel::message_loop {
namespace {

constexpr const char* too_large = "Message queue too large";

struct entry {
    auto_ptr<message> msg;
    posix::loop_timer* timer = nullptr; // timed entries only
    std::int32_t delay_ms = 0;          // timed entries: the (re-)arming delay
    message::mode how = message::mode::immediate;
    const void* source = nullptr;
    const void* tag = nullptr;
};

using ring = hidden::message_ring<entry>;

class impl;

// The thread-safe posting side. It may outlive the loop: once the loop is gone, posts are kept
// and destroyed with the context.
class context final : public message::dispatcher::multi_thread_context {
public:
    void post(auto_ptr<message> m) override {
        std::lock_guard guard(lock);
        const bool was_empty = incoming.empty();
        incoming.push_back({std::move(m)});
        // Signalled under the lock so that a concurrent detach cannot free the window meanwhile.
        if (was_empty && window != nullptr)
            window->post({posix::notice_kind::drain});
    }

    std::mutex lock;           // guards incoming, the swap with drained, work and window
    ring incoming{too_large};  // filled by other threads
    ring drained{too_large};   // owner thread, during a drain
    ring work{too_large};      // work and completion messages, in pairs
    posix::worker_window* window = nullptr;
};

class impl final : public posix::notice_target {
public:
    impl() {
        int error = 0;
        _window = posix::worker_window::create(*this, error);
        if (_window == nullptr)
            posix::throw_system_error(error, "create_worker_window()", KREL_LOCATION, true);
        _context = make_shared<context>();
        _context->window = _window.get();
    }

    ~impl() {
        while (!_idle_timers.empty())
            _window->close_timer(_idle_timers.take_front().timer);
        // Waits for work callbacks that already run; they post into the context, which is still
        // attached to the window until below.
        _work.reset();
        {
            std::lock_guard guard(_context->lock);
            _context->window = nullptr;
        }
        std::vector<entry> doomed;
        _ready.remove_if([](const entry&) { return true; }, doomed);
        _timed.remove_if([](const entry&) { return true; }, doomed);
        for (entry& e : doomed)
            _window->close_timer(e.timer);
        doomed.clear();
        _context.reset();
    }

    std::int32_t references = 1;

    posix::worker_window& window() noexcept { return *_window; }

    void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source,
              const void* tag, const location& origin) {
        m->stamp_origin(origin);
        if (how == message::mode::immediate) {
            const bool was_empty = _ready.empty();
            _ready.push_back({std::move(m), nullptr, 0, how, source, tag});
            if (was_empty)
                _window->post({posix::notice_kind::deliver});
            return;
        }
        posix::loop_timer* t = _idle_timers.empty() ? _window->create_timer() : _idle_timers.take_front().timer;
        _window->set_timer(t, std::int64_t{delay_ms} * 1'000'000);
        _timed.push_back({std::move(m), t, delay_ms, how, source, tag});
    }

    void cancel(const void* source, const void* tag, bool by_tag) {
        auto match = [&](const entry& e) { return e.source == source && (!by_tag || e.tag == tag); };
        std::vector<entry> doomed;
        _ready.remove_if(match, doomed);
        _timed.remove_if(match, doomed);
        for (entry& e : doomed)
            retire_timer(e.timer);
        // Destroyed last: a message's destructor may post or cancel again.
        doomed.clear();
    }

    shared_ptr<message::dispatcher::multi_thread_context> owner_context() const { return _context; }

    void run_work(auto_ptr<message> work, auto_ptr<message> completion) {
        if (_work == nullptr && !_work_failed) {
            _work = posix::pool_work::create(&impl::work_callback, this);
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
    void on_notice(const posix::notice& n) override {
        switch (n.kind) {
        case posix::notice_kind::drain:
            drain();
            break;
        case posix::notice_kind::timer_fired:
            timer_fired(n);
            break;
        case posix::notice_kind::deliver:
            break;
        }
        deliver_one();
    }

private:
    void retire_timer(posix::loop_timer* t) {
        if (t == nullptr)
            return;
        _window->stop_timer(t);
        _idle_timers.push_back({auto_ptr<message>(), t});
    }

    void drain() {
        {
            std::lock_guard guard(_context->lock);
            _context->incoming.swap(_context->drained);
        }
        ring& drained = _context->drained;
        while (!drained.empty()) {
            entry e = drained.take_front();
            post(std::move(e.msg), 0, message::mode::immediate, _context.get(), nullptr, KREL_LOCATION);
        }
    }

    void timer_fired(const posix::notice& n) {
        if (!_window->is_current(n))
            return; // cancelled (or re-armed) after it fired: never runs
        for (std::uint32_t i = 0; i < _timed.size(); ++i) {
            entry& e = _timed.at(i);
            if (e.timer != n.timer)
                continue;
            if (e.how == message::mode::repeating) {
                // The next period starts now, not at the previous due time.
                _window->set_timer(e.timer, std::int64_t{e.delay_ms} * 1'000'000);
                // Its message is still running when a pump nested inside that run gets here: that
                // beat is skipped.
                if (e.msg.get() != nullptr)
                    run_repeating(e);
            } else {
                auto_ptr<message> m = std::move(e.msg);
                std::vector<entry> taken;
                posix::loop_timer* t = e.timer;
                _timed.remove_if([t](const entry& x) { return x.timer == t; }, taken);
                retire_timer(t);
                timed_run(*m);
            }
            return;
        }
    }

    // A repeating message stays queued while it runs, but its run may cancel it (a component that
    // stops its own beat). The message is lent out for the run and its entry marked by an empty
    // message, so a cancellation during the run removes the entry without destroying the message
    // under its own feet; the message is destroyed after the run in that case.
    void run_repeating(entry& e) {
        posix::loop_timer* t = e.timer;
        auto_ptr<message> m = std::move(e.msg);
        timed_run(*m);
        for (std::uint32_t i = 0; i < _timed.size(); ++i) {
            entry& back = _timed.at(i);
            if (back.timer == t && back.msg.get() == nullptr) {
                back.msg = std::move(m);
                return;
            }
        }
        // Cancelled during its run; m is destroyed here.
    }

    void deliver_one() {
        if (_ready.empty())
            return;
        entry e = _ready.take_front();
        timed_run(*e.msg);
        if (!_ready.empty())
            _window->post({posix::notice_kind::deliver});
    }

    static void timed_run(message& m) {
        const std::int64_t before = time::performance_counter();
        m.run();
        const std::int64_t elapsed = time::counter_elapsed_us(before, time::performance_counter());
        if (elapsed >= busy_threshold_us)
            hidden::log_busy_code(m.origin, time::now().value - elapsed, time::uptime_us() - elapsed, elapsed);
    }

    static void work_callback(void* self) {
        impl& loop = *static_cast<impl*>(self);
        shared_ptr<context> ctx = loop._context;
        auto_ptr<message> work;
        auto_ptr<message> completion;
        {
            std::lock_guard guard(ctx->lock);
            work = std::move(ctx->work.take_front().msg);
            completion = std::move(ctx->work.take_front().msg);
        }
        work->run();
        completion->stamp_origin(KREL_LOCATION);
        ctx->post(std::move(completion));
        work.reset();
    }

    // _window first: everything below may hold its timers or be signalled through it.
    std::unique_ptr<posix::worker_window> _window;
    ring _ready{too_large};
    ring _timed{too_large};
    ring _idle_timers{too_large}; // entries with only a timer set
    shared_ptr<context> _context;
    std::unique_ptr<posix::pool_work> _work;
    bool _work_failed = false;
};

impl* the_loop = nullptr;

impl& loop() {
    throw_general_exception_if(the_loop == nullptr, "the_loop == nullptr", KREL_LOCATION);
    return *the_loop;
}

} // namespace

void acquire() {
    if (the_loop != nullptr) {
        ++the_loop->references;
        return;
    }
    the_loop = new impl;
}

void release() {
    if (the_loop == nullptr || --the_loop->references > 0)
        return;
    impl* doomed = the_loop;
    the_loop = nullptr;
    delete doomed;
}

bool exists() noexcept { return the_loop != nullptr; }

void post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source, const void* tag,
          const location& origin) {
    loop().post(std::move(m), delay_ms, how, source, tag, origin);
}

void cancel_all(const void* source) {
    if (source == nullptr || the_loop == nullptr)
        return;
    the_loop->cancel(source, nullptr, false);
}

void cancel(const void* source, const void* tag) {
    if (source == nullptr || tag == nullptr || the_loop == nullptr)
        return;
    the_loop->cancel(source, tag, true);
}

shared_ptr<message::dispatcher::multi_thread_context> owner_context() { return loop().owner_context(); }

void run_work(auto_ptr<message> work, auto_ptr<message> completion) {
    loop().run_work(std::move(work), std::move(completion));
}

} // namespace krel::message_loop

namespace krel::posix {

worker_window& default_loop_window() { return message_loop::loop().window(); }

} // namespace krel::posix
