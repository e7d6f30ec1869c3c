// krel::result<T, E>: a value of T or an error of E, for operations whose failure is an expected outcome.
//
// A result is made as a success (`result::success`, or implicitly from a T when T and E differ) or as a
// failure (`result::failure`, or implicitly from an E). It holds one of three states: value, error, or
// moved-from (after `take_value`/`take_error`). T may be void: the success then carries nothing.
//
// Asking a failed result for its value raises krel::no_value_in_result_exception<E>: without a message its
// own message is "Err: %{}" filled with the error; with the caller's message and location those become the
// exception's own and "Err: %{}" is added to its context at the same location. The error is written through
// its "%{}" formatting hook when it has one.
//
// A plain value: not synchronised.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_location.h"
#include "krel_string.h"

namespace krel {

// The base of the exceptions raised for a missing result value.
class result_exception : public make_exception_type<runtime_exception> {
public:
    using make_exception_type<runtime_exception>::make_exception_type;
};

// One class per error type, so callers can catch the failures of one kind of result.
template <class E> class no_value_in_result_exception : public make_exception_type<result_exception> {
public:
    using make_exception_type<result_exception>::make_exception_type;
};

namespace hidden {

// Whether the formatter has a way to write E (its own check is a hard error, not a substitution failure).
template <class E>
concept result_error_formattable = std::is_arithmetic_v<E> || is_format_range_v<E> ||
    has_static_format_hook<E, string, array_const_ref<char>> ||
    has_format_value_hook<E, string, array_const_ref<char>> ||
    std::is_convertible_v<const E&, array_const_ref<char>>;

// "Err: " and the error's text ("<error>" for a type without a formatting hook).
template <class E> string result_error_text(const E& error) {
    string text;
    if constexpr (result_error_formattable<E>) {
        ::krel::format(text, "Err: %{}", error);
    } else {
        text.append("Err: <error>");
    }
    return text;
}

struct result_void {};

} // namespace hidden

template <class T, class E> class [[nodiscard]] result {
    using stored_value = std::conditional_t<std::is_void_v<T>, hidden::result_void, T>;
    enum class state : std::uint8_t { value, error, moved };

public:
    using value_type = T;
    using error_type = E;

    static result success() requires std::is_void_v<T> { return result(value_tag{}); }
    template <class U = stored_value> static result success(U&& value) requires(!std::is_void_v<T>) {
        return result(value_tag{}, std::forward<U>(value));
    }
    static result failure(E error) { return result(error_tag{}, std::move(error)); }

    // Implicit forms where the type decides unambiguously.
    result(stored_value value) requires(!std::is_void_v<T> && !std::is_same_v<stored_value, E>)
        : result(value_tag{}, std::move(value)) {}
    result(E error) requires(!std::is_same_v<stored_value, E>) : result(error_tag{}, std::move(error)) {}

    result(result&& other) noexcept(
        std::is_nothrow_move_constructible_v<stored_value>&& std::is_nothrow_move_constructible_v<E>)
        : _state(other._state) {
        if (_state == state::value)
            ::new (static_cast<void*>(&_value)) stored_value(std::move(other._value));
        else if (_state == state::error)
            ::new (static_cast<void*>(&_error)) E(std::move(other._error));
    }
    result(const result& other) : _state(other._state) {
        if (_state == state::value)
            ::new (static_cast<void*>(&_value)) stored_value(other._value);
        else if (_state == state::error)
            ::new (static_cast<void*>(&_error)) E(other._error);
    }
    result& operator=(result other) noexcept(std::is_nothrow_move_constructible_v<result>) {
        destroy();
        ::new (static_cast<void*>(this)) result(std::move(other));
        return *this;
    }
    ~result() { destroy(); }

    bool has_value() const noexcept { return _state == state::value; }
    bool has_error() const noexcept { return _state == state::error; }
    explicit operator bool() const noexcept { return has_value(); }

    // The value; a result without one raises no_value_in_result_exception<E> ("Err: %{}").
    decltype(auto) value() & { return check_value(), value_ref(); }
    decltype(auto) value() const& { return check_value(), value_ref(); }
    // The caller's message and location become the exception's own; "Err: %{}" goes to its context.
    decltype(auto) value(array_const_ref<char> message, const location& where) & {
        return check_value(message, where), value_ref();
    }
    decltype(auto) value(array_const_ref<char> message, const location& where) const& {
        return check_value(message, where), value_ref();
    }

    // Moves the value out (same failure as value()); the result is moved-from afterwards.
    stored_value take_value() {
        check_value();
        stored_value out(std::move(_value));
        _value.~stored_value();
        _state = state::moved;
        return out;
    }

    // The error; null when the result holds none.
    E* error_if() noexcept { return _state == state::error ? &_error : nullptr; }
    const E* error_if() const noexcept { return _state == state::error ? &_error : nullptr; }
    // The error; a result without one raises krel::general_exception.
    E& error() & {
        KREL_THROW_IF(_state != state::error);
        return _error;
    }
    const E& error() const& {
        KREL_THROW_IF(_state != state::error);
        return _error;
    }
    // Moves the error out; the result is moved-from afterwards.
    E take_error() {
        KREL_THROW_IF(_state != state::error);
        E out(std::move(_error));
        _error.~E();
        _state = state::moved;
        return out;
    }

private:
    struct value_tag {};
    struct error_tag {};

    template <class... Args> explicit result(value_tag, Args&&... args) : _state(state::value) {
        ::new (static_cast<void*>(&_value)) stored_value(std::forward<Args>(args)...);
    }
    result(error_tag, E&& error) : _state(state::error) {
        ::new (static_cast<void*>(&_error)) E(std::move(error));
    }

    decltype(auto) value_ref() & {
        if constexpr (std::is_void_v<T>)
            return;
        else
            return static_cast<T&>(_value);
    }
    decltype(auto) value_ref() const& {
        if constexpr (std::is_void_v<T>)
            return;
        else
            return static_cast<const T&>(_value);
    }

    void check_value() const {
        if (_state == state::value) [[likely]]
            return;
        if (_state == state::error)
            raise(no_value_in_result_exception<E>(hidden::result_error_text(_error)), KREL_LOCATION);
        raise(no_value_in_result_exception<E>("Err: <moved-from result>"), KREL_LOCATION);
    }
    void check_value(array_const_ref<char> message, const location& where) const {
        if (_state == state::value) [[likely]]
            return;
        no_value_in_result_exception<E> failure(message);
        failure.set_location(where);
        if (_state == state::error)
            failure.add_context(where, hidden::result_error_text(_error));
        throw failure;
    }

    void destroy() noexcept {
        if (_state == state::value)
            _value.~stored_value();
        else if (_state == state::error)
            _error.~E();
        _state = state::moved;
    }

    union {
        stored_value _value;
        E _error;
    };
    state _state;
};

} // namespace krel
