#pragma once

// krel::optional<T>: a value or nothing.
//
// Layout: an in-place buffer for the payload (sizeof(T) + alignof(T) - 1 bytes) followed by a one-byte
// null flag (1 = empty, 0 = engaged); the optional has alignment 1. A newly made empty optional has all
// payload bytes zero.
//
// Reading an empty optional (dereference, member access, value()) raises
// krel::optional_is_null_exception ("Optional value is null") carrying the accessor's own location in
// krel/src/krel_optional.h; the optional is left unchanged.
//
// A moved-from optional stays engaged and holds the moved-from payload (an empty string, for instance).
// A plain value: not synchronised.

#include "krel_exception.h"
#include "krel_in_place_buffer.h"
#include "krel_location.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace krel {

namespace hidden {

// One location per accessor form, so that a report tells which read found the optional empty.
inline constexpr const char* optional_file = "krel/src/krel_optional.h";
inline constexpr location optional_arrow_location{optional_file, 143, 0};
inline constexpr location optional_arrow_const_location{optional_file, 150, 0};
inline constexpr location optional_deref_location{optional_file, 157, 0};
inline constexpr location optional_deref_const_location{optional_file, 164, 0};
inline constexpr location optional_deref_rvalue_location{optional_file, 171, 0};
inline constexpr location optional_value_location{optional_file, 547, 0};
inline constexpr location optional_value_const_location{optional_file, 554, 0};

} // namespace hidden

template <typename T>
class optional {
    static_assert(!std::is_reference_v<T>, "optional holds values");

public:
    using value_type = T;

    optional() noexcept { _storage.clear(); }
    optional(std::nullptr_t) noexcept : optional() {}

    optional(const T& value) { construct(value); }
    optional(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) { construct(std::move(value)); }

    // Engaged with a value built from the arguments.
    template <typename... Args>
    explicit optional(std::in_place_t, Args&&... args) {
        construct(std::forward<Args>(args)...);
    }

    // A value convertible to T (a text literal for an optional string, for instance).
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, optional> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullptr_t> && std::is_constructible_v<T, U &&>)
    optional(U&& value) {
        construct(std::forward<U>(value));
    }

    optional(const optional& other) {
        if (other.has_value())
            construct(*other.payload());
        else
            _storage.clear();
    }

    // The source stays engaged with its moved-from payload.
    optional(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (other.has_value())
            construct(std::move(*other.payload()));
        else
            _storage.clear();
    }

    ~optional() { reset(); }

    optional& operator=(const optional& other) {
        if (this != &other)
            assign_from(other);
        return *this;
    }
    optional& operator=(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                   std::is_nothrow_move_assignable_v<T>) {
        if (this != &other)
            assign_from(std::move(other));
        return *this;
    }
    optional& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, optional> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullptr_t> && std::is_constructible_v<T, U &&> &&
                 std::is_assignable_v<T&, U &&>)
    optional& operator=(U&& value) {
        if (has_value())
            *payload() = std::forward<U>(value);
        else
            construct(std::forward<U>(value));
        return *this;
    }

    // Destroys any held value and builds a new one from the arguments.
    template <typename... Args>
    T& emplace(Args&&... args) {
        reset();
        construct(std::forward<Args>(args)...);
        return *payload();
    }

    // Destroys the held value, if any.
    void reset() noexcept {
        if (_null)
            return;
        std::destroy_at(payload());
        _null = 1;
    }

    bool has_value() const noexcept { return _null == 0; }
    explicit operator bool() const noexcept { return _null == 0; }
    friend bool operator==(const optional& o, std::nullptr_t) noexcept { return o._null != 0; }

    // Checked accessors: each raises krel::optional_is_null_exception with its own location.
    T* operator->() {
        check(hidden::optional_arrow_location);
        return payload();
    }
    const T* operator->() const {
        check(hidden::optional_arrow_const_location);
        return payload();
    }
    T& operator*() & {
        check(hidden::optional_deref_location);
        return *payload();
    }
    const T& operator*() const& {
        check(hidden::optional_deref_const_location);
        return *payload();
    }
    T&& operator*() && {
        check(hidden::optional_deref_rvalue_location);
        return std::move(*payload());
    }
    T& value() & {
        check(hidden::optional_value_location);
        return *payload();
    }
    const T& value() const& {
        check(hidden::optional_value_const_location);
        return *payload();
    }

    // The held value, or `fallback` when empty.
    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? *payload() : static_cast<T>(std::forward<U>(fallback));
    }

    // The held value or null, without raising.
    T* get_if() noexcept { return has_value() ? payload() : nullptr; }
    const T* get_if() const noexcept { return has_value() ? payload() : nullptr; }

    // Both empty, or both engaged with equal values.
    friend bool operator==(const optional& a, const optional& b)
        requires requires(const T& x) { x == x; }
    {
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || *a.payload() == *b.payload();
    }

private:
    T* payload() noexcept { return _storage.template as<T>(); }
    const T* payload() const noexcept { return _storage.template as<T>(); }

    void check(const location& where) const {
        if (_null)
            throw_optional_is_null(where);
    }

    // Builds the payload into an empty optional; the flag is cleared only once construction succeeded.
    template <typename... Args>
    void construct(Args&&... args) {
        _storage.template construct<T>(std::forward<Args>(args)...);
        _null = 0;
    }

    template <typename Other>
    void assign_from(Other&& other) {
        if (!other.has_value()) {
            reset();
        } else if (has_value()) {
            *payload() = std::forward<Other>(other).forward_payload();
        } else {
            construct(std::forward<Other>(other).forward_payload());
        }
    }
    const T& forward_payload() const& noexcept { return *payload(); }
    T&& forward_payload() && noexcept { return std::move(*payload()); }

    in_place_buffer<sizeof(T), alignof(T)> _storage;
    std::uint8_t _null = 1;
};

} // namespace krel
