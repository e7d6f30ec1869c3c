// Operators that make belts and adapters that build a belt from others (see krel_belts.h for the
// model). Nothing runs until a belt is subscribed; every subscription builds its own source or
// adapter object and its own subscriptions to the source belts.
//
// Common rules of the adapters:
//  - an error from any source ends the belt with that error (its sources are released first);
//  - an exception thrown by a user function (mapping, predicate, combining function) is caught and
//    ends the belt as its error;
//  - a null user function is refused when the operator is called: krel::general_exception
//    "callback is null";
//  - on completion an adapter releases all its sources before completing downstream;
//  - releasing the subscriber's handle releases the adapter and, through it, its subscriptions.
//
// debounce() and interval() deliver later, from work posted to a dispatcher; they reach the
// dispatcher type through krel::belts::dispatch_traits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "krel_belts.h"
#include "krel_compare.h"
#include "krel_duration.h"

namespace krel::belts {

// How debounce() and interval() post timed work to a dispatcher type. A specialisation for each
// dispatcher the belts run on provides:
//  - source_type, made from a shared_ptr<Dispatcher> (an empty one: the process's default message
//    loop); it identifies what was posted through it, and destroying it cancels all of that;
//  - post_delayed(source_type&, callback<void()> work, std::int64_t delay_us, const location&): runs
//    the work once, delay_us / 1000 whole milliseconds later, on the dispatcher's thread;
//  - post_repeating(source_type&, callback<void()> work, std::int64_t period_us, const location&):
//    runs the work every period_us / 1000 milliseconds until cancelled;
//  - cancel_all(source_type&) noexcept: removes everything posted through the source, unrun (work
//    already running is not affected).
template <class Dispatcher> struct dispatch_traits;

namespace hidden {

template <class B>
concept belt_like = requires(const B& b) { b.as_belt(); };

template <class B> using belt_value_t = typename std::decay_t<decltype(std::declval<const B&>().as_belt())>::value_type;

// The value type of a source operator: the explicit one, else the argument's decayed type.
template <class T, class V> using value_or_decay_t = std::conditional_t<std::is_void_v<T>, std::decay_t<V>, T>;

// A user function as a callback; a null one is refused.
template <class Signature, class F> callback<Signature> checked_callback(F&& f, const location& where) {
    callback<Signature> made;
    if constexpr (std::is_same_v<std::decay_t<F>, callback<Signature>>)
        made = std::forward<F>(f);
    else
        made = callback<Signature>(std::forward<F>(f), where);
    if (made.empty())
        throw_general_exception("callback is null", where);
    return made;
}

template <class T> void check_belt(const belt<T>& b, const location& where) {
    if (!b)
        throw_general_exception("belt is null", where);
}

namespace sources {

// The per-subscription object of a cold belt: delivers to one consumer, which it refers to weakly
// (the consumer owns it as its upstream). Once finished it delivers nothing more.
template <class T> class source : public upstream_base {
public:
    explicit source(weak_ptr<consumer_base<T>> downstream) noexcept : _downstream(std::move(downstream)) {}

    // Runs once, inside subscribe, after the consumer has been attached.
    virtual void start() = 0;

    bool has_finished() const noexcept { return _finished; }

protected:
    void push(const T& value, const location& where) noexcept {
        if (_finished)
            return;
        if (shared_ptr<consumer_base<T>> c = _downstream.lock())
            c->next(value, where);
    }
    void complete_downstream(const location& where) noexcept {
        if (std::exchange(_finished, true))
            return;
        if (shared_ptr<consumer_base<T>> c = _downstream.lock())
            c->complete(where);
    }
    void fail_downstream(exception_ptr e, const location& where) noexcept {
        if (std::exchange(_finished, true))
            return;
        if (shared_ptr<consumer_base<T>> c = _downstream.lock())
            c->error(std::move(e), where);
    }

private:
    weak_ptr<consumer_base<T>> _downstream;
    bool _finished = false;
};

// A cold belt: a maker builds a new source (or adapter) for every subscription.
template <class T> class cold_belt final : public belt_base<T> {
public:
    using maker_type = callback<shared_ptr<source<T>>(weak_ptr<consumer_base<T>>)>;

    explicit cold_belt(maker_type maker) noexcept : _maker(std::move(maker)) {}

    handle2 subscribe(consumer<T> c) override {
        const shared_ptr<consumer_base<T>> held = c.pointer();
        // Kept here as well: the source may finish, and be let go by its consumer, while it starts.
        const shared_ptr<source<T>> s = _maker(weak_ptr<consumer_base<T>>(held));
        handle2 h = belts::hidden::attach<T>(held, shared_ptr<upstream_base>(s));
        s->start();
        return h;
    }

private:
    maker_type _maker;
};

// A belt whose subscriptions each get the source that `make(downstream)` returns.
template <class T, class F> belt<T> new_source(F&& make) {
    using maker_type = typename cold_belt<T>::maker_type;
    return belt<T>(shared_ptr<belt_base<T>>(krel::make_shared<cold_belt<T>>(maker_type(std::forward<F>(make)))));
}

// Adapters are sources that subscribe to other belts in start().
template <class T, class F> belt<T> new_adapter(F&& make) {
    return new_source<T>(std::forward<F>(make));
}

// just, just_hanging
template <class T> class just_source final : public source<T> {
public:
    just_source(weak_ptr<consumer_base<T>> d, const T& value, bool completes, location where)
        : source<T>(std::move(d)), _value(value), _completes(completes), _where(where) {}
    void start() override {
        this->push(_value, _where);
        if (_completes)
            this->complete_downstream(_where);
    }

private:
    T _value;
    bool _completes;
    location _where;
};

template <class T> class empty_source final : public source<T> {
public:
    empty_source(weak_ptr<consumer_base<T>> d, location where) noexcept : source<T>(std::move(d)), _where(where) {}
    void start() override { this->complete_downstream(_where); }

private:
    location _where;
};

template <class T> class never_source final : public source<T> {
public:
    using source<T>::source;
    void start() override {}
};

template <class T> class start_source final : public source<T> {
public:
    start_source(weak_ptr<consumer_base<T>> d, callback<T()> f, location where)
        : source<T>(std::move(d)), _f(std::move(f)), _where(where) {}
    void start() override {
        optional<T> value;
        try {
            value.emplace(_f());
        } catch (...) {
            this->fail_downstream(std::current_exception(), _where);
            return;
        }
        this->push(*value, _where);
        this->complete_downstream(_where);
    }

private:
    callback<T()> _f;
    location _where;
};

// interval: a counter delivered from a repeating timed work item.
template <class T, class Dispatcher>
class interval_source final : public source<T>, public enable_shared_from_this<interval_source<T, Dispatcher>> {
    using traits = dispatch_traits<Dispatcher>;

public:
    interval_source(weak_ptr<consumer_base<T>> d, time::duration period, shared_ptr<Dispatcher> dispatcher,
                    location where)
        : source<T>(std::move(d)), _period_us(period.microseconds()), _where(where),
          _messages(std::move(dispatcher)) {}

