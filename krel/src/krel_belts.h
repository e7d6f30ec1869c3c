// Belts: reactive value streams. A belt delivers to each subscribed consumer a sequence of values of
// one type, then at most one terminal event (completion or an error). The operators that make and
// transform belts are in krel_belt_operators.h, which this header includes.
//
// Model:
//  - krel::belts::belt<T> is a copyable value standing for a belt. Belts made by the operators are
//    cold: every subscription builds its own chain of sources and adapters.
//  - krel::belts::producer<T> is a shared source that something pushes values into; every value goes
//    to every current subscriber. krel::belts::stateful_producer<T> also keeps the last value and
//    hands it to each new subscriber inside subscribe().
//  - subscribe() returns a krel::handle2; releasing it ends the subscription at once (the consumer
//    is detached and the chain above it released). Completion, an error or that release end it.
//  - Ownership runs down the chain: the handle owns the consumer, a consumer owns what it is
//    attached to (its upstream), an adapter owns the handles of its own subscriptions, and a
//    producer refers to its consumers weakly only.
//
// Delivery is synchronous and in subscription order: pushing a value, subscribing to a stateful
// producer and the first values of just() and start_with() run the consumers' handlers on the calling
// thread before returning. Handlers may push, subscribe and release handles while they run: each
// delivery walks a snapshot of the subscribers, so a consumer subscribed during a delivery does not
// get the value being delivered, and one whose handle is released during a delivery is still called
// only if the walk reaches it before the release. An exception thrown by a consumer's handler is
// logged at level Error under the key "exception" and never reaches the code that pushed.
//
// Threads: belts take no lock. A chain is used on the one thread that pushes into its producers; only
// debounce() and interval() deliver later, from messages on their dispatcher, which must run on that
// same thread. Counts are atomic, so a chain's objects may be let go of on another thread, but
// releasing the handle of a subscription to a producer changes that producer's subscriber list,
// which only the delivering thread may do. Debug builds check it: a producer binds to the first
// thread that pushes into it, subscribes to it or releases a subscription to it, a consumer to the
// first thread that hands it an event, and either aborts when another thread does so later.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_compare.h"
#include "krel_duration.h"
#include "krel_exception.h"
#include "krel_handle.h"
#include "krel_location.h"
#include "krel_noncopyable.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::belts {

template <class T> class consumer_base;
template <class T> class consumer;
template <class T> class belt_base;
template <class T> class belt;
template <class T> class producer;
template <class T> class stateful_producer;
template <class T, class B> class exposes_belt;

namespace hidden {

// Where the belts report an exception that escaped a consumer's handler: an Error entry with the
// message ("error in consumer on_next", "... on_complete" or "... on_error"), the text of a
// krel::exception under the key "exception" (`e` is null for other exceptions), and `where` as
// origin. Never throws.
void log_consumer_exception(const location& where, const char* message, const krel::exception* e) noexcept;

// Sees the reports above instead of the log while installed (tests).
class consumer_exception_observer {
public:
    virtual void consumer_exception(const location& where, const char* message, const krel::exception* e) = 0;

protected:
    ~consumer_exception_observer() = default;
};

// Installs an observer (null removes it); returns the previous one.
consumer_exception_observer* set_consumer_exception_observer(consumer_exception_observer* observer) noexcept;

// What a consumer can be attached to: a producer, or the per-subscription source or adapter of a
// cold belt.
class upstream_base {
public:
    virtual ~upstream_base() = default;

    // Forgets the consumer whose control block is given (with null: every consumer that has died).
    // Only producers keep a list of consumers.
    virtual void detach_consumer(const krel::hidden::basic_shared_info* consumer) noexcept {}
};

template <class T> class subscription;

template <class T> handle2 attach(const shared_ptr<consumer_base<T>>& c, const shared_ptr<upstream_base>& to);

template <class T> class producer_consumer;

} // namespace hidden

