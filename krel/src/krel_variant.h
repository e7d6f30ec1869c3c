#pragma once

// krel::variant<T0, ..., Tn-1>: one of several alternatives, or nothing.
//
// Layout: an in-place buffer sized for the largest alternative with the strictest alignment, then one
// index byte. Index i < n means Ti is held; index n (`npos`) means valueless. A default-constructed,
// reset or destroyed variant is valueless. The variant itself has alignment 1.
//
// Typed access (`get`) is not checked: callers test `index()` (or `holds`) first. `get_if` is the
// checked form and gives null for an alternative that is not held.
//
// If constructing an alternative throws while a variant is assigned or emplaced, the variant is left
// valueless. A plain value: not synchronised.

#include "krel_in_place_buffer.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace krel {

namespace hidden {

template <typename T, typename... Ts>
constexpr std::size_t variant_index_of() {
    constexpr bool matches[] = {std::is_same_v<T, Ts>...};
    std::size_t found = sizeof...(Ts);
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
        if (matches[i]) {
            if (found != sizeof...(Ts))
                return sizeof...(Ts) + 1; // ambiguous
            found = i;
        }
    }
    return found;
}

template <std::size_t I, typename... Ts>
using variant_alternative_t = std::tuple_element_t<I, std::tuple<Ts...>>;

constexpr std::size_t max_of(std::initializer_list<std::size_t> values) {
    std::size_t m = 1;
    for (auto v : values)
        m = v > m ? v : m;
    return m;
}

} // namespace hidden

template <typename... Ts>
class variant {
    static_assert(sizeof...(Ts) > 0 && sizeof...(Ts) < 255, "a variant has 1 to 254 alternatives");
    static_assert((!std::is_reference_v<Ts> && ...), "alternatives are values");

public:
    static constexpr std::uint8_t npos = static_cast<std::uint8_t>(sizeof...(Ts));

    template <std::size_t I>
    using alternative = hidden::variant_alternative_t<I, Ts...>;

    // Index of alternative T (exactly one of Ts must be T).
    template <typename T>
    static constexpr std::size_t index_of = hidden::variant_index_of<T, Ts...>();

    variant() noexcept { _storage.clear(); }

    // Holds the alternative whose type is exactly the decayed argument type.
    template <typename U, typename T = std::remove_cvref_t<U>>
        requires(!std::is_same_v<T, variant> && hidden::variant_index_of<T, Ts...>() < sizeof...(Ts))
    variant(U&& value) {
        _storage.clear();
        emplace_fresh<index_of<T>>(std::forward<U>(value));
    }

    template <std::size_t I, typename... Args>
    explicit variant(std::in_place_index_t<I>, Args&&... args) {
        _storage.clear();
        emplace_fresh<I>(std::forward<Args>(args)...);
    }

    variant(const variant& other) {
        _storage.clear();
        other.dispatch([&]<std::size_t I>(const alternative<I>& value) { emplace_fresh<I>(value); });
    }

    // The source keeps its alternative, left as that alternative's move leaves it (strings empty).
    variant(variant&& other) noexcept((std::is_nothrow_move_constructible_v<Ts> && ...)) {
        _storage.clear();
        other.dispatch([&]<std::size_t I>(alternative<I>& value) { emplace_fresh<I>(std::move(value)); });
    }

    ~variant() { reset(); }

    variant& operator=(const variant& other) {
        if (this != &other)
            assign_from(other);
        return *this;
    }

    variant& operator=(variant&& other) noexcept(
        ((std::is_nothrow_move_constructible_v<Ts> && std::is_nothrow_move_assignable_v<Ts>) && ...)) {
        if (this != &other)
            assign_from(std::move(other));
        return *this;
    }

    // Assigns in place when the same alternative is held, otherwise resets and constructs.
    template <typename U, typename T = std::remove_cvref_t<U>>
        requires(!std::is_same_v<T, variant> && hidden::variant_index_of<T, Ts...>() < sizeof...(Ts))
    variant& operator=(U&& value) {
        constexpr std::size_t I = index_of<T>;
        if (_index == I) {
            *_storage.template as<T>() = std::forward<U>(value);
        } else {
            reset();
            emplace_fresh<I>(std::forward<U>(value));
        }
        return *this;
    }

