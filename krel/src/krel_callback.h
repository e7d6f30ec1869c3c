#pragma once

// krel::callback<R(Args...)>: a type-erased callable (free function, member function bound to an
// object, lambda with its captured state) that can be copied and called any number of times.
// krel::one_shot_callback<R(Args...)>: the same for callables that are moved around and called once;
// it also accepts move-only callables and can take over a callback's callable.
//
// Storage: a callable whose implementation object (a vtable pointer plus the callable) fits in 32 bytes
// at 8-byte alignment and moves without throwing lives inside the callback; anything else is allocated
// on the heap with its exact size. Moving a callback never allocates. Every callback records the
// location of the code that created it; after its callable is destroyed, the location names the place in
// this file that destroyed it, and a moved-from callback carries the empty location.
//
// Calling an empty callback raises krel::general_exception "this->_fun == nullptr"; nothing is called.
// Exceptions thrown by the callable pass through unchanged. A heap allocation failure while making or
// copying a callback propagates and leaves the target empty.
//
// A callable must not destroy or reassign the krel::callback through which it is running (its own
// captured state lives there). A one_shot_callback is emptied before its callable runs, so the callable
// may release or replace it freely; use one for work that ends its own holder.
//
// A callback is a plain value: it may be built on one thread and moved to another, but is not used by
// two threads at once.

#include "krel_exception.h"
#include "krel_in_place_buffer.h"
#include "krel_location.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace krel {

template <typename Signature>
class callback;
template <typename Signature>
class one_shot_callback;

namespace hidden {

using callback_storage = in_place_buffer<32, 8>;

inline constexpr const char* callback_file = "krel/src/krel_callback.h";
inline constexpr location callback_destroyed_location{callback_file, 1041, 0};
inline constexpr location callback_call_location{callback_file, 1174, 0};
inline constexpr location one_shot_destroyed_location{callback_file, 440, 0};
inline constexpr location one_shot_replaced_location{callback_file, 499, 0};
inline constexpr location one_shot_call_location{callback_file, 589, 0};
inline constexpr location moved_from_location{"", 0, 0};

// Placement rule: in place when the object fits the storage at its alignment and moves without throwing.
template <typename Impl>
inline constexpr bool fits_in_place = sizeof(Impl) + alignof(Impl) - 1 <= sizeof(callback_storage) &&
                                      alignof(Impl) <= 8 && std::is_nothrow_move_constructible_v<Impl>;

template <typename Impl, typename... Params>
Impl* place_fun(callback_storage& storage, Params&&... params) {
    if constexpr (fits_in_place<Impl>)
        return storage.template construct<Impl>(std::forward<Params>(params)...);
    else
        return new Impl(std::forward<Params>(params)...);
}

template <typename T>
bool is_null_callable(const T& f) noexcept {
    if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T>)
        return f == nullptr;
    else
        return false;
}

// The one-shot operations of an implementation object (Derived supplies `call`).
template <typename Derived, typename Base, typename R, typename... Args>
class one_shot_ops : public Base {
public:
    using one_shot_fun = typename one_shot_callback<R(Args...)>::basic_fun;

    R invoke(Args&&... args) override { return self().call(std::forward<Args>(args)...); }

    one_shot_fun* relocate(callback_storage& destination) noexcept override { return relocate_to(destination); }

    void destroy() noexcept override {
        if constexpr (fits_in_place<Derived>)
            std::destroy_at(&self());
        else
            delete &self();
    }

    bool is_in_place() const noexcept override { return fits_in_place<Derived>; }

protected:
    Derived& self() noexcept { return static_cast<Derived&>(*this); }
    const Derived& self() const noexcept { return static_cast<const Derived&>(*this); }

    // An in-place object moves itself into the destination's storage and ends here; a heap object just
    // changes owner.
    Derived* relocate_to(callback_storage& destination) noexcept {
        if constexpr (fits_in_place<Derived>) {
            Derived* moved = destination.template construct<Derived>(std::move(self()));
            std::destroy_at(&self());
            return moved;
        } else {
            return &self();
        }
    }
};

// The copyable callback's further operations.
template <typename Derived, typename R, typename... Args>
class callback_ops : public one_shot_ops<Derived, typename callback<R(Args...)>::basic_fun, R, Args...> {
public:
    using callback_fun = typename callback<R(Args...)>::basic_fun;

    R invoke_const(Args&&... args) override { return this->self().call(std::forward<Args>(args)...); }

    callback_fun* copy_to(callback_storage& destination) const override {
        return place_fun<Derived>(destination, this->self());
    }

    callback_fun* move_to(callback_storage& destination) noexcept override {
        return this->relocate_to(destination);
    }
};