// The receiving end of a subscription. Derive from it, or build one from callables with
// consumer<T>::build(). A consumer is active until its first completion or error and then ignores
// everything. next, complete and error never throw: an exception escaping a handler is logged with
// `where` as origin and the consumer's state is left as it was.
template <class T> class consumer_base : noncopyable {
public:
    virtual ~consumer_base() = default;

    // If done, nothing; otherwise on_next. The chain's thread only, like complete and error.
    void next(const T& value, const location& where = location::current()) noexcept {
        _sequence.assert_current();
        if (_done)
            return;
        _where = where;
        try {
            on_next(value);
        } catch (const krel::exception& e) {
            hidden::log_consumer_exception(where, "error in consumer on_next", &e);
        } catch (...) {
            hidden::log_consumer_exception(where, "error in consumer on_next", nullptr);
        }
    }

    // If done, nothing; otherwise becomes done, lets go of its upstream, then on_complete.
    void complete(const location& where = location::current()) noexcept {
        _sequence.assert_current();
        if (_done)
            return;
        _done = true;
        _where = where;
        _upstream.reset();
        try {
            on_complete();
        } catch (const krel::exception& e) {
            hidden::log_consumer_exception(where, "error in consumer on_complete", &e);
        } catch (...) {
            hidden::log_consumer_exception(where, "error in consumer on_complete", nullptr);
        }
    }

    // If done, nothing; otherwise becomes done, lets go of its upstream, then on_error.
    void error(exception_ptr e, const location& where = location::current()) noexcept {
        _sequence.assert_current();
        if (_done)
            return;
        _done = true;
        _where = where;
        _upstream.reset();
        try {
            on_error(e);
        } catch (const krel::exception& thrown) {
            hidden::log_consumer_exception(where, "error in consumer on_error", &thrown);
        } catch (...) {
            hidden::log_consumer_exception(where, "error in consumer on_error", nullptr);
        }
    }

    bool done() const noexcept { return _done; }

    // Ends this consumer's own subscription as if its handle had been released (the handle then
    // only frees its block). Does nothing once the handle is gone.
    void detach() noexcept {
        if (!_detach)
            return;
        // The action does not touch this callback, but the copy keeps its state out of reach of
        // anything the action releases.
        callback<void()> action = _detach;
        action();
    }

protected:
    consumer_base() noexcept = default;

    virtual void on_next(const T& value) = 0;
    virtual void on_error(exception_ptr e) = 0;
    virtual void on_complete() = 0;

    // The location given with the event being handled.
    const location& delivery_location() const noexcept { return _where; }

    // Debug builds: the chain's thread, bound by the first event (or by a producer's first
    // subscription); the events assert it.
    const sequence_checker& chain_thread() const noexcept { return _sequence; }

private:
    template <class U>
    friend handle2 hidden::attach(const shared_ptr<consumer_base<U>>& c,
                                  const shared_ptr<hidden::upstream_base>& to);
    friend class hidden::subscription<T>;

    shared_ptr<hidden::upstream_base> _upstream; // keeps what this consumer receives from alive
    callback<void()> _detach;                    // set by the subscription
    bool _done = false;
    location _where{};
    [[no_unique_address]] sequence_checker _sequence;
};

// What a subscriber hands to a belt: a shared reference to a consumer.
template <class T> class consumer {
public:
    class consumer_builder;

    consumer() noexcept = default;
    template <class C>
        requires std::is_convertible_v<C*, consumer_base<T>*>
    consumer(shared_ptr<C> c) noexcept : _ptr(std::move(c)) {}
    consumer(consumer_builder&& builder);

    // A consumer made of callables: consumer<T>::build().on_next(...).on_complete(...).
    static consumer_builder build() { return consumer_builder(); }

    consumer_base<T>* get() const noexcept { return _ptr.get(); }
    const shared_ptr<consumer_base<T>>& pointer() const noexcept { return _ptr; }
    explicit operator bool() const noexcept { return static_cast<bool>(_ptr); }

private:
    shared_ptr<consumer_base<T>> _ptr;
};

