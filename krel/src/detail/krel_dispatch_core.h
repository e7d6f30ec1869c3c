// The queues shared by the default message loop and the thread message dispatcher: the ready queue,
// the timers and the one way a message is run.
//
// Timers sit in an indexed min-heap: every timer knows its position, so cancelling or re-arming one
// removes or moves its entry at once and the heap holds exactly the live timers (a keep-alive timer
// re-armed millions of times leaves nothing behind). Each source's timers are also chained in a list
// of their own, so that cancelling a source costs what that source has armed, not what all the
// others have: a client with thousands of registrations cancels a transaction's timers many times a
// second. Times are plain 64-bit numbers in whatever unit
// the owner measures (the loop uses nanoseconds, the dispatcher milliseconds).
//
// A message that throws is caught, logged as an error at the message's origin, and the next message
// still runs: one faulty message must not stop a thread's delivery.
//
// Thread: owner thread only; no locks.
#pragma once

#include "detail/krel_message_ring.h"
#include "krel_message.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krel::hidden {

struct ready_entry {
    auto_ptr<message> msg;
    const void* source = nullptr;
    const void* tag = nullptr;
};

// Runs the message; an exception it lets out is logged as an error (origin: the message's origin, or
// `fallback` when it has none; text: `function`) and goes no further.
void run_guarded(message& m, const char* function, const location& fallback) noexcept;

class dispatch_core {
public:
    // `too_large` is the exception text when the ready queue would pass 2^31 entries.
    explicit dispatch_core(const char* too_large) : _ready(too_large) {}
    // Destroys the pending messages unrun: the ready queue first, then the timers.
    ~dispatch_core();
    dispatch_core(const dispatch_core&) = delete;
    dispatch_core& operator=(const dispatch_core&) = delete;

    // --- ready queue ---
    message_ring<ready_entry>& ready() noexcept { return _ready; }
    bool ready_empty() const noexcept { return _ready.empty(); }

    // --- timers ---
    // Adds a timer due at `due` that runs `m` once (delayed) or, until cancelled, every `period`
    // after its run was handled (repeating).
    void add_timer(auto_ptr<message> m, std::int64_t due, std::int64_t period, message::mode how,
                   const void* source, const void* tag);

    // The live timers (a repeating one out running counts while it stays armed).
    std::size_t timer_count() const noexcept { return _heap.size(); }
    bool has_timers() const noexcept { return !_heap.empty(); }
    // Due time of the earliest timer; only while has_timers().
    std::int64_t earliest_due() const noexcept { return _heap.front()->due; }

    // The latest time at which the owner can first look for due timers and still run every timer
    // no later than its due time plus `slack(its delay)`: the least such time over the timers due
    // within `max_slack` of the earliest (no later one can be less). A window holding more timers
    // than a short walk visits gives the earliest due time itself. Only while has_timers().
    template <typename Slack> std::int64_t latest_first_look(std::int64_t max_slack, Slack&& slack) const;

    // The stamp the next (re-)arming will get. A batch takes it at its start and passes it to
    // run_due_timer, so that a repeating timer re-armed during the batch waits for the next one.
    std::uint64_t arming_horizon() const noexcept { return _arming; }

    // Runs the earliest timer when it is due at `now` and was armed before `horizon`, through
    // `run(message&)`, which must not throw. A repeating timer is re-armed first (due at `now` +
    // period) and its message lent out for the run: a run that cancels its own timer gets its message
    // destroyed after the run, not under its feet, and a pump nested inside the run skips that beat.
    // False when no timer was due.
    template <typename Run> bool run_due_timer(std::int64_t now, std::uint64_t horizon, Run&& run);

    // Removes every ready entry and timer for which match(source, tag) holds, destroying their
    // messages unrun once the queues are consistent again (a destructor may post or cancel); the rest
    // keep their order.
    template <typename Match> void cancel(Match match);

