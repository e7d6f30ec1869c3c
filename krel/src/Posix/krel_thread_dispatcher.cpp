#include "Posix/krel_thread_dispatcher.h"

#include "Posix/krel_thread_pool.h"
#include "detail/krel_runtime_log.h"
#include "krel_exception.h"
#include "krel_time.h"

#include <algorithm>
#include <utility>

namespace krel::posix {

class message_dispatcher::context final : public message::dispatcher::multi_thread_context {
public:
    explicit context(event e) : wake(std::move(e)) {}

    void post(auto_ptr<message> m) override {
        bool first = false;
        {
            std::lock_guard guard(incoming_lock);
            incoming.push_back(std::move(m));
            first = incoming.size() == 1;
        }
        // Outside the lock: the owner is woken once per batch, when the list stops being empty.
        if (first)
            wake.set();
    }

    std::mutex incoming_lock; // guards incoming and the swap with drained
    std::vector<auto_ptr<message>> incoming;
    std::vector<auto_ptr<message>> drained; // owner thread
    std::mutex work_lock;                   // guards work
    std::vector<auto_ptr<message>> work;    // work and completion, in pairs
    event wake;
};

namespace {

bool later(const auto& a, const auto& b) noexcept {
    // The std heap keeps the "largest" on top; here that is the earliest due, then the lowest
    // sequence number, so equal due times run in insertion order.
    if (a.due_ms != b.due_ms)
        return a.due_ms > b.due_ms;
    return a.sequence > b.sequence;
}

} // namespace

message_dispatcher::message_dispatcher(event wake)
    : _ready("Message queue too large."), _start_counter(time::performance_counter()),
      _last_monotonic_ms(0), _context(make_shared<context>(std::move(wake))) {}

message_dispatcher::~message_dispatcher() {
    _work.reset(); // cancels runs not yet started, waits for running ones
    _context.reset();
    // Taken out first: a pending message's destructor may cancel through a source of this
    // dispatcher, which must then find consistent, empty queues.
    std::vector<timer_entry> heap = std::move(_heap);
    _heap.clear();
    std::vector<ready_entry> ready;
    _ready.remove_if([](const ready_entry&) { return true; }, ready);
}

std::int64_t message_dispatcher::now_ms() const {
    return time::counter_elapsed_ms(_start_counter, time::performance_counter());
}

event& message_dispatcher::wake_event() noexcept { return _context->wake; }

shared_ptr<message::dispatcher::multi_thread_context> message_dispatcher::owner_context() { return _context; }

void message_dispatcher::post(auto_ptr<message> m, std::int32_t delay_ms, message::mode how, const void* source,
                              const void* tag) {
    if (how == message::mode::immediate) {
        _ready.push_back({std::move(m), source, tag});
        return;
    }
    timer_entry e;
    e.valid = true;
    e.msg = std::move(m);
    e.how = how;
    e.delay_ms = delay_ms;
    e.due_ms = now_ms() + delay_ms;
    e.source = source;
    e.tag = tag;
    push_timer(std::move(e));
}

void message_dispatcher::push_timer(timer_entry&& e) {
    e.sequence = _sequence++;
    _heap.push_back(std::move(e));
    std::push_heap(_heap.begin(), _heap.end(), later<timer_entry, timer_entry>);
}

void message_dispatcher::pop_invalid() {
    while (!_heap.empty() && !_heap.front().valid) {
        std::pop_heap(_heap.begin(), _heap.end(), later<timer_entry, timer_entry>);
        _heap.pop_back();
    }
}

template <typename Match>
void message_dispatcher::cancel(Match match) {
    std::vector<ready_entry> doomed_ready;
    _ready.remove_if([&](const ready_entry& e) { return match(e.source, e.tag); }, doomed_ready);
    // In the heap the entries are only marked; they leave when they reach the top.
    std::vector<auto_ptr<message>> doomed_timed;
    for (timer_entry& e : _heap) {
        if (e.valid && match(e.source, e.tag)) {
            e.valid = false;
            doomed_timed.push_back(std::move(e.msg));
        }
    }
    pop_invalid();
    // The messages go last, when the queues are consistent again: a destructor may post or cancel.
}

void message_dispatcher::cancel_source(const void* source) {
    if (source == nullptr)
        return;
    cancel([source](const void* s, const void*) { return s == source; });
}

void message_dispatcher::cancel_tag(const void* tag) {
    if (tag == nullptr)
        return;
    cancel([tag](const void*, const void* t) { return t == tag; });
}

void message_dispatcher::cancel_source_tag(const void* source, const void* tag) {
    if (source == nullptr || tag == nullptr)
        return;
    cancel([source, tag](const void* s, const void* t) { return s == source && t == tag; });
}

void message_dispatcher::run_ready() {
    ready_entry e = _ready.take_front();
    e.msg->run();
}

bool message_dispatcher::run_due_timer(std::int64_t now) {
    pop_invalid();
    if (_heap.empty() || _heap.front().due_ms > now)
        return false;
    std::pop_heap(_heap.begin(), _heap.end(), later<timer_entry, timer_entry>);
    timer_entry e = std::move(_heap.back());
    _heap.pop_back();
    pop_invalid();
    if (e.how == message::mode::repeating) {
        // Due again one period after this run, not after the missed due time.
        auto_ptr<message> m = std::move(e.msg);
        e.due_ms = now + e.delay_ms;
        push_timer(std::move(e));
        run_repeating(std::move(m), _sequence - 1);
    } else {
        e.msg->run();
    }
    return true;
}

// The repeating message stays in the heap while it runs, but is lent out of its entry for the run:
// a run that cancels its own entry then only marks the entry, and the message is destroyed after
// the run instead of under its own feet. A run that throws leaves the message in the heap.
void message_dispatcher::run_repeating(auto_ptr<message> m, std::uint64_t sequence) {
    struct give_back {
        message_dispatcher& d;
        auto_ptr<message>& m;
        std::uint64_t sequence;
        ~give_back() {
            for (timer_entry& e : d._heap) {
                if (e.sequence == sequence) {
                    if (e.valid)
                        e.msg = std::move(m);
                    return;
                }
            }
        }
    } restore{*this, m, sequence};
    m->run();
}

int message_dispatcher::dispatch() {
    try {
        const std::int64_t now = now_ms();
        throw_general_exception_if(now < _last_monotonic_ms, "current_monotonic_time < _last_monotonic_time",
                                   KREL_LOCATION);
        _last_monotonic_ms = now;
        const bool old_turn = _turn;
        _turn = !_turn;
        if (!old_turn && !_ready.empty()) {
            run_ready();
        } else if (!run_due_timer(now) && !_turn && !_ready.empty()) {
            run_ready();
        }
    } catch (const exception& e) {
        hidden::log_ignored_exception(KREL_LOCATION, "krel::posix::message_dispatcher::dispatch", &e);
    } catch (...) {
        hidden::log_ignored_exception(KREL_LOCATION, "krel::posix::message_dispatcher::dispatch", nullptr);
    }

    if (!_ready.empty())
        return 0;
    pop_invalid();
    if (_heap.empty())
        return 1000;
    const std::int64_t wait = _heap.front().due_ms - now_ms();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 0x7FFFFFFF));
}

void message_dispatcher::drain() {
    _context->drained.clear();
    {
        std::lock_guard guard(_context->incoming_lock);
        _context->incoming.swap(_context->drained);
    }
    for (auto_ptr<message>& m : _context->drained)
        _ready.push_back({std::move(m), _context.get(), nullptr});
    _context->drained.clear();
}

void message_dispatcher::run_work(auto_ptr<message> work, auto_ptr<message> completion) {
    if (_work == nullptr && !_work_failed) {
        _work = pool_work::create(&message_dispatcher::work_callback, this);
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

void message_dispatcher::work_callback(void* self) {
    shared_ptr<context> ctx = static_cast<message_dispatcher*>(self)->_context;
    auto_ptr<message> work;
    auto_ptr<message> completion;
    {
        std::lock_guard guard(ctx->work_lock);
        work = std::move(ctx->work[0]);
        completion = std::move(ctx->work[1]);
        ctx->work.erase(ctx->work.begin(), ctx->work.begin() + 2);
    }
    work->run();
    completion->stamp_origin(KREL_LOCATION);
    ctx->post(std::move(completion));
    work.reset();
}

} // namespace krel::posix