template <class T> class consumer<T>::consumer_builder {
public:
    // Calls on_next with each value and, the first time only, on_first with the same value after it;
    // on_error and on_complete call their callable if set and then destroy all four, so nothing they
    // captured outlives the subscription. A terminal event that arrives while on_next is running
    // (a handler that completes its own source) destroys them once on_next has returned, and
    // on_first is then not called.
    class callback_consumer final : public consumer_base<T> {
    public:
        callback_consumer(callback<void(const T&)> on_next, one_shot_callback<void(const T&)> on_first,
                          one_shot_callback<void(exception_ptr)> on_error,
                          one_shot_callback<void()> on_complete) noexcept
            : _on_next(std::move(on_next)), _on_first(std::move(on_first)), _on_error(std::move(on_error)),
              _on_complete(std::move(on_complete)) {}

    private:
        struct depth_guard {
            callback_consumer& c;
            explicit depth_guard(callback_consumer& owner) noexcept : c(owner) { ++c._depth; }
            ~depth_guard() {
                if (--c._depth == 0 && c._clear_pending)
                    c.clear();
            }
        };

        void on_next(const T& value) override {
            depth_guard guard(*this);
            if (_on_next)
                _on_next(value);
            // A handler that ended this consumer has had its last value.
            if (_on_first && !_clear_pending)
                _on_first(value); // empties itself before it runs
        }

        void on_error(exception_ptr e) override {
            one_shot_callback<void(exception_ptr)> handler = std::move(_on_error);
            end();
            if (handler)
                handler(std::move(e));
        }

        void on_complete() override {
            one_shot_callback<void()> handler = std::move(_on_complete);
            end();
            if (handler)
                handler();
        }

        void end() noexcept {
            if (_depth > 0)
                _clear_pending = true;
            else
                clear();
        }

        void clear() noexcept {
            _clear_pending = false;
            _on_next.reset();
            _on_first.reset();
            _on_error.reset();
            _on_complete.reset();
        }

        callback<void(const T&)> _on_next;
        one_shot_callback<void(const T&)> _on_first;
        one_shot_callback<void(exception_ptr)> _on_error;
        one_shot_callback<void()> _on_complete;
        std::int32_t _depth = 0;
        bool _clear_pending = false;
    };

    consumer_builder&& on_next(callback<void(const T&)> f) && {
        _on_next = std::move(f);
        return std::move(*this);
    }
    consumer_builder&& on_first(one_shot_callback<void(const T&)> f) && {
        _on_first = std::move(f);
        return std::move(*this);
    }
    consumer_builder&& on_error(one_shot_callback<void(exception_ptr)> f) && {
        _on_error = std::move(f);
        return std::move(*this);
    }
    consumer_builder&& on_complete(one_shot_callback<void()> f) && {
        _on_complete = std::move(f);
        return std::move(*this);
    }

    shared_ptr<callback_consumer> make() && {
        return krel::make_shared<callback_consumer>(std::move(_on_next), std::move(_on_first), std::move(_on_error),
                                              std::move(_on_complete));
    }

private:
    callback<void(const T&)> _on_next;
    one_shot_callback<void(const T&)> _on_first;
    one_shot_callback<void(exception_ptr)> _on_error;
    one_shot_callback<void()> _on_complete;
};

template <class T> consumer<T>::consumer(consumer_builder&& builder) : _ptr(std::move(builder).make()) {}

// Everything that can be subscribed to.
template <class T> class belt_base {
public:
    belt_base() noexcept = default;
    belt_base(const belt_base&) = delete;
    belt_base& operator=(const belt_base&) = delete;
    virtual ~belt_base() = default;

    virtual handle2 subscribe(consumer<T> c) = 0;
};

// The operators of krel_belt_operators.h as members of belts and producers.
template <class T, class B> class exposes_belt {
public:
    // Each value v: f(v). An exception from f ends the belt with it as the error.
    template <class F, class U = std::decay_t<std::invoke_result_t<F&, const T&>>>
    belt<U> map(F&& f, location where = location::current()) const;

    // The values for which the predicate returns true.
    template <class F> belt<T> filter(F&& predicate, location where = location::current()) const;

    // Drops a value equal (under `equal`) to the last one delivered.
    template <class Eq = default_equals_compare_functor>
    belt<T> distinct_until_changed(Eq equal = Eq(), location where = location::current()) const;

    // The given values, in order, inside subscribe and before the source is subscribed; then the
    // source's values.
    template <class... V> belt<T> start_with(V&&... values) const;

    // Drops the first n values.
    belt<T> skip(std::int32_t n) const;

    // Values while the predicate holds; the first value for which it does not is dropped and the
    // belt completes.
    template <class F> belt<T> take_while(F&& predicate, location where = location::current()) const;

    // The source's values; when it completes without one, the value before completion.
    belt<T> default_if_empty(T value) const;

    // krel::belts::debounce over this belt.
    template <class Dispatcher>
    belt<T> debounce(std::int32_t immediate_count, time::duration quiet_time, shared_ptr<Dispatcher> dispatcher,
                     location where = location::current()) const;

private:
    belt<T> self_belt() const { return static_cast<const B&>(*this).as_belt(); }
};

