#include "Posix/krel_message_dispatcher_Posix.h"

#include "Posix/krel_thread_pool_Posix.h"
#include "Posix/krel_time_platform.h"
#include "detail/krel_runtime_log.h"
#include "krel_exception.h"
#include "krel_time.h"

#include <algorithm>
#include <utility>

namespace krel::posix {
namespace {
constexpr const char* dispatch_function = "krel::posix::message_dispatcher::dispatch";
} // namespace

class message_dispatcher::context final : public message::dispatcher::multi_thread_context {
public:
    explicit context(event e) : wake(std::move(e)) {}

    void post(auto_ptr<message> m) override {
        bool first = false;
        {
            std::lock_guard guard(incoming_lock);
            // The loop is gone: the message goes with `m`, after the lock, instead of waiting in a
            // queue nobody drains (a message holding this context would keep both alive forever).
            if (closed)
                return;
            incoming.push_back(std::move(m));
            first = incoming.size() == 1;
        }
        // Outside the lock: the owner is woken once per batch, when the list stops being empty.
        if (first)
            wake.set();
    }

    // Drops what is still queued and every later post. Messages often hold the context themselves
    // (through a source's shared state), so they are released here rather than with the context.
    void close() {
        std::vector<auto_ptr<message>> left;
        {
            std::lock_guard guard(incoming_lock);
            closed = true;
            left.swap(incoming);
        }
        drained.clear();
    }

    std::mutex incoming_lock; // guards incoming, closed and the swap with drained
    std::vector<auto_ptr<message>> incoming;
    bool closed = false;
    std::vector<auto_ptr<message>> drained; // owner thread
    std::mutex work_lock;                   // guards work
    std::vector<auto_ptr<message>> work;    // work and completion, in pairs
    event wake;
};

message_dispatcher::message_dispatcher(event wake)
    : _core("Message queue too large."), _start_counter(time::performance_counter()), _last_monotonic_ms(0),
      _context(make_shared<context>(std::move(wake))) {}

message_dispatcher::~message_dispatcher() {
    _work.reset(); // cancels runs not yet started, waits for running ones
    _context->close();
    _context.reset();
    // _core then destroys the pending messages unrun.
}

std::int64_t message_dispatcher::now_ms() const {
    return time::counter_elapsed_ms(_start_counter, time::performance_counter());
}

event& message_dispatcher::wake_event() noexcept {
    return _context->wake;
}

shared_ptr<message::dispatcher::multi_thread_context> message_dispatcher::owner_context() {
    return _context;
}

void message_dispatcher::post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how,
                              const void* source, const void* tag) {
    _owner.assert_current();
    if (how == message::mode::immediate) {
        _core.ready().push_back({std::move(m), source, tag});
        return;
    }
    _core.add_timer(std::move(m), now_ms() + delay_ms, delay_ms, how, source, tag);
}

void message_dispatcher::cancel_source(const void* source) {
    _owner.assert_current();
    if (source == nullptr)
        return;
    _core.cancel_source(source, nullptr);
}

void message_dispatcher::cancel_tag(const void* tag) {
    _owner.assert_current();
    if (tag == nullptr)
        return;
    _core.cancel([tag](const void*, const void* t) { return t == tag; });
}

void message_dispatcher::cancel_source_tag(const void* source, const void* tag) {
    _owner.assert_current();
    if (source == nullptr || tag == nullptr)
        return;
    _core.cancel_source(source, tag);
}

void message_dispatcher::run_ready() {
    hidden::ready_entry e = _core.ready().take_front();
    hidden::run_guarded(*e.msg, dispatch_function, KREL_LOCATION);
}

bool message_dispatcher::run_due_timer(std::int64_t now) {
    // One timer per turn, so the horizon is only there for the core's sake.
    return _core.run_due_timer(now, _core.arming_horizon(),
                               [](message& m) { hidden::run_guarded(m, dispatch_function, KREL_LOCATION); });
}

int message_dispatcher::dispatch() {
    _owner.assert_current();
    try {
        const std::int64_t now = now_ms();
        throw_general_exception_if(now < _last_monotonic_ms, "current_monotonic_time < _last_monotonic_time",
                                   KREL_LOCATION);
        _last_monotonic_ms = now;
        const bool old_turn = _turn;
        _turn = !_turn;
        if (!old_turn && !_core.ready_empty()) {
            run_ready();
        } else if (!run_due_timer(now) && !_turn && !_core.ready_empty()) {
            run_ready();
        }
    } catch (const exception& e) {
        hidden::log_ignored_exception(KREL_LOCATION, dispatch_function, &e);
    } catch (...) {
        hidden::log_ignored_exception(KREL_LOCATION, dispatch_function, nullptr);
    }

    if (!_core.ready_empty())
        return 0;
    if (!_core.has_timers())
        return 1000;
    const std::int64_t wait = _core.earliest_due() - now_ms();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 0x7FFFFFFF));
}

void message_dispatcher::drain() {
    _owner.assert_current();
    _context->drained.clear();
    {
        std::lock_guard guard(_context->incoming_lock);
        _context->incoming.swap(_context->drained);
    }
    for (auto_ptr<message>& m : _context->drained)
        _core.ready().push_back({std::move(m), _context.get(), nullptr});
    _context->drained.clear();
}

void message_dispatcher::run_work(auto_ptr<message> work, auto_ptr<message> completion) {
    _owner.assert_current();
    if (_work == nullptr && !_work_failed) {
        _work = pool_work::create(callback<void()>([this] { work_callback(); }, KREL_LOCATION));
        _work_failed = _work == nullptr;
    }
    if (_work != nullptr) {
        {
            std::lock_guard guard(_context->work_lock);
            _context->work.push_back(std::move(work));
            _context->work.push_back(std::move(completion));
        }
        _work->submit();
        return;
    }
    post(std::move(work), 0, message::mode::immediate, nullptr, nullptr);
    post(std::move(completion), 0, message::mode::immediate, nullptr, nullptr);
}

void message_dispatcher::work_callback() {
    shared_ptr<context> ctx = _context;
    auto_ptr<message> work;
    auto_ptr<message> completion;
    {
        std::lock_guard guard(ctx->work_lock);
        work = std::move(ctx->work[0]);
        completion = std::move(ctx->work[1]);
        ctx->work.erase(ctx->work.begin(), ctx->work.begin() + 2);
    }
    hidden::run_guarded(*work, "krel::posix::message_dispatcher::run_work", KREL_LOCATION);
    completion->stamp_origin(KREL_LOCATION);
    ctx->post(std::move(completion));
    work.reset();
}

} // namespace krel::posix