    void start() override {
        traits::post_repeating(
            _messages,
            callback<void()>([held = this->weak_from_this()] {
                // Kept alive while it delivers: a handler may release the subscription.
                if (shared_ptr<interval_source> self = held.lock())
                    self->tick();
            }),
            _period_us, _where);
    }

private:
    void tick() noexcept { this->push(static_cast<T>(_counter++), _where); }

    std::int64_t _period_us;
    location _where;
    std::int64_t _counter = 0;
    typename traits::source_type _messages; // destroyed first: cancels the pending work
};

// The consumer an adapter subscribes to its source number `index`: hands every event, with the
// index, to the adapter while the adapter lives and accepts events of that source.
template <class S, class A> class indexed_consumer final : public consumer_base<S> {
public:
    indexed_consumer(weak_ptr<A> adapter, std::int32_t index) noexcept
        : _adapter(std::move(adapter)), _index(index) {}

private:
    void on_next(const S& value) override {
        if (shared_ptr<A> a = _adapter.lock(); a && a->accepts(_index))
            a->on_source_next(_index, value, this->delivery_location());
    }
    void on_error(exception_ptr e) override {
        if (shared_ptr<A> a = _adapter.lock(); a && a->accepts(_index))
            a->on_source_error(_index, std::move(e), this->delivery_location());
    }
    void on_complete() override {
        if (shared_ptr<A> a = _adapter.lock(); a && a->accepts(_index))
            a->on_source_complete(_index, this->delivery_location());
    }

    weak_ptr<A> _adapter;
    std::int32_t _index;
};

// The common part of the adapters: one subscription and one finished flag per source. A is the
// adapter itself; it provides on_source_next(index, value, location) for each source type and may
// replace the other event handlers below.
template <class T, class A>
class multi_source_adapter : public source<T>, public enable_shared_from_this<A> {
public:
    // Whether events of the source are still wanted.
    bool accepts(std::int32_t i) const noexcept {
        return !this->has_finished() && i >= 0 && i < _finished.size() && _finished[i] == 0;
    }
    void on_source_error(std::int32_t i, exception_ptr e, const location& where) noexcept {
        fail(std::move(e), where);
    }
    void on_source_complete(std::int32_t i, const location& where) noexcept { complete(where); }
    // Releases what an adapter holds besides its sources (switch_on_next's inner subscription).
    void release_extra() noexcept {}

protected:
    multi_source_adapter(weak_ptr<consumer_base<T>> downstream, std::int32_t source_count)
        : source<T>(std::move(downstream)) {
        _subscriptions.resize(source_count);
        _finished.resize(source_count);
    }

    std::int32_t source_count() const noexcept { return _finished.size(); }
    bool source_finished(std::int32_t i) const noexcept { return _finished[i] != 0; }

    // Subscribes source i. A source that ends inside its own subscribe, or ends this adapter there,
    // leaves nothing to keep.
    template <class S> void subscribe_source(std::int32_t i, const belt<S>& b) {
        auto c = krel::make_shared<indexed_consumer<S, A>>(this->weak_from_this(), i);
        handle2 h = b.subscribe(consumer<S>(c));
        if (this->has_finished() || _finished[i] != 0)
            return;
        _subscriptions[i] = std::move(h);
    }