template <class T> class belt : public exposes_belt<T, belt<T>> {
public:
    using value_type = T;

    // The empty belt: subscribing to it is a programming error.
    belt() noexcept = default;
    explicit belt(shared_ptr<belt_base<T>> impl) noexcept : _impl(std::move(impl)) {}

    // Subscribes the consumer; its handlers may run before this returns. Raises
    // krel::general_exception for an empty belt or consumer.
    [[nodiscard]] handle2 subscribe(consumer<T> c) const {
        throw_general_exception_if(_impl.empty(), "this->_impl == nullptr", KREL_LOCATION);
        throw_general_exception_if(!c, "consumer is null", KREL_LOCATION);
        return _impl->subscribe(std::move(c));
    }
    // Subscribes a consumer that calls `on_next` with each value.
    template <class F>
        requires std::is_invocable_v<F&, const T&>
    [[nodiscard]] handle2 subscribe(F&& on_next) const {
        return subscribe(consumer<T>::build().on_next(callback<void(const T&)>(std::forward<F>(on_next))));
    }

    const belt& as_belt() const noexcept { return *this; }
    explicit operator bool() const noexcept { return !_impl.empty(); }

private:
    shared_ptr<belt_base<T>> _impl;
};

namespace hidden {

// The cancel object of one subscription: owns the consumer and refers weakly to what it is attached
// to. Its action, run at most once (when the handle's last reference goes, or by the consumer's
// detach): if the consumer's upstream is that object, release it; then, if the object still lives,
// make it forget the consumer.
template <class T> class subscription final {
public:
    subscription(shared_ptr<consumer_base<T>> c, weak_ptr<upstream_base> attached) noexcept
        : _consumer(std::move(c)), _attached(std::move(attached)) {}
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    ~subscription() { cancel(); }

    void cancel() noexcept {
        if (_cancelled)
            return;
        _cancelled = true;
        if (_consumer && _consumer->_upstream.control_block() == _attached.control_block() &&
            _attached.control_block() != nullptr)
            _consumer->_upstream.reset();
        if (shared_ptr<upstream_base> attached = _attached.lock())
            attached->detach_consumer(_consumer ? _consumer.control_block() : nullptr);
    }

private:
    shared_ptr<consumer_base<T>> _consumer;
    weak_ptr<upstream_base> _attached;
    bool _cancelled = false;
};

// Attaches a consumer to `to` (its upstream unless it has one) and returns the handle that owns the
// subscription. The consumer's detach runs the same action while the handle is held.
template <class T> handle2 attach(const shared_ptr<consumer_base<T>>& c, const shared_ptr<upstream_base>& to) {
    if (c->_upstream.empty())
        c->_upstream = to;
    auto cancel = krel::make_shared<subscription<T>>(c, weak_ptr<upstream_base>(to));
    c->_detach = callback<void()>([held = weak_ptr<subscription<T>>(cancel)] {
        if (shared_ptr<subscription<T>> s = held.lock())
            s->cancel();
    });
    return handle2(cancel);
}

namespace sources {

// The subscribable side of a producer.
template <class T> class producer_base : public belt_base<T>, public upstream_base {};

} // namespace sources

// The one object behind producer<T> (and, with stateful_producer_consumer, stateful_producer<T>):
// subscribable as a belt and fed through its consumer side.
template <class T>
class producer_consumer : public sources::producer_base<T>,
                          public consumer_base<T>,
                          public enable_shared_from_this<producer_consumer<T>> {
public:
    handle2 subscribe(consumer<T> c) override {
        this->chain_thread().assert_current();
        shared_ptr<producer_consumer> self = this->shared_from_this();
        const shared_ptr<consumer_base<T>> held = c.pointer();
        handle2 h = attach<T>(held, shared_ptr<upstream_base>(self));
        _consumers.push_back(weak_ptr<consumer_base<T>>(held));
        replay(*held);
        return h;
    }

    // A living consumer subscribed more than once loses one entry per cancelled subscription.
    void detach_consumer(const krel::hidden::basic_shared_info* consumer) noexcept override {
        this->chain_thread().assert_current();
        std::int32_t kept = 0;
        bool removed_one = false;
        for (std::int32_t i = 0; i < _consumers.size(); ++i) {
            bool match;
            if (consumer == nullptr) {
                match = _consumers[i].expired();
            } else {
                match = !removed_one && _consumers[i].control_block() == consumer;
                removed_one = removed_one || match;
            }
            if (!match) {
                if (kept != i)
                    _consumers[kept] = std::move(_consumers[i]);
                ++kept;
            }
        }
        _consumers.erase_back(_consumers.size() - kept);
    }

    bool terminated() const noexcept { return _completed; }
    const optional<exception_ptr>& failure() const noexcept { return _error; }

    // Entries whose consumer is still alive.
    std::int32_t live_consumer_count() const noexcept {
        std::int32_t n = 0;
        for (const auto& w : _consumers)
            n += w.expired() ? 0 : 1;
        return n;
    }

protected:
    // What a new subscriber gets at once: the stored error, or completion.
    virtual void replay(consumer_base<T>& c) {
        if (_error)
            c.error(*_error, this->delivery_location());
        else if (_completed)
            c.complete(this->delivery_location());
    }

    void on_next(const T& value) override {
        const location where = this->delivery_location();
        walk([&](consumer_base<T>& c) { c.next(value, where); });
    }
    void on_error(exception_ptr e) override {
        _completed = true;
        _error = e;
        const location where = this->delivery_location();
        walk([&](consumer_base<T>& c) { c.error(e, where); });
    }
    void on_complete() override {
        _completed = true;
        const location where = this->delivery_location();
        walk([&](consumer_base<T>& c) { c.complete(where); });
    }

    // Drops the entries of consumers that have died.
    void drop_dead_consumers() noexcept { detach_consumer(nullptr); }
    std::int32_t consumer_entry_count() const noexcept { return _consumers.size(); }

private:
    // Delivers to a snapshot of the consumers, in subscription order, each through a temporary
    // strong reference; this producer stays alive meanwhile even if a handler drops its last owner.
    template <class F> void walk(F&& deliver) {
        const shared_ptr<producer_consumer> self = this->shared_from_this();
        const array<weak_ptr<consumer_base<T>>> snapshot(_consumers);
        for (const auto& w : snapshot)
            if (shared_ptr<consumer_base<T>> c = w.lock())
                deliver(*c);
    }

    array<weak_ptr<consumer_base<T>>> _consumers;
    optional<exception_ptr> _error;
    bool _completed = false;
};

template <class T> class stateful_producer_consumer final : public producer_consumer<T> {
public:
    const optional<T>& last() const noexcept { return _last; }

protected:
    // The terminal event takes precedence over the last value.
    void replay(consumer_base<T>& c) override {
        if (this->terminated())
            producer_consumer<T>::replay(c);
        else if (_last)
            c.next(*_last, this->delivery_location());
    }

    void on_next(const T& value) override {
        _last = value;
        producer_consumer<T>::on_next(value);
    }

private:
    optional<T> _last;
};

} // namespace hidden

