#include "detail/krel_dispatch_core.h"

#include "detail/krel_runtime_log.h"
#include "krel_exception.h"

namespace krel::hidden {

void run_guarded(message& m, const char* function, const location& fallback) noexcept {
    try {
        m.run();
    } catch (const exception& e) {
        const bool has_origin = m.origin.file != nullptr && m.origin.file[0] != '\0';
        log_ignored_exception(has_origin ? m.origin : fallback, function, &e);
    } catch (...) {
        const bool has_origin = m.origin.file != nullptr && m.origin.file[0] != '\0';
        log_ignored_exception(has_origin ? m.origin : fallback, function, nullptr);
    }
}

dispatch_core::~dispatch_core() {
    // Taken out first: a pending message's destructor may cancel through a source of this owner,
    // which must then find consistent, empty queues.
    std::vector<ready_entry> ready;
    _ready.remove_if([](const ready_entry&) { return true; }, ready);
    std::vector<std::unique_ptr<timer>> timers = std::move(_heap);
    _heap.clear();
    std::sort(timers.begin(), timers.end(), [](const auto& a, const auto& b) { return earlier(*a, *b); });
    for (ready_entry& e : ready)
        e.msg.reset();
    for (auto& t : timers)
        t.reset();
}

void dispatch_core::add_timer(auto_ptr<message> m, std::int64_t due, std::int64_t period, message::mode how,
                              const void* source, const void* tag) {
    auto t = std::make_unique<timer>();
    t->msg = std::move(m);
    t->due = due;
    t->period = period;
    t->arming = _arming++;
    t->how = how;
    t->source = source;
    t->tag = tag;
    t->index = _heap.size();
    _heap.push_back(std::move(t));
    sift_up(_heap.size() - 1);
}

void dispatch_core::sift_up(std::size_t i) noexcept {
    std::unique_ptr<timer> moving = std::move(_heap[i]);
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!earlier(*moving, *_heap[parent]))
            break;
        _heap[i] = std::move(_heap[parent]);
        _heap[i]->index = i;
        i = parent;
    }
    moving->index = i;
    _heap[i] = std::move(moving);
}

void dispatch_core::sift_down(std::size_t i) noexcept {
    const std::size_t n = _heap.size();
    std::unique_ptr<timer> moving = std::move(_heap[i]);
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && earlier(*_heap[child + 1], *_heap[child]))
            ++child;
        if (!earlier(*_heap[child], *moving))
            break;
        _heap[i] = std::move(_heap[child]);
        _heap[i]->index = i;
        i = child;
    }
    moving->index = i;
    _heap[i] = std::move(moving);
}

std::unique_ptr<dispatch_core::timer> dispatch_core::remove_at(std::size_t i) noexcept {
    std::unique_ptr<timer> taken = std::move(_heap[i]);
    std::unique_ptr<timer> last = std::move(_heap.back());
    _heap.pop_back();
    if (i < _heap.size()) {
        last->index = i;
        _heap[i] = std::move(last);
        if (i > 0 && earlier(*_heap[i], *_heap[(i - 1) / 2]))
            sift_up(i);
        else
            sift_down(i);
    }
    return taken;
}

void dispatch_core::rebuild() noexcept {
    for (std::size_t i = 0; i < _heap.size(); ++i)
        _heap[i]->index = i;
    for (std::size_t i = _heap.size() / 2; i-- > 0;)
        sift_down(i);
}

void dispatch_core::give_back(timer* t, auto_ptr<message>& m) noexcept {
    t->lent = false;
    if (!t->cancelled) {
        t->msg = std::move(m);
        return;
    }
    for (auto it = _orphans.begin(); it != _orphans.end(); ++it) {
        if (it->get() == t) {
            std::unique_ptr<timer> gone = std::move(*it);
            _orphans.erase(it);
            break;
        }
    }
    m.reset(); // cancelled during its run: destroyed now that the run is over
}

} // namespace krel::hidden