    std::size_t index() const noexcept { return _index; }
    bool valueless() const noexcept { return _index == npos; }

    template <typename T>
    bool holds() const noexcept {
        return _index == index_of<T>;
    }

    // Destroys the held alternative; a valueless variant is left alone.
    void reset() noexcept {
        if (_index == npos)
            return;
        dispatch([&]<std::size_t I>(alternative<I>& value) { std::destroy_at(&value); });
        _index = npos;
    }

    // Replaces whatever is held by alternative I built from the arguments.
    template <std::size_t I, typename... Args>
    alternative<I>& emplace(Args&&... args) {
        reset();
        return emplace_fresh<I>(std::forward<Args>(args)...);
    }
    template <typename T, typename... Args>
    T& emplace(Args&&... args) {
        return emplace<index_of<T>>(std::forward<Args>(args)...);
    }

    // Unchecked typed access: the caller has tested the index.
    template <std::size_t I>
    alternative<I>& get() & noexcept {
        return *_storage.template as<alternative<I>>();
    }
    template <std::size_t I>
    const alternative<I>& get() const& noexcept {
        return *_storage.template as<alternative<I>>();
    }
    template <std::size_t I>
    alternative<I>&& get() && noexcept {
        return std::move(*_storage.template as<alternative<I>>());
    }
    template <typename T>
    T& get() & noexcept {
        return get<index_of<T>>();
    }
    template <typename T>
    const T& get() const& noexcept {
        return get<index_of<T>>();
    }
    template <typename T>
    T&& get() && noexcept {
        return std::move(*this).template get<index_of<T>>();
    }

    // Checked access: null when T is not the held alternative.
    template <typename T>
    T* get_if() noexcept {
        return holds<T>() ? _storage.template as<T>() : nullptr;
    }
    template <typename T>
    const T* get_if() const noexcept {
        return holds<T>() ? _storage.template as<T>() : nullptr;
    }

    // Equal indexes and, unless both are valueless, equal held alternatives.
    friend bool operator==(const variant& a, const variant& b) {
        if (a._index != b._index)
            return false;
        bool equal = true;
        a.dispatch([&]<std::size_t I>(const alternative<I>& value) { equal = (value == b.template get<I>()); });
        return equal;
    }

    // Calls f.template operator()<I>(alternative) for the held alternative; nothing when valueless.
    template <typename F>
    void dispatch(F&& f) {
        dispatch_impl(*this, f, std::index_sequence_for<Ts...>{});
    }
    template <typename F>
    void dispatch(F&& f) const {
        dispatch_impl(*this, f, std::index_sequence_for<Ts...>{});
    }

private:
    template <typename Self, typename F, std::size_t... Is>
    static void dispatch_impl(Self& self, F& f, std::index_sequence<Is...>) {
        (void)((self._index == Is ? (f.template operator()<Is>(self.template get<Is>()), true) : false) || ...);
    }

    // Constructs alternative I in a buffer that holds nothing; the index is written only on success.
    template <std::size_t I, typename... Args>
    alternative<I>& emplace_fresh(Args&&... args) {
        auto* p = _storage.template construct<alternative<I>>(std::forward<Args>(args)...);
        _index = static_cast<std::uint8_t>(I);
        return *p;
    }

    template <typename Other>
    void assign_from(Other&& other) {
        constexpr bool from_rvalue = !std::is_lvalue_reference_v<Other>;
        if (other._index == npos) {
            reset();
            return;
        }
        if (other._index == _index) {
            other.dispatch([&]<std::size_t I>(auto& value) {
                if constexpr (from_rvalue)
                    get<I>() = std::move(value);
                else
                    get<I>() = value;
            });
            return;
        }
        reset();
        other.dispatch([&]<std::size_t I>(auto& value) {
            if constexpr (from_rvalue)
                emplace_fresh<I>(std::move(value));
            else
                emplace_fresh<I>(value);
        });
    }

    static constexpr std::size_t payload_size = hidden::max_of({sizeof(Ts)...});
    static constexpr std::size_t payload_alignment = hidden::max_of({alignof(Ts)...});

    in_place_buffer<payload_size, payload_alignment> _storage;
    std::uint8_t _index = npos;
};

} // namespace krel