    void release_source(std::int32_t i) noexcept {
        _finished[i] = 1;
        handle2 released = std::move(_subscriptions[i]);
        released.reset();
    }
    void release_sources() noexcept {
        for (std::int32_t i = 0; i < _finished.size(); ++i)
            release_source(i);
        static_cast<A*>(this)->release_extra();
    }

    void fail(exception_ptr e, const location& where) noexcept {
        release_sources();
        this->fail_downstream(std::move(e), where);
    }
    void complete(const location& where) noexcept {
        release_sources();
        this->complete_downstream(where);
    }

private:
    array<handle2> _subscriptions;
    array<std::uint8_t> _finished;
};

} // namespace sources

namespace adapters {

using sources::multi_source_adapter;

template <class T, class U> class map_adapter final : public multi_source_adapter<U, map_adapter<T, U>> {
public:
    map_adapter(weak_ptr<consumer_base<U>> d, belt<T> source, callback<U(const T&)> f)
        : multi_source_adapter<U, map_adapter>(std::move(d), 1), _source(std::move(source)), _f(std::move(f)) {}
    void start() override { this->subscribe_source(0, _source); }
    void on_source_next(std::int32_t, const T& value, const location& where) {
        optional<U> mapped;
        try {
            mapped.emplace(_f(value));
        } catch (...) {
            this->fail(std::current_exception(), where);
            return;
        }
        this->push(*mapped, where);
    }

private:
    belt<T> _source;
    callback<U(const T&)> _f;
};

// Passes on the values the predicate accepts. The first value it refuses is dropped (filter), or
// completes the belt (take-while, CompleteOnRefusal).
template <class T, bool CompleteOnRefusal>
class predicate_adapter final : public multi_source_adapter<T, predicate_adapter<T, CompleteOnRefusal>> {
public:
    predicate_adapter(weak_ptr<consumer_base<T>> d, belt<T> source, callback<bool(const T&)> predicate)
        : multi_source_adapter<T, predicate_adapter>(std::move(d), 1), _source(std::move(source)),
          _predicate(std::move(predicate)) {}
    void start() override { this->subscribe_source(0, _source); }
    void on_source_next(std::int32_t, const T& value, const location& where) {
        bool pass;
        try {
            pass = _predicate(value);
        } catch (...) {
            this->fail(std::current_exception(), where);
            return;
        }
        if (pass)
            this->push(value, where);
        else if constexpr (CompleteOnRefusal)
            this->complete(where);
    }

private:
    belt<T> _source;
    callback<bool(const T&)> _predicate;
};

template <class T> using filter_adapter = predicate_adapter<T, false>;
template <class T> using take_while_adapter = predicate_adapter<T, true>;

template <class T, class Eq> class distinct_adapter final : public multi_source_adapter<T, distinct_adapter<T, Eq>> {
public:
    distinct_adapter(weak_ptr<consumer_base<T>> d, belt<T> source, Eq equal)
        : multi_source_adapter<T, distinct_adapter>(std::move(d), 1), _source(std::move(source)),
          _equal(std::move(equal)) {}
    void start() override { this->subscribe_source(0, _source); }
    void on_source_next(std::int32_t, const T& value, const location& where) {
        try {
            if (_last && _equal(*_last, value))
                return;
            _last = value;
        } catch (...) {
            this->fail(std::current_exception(), where);
            return;
        }
        this->push(value, where);
    }

private:
    belt<T> _source;
    Eq _equal;
    optional<T> _last;
};

template <class T> class start_with_adapter final : public multi_source_adapter<T, start_with_adapter<T>> {
public:
    start_with_adapter(weak_ptr<consumer_base<T>> d, belt<T> source, const array<T>& values, location where)
        : multi_source_adapter<T, start_with_adapter>(std::move(d), 1), _source(std::move(source)),
          _values(values), _where(where) {}
    void start() override {
        for (const T& v : _values)
            this->push(v, _where);
        _values.clear();
        if (!this->has_finished())
            this->subscribe_source(0, _source);
    }
    void on_source_next(std::int32_t, const T& value, const location& where) { this->push(value, where); }

private:
    belt<T> _source;
    array<T> _values;
    location _where;
};

template <class T> class skip_adapter final : public multi_source_adapter<T, skip_adapter<T>> {
public:
    skip_adapter(weak_ptr<consumer_base<T>> d, belt<T> source, std::int32_t n)
        : multi_source_adapter<T, skip_adapter>(std::move(d), 1), _source(std::move(source)), _remaining(n) {}
    void start() override { this->subscribe_source(0, _source); }
    void on_source_next(std::int32_t, const T& value, const location& where) {
        if (_remaining > 0) {
            --_remaining;
            return;
        }
        this->push(value, where);
    }

private:
    belt<T> _source;
    std::int32_t _remaining;
};

template <class T>
class default_if_empty_adapter final : public multi_source_adapter<T, default_if_empty_adapter<T>> {
public:
    default_if_empty_adapter(weak_ptr<consumer_base<T>> d, belt<T> source, const T& value)
        : multi_source_adapter<T, default_if_empty_adapter>(std::move(d), 1), _source(std::move(source)),
          _default(value) {}
    void start() override { this->subscribe_source(0, _source); }
    void on_source_next(std::int32_t, const T& value, const location& where) {
        _any = true;
        this->push(value, where);
    }
    void on_source_complete(std::int32_t, const location& where) noexcept {
        this->release_sources();
        if (!_any)
            this->push(_default, where);
        this->complete(where);
    }

private:
    belt<T> _source;
    T _default;
    bool _any = false;
};

// combine_latest over sources of possibly different types.
template <class U, class... S>
class combining_adapter final : public multi_source_adapter<U, combining_adapter<U, S...>> {
    using base = multi_source_adapter<U, combining_adapter>;
    using indexes = std::index_sequence_for<S...>;

public:
    combining_adapter(weak_ptr<consumer_base<U>> d, const std::tuple<belt<S>...>& sources,
                      callback<U(const S&...)> f)
        : base(std::move(d), static_cast<std::int32_t>(sizeof...(S))), _sources(sources), _f(std::move(f)) {}

