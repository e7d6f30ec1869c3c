#include "krel_incident_dispatch.h"

#include "krel_exception.h"
#include "krel_message_loop.h"
#include "krel_time.h"

#include <mutex>
#include <utility>

namespace krel::incident {

namespace hidden {

namespace {

pipeline* the_pipeline = nullptr;     // incident lock
dispatcher* the_dispatcher = nullptr; // default loop's thread

constexpr std::int64_t slice_ms = 50;

bool holds_filter(const array<filter>& filters, const filter& f) noexcept {
    for (const filter& existing : filters)
        if (existing.get() == f.get())
            return true;
    return false;
}

} // namespace

pipeline*& current_pipeline() noexcept {
    return the_pipeline;
}

bool has_consumers() noexcept {
    if (delivery_depth() > 0)
        return false;
    std::lock_guard guard(incident_lock());
    return the_pipeline != nullptr;
}

// --- entry_queue ---

entry_queue::~entry_queue() {
    while (_count > 0)
        pop();
}

void entry_queue::push(auto_ptr<entry> e) {
    const std::int32_t slots = _slots.size();
    if (_count < slots) {
        _slots[(_head + _count) % slots] = e.release();
    } else if (_head > 0) {
        // Full and wrapped: the tail position is the head's slot; a new slot there keeps the order.
        _slots.insert(_head, e.get());
        (void)e.release();
        ++_head;
    } else {
        _slots.push_back(e.get());
        (void)e.release();
    }
    ++_count;
}

auto_ptr<entry> entry_queue::pop() noexcept {
    if (_count == 0)
        return {};
    auto_ptr<entry> taken(std::exchange(_slots[_head], nullptr));
    --_count;
    _head = _count == 0 ? 0 : (_head + 1) % _slots.size();
    return taken;
}

void entry_queue::swap(entry_queue& other) noexcept {
    _slots.swap(other._slots);
    std::swap(_head, other._head);
    std::swap(_count, other._count);
}

// --- pipeline ---

pipeline::pipeline(shared_ptr<message::dispatcher::multi_thread_context> target)
    : post_target(std::move(target)) {}

pipeline::~pipeline() = default;

void pipeline::enqueue(auto_ptr<entry> e) {
    std::lock_guard guard(incident_lock());
    const bool was_empty = back.empty();
    // The overflow entry reports the pause that this statement ends, so it goes in just before it.
    if (overflow)
        back.push(std::move(overflow));
    back.push(std::move(e));
    if (was_empty && post_target) {
        auto_ptr<message> wake = make_message([] { pipeline::wake(); }, KREL_LOCATION);
        post_target->post(std::move(wake));
    }
}

pipeline* pipeline::retain_current() {
    std::lock_guard guard(incident_lock());
    pipeline* p = the_pipeline;
    if (p)
        ++p->references;
    return p;
}

void pipeline::release(pipeline* p) noexcept {
    if (p == nullptr)
        return;
    std::lock_guard guard(incident_lock());
    if (--p->references == 0)
        delete p;
}

// The wake-up runs on the default loop's thread; it looks the pipeline up again because the one that
// posted it may be gone by then.
void pipeline::wake() {
    pipeline* p = pipeline::retain_current();
    if (p == nullptr)
        return;
    if (p->front.empty()) {
        std::lock_guard guard(incident_lock());
        p->front.swap(p->back);
    }
    // An empty holder means a delivery is posted or running; it will see these entries.
    if (!p->front.empty() && p->delivery)
        p->delivery->post(KREL_LOCATION);
    pipeline::release(p);
}

// --- dispatcher ---

dispatcher::dispatcher() {
    message_loop::acquire();
}

dispatcher::~dispatcher() {
    _source.cancel_all();
    message_loop::release();
}

dispatcher* dispatcher::acquire() {
    if (the_dispatcher == nullptr)
        the_dispatcher = new dispatcher;
    ++the_dispatcher->_count;
    return the_dispatcher;
}

void dispatcher::release() noexcept {
    if (the_dispatcher == nullptr || --the_dispatcher->_count > 0)
        return;
    delete std::exchange(the_dispatcher, nullptr);
}

dispatcher* dispatcher::current() noexcept {
    return the_dispatcher;
}

bool dispatcher::is_registered(const consumer* c) const noexcept {
    for (const consumer* registered : _consumers)
        if (registered == c)
            return true;
    return false;
}

void dispatcher::rebuild_snapshot() {
    _snapshot.clear();
    for (std::int32_t i = _consumers.size() - 1; i >= 0; --i) {
        const filter& f = _consumers[i]->get_filter();
        if (!holds_filter(_snapshot, f))
            _snapshot.push_back(f);
    }
}

void dispatcher::update_consumer(consumer* c) {
    _owner.assert_current();
    bool present = false;
    for (std::int32_t i = _consumers.size() - 1; i >= 0 && !present; --i)
        present = _consumers[i] == c;
    if (!present)
        _consumers.push_back(c);
    rebuild_snapshot();

    if (_pipeline == nullptr) {
        {
            std::lock_guard guard(incident_lock());
            if (the_pipeline == nullptr) {
                auto made = make_auto<pipeline>(message_loop::owner_context());
                made->delivery = make_auto<message::holder>();
                made->snapshot = _snapshot;
                made->references = 1;
                the_pipeline = made.release();
            } else {
                ++the_pipeline->references;
            }
            gate::publish(&the_pipeline->snapshot);
            _pipeline = the_pipeline;
        }
        // Finds nothing and arms the delivery message.
        deliver();
    } else {
        {
            std::lock_guard guard(incident_lock());
            _snapshot.swap(_pipeline->snapshot);
            gate::publish(&_pipeline->snapshot);
        }
        rebuild_snapshot();
    }
}

void dispatcher::remove_consumer(consumer* c, const filter& removed_filter) {
    _owner.assert_current();
    for (std::int32_t i = 0; i < _consumers.size(); ++i) {
        if (_consumers[i] == c) {
            _consumers.erase(i, 1);
            break;
        }
    }
    if (_consumers.empty()) {
        if (pipeline* p = std::exchange(_pipeline, nullptr)) {
            // The holder posts to the default loop, so it goes here, on the loop's thread: a
            // statement still active elsewhere may be the one that destroys the pipeline.
            p->delivery.reset();
            {
                std::lock_guard guard(incident_lock());
                if (the_pipeline == p) {
                    the_pipeline = nullptr;
                    gate::publish(nullptr);
                }
            }
            pipeline::release(p);
        }
        _source.cancel_all();
        _snapshot.clear();
        return;
    }
    bool shared = false;
    for (consumer* other : _consumers)
        shared = shared || other->get_filter().get() == removed_filter.get();
    if (!shared && _pipeline) {
        rebuild_snapshot();
        {
            std::lock_guard guard(incident_lock());
            _snapshot.swap(_pipeline->snapshot);
            gate::publish(&_pipeline->snapshot);
        }
        rebuild_snapshot();
    }
}

void dispatcher::deliver(bool yielding) {
    _owner.assert_current();
    pipeline* p = _pipeline;
    if (p == nullptr)
        return;
    const std::int64_t start = time::performance_counter();
    // A consumer may remove consumers (even the last one) while it runs: both the dispatcher and the
    // pipeline stay alive until this slice ends.
    ++_count;
    {
        std::lock_guard guard(incident_lock());
        ++p->references;
    }
    for (;;) {
        if (p->front.empty()) {
            std::lock_guard guard(incident_lock());
            p->front.swap(p->back);
        }
        auto_ptr<entry> next = p->front.pop();
        if (!next) {
            _giving_way_since = -1;
            if (_pipeline == p && p->delivery) {
                *p->delivery = make_message([this] { deliver(true); }, KREL_LOCATION);
                if (p->front.empty()) {
                    std::lock_guard guard(incident_lock());
                    p->front.swap(p->back);
                }
                if (!p->front.empty())
                    p->delivery->post(KREL_LOCATION);
            }
            break;
        }
        shared_ptr<const entry> shared(next.release());
        const filter_input input{shared->where, shared->correlation.view(), shared->level,
                                 &shared->scope_or_general()};
        // A consumer may add or remove consumers while it runs: walk a copy, and skip those that
        // are gone by the time their turn comes.
        const array<consumer*> targets = _consumers;
        for (std::int32_t i = targets.size() - 1; i >= 0; --i) {
            consumer* c = targets[i];
            if (!is_registered(c))
                continue;
            delivery_depth_guard depth;
            if (wanted((*c->get_filter())(input)))
                c->consume(shared);
        }
        shared.reset();
        if (_pipeline != p)
            break;
        if (yielding && p->delivery && message_loop::has_waiting_work()) {
            // A step of the program's own came in (an arriving request): the rest after it. Not for
            // longer than delivery_give_way_limit_us, though: on a loop that never runs dry (other threads
            // logging all the time) the entries would otherwise trickle out one per wait.
            const std::int64_t now = time::performance_counter();
            if (_giving_way_since < 0)
                _giving_way_since = now;
            if (time::counter_elapsed_us(_giving_way_since, now) < delivery_give_way_limit_us) {
                if (!p->delivery->holds())
                    *p->delivery = make_message([this] { deliver(true); }, KREL_LOCATION);
                p->delivery->post(KREL_LOCATION);
                break;
            }
        }
        const std::int64_t elapsed = time::counter_elapsed_ms(start, time::performance_counter());
        if (!_whole && elapsed >= slice_ms) {
            // The loop gets as much time to itself as the slice took.
            _source.post_delayed(make_message([this] { deliver(true); }, KREL_LOCATION),
                                 static_cast<std::int32_t>(elapsed < 0x7FFFFFFF ? elapsed : 0x7FFFFFFF),
                                 KREL_LOCATION);
            break;
        }
    }
    pipeline::release(p);
    release();
}

void dispatcher::flush_now(bool whole) {
    _owner.assert_current();
    _source.cancel_all();
    if (_pipeline && _pipeline->delivery)
        _pipeline->delivery->reset();
    const bool was_whole = std::exchange(_whole, whole || _whole);
    try {
        deliver();
    } catch (...) {
        _whole = was_whole;
        throw;
    }
    _whole = was_whole;
}

} // namespace hidden

// --- consumer ---

namespace {

filter checked(filter f) {
    throw_general_exception_if(f.empty(), "filter must not be empty", KREL_LOCATION);
    return f;
}

} // namespace

consumer::consumer(filter f) : _dispatcher(nullptr), _filter(checked(std::move(f))) {
    _dispatcher = hidden::dispatcher::acquire();
    try {
        _dispatcher->update_consumer(this);
    } catch (...) {
        _dispatcher->remove_consumer(this, _filter);
        hidden::dispatcher::release();
        throw;
    }
}

consumer::~consumer() {
    _dispatcher->remove_consumer(this, _filter);
    _completion.reset();
    _filter.reset();
    hidden::dispatcher::release();
}

void consumer::set_filter(filter f) {
    _filter = checked(std::move(f));
    _dispatcher->update_consumer(this);
}

void consumer::flush(auto_ptr<message> completion) {
    if (completion)
        completion->stamp_origin(KREL_LOCATION);
    _completion = std::move(completion);
    _dispatcher->flush_now();
    flushed();
}

void consumer::flush_all(auto_ptr<message> completion) {
    if (completion)
        completion->stamp_origin(KREL_LOCATION);
    _completion = std::move(completion);
    _dispatcher->flush_now(true);
    flushed();
}

void consumer::flushed() {
    _completion.post(KREL_LOCATION);
}

} // namespace krel::incident