// A shared source that values are pushed into. Copies share one producer. Pushing after completion
// or an error is ignored; later subscribers get the terminal event at once. The producer lives while
// this value or any subscription to it does.
template <class T> class producer : public exposes_belt<T, producer<T>> {
public:
    using value_type = T;

    producer() : _impl(krel::make_shared<hidden::producer_consumer<T>>()) {}

    // Delivers the value to every current subscriber, in subscription order, before returning.
    void next(const T& value, location where = location::current()) { _impl->next(value, where); }
    void complete(location where = location::current()) { _impl->complete(where); }
    void error(exception_ptr e, location where = location::current()) { _impl->error(std::move(e), where); }

    [[nodiscard]] handle2 subscribe(consumer<T> c) const { return as_belt().subscribe(std::move(c)); }
    template <class F>
        requires std::is_invocable_v<F&, const T&>
    [[nodiscard]] handle2 subscribe(F&& on_next) const {
        return as_belt().subscribe(std::forward<F>(on_next));
    }

    belt<T> as_belt() const { return belt<T>(shared_ptr<belt_base<T>>(_impl)); }
    // The input side, for subscribing this producer to another belt.
    consumer<T> as_consumer() const { return consumer<T>(_impl); }

    // Completed or failed.
    bool terminated() const noexcept { return _impl->terminated(); }
    // Subscribers whose consumer is still alive.
    std::int32_t subscriber_count() const noexcept { return _impl->live_consumer_count(); }

protected:
    explicit producer(shared_ptr<hidden::producer_consumer<T>> impl) noexcept : _impl(std::move(impl)) {}

    shared_ptr<hidden::producer_consumer<T>> _impl;
};

// A producer that keeps the last value pushed and hands it to each new subscriber inside subscribe()
// (unless it has terminated). There is no comparison: an equal value is delivered again.
template <class T> class stateful_producer : public producer<T> {
public:
    stateful_producer() : producer<T>(krel::make_shared<hidden::stateful_producer_consumer<T>>()) {}

    // The last value pushed; empty before the first.
    const optional<T>& last() const noexcept {
        return static_cast<const hidden::stateful_producer_consumer<T>&>(*this->_impl).last();
    }
};

} // namespace krel::belts

#include "krel_belt_operators.h"