    // The same as cancel() matching the source, and the tag as well when `tag` is non-null, found
    // through the source's own list of timers instead of a walk over all of them. Nothing for a null
    // source. Without `ready_too` the ready queue is left as it is (the caller knows the source has
    // nothing there).
    void cancel_source(const void* source, const void* tag, bool ready_too = true);

private:
    struct timer {
        auto_ptr<message> msg; // empty while a repeating message is out running
        std::int64_t due = 0;
        std::int64_t period = 0;
        std::uint64_t arming = 0; // equal due times run in arming order
        std::size_t index = 0;    // position in _heap
        message::mode how = message::mode::delayed;
        bool lent = false;      // its message is out running
        bool cancelled = false; // cancelled while lent: parked in _orphans until the run returns
        const void* source = nullptr;
        const void* tag = nullptr;
        timer* source_prev = nullptr; // the source's other armed timers, while in _heap
        timer* source_next = nullptr;
    };

    static bool earlier(const timer& a, const timer& b) noexcept {
        return a.due != b.due ? a.due < b.due : a.arming < b.arming;
    }
    void sift_up(std::size_t i) noexcept;
    void sift_down(std::size_t i) noexcept;
    std::unique_ptr<timer> remove_at(std::size_t i) noexcept;
    void rebuild() noexcept;
    void give_back(timer* t, auto_ptr<message>& m) noexcept;
    void link_source(timer* t);
    void unlink_source(timer* t) noexcept;

    message_ring<ready_entry> _ready;
    std::vector<std::unique_ptr<timer>> _heap;
    std::vector<std::unique_ptr<timer>> _orphans;
    std::unordered_map<const void*, timer*> _by_source; // first timer of each source with any armed
    std::uint64_t _arming = 0;
};

template <typename Slack>
std::int64_t dispatch_core::latest_first_look(std::int64_t max_slack, Slack&& slack) const {
    const std::int64_t first = _heap.front()->due;
    const std::int64_t window = first + max_slack;
    std::int64_t latest = first + std::max<std::int64_t>(slack(_heap.front()->period), 0);
    // No timer is due before its parent: the walk goes below only those due within the window.
    constexpr std::size_t walk_limit = 64;
    std::size_t pending[walk_limit + 2];
    std::size_t count = 0, visited = 0;
    pending[count++] = 0;
    while (count > 0) {
        const std::size_t i = pending[--count];
        const timer& t = *_heap[i];
        if (t.due > window)
            continue;
        if (++visited > walk_limit)
            return first;
        latest = std::min(latest, t.due + std::max<std::int64_t>(slack(t.period), 0));
        for (std::size_t child = 2 * i + 1; child <= 2 * i + 2 && child < _heap.size(); ++child)
            if (count < walk_limit + 2)
                pending[count++] = child;
            else
                return first;
    }
    return latest;
}

template <typename Run>
bool dispatch_core::run_due_timer(std::int64_t now, std::uint64_t horizon, Run&& run) {
    if (_heap.empty())
        return false;
    timer* t = _heap.front().get();
    if (t->due > now || t->arming >= horizon)
        return false;
    if (t->how != message::mode::repeating) {
        std::unique_ptr<timer> taken = remove_at(0);
        unlink_source(taken.get());
        run(*taken->msg);
        return true; // the message goes with `taken`, after its run
    }
    t->due = now + t->period;
    t->arming = _arming++;
    sift_down(0);
    sift_up(t->index); // a negative period may move it nowhere or up
    if (t->msg.get() == nullptr)
        return true; // still running further up the stack: this beat is skipped
    auto_ptr<message> m = std::move(t->msg);
    t->lent = true;
    run(*m);
    give_back(t, m);
    return true;
}

template <typename Match> void dispatch_core::cancel(Match match) {
    std::vector<ready_entry> doomed_ready;
    _ready.remove_if([&](const ready_entry& e) { return match(e.source, e.tag); }, doomed_ready);
    std::vector<std::unique_ptr<timer>> doomed_timers;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < _heap.size(); ++i) {
        std::unique_ptr<timer>& t = _heap[i];
        if (!match(t->source, t->tag)) {
            _heap[kept++] = std::move(t);
            continue;
        }
        unlink_source(t.get());
        if (t->lent) {
            t->cancelled = true;
            _orphans.push_back(std::move(t));
        } else {
            doomed_timers.push_back(std::move(t));
        }
    }
    if (kept != _heap.size()) {
        _heap.resize(kept);
        rebuild();
    }
    for (ready_entry& e : doomed_ready)
        e.msg.reset();
    std::sort(doomed_timers.begin(), doomed_timers.end(),
              [](const auto& a, const auto& b) { return a->arming < b->arming; });
    doomed_timers.clear();
}

} // namespace krel::hidden