    void start() override { start_sources(indexes{}); }

    template <class V> void on_source_next(std::int32_t i, const V& value, const location& where) {
        store(i, value, indexes{});
        if (!all_present(indexes{}))
            return;
        optional<U> combined;
        try {
            combined.emplace(std::apply([this](const optional<S>&... latest) { return _f(*latest...); }, _latest));
        } catch (...) {
            this->fail(std::current_exception(), where);
            return;
        }
        this->push(*combined, where);
    }

    // A source that completes without a value leaves nothing to combine; one that has delivered
    // keeps contributing its last value.
    void on_source_complete(std::int32_t i, const location& where) noexcept {
        this->release_source(i);
        bool all_finished = true;
        for (std::int32_t k = 0; k < this->source_count(); ++k)
            all_finished = all_finished && this->source_finished(k);
        if (!present(i, indexes{}) || all_finished)
            this->complete(where);
    }

private:
    template <std::size_t... I> void start_sources(std::index_sequence<I...>) {
        ((this->has_finished() ? void() : this->subscribe_source(static_cast<std::int32_t>(I), std::get<I>(_sources))),
         ...);
    }

    template <class V, std::size_t... I> void store(std::int32_t i, const V& value, std::index_sequence<I...>) {
        (store_at<I>(i, value), ...);
    }
    template <std::size_t I, class V> void store_at(std::int32_t i, const V& value) {
        if constexpr (std::is_same_v<V, std::tuple_element_t<I, std::tuple<S...>>>) {
            if (static_cast<std::int32_t>(I) == i)
                std::get<I>(_latest) = value;
        }
    }

    template <std::size_t... I> bool all_present(std::index_sequence<I...>) const noexcept {
        return (std::get<I>(_latest).has_value() && ...);
    }
    template <std::size_t... I> bool present(std::int32_t i, std::index_sequence<I...>) const noexcept {
        return ((static_cast<std::int32_t>(I) == i && std::get<I>(_latest).has_value()) || ...);
    }

    std::tuple<belt<S>...> _sources;
    callback<U(const S&...)> _f;
    std::tuple<optional<S>...> _latest;
};

// combine_latest over an array of belts of one type.
template <class T, class U>
class array_combining_adapter final : public multi_source_adapter<U, array_combining_adapter<T, U>> {
    using base = multi_source_adapter<U, array_combining_adapter>;

public:
    array_combining_adapter(weak_ptr<consumer_base<U>> d, const array<belt<T>>& sources,
                            callback<U(const array<T>&)> f, location where)
        : base(std::move(d), sources.size()), _sources(sources), _f(std::move(f)), _where(where) {
        _latest.resize(sources.size());
    }

    void start() override {
        // No source, no combination ever.
        if (_sources.empty()) {
            this->complete(_where);
            return;
        }
        for (std::int32_t i = 0; i < _sources.size() && !this->has_finished(); ++i)
            this->subscribe_source(i, _sources[i]);
    }

    void on_source_next(std::int32_t i, const T& value, const location& where) {
        if (!_latest[i])
            ++_present;
        _latest[i] = value;
        if (_present < _latest.size())
            return;
        optional<U> combined;
        try {
            array<T> values;
            values.reserve(_latest.size());
            for (const optional<T>& v : _latest)
                values.push_back(*v);
            combined.emplace(_f(values));
        } catch (...) {
            this->fail(std::current_exception(), where);
            return;
        }
        this->push(*combined, where);
    }

