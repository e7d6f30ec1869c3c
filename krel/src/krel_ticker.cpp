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

// No beat until someone subscribes: a hold alone (a DNS transport with no query yet) needs none.
ticker::ticker() : _start_counter(time::performance_counter()) { message_loop::acquire(); }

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
    t.skip_quiet_ticks(t.current_tick());
    shared_ptr<entry> e = make_shared<entry>(origin, std::move(fn), phase, period);
    t._list.push_back(weak_ptr<entry>(e));
    t.arm();
    return e;
}

std::int64_t ticker::current_tick() const noexcept {
    return time::counter_elapsed_ms(_start_counter, time::performance_counter()) / interval();
}

std::int64_t ticker::next_due_after(std::int64_t tick) const noexcept {
    std::int64_t next = -1;
    for (const weak_ptr<entry>& w : _list) {
        const shared_ptr<entry> e = w.lock();
        if (e.get() == nullptr)
            continue;
        // The smallest t > tick with (t + phase) mod period = 0.
        const std::int64_t t = ((tick + e->phase) / e->period + 1) * e->period - e->phase;
        if (next < 0 || t < next)
            next = t;
    }
    return next;
}

// Every tick on which nobody was due would have had a beat that called nobody and moved the last
// tick on; without those beats a subscriber joining after a quiet spell would be told the periods
// of the spell had passed for it too.
void ticker::skip_quiet_ticks(std::int64_t now) noexcept {
    const std::int64_t due = next_due_after(_last_tick);
    const std::int64_t quiet_until = due < 0 ? now : std::min(now, due - 1);
    if (quiet_until > _last_tick)
        _last_tick = static_cast<std::int32_t>(quiet_until);
}

void ticker::arm() {
    const std::int64_t due = next_due_after(_last_tick);
    // A pending beat earlier than needed only re-arms when it runs; one for nobody is left to run.
    if (due < 0 || (_armed_tick >= 0 && _armed_tick <= due))
        return;
    if (_armed_tick >= 0)
        _source.cancel_all();
    const std::int64_t elapsed = time::counter_elapsed_ms(_start_counter, time::performance_counter());
    const std::int64_t delay = std::clamp<std::int64_t>(due * interval() - elapsed, 0, 0x7FFFFFFF);
    _armed_tick = due;
    _source.post_delayed(make_message(
                             [this] {
                                 _armed_tick = -1;
                                 beat();
                             },
                             KREL_LOCATION),
                         static_cast<std::int32_t>(delay), KREL_LOCATION);
}

void ticker::beat() {
    _owner.assert_current();
    // Callbacks that drop the last subscriptions must not destroy the ticker under this beat; the
    // hold goes last, after every use of the members.
    shared_hold hold(key);
    const std::int64_t now = current_tick();
    if (now <= _last_tick) {
        arm();
        return;
    }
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
    arm();
}

} // namespace krel