template <typename Derived, typename Callback>
struct fun_ops_for;
template <typename Derived, typename R, typename... Args>
struct fun_ops_for<Derived, callback<R(Args...)>> {
    using type = callback_ops<Derived, R, Args...>;
};
template <typename Derived, typename R, typename... Args>
struct fun_ops_for<Derived, one_shot_callback<R(Args...)>> {
    using type = one_shot_ops<Derived, typename one_shot_callback<R(Args...)>::basic_fun, R, Args...>;
};

template <typename Callback>
struct callback_result;
template <typename R, typename... Args>
struct callback_result<callback<R(Args...)>> {
    using type = R;
};
template <typename R, typename... Args>
struct callback_result<one_shot_callback<R(Args...)>> {
    using type = R;
};

} // namespace hidden

// Implementation object holding a function pointer or a lambda by value.
template <typename F, typename Callback>
class other_fun final : public hidden::fun_ops_for<other_fun<F, Callback>, Callback>::type {
public:
    template <typename G>
    explicit other_fun(G&& f) : _f(std::forward<G>(f)) {}
    other_fun(const other_fun&) = default;
    other_fun(other_fun&&) = default;

    template <typename... Params>
    decltype(auto) call(Params&&... params) {
        using R = typename hidden::callback_result<Callback>::type;
        if constexpr (std::is_void_v<R>)
            std::invoke(_f, std::forward<Params>(params)...);
        else
            return static_cast<R>(std::invoke(_f, std::forward<Params>(params)...));
    }

private:
    F _f;
};

// Implementation object holding an object pointer and a member-function pointer.
template <typename T, typename Method, typename Callback>
class member_fun final : public hidden::fun_ops_for<member_fun<T, Method, Callback>, Callback>::type {
public:
    member_fun(T* object, Method method) noexcept : _object(object), _method(method) {}
    member_fun(const member_fun&) = default;
    member_fun(member_fun&&) = default;

    template <typename... Params>
    decltype(auto) call(Params&&... params) {
        using R = typename hidden::callback_result<Callback>::type;
        if constexpr (std::is_void_v<R>)
            (_object->*_method)(std::forward<Params>(params)...);
        else
            return static_cast<R>((_object->*_method)(std::forward<Params>(params)...));
    }

private:
    T* _object;
    Method _method;
};

template <typename R, typename... Args>
class one_shot_callback<R(Args...)> {
public:
    using signature = R(Args...);
    using result_type = R;

    // Implementation interface; a callback's implementation objects derive from it, so a callback's
    // callable can be handed over to a one-shot callback.
    class basic_fun {
    public:
        virtual ~basic_fun() = default;
        virtual R invoke(Args&&... args) = 0;
        virtual basic_fun* relocate(hidden::callback_storage& destination) noexcept = 0;
        virtual void destroy() noexcept = 0;
        virtual bool is_in_place() const noexcept = 0;
    };

    one_shot_callback() noexcept { _storage.clear(); }
    one_shot_callback(std::nullptr_t) noexcept : one_shot_callback() {}

    template <typename F, typename D = std::decay_t<F>>
        requires(!std::is_same_v<D, one_shot_callback> && !std::is_same_v<D, callback<R(Args...)>> &&
                 std::is_move_constructible_v<D> && std::is_invocable_r_v<R, D&, Args...>)
    one_shot_callback(F&& f, krel::location where = krel::location::current()) : _location(where) {
        _storage.clear();
        if (!hidden::is_null_callable(f))
            _fun = hidden::place_fun<other_fun<D, one_shot_callback>>(_storage, std::forward<F>(f));
    }

    template <typename T, typename Method>
        requires std::is_member_function_pointer_v<Method>
    one_shot_callback(T* object, Method method, krel::location where = krel::location::current())
        : _location(where) {
        _storage.clear();
        if (object != nullptr && method != nullptr)
            _fun = hidden::place_fun<member_fun<T, Method, one_shot_callback>>(_storage, object, method);
    }

    one_shot_callback(one_shot_callback&& other) noexcept { take(other); }

    // Takes over a callback's callable; the callback is left empty.
    one_shot_callback(callback<R(Args...)>&& other) noexcept { take(other); }

    one_shot_callback(const one_shot_callback&) = delete;
    one_shot_callback& operator=(const one_shot_callback&) = delete;

    ~one_shot_callback() { reset(); }

    one_shot_callback& operator=(one_shot_callback&& other) noexcept {
        if (this == &other)
            return *this;
        if (_fun) {
            std::exchange(_fun, nullptr)->destroy();
            _location = hidden::one_shot_replaced_location;
        }
        take(other);
        return *this;
    }
    one_shot_callback& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept {
        if (_fun) {
            std::exchange(_fun, nullptr)->destroy();
            _location = hidden::one_shot_destroyed_location;
        }
    }

    // Empties this callback, then runs the callable; a second call raises the empty-callback error.
    R operator()(Args... args) {
        throw_general_exception_if(_fun == nullptr, "this->_fun == nullptr", hidden::one_shot_call_location);
        one_shot_callback running(std::move(*this));
        return running._fun->invoke(std::forward<Args>(args)...);
    }