    void on_source_complete(std::int32_t i, const location& where) noexcept {
        this->release_source(i);
        bool all_finished = true;
        for (std::int32_t k = 0; k < this->source_count(); ++k)
            all_finished = all_finished && this->source_finished(k);
        if (!_latest[i] || all_finished)
            this->complete(where);
    }

private:
    array<belt<T>> _sources;
    callback<U(const array<T>&)> _f;
    location _where;
    array<optional<T>> _latest;
    std::int32_t _present = 0;
};

// switch_on_next: source 0 is the outer belt; its inner subscriptions carry generation numbers from
// 1 up, and only the current generation's events count.
template <class T> class switching_adapter final : public multi_source_adapter<T, switching_adapter<T>> {
    using base = multi_source_adapter<T, switching_adapter>;

public:
    switching_adapter(weak_ptr<consumer_base<T>> d, belt<belt<T>> outer)
        : base(std::move(d), 1), _outer(std::move(outer)) {}

    void start() override { this->subscribe_source(0, _outer); }

    bool accepts(std::int32_t i) const noexcept {
        if (i == 0)
            return base::accepts(0);
        return !this->has_finished() && _inner_active && i == _generation;
    }

    void on_source_next(std::int32_t, const belt<T>& inner, const location& where) {
        release_inner();
        _generation = _generation == 0x7FFFFFFF ? 1 : _generation + 1;
        const std::int32_t generation = _generation;
        _inner_active = true;
        handle2 h;
        try {
            auto c = krel::make_shared<sources::indexed_consumer<T, switching_adapter>>(this->weak_from_this(),
                                                                                   generation);
            h = inner.subscribe(consumer<T>(c));
        } catch (...) {
            this->fail(std::current_exception(), where);
            return;
        }
        if (this->has_finished() || generation != _generation || !_inner_active)
            return;
        _inner = std::move(h);
    }
    void on_source_next(std::int32_t, const T& value, const location& where) { this->push(value, where); }

    void on_source_error(std::int32_t i, exception_ptr e, const location& where) noexcept {
        this->fail(std::move(e), where);
    }

    void on_source_complete(std::int32_t i, const location& where) noexcept {
        if (i == 0) {
            this->release_source(0);
            _outer_completed = true;
            if (!_inner_active)
                this->complete(where);
        } else {
            release_inner();
            if (_outer_completed)
                this->complete(where);
        }
    }

    void release_extra() noexcept { release_inner(); }

private:
    void release_inner() noexcept {
        _inner_active = false;
        handle2 released = std::move(_inner);
        released.reset();
    }

    belt<belt<T>> _outer;
    handle2 _inner;
    std::int32_t _generation = 0;
    bool _inner_active = false;
    bool _outer_completed = false;
};

template <class T> class concatenating_adapter final : public multi_source_adapter<T, concatenating_adapter<T>> {
    using base = multi_source_adapter<T, concatenating_adapter>;

public:
    concatenating_adapter(weak_ptr<consumer_base<T>> d, const array<belt<T>>& sources, location where)
        : base(std::move(d), sources.size()), _sources(sources), _where(where) {}

    void start() override {
        if (_sources.empty())
            this->complete(_where);
        else
            this->subscribe_source(0, _sources[0]);
    }

    void on_source_next(std::int32_t, const T& value, const location& where) { this->push(value, where); }

    void on_source_complete(std::int32_t i, const location& where) noexcept {
        this->release_source(i);
        if (i + 1 >= _sources.size()) {
            this->complete(where);
            return;
        }
        try {
            this->subscribe_source(i + 1, _sources[i + 1]);
        } catch (...) {
            this->fail(std::current_exception(), where);
        }
    }

private:
    array<belt<T>> _sources;
    location _where;
};

} // namespace adapters

namespace debounce {

// Passes the first `immediate` values at once; afterwards each value waits until the quiet time has
// passed without a newer one. The waiting value travels in the posted work item; a newer value
// cancels that item and posts its own.
template <class T, class Dispatcher>
class debouncing_adapter final : public sources::multi_source_adapter<T, debouncing_adapter<T, Dispatcher>> {
    using base = sources::multi_source_adapter<T, debouncing_adapter>;
    using traits = dispatch_traits<Dispatcher>;

public:
    debouncing_adapter(weak_ptr<consumer_base<T>> d, belt<T> source, std::int32_t immediate, time::duration quiet,
                       shared_ptr<Dispatcher> dispatcher)
        : base(std::move(d), 1), _source(std::move(source)), _quiet_us(quiet.microseconds()), _immediate(immediate),
          _messages(std::move(dispatcher)) {}

    void start() override { this->subscribe_source(0, _source); }

    void on_source_next(std::int32_t, const T& value, const location& where) {
        if (_immediate >= 1) {
            --_immediate;
            this->push(value, where);
            return;
        }
        _pending = value;
        traits::cancel_all(_messages);
        traits::post_delayed(
            _messages,
            callback<void()>([held = this->weak_from_this(), value, where] {
                if (shared_ptr<debouncing_adapter> self = held.lock())
                    self->deliver(value, where);
            }),
            _quiet_us, where);
    }

    // A waiting value goes out at once, before the completion.
    void on_source_complete(std::int32_t, const location& where) noexcept {
        traits::cancel_all(_messages);
        if (_pending) {
            optional<T> waiting = std::move(_pending);
            _pending.reset();
            this->push(*waiting, where);
        }
        this->complete(where);
    }

