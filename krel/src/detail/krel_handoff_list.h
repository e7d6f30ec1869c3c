// The lock-free handoff of messages posted from other threads to an owner thread. Producers push
// with one compare-and-swap onto a list linked through the messages themselves, so a post allocates
// nothing beyond its message; the owner takes the whole list with one exchange and gets it back in
// posting order. Messages of one producer keep their order: each push lands on top of that
// producer's previous one.
//
// No ABA hazard: only the owner removes, and it removes everything at once.
//
// Thread: push() from any thread; take_all() and the destructor on the owner thread.
#pragma once

#include "krel_message.h"

#include <atomic>

namespace krel::hidden {

class handoff_list {
public:
    handoff_list() = default;
    // Destroys what is still waiting, unrun, oldest first.
    ~handoff_list() {
        message* m = take_all();
        while (m != nullptr) {
            auto_ptr<message> gone(m);
            m = pop_next(*m);
        }
    }
    handoff_list(const handoff_list&) = delete;
    handoff_list& operator=(const handoff_list&) = delete;

    // Takes the message over. True when the list was empty, that is when the owner may have to be
    // woken up; a push onto a non-empty list is covered by the wake-up of the push that made it so.
    // Sequentially consistent, so that an owner that clears its wake-up flag and then finds the list
    // empty cannot miss a producer that saw the flag still set.
    bool push(auto_ptr<message> m) noexcept {
        message* node = m.release();
        message* top = _top.load(std::memory_order_relaxed);
        do {
            node->_handoff_next = top;
        } while (
            !_top.compare_exchange_weak(top, node, std::memory_order_seq_cst, std::memory_order_relaxed));
        return top == nullptr;
    }

    bool empty() const noexcept { return _top.load(std::memory_order_seq_cst) == nullptr; }

    // Owner thread: takes everything waiting, oldest first, as a chain to walk with pop_next(); the
    // caller owns every message of it.
    message* take_all() noexcept {
        message* m = _top.exchange(nullptr, std::memory_order_acquire);
        if (m == nullptr || m->_handoff_next == nullptr)
            return m;
        message* reversed = nullptr;
        while (m != nullptr) {
            message* next = m->_handoff_next;
            m->_handoff_next = reversed;
            reversed = m;
            m = next;
        }
        return reversed;
    }

    // The message after `m` in a taken chain; unlinks `m`.
    static message* pop_next(message& m) noexcept {
        message* next = m._handoff_next;
        m._handoff_next = nullptr;
        return next;
    }

private:
    std::atomic<message*> _top{nullptr};
};

} // namespace krel::hidden
