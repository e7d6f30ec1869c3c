#include "krel_ticker.h"

#include "krel_message_loop.h"
#include "krel_time.h"

#include <algorithm>

namespace krel {
namespace {

// Ticks t with last < t <= now and (t + phase) mod period = 0.
std::uint32_t ticks_due(std::int64_t last, std::int64_t now, std::uint32_t phase, std::uint32_t period) noexcept {
    return static_cast<std::uint32_t>((now + phase) / period - (last + phase) / period);
}

} // namespace

ticker::ticker() : _start_counter(time::performance_counter()) {
    message_loop::acquire();
    _source.post_repeating(make_message([this] { beat(); }, KREL_LOCATION), interval(), KREL_LOCATION);
}

ticker::~ticker() {
    _owner.assert_current();
    std::erase_if(_list, [](const weak_ptr<entry>& e) { return e.lock().get() == nullptr; });
    _list.clear();
    _source.cancel_all(); // ends the beat
    message_loop::release();
}

std::unique_ptr<ticker::shared_hold> ticker::acquire_shared() { return std::make_unique<shared_hold>(key); }

void ticker::release_shared(std::unique_ptr<shared_hold> hold) noexcept { hold.reset(); }

ticker* ticker::current() noexcept {
    hidden::thread_objects* registry = hidden::thread_objects::current();
    if (registry == nullptr)
        return nullptr;
    void* found = hidden::thread_objects::find(registry, key);
    return found != nullptr ? static_cast<ticker*>(static_cast<hidden::thread_object*>(found)) : nullptr;
}

ticker::entry::entry(const location& where, callback<void(std::uint32_t)> fn, std::uint32_t phase_ticks,
                     std::uint32_t period_ticks)
    : origin(where), phase(phase_ticks), period(period_ticks), _fn(std::move(fn)), _ticker(key) {}

shared_ptr<ticker::entry> ticker::subscribe(const location& origin, callback<void(std::uint32_t)> fn,
                                            std::int32_t interval_ms) {
    // Holding the ticker first makes sure the counter and list belong to the one the entry joins.
    shared_hold hold(key);
    ticker& t = *hold;
    const std::int64_t ms = std::max<std::int64_t>(interval_ms, 1);
    const auto period = static_cast<std::uint32_t>((ms + 99) / 100);
    const std::uint32_t phase = t._subscriptions % period;
    ++t._subscriptions;
    shared_ptr<entry> e = make_shared<entry>(origin, std::move(fn), phase, period);
    t._list.push_back(weak_ptr<entry>(e));
    return e;
}

void ticker::beat() {
    _owner.assert_current();
    // Callbacks that drop the last subscriptions must not destroy the ticker under this beat; the
    // hold goes last, after every use of the members.
    shared_hold hold(key);
    const std::int64_t now = time::counter_elapsed_ms(_start_counter, time::performance_counter()) / 100;
    if (now == _last_tick)
        return;
    bool expired = false;
    // Subscriptions made during the beat join at the next one.
    const std::size_t count = _list.size();
    for (std::size_t i = 0; i < count; ++i) {
        shared_ptr<entry> e = _list[i].lock();
        if (e.get() == nullptr) {
            expired = true;
            continue;
        }
        const std::uint32_t due = ticks_due(_last_tick, now, e->phase, e->period);
        if (due != 0)
            e->_fn(due);
    }
    if (expired)
        std::erase_if(_list, [](const weak_ptr<entry>& e) { return e.lock().get() == nullptr; });
    _last_tick = static_cast<std::int32_t>(now);
}

} // namespace krel
