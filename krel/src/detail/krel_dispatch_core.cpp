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
    _by_source.clear();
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
    timer* added = t.get();
    _heap.push_back(std::move(t));
    sift_up(_heap.size() - 1);
    try {
        link_source(added);
    } catch (...) {
        std::unique_ptr<timer> gone = remove_at(added->index);
        throw;
    }
}

void dispatch_core::link_source(timer* t) {
    if (t->source == nullptr)
        return; // a null source is never cancelled
    auto [it, inserted] = _by_source.try_emplace(t->source, t);
    if (inserted)
        return;
    // At the head: the list's order does not matter, doomed timers are sorted before they go.
    t->source_next = it->second;
    it->second->source_prev = t;
    it->second = t;
}

void dispatch_core::unlink_source(timer* t) noexcept {
    if (t->source == nullptr)
        return;
    if (t->source_next != nullptr)
        t->source_next->source_prev = t->source_prev;
    if (t->source_prev != nullptr) {
        t->source_prev->source_next = t->source_next;
    } else if (t->source_next != nullptr) {
        _by_source.find(t->source)->second = t->source_next;
    } else {
        _by_source.erase(t->source);
    }
    t->source_prev = t->source_next = nullptr;
}

void dispatch_core::cancel_source(const void* source, const void* tag, bool ready_too) {
    if (source == nullptr)
        return;
    std::vector<ready_entry> doomed_ready;
    if (ready_too && !_ready.empty())
        _ready.remove_if([&](const ready_entry& e) { return e.source == source && (tag == nullptr || e.tag == tag); },
                         doomed_ready);
    std::vector<std::unique_ptr<timer>> doomed_timers;
    auto found = _by_source.find(source);
    timer* next = found == _by_source.end() ? nullptr : found->second;
    while (next != nullptr) {
        timer* t = next;
        next = t->source_next;
        if (tag != nullptr && t->tag != tag)
            continue;
        unlink_source(t);
        std::unique_ptr<timer> taken = remove_at(t->index);
        if (taken->lent) {
            taken->cancelled = true;
            _orphans.push_back(std::move(taken));
        } else {
            doomed_timers.push_back(std::move(taken));
        }
    }
    for (ready_entry& e : doomed_ready)
        e.msg.reset();
    std::sort(doomed_timers.begin(), doomed_timers.end(),
              [](const auto& a, const auto& b) { return a->arming < b->arming; });
    doomed_timers.clear();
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