    bool empty() const noexcept { return _fun == nullptr; }
    explicit operator bool() const noexcept { return _fun != nullptr; }
    friend bool operator==(const one_shot_callback& c, std::nullptr_t) noexcept { return c._fun == nullptr; }

    // Where the callable was made, or where this file last destroyed one.
    const krel::location& origin() const noexcept { return _location; }
    bool is_in_place() const noexcept { return _fun != nullptr && _fun->is_in_place(); }
    const void* target() const noexcept { return _fun; }

private:
    template <typename Other>
    void take(Other& other) noexcept {
        _storage.clear();
        _location = other._location;
        other._location = hidden::moved_from_location;
        if (other._fun)
            _fun = std::exchange(other._fun, nullptr)->relocate(_storage);
    }

    template <typename S>
    friend class callback;

    hidden::callback_storage _storage;
    basic_fun* _fun = nullptr;
    krel::location _location{};
};

template <typename R, typename... Args>
class callback<R(Args...)> {
public:
    using signature = R(Args...);
    using result_type = R;

    class basic_fun : public one_shot_callback<R(Args...)>::basic_fun {
    public:
        virtual R invoke_const(Args&&... args) = 0;
        virtual basic_fun* copy_to(hidden::callback_storage& destination) const = 0;
        virtual basic_fun* move_to(hidden::callback_storage& destination) noexcept = 0;
    };

    callback() noexcept { _storage.clear(); }
    callback(std::nullptr_t) noexcept : callback() {}

    template <typename F, typename D = std::decay_t<F>>
        requires(!std::is_same_v<D, callback> && !std::is_same_v<D, one_shot_callback<R(Args...)>> &&
                 std::is_copy_constructible_v<D> && std::is_invocable_r_v<R, D&, Args...>)
    callback(F&& f, krel::location where = krel::location::current()) : _location(where) {
        _storage.clear();
        if (!hidden::is_null_callable(f))
            _fun = hidden::place_fun<other_fun<D, callback>>(_storage, std::forward<F>(f));
    }

    template <typename T, typename Method>
        requires std::is_member_function_pointer_v<Method>
    callback(T* object, Method method, krel::location where = krel::location::current()) : _location(where) {
        _storage.clear();
        if (object != nullptr && method != nullptr)
            _fun = hidden::place_fun<member_fun<T, Method, callback>>(_storage, object, method);
    }

    callback(callback&& other) noexcept {
        _storage.clear();
        _location = other._location;
        other._location = hidden::moved_from_location;
        if (other._fun)
            _fun = std::exchange(other._fun, nullptr)->move_to(_storage);
    }

    // A copy of a heap callable is a second, independent heap object.
    callback(const callback& other) : _location(other._location) {
        _storage.clear();
        if (other._fun)
            _fun = other._fun->copy_to(_storage);
    }

    ~callback() { reset(); }

    callback& operator=(callback&& other) noexcept {
        if (this == &other)
            return *this;
        if (_fun)
            std::exchange(_fun, nullptr)->destroy();
        _storage.clear();
        _location = other._location;
        other._location = hidden::moved_from_location;
        if (other._fun)
            _fun = std::exchange(other._fun, nullptr)->move_to(_storage);
        return *this;
    }

    callback& operator=(const callback& other) {
        callback copy(other);
        swap(copy);
        return *this;
    }

    callback& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void swap(callback& other) noexcept {
        callback temporary(std::move(other));
        other = std::move(*this);
        *this = std::move(temporary);
    }

    void reset() noexcept {
        if (_fun) {
            std::exchange(_fun, nullptr)->destroy();
            _location = hidden::callback_destroyed_location;
        }
    }

    R operator()(Args... args) const {
        throw_general_exception_if(_fun == nullptr, "this->_fun == nullptr", hidden::callback_call_location);
        return _fun->invoke_const(std::forward<Args>(args)...);
    }

    bool empty() const noexcept { return _fun == nullptr; }
    explicit operator bool() const noexcept { return _fun != nullptr; }
    friend bool operator==(const callback& c, std::nullptr_t) noexcept { return c._fun == nullptr; }

    // Where the callable was made, or where this file last destroyed one.
    const krel::location& origin() const noexcept { return _location; }
    bool is_in_place() const noexcept { return _fun != nullptr && _fun->is_in_place(); }
    const void* target() const noexcept { return _fun; }

private:
    template <typename S>
    friend class one_shot_callback;

    hidden::callback_storage _storage;
    basic_fun* _fun = nullptr;
    krel::location _location{};
};

template <typename Signature>
void swap(callback<Signature>& a, callback<Signature>& b) noexcept {
    a.swap(b);
}

} // namespace krel
