/*
 * Holds retired sockets in a binary min-heap ordered by deadline, so a tick need only look at the
 * front to find what is due. reserve() raises a shared count, grows the storage and starts the
 * repeating tick; admit() trades that count for a heap entry; tick() destroys due entries, shrinks
 * the storage and stops itself when idle. The rule throughout is that capacity covers the waiting
 * entries plus the outstanding reservations.
 */
#include "sip/sip_socket_mortuary.h"

#include <utility>

#include "krel_time.h"

namespace Sip {

socket_mortuary::body::~body() = default;

socket_mortuary::reservation& socket_mortuary::reservation::operator=(reservation&& other) noexcept {
    if (this != &other) {
        release();
        _counter = std::move(other._counter);
    }
    return *this;
}

void socket_mortuary::reservation::release() noexcept {
    if (_counter) {
        // The counter is shared, so a reservation that outlives its mortuary still decrements live
        // memory.
        --*_counter;
        _counter.reset();
    }
}

std::int64_t socket_mortuary::now_seconds() noexcept {
    return (krel::time::performance_counter() - krel::time::process_start_counter()) / krel::time::performance_frequency;
}

socket_mortuary::socket_mortuary(krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _source(std::move(dispatcher)) {}

socket_mortuary::~socket_mortuary() {
    _source.cancel_all();
    _heap.clear();
}

socket_mortuary::reservation socket_mortuary::reserve() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_ticking) {
        _ticking = true;
        _source.post_repeating(krel::make_message([this] { tick(); }), tick_ms);
    }
    ++*_required;
    const std::size_t needed = _heap.size() + static_cast<std::size_t>(*_required);
    if (_heap.capacity() < needed)
        _heap.reserve(needed);
    return reservation(_required);
}

void socket_mortuary::admit(reservation& r, std::unique_ptr<body> socket, std::int64_t deadline) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Compared before release(), which clears the pointer; an empty reservation never equals
    // _required.
    const bool ours = r._counter == _required;
    r.release();
    if (!socket || !ours)
        return; // destroyed here
    // The count fell by one as the size grows by one, so this push stays within the capacity
    // reserve() set aside.
    _heap.push_back({deadline, std::move(socket)});
    for (std::size_t i = _heap.size() - 1; i > 0;) {
        const std::size_t parent = (i - 1) / 2;
        if (!(_heap[i].deadline < _heap[parent].deadline))
            break;
        std::swap(_heap[i], _heap[parent]);
        i = parent;
    }
}

void socket_mortuary::sift_down(std::size_t i) noexcept {
    const std::size_t n = _heap.size();
    for (;;) {
        const std::size_t left = 2 * i + 1;
        if (left >= n)
            return;
        std::size_t smaller = left;
        if (left + 1 < n && _heap[left + 1].deadline < _heap[left].deadline)
            smaller = left + 1;
        if (!(_heap[smaller].deadline < _heap[i].deadline))
            return;
        std::swap(_heap[i], _heap[smaller]);
        i = smaller;
    }
}

void socket_mortuary::tick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int64_t now = now_seconds();
    // Strict comparison on whole seconds: deadline 100 is still held at 100 and goes at the first
    // tick from 101 on.
    while (!_heap.empty() && _heap.front().deadline < now) {
        std::unique_ptr<body> dead = std::move(_heap.front().socket);
        if (_heap.size() > 1)
            _heap.front() = std::move(_heap.back());
        _heap.pop_back();
        sift_down(0);
        // Destroyed once the heap is in order again, so whatever the destructor runs finds it
        // consistent.
        dead.reset();
    }
    const std::size_t waiting = _heap.size();
    const std::size_t required = static_cast<std::size_t>(*_required);
    if (waiting == 0 && required == 0) {
        std::vector<entry>().swap(_heap);
        _source.cancel_all();
        _ticking = false;
        return;
    }
    const std::size_t free = _heap.capacity() - waiting;
    const std::size_t target = waiting + 2 * required;
    // With 4 waiting, 6 reserved and capacity 40, free is 36, above both 16 and 24, and target is
    // 16, so the storage shrinks but still covers all 10.
    if (free > 4 * waiting && free > 4 * required && target >= 16) {
        std::vector<entry> smaller;
        smaller.reserve(target);
        for (entry& e : _heap)
            smaller.push_back(std::move(e));
        _heap.swap(smaller);
    }
}

} // namespace Sip