    // A waiting value is dropped.
    void on_source_error(std::int32_t, exception_ptr e, const location& where) noexcept {
        traits::cancel_all(_messages);
        _pending.reset();
        this->fail(std::move(e), where);
    }

    bool has_pending() const noexcept { return _pending.has_value(); }

private:
    void deliver(const T& value, const location& where) noexcept {
        _pending.reset();
        this->push(value, where);
    }

    belt<T> _source;
    std::int64_t _quiet_us;
    std::int32_t _immediate;
    typename traits::source_type _messages; // destroying the adapter cancels its pending work
    optional<T> _pending;
};

} // namespace debounce

namespace connectable {

// A producer whose input side is fed by one subscription to a source belt, made once the producer
// has `threshold` subscribers, so that they all share it. The source's completion or error releases
// that subscription and is kept for later subscribers.
template <class T> class connectable_base final : public producer_consumer<T> {
public:
    connectable_base(belt<T> source, std::int32_t threshold) noexcept
        : _source(std::move(source)), _threshold(threshold) {}

    handle2 subscribe(consumer<T> c) override {
        if (!_connected)
            this->drop_dead_consumers();
        handle2 h = producer_consumer<T>::subscribe(std::move(c));
        if (!_connected && this->consumer_entry_count() >= _threshold)
            connect();
        return h;
    }

protected:
    void on_error(exception_ptr e) override {
        disconnect();
        producer_consumer<T>::on_error(std::move(e));
    }
    void on_complete() override {
        disconnect();
        producer_consumer<T>::on_complete();
    }

private:
    // Feeds the producer's input while the producer lives; holds it weakly so that the producer's
    // subscription to the source does not keep the producer alive.
    class feeder final : public consumer_base<T> {
    public:
        explicit feeder(weak_ptr<producer_consumer<T>> target) noexcept : _target(std::move(target)) {}

    private:
        void on_next(const T& value) override {
            if (shared_ptr<producer_consumer<T>> p = _target.lock())
                p->next(value, this->delivery_location());
        }
        void on_error(exception_ptr e) override {
            if (shared_ptr<producer_consumer<T>> p = _target.lock())
                p->error(std::move(e), this->delivery_location());
        }
        void on_complete() override {
            if (shared_ptr<producer_consumer<T>> p = _target.lock())
                p->complete(this->delivery_location());
        }

        weak_ptr<producer_consumer<T>> _target;
    };

    void connect() {
        _connected = true;
        auto f = krel::make_shared<feeder>(this->weak_from_this());
        handle2 h = _source.subscribe(consumer<T>(f));
        if (!this->terminated())
            _connection = std::move(h);
    }
    void disconnect() noexcept {
        handle2 released = std::move(_connection);
        released.reset();
    }

    belt<T> _source;
    std::int32_t _threshold;
    bool _connected = false;
    handle2 _connection;
};

} // namespace connectable

template <class Tuple, std::size_t... I> constexpr bool leading_belts(std::index_sequence<I...>) {
    return (belt_like<std::tuple_element_t<I, Tuple>> && ...);
}

template <class Tuple, std::size_t... I> auto combine_from_tuple(Tuple& all, std::index_sequence<I...>) {
    constexpr std::size_t last = sizeof...(I);
    using F = std::decay_t<std::tuple_element_t<last, Tuple>>;
    using U = std::decay_t<std::invoke_result_t<F&, const belt_value_t<std::tuple_element_t<I, Tuple>>&...>>;
    auto f = checked_callback<U(const belt_value_t<std::tuple_element_t<I, Tuple>>&...)>(
        std::forward<std::tuple_element_t<last, Tuple>>(std::get<last>(all)), KREL_LOCATION);
    std::tuple<belt<belt_value_t<std::tuple_element_t<I, Tuple>>>...> sources(std::get<I>(all).as_belt()...);
    (check_belt(std::get<I>(sources), KREL_LOCATION), ...);
    using adapter = adapters::combining_adapter<U, belt_value_t<std::tuple_element_t<I, Tuple>>...>;
    return sources::new_adapter<U>([sources, f](weak_ptr<consumer_base<U>> d) {
        return krel::make_shared<adapter>(std::move(d), sources, f);
    });
}

} // namespace hidden

// The value, then completion, inside subscribe.
template <class T = void, class V>
belt<hidden::value_or_decay_t<T, V>> just(V&& value, location where = location::current()) {
    using R = hidden::value_or_decay_t<T, V>;
    return hidden::sources::new_source<R>([value = R(std::forward<V>(value)), where](weak_ptr<consumer_base<R>> d) {
        return krel::make_shared<hidden::sources::just_source<R>>(std::move(d), value, true, where);
    });
}

// The value inside subscribe; never completes.
template <class T = void, class V>
belt<hidden::value_or_decay_t<T, V>> just_hanging(V&& value, location where = location::current()) {
    using R = hidden::value_or_decay_t<T, V>;
    return hidden::sources::new_source<R>([value = R(std::forward<V>(value)), where](weak_ptr<consumer_base<R>> d) {
        return krel::make_shared<hidden::sources::just_source<R>>(std::move(d), value, false, where);
    });
}

// Completion at once.
template <class T> belt<T> empty(location where = location::current()) {
    return hidden::sources::new_source<T>([where](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::sources::empty_source<T>>(std::move(d), where);
    });
}

// Nothing, ever.
template <class T> belt<T> never() {
    return hidden::sources::new_source<T>(
        [](weak_ptr<consumer_base<T>> d) { return krel::make_shared<hidden::sources::never_source<T>>(std::move(d)); });
}

// For each subscriber, the function's result and then completion; an exception from the function is
// delivered as the error.
template <class T = void, class F>
auto start(F&& f, location where = location::current())
    -> belt<std::conditional_t<std::is_void_v<T>, std::decay_t<std::invoke_result_t<F&>>, T>> {
    using R = std::conditional_t<std::is_void_v<T>, std::decay_t<std::invoke_result_t<F&>>, T>;
    auto checked = hidden::checked_callback<R()>(std::forward<F>(f), where);
    return hidden::sources::new_source<R>([checked, where](weak_ptr<consumer_base<R>> d) {
        return krel::make_shared<hidden::sources::start_source<R>>(std::move(d), checked, where);
    });
}

// combine_latest(belt_a, belt_b, ..., f): once every source has delivered, each value from any of
// them delivers f(latest values, in source order). Completes when every source has finished, or at
// once when a source completes without having delivered. The belts may be producers.
template <class... Args>
    requires(sizeof...(Args) >= 3 &&
             hidden::leading_belts<std::tuple<Args...>>(std::make_index_sequence<sizeof...(Args) - 1>{}))
auto combine_latest(Args&&... args) {
    auto all = std::forward_as_tuple(std::forward<Args>(args)...);
    return hidden::combine_from_tuple(all, std::make_index_sequence<sizeof...(Args) - 1>{});
}

// The same over an array of belts of one type; f gets the latest values as an array, in the
// belts' order. An empty array completes at once.
template <class T, class F, class U = std::decay_t<std::invoke_result_t<F&, const array<T>&>>>
belt<U> combine_latest(const array<belt<T>>& belts, F&& f, location where = location::current()) {
    auto checked = hidden::checked_callback<U(const array<T>&)>(std::forward<F>(f), where);
    for (const belt<T>& b : belts)
        hidden::check_belt(b, where);
    return hidden::sources::new_adapter<U>([belts, checked, where](weak_ptr<consumer_base<U>> d) {
        return krel::make_shared<hidden::adapters::array_combining_adapter<T, U>>(std::move(d), belts, checked, where);
    });
}

// Follows the most recent inner belt: each new inner belt releases the previous subscription before
// it is subscribed. Completes when the outer belt has completed and no inner belt is current (or the
// current one completes); an error of the outer or the current inner belt ends it.
template <class T> belt<T> switch_on_next(const belt<belt<T>>& outer, location where = location::current()) {
    hidden::check_belt(outer, where);
    return hidden::sources::new_adapter<T>([outer](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::switching_adapter<T>>(std::move(d), outer);
    });
}

// All values of the first belt, then, once it has completed, those of the next, and so on;
// completes when the last completes. An empty array completes at once.
template <class T> belt<T> concat(const array<belt<T>>& belts, location where = location::current()) {
    for (const belt<T>& b : belts)
        hidden::check_belt(b, where);
    return hidden::sources::new_adapter<T>([belts, where](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::concatenating_adapter<T>>(std::move(d), belts, where);
    });
}
template <class T, class... More>
    requires(std::is_convertible_v<const More&, belt<T>> && ...)
belt<T> concat(const belt<T>& first, const More&... more) {
    array<belt<T>> belts;
    belts.reserve(static_cast<std::int32_t>(1 + sizeof...(More)));
    belts.push_back(first);
    (belts.push_back(belt<T>(more)), ...);
    return concat(belts);
}

// One shared subscription to the source for all subscribers of the result, made when the result has
// `subscriber_threshold` subscribers. The source's completion or error reaches every subscriber and
// is kept for later ones. The subscription lives while the result or any of its subscribers does.
template <class T> belt<T> share(const belt<T>& source, std::int32_t subscriber_threshold = 1,
                                 location where = location::current()) {
    hidden::check_belt(source, where);
    return belt<T>(shared_ptr<belt_base<T>>(
        krel::make_shared<hidden::connectable::connectable_base<T>>(source, subscriber_threshold)));
}

// 0, 1, 2 and so on, one value each period, delivered from work repeated on the dispatcher's
// thread (period / 1000 whole milliseconds); never completes. Every subscription has its own counter;
// releasing it cancels the pending work.
template <class T = int, class Dispatcher>
belt<T> interval(time::duration period, shared_ptr<Dispatcher> dispatcher, location where = location::current()) {
    return hidden::sources::new_source<T>([period, dispatcher, where](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::sources::interval_source<T, Dispatcher>>(std::move(d), period, dispatcher,
                                                                                  where);
    });
}

// The first `immediate_count` values at once; each later value only once `quiet_time` has passed
// without a newer one (it is delivered from work on the dispatcher's thread, quiet_time / 1000 whole
// milliseconds after it arrived). On completion a waiting value is delivered at once, then the
// completion; an error drops it.
template <class T, class Dispatcher>
belt<T> debounce(const belt<T>& source, std::int32_t immediate_count, time::duration quiet_time,
                 shared_ptr<Dispatcher> dispatcher, location where = location::current()) {
    hidden::check_belt(source, where);
    return hidden::sources::new_adapter<T>(
        [source, immediate_count, quiet_time, dispatcher](weak_ptr<consumer_base<T>> d) {
            return krel::make_shared<hidden::debounce::debouncing_adapter<T, Dispatcher>>(
                std::move(d), source, immediate_count, quiet_time, dispatcher);
        });
}

// Members of exposes_belt.

template <class T, class B>
template <class F, class U>
belt<U> exposes_belt<T, B>::map(F&& f, location where) const {
    auto checked = hidden::checked_callback<U(const T&)>(std::forward<F>(f), where);
    return hidden::sources::new_adapter<U>([source = self_belt(), checked](weak_ptr<consumer_base<U>> d) {
        return krel::make_shared<hidden::adapters::map_adapter<T, U>>(std::move(d), source, checked);
    });
}

template <class T, class B>
template <class F>
belt<T> exposes_belt<T, B>::filter(F&& predicate, location where) const {
    auto checked = hidden::checked_callback<bool(const T&)>(std::forward<F>(predicate), where);
    return hidden::sources::new_adapter<T>([source = self_belt(), checked](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::filter_adapter<T>>(std::move(d), source, checked);
    });
}

template <class T, class B>
template <class Eq>
belt<T> exposes_belt<T, B>::distinct_until_changed(Eq equal, location where) const {
    if constexpr (std::is_pointer_v<Eq> || std::is_member_pointer_v<Eq>) {
        if (equal == nullptr)
            throw_general_exception("callback is null", where);
    }
    return hidden::sources::new_adapter<T>([source = self_belt(), equal](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::distinct_adapter<T, Eq>>(std::move(d), source, equal);
    });
}

template <class T, class B>
template <class... V>
belt<T> exposes_belt<T, B>::start_with(V&&... values) const {
    static_assert(sizeof...(V) > 0, "start_with needs at least one value");
    array<T> first;
    first.reserve(static_cast<std::int32_t>(sizeof...(V)));
    (first.push_back(T(std::forward<V>(values))), ...);
    const location where = KREL_LOCATION;
    return hidden::sources::new_adapter<T>([source = self_belt(), first, where](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::start_with_adapter<T>>(std::move(d), source, first, where);
    });
}

template <class T, class B> belt<T> exposes_belt<T, B>::skip(std::int32_t n) const {
    return hidden::sources::new_adapter<T>([source = self_belt(), n](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::skip_adapter<T>>(std::move(d), source, n);
    });
}

template <class T, class B>
template <class F>
belt<T> exposes_belt<T, B>::take_while(F&& predicate, location where) const {
    auto checked = hidden::checked_callback<bool(const T&)>(std::forward<F>(predicate), where);
    return hidden::sources::new_adapter<T>([source = self_belt(), checked](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::take_while_adapter<T>>(std::move(d), source, checked);
    });
}

template <class T, class B> belt<T> exposes_belt<T, B>::default_if_empty(T value) const {
    return hidden::sources::new_adapter<T>([source = self_belt(), value](weak_ptr<consumer_base<T>> d) {
        return krel::make_shared<hidden::adapters::default_if_empty_adapter<T>>(std::move(d), source, value);
    });
}

template <class T, class B>
template <class Dispatcher>
belt<T> exposes_belt<T, B>::debounce(std::int32_t immediate_count, time::duration quiet_time,
                                     shared_ptr<Dispatcher> dispatcher, location where) const {
    return belts::debounce(self_belt(), immediate_count, quiet_time, std::move(dispatcher), where);
}

} // namespace krel::belts

#if __has_include("krel_message.h")
#include "krel_message.h"

namespace krel::belts {

// The runtime's dispatchers: work goes out as a message through a message::source, delayed once or
// repeating (an empty dispatcher pointer: the process's default message loop).
template <class D>
    requires std::is_base_of_v<message::dispatcher, D>
struct dispatch_traits<D> {
    using source_type = message::source;

    static void post_delayed(source_type& s, callback<void()> work, std::int64_t delay_us, const location& where) {
        s.post_delayed(auto_ptr<message>(new callback_message(std::move(work))), delay_us, where);
    }
    static void post_repeating(source_type& s, callback<void()> work, std::int64_t period_us,
                               const location& where) {
        s.post_repeating(auto_ptr<message>(new callback_message(std::move(work))), period_us, where);
    }
    static void cancel_all(source_type& s) noexcept { s.cancel_all(); }
};

} // namespace krel::belts
#endif
