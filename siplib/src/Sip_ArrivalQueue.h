#pragma once

// A first-in, first-out queue over a ring of slots that grows in place: the user agent's waiting
// incoming calls and the peer-capability queries waiting for a free request slot.
//
// Plain value: one thread at a time.

#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_exception.h"

namespace Sip {

// The entries waiting, oldest first, in a ring over an array of slots: the index of the oldest entry
// and the number of entries. A taken slot is reused before the array grows. When every slot is taken,
// the new entry goes in just after the newest one (at the oldest index, the later slots moving up by
// one, or at the end when the oldest is slot 0), so that growing keeps the arrival order.
template <class Entry> class ArrivalQueue {
public:
    bool empty() const noexcept { return _count == 0; }
    std::int32_t size() const noexcept { return _count; }
    std::int32_t slotCount() const noexcept { return _slots.size(); }
    std::int32_t oldestIndex() const noexcept { return _oldest; }

    void push(Entry entry) {
        const std::int32_t length = _slots.size();
        if (_count < length) {
            _slots[(_oldest + _count) % length] = std::move(entry);
        } else if (_oldest == 0) {
            _slots.push_back(std::move(entry));
        } else {
            _slots.insert(_oldest, std::move(entry));
            ++_oldest;
        }
        ++_count;
    }

    // The oldest entry, left in place. Only while entries wait (else krel::general_exception).
    const Entry& peek() const {
        if (_count == 0)
            throw krel::general_exception("Sip::ArrivalQueue::peek: the queue is empty");
        return _slots[_oldest];
    }

    // The oldest entry. Taking from an empty queue is a programming error (krel::general_exception).
    Entry take() {
        if (_count == 0)
            throw krel::general_exception("Sip::ArrivalQueue::take: the queue is empty");
        Entry out = std::move(_slots[_oldest]);
        _slots[_oldest] = Entry();
        --_count;
        _oldest = _count == 0 ? 0 : (_oldest + 1) % _slots.size();
        return out;
    }

private:
    krel::array<Entry> _slots;
    std::int32_t _oldest = 0;
    std::int32_t _count = 0;
};

} // namespace Sip
