#pragma once

// krel::tuple<T...>: several values side by side.
//
// Members are laid out in the reverse order of the template arguments: the last argument sits at the
// lowest address and the first at the highest. They are constructed from the last argument to the first
// and destroyed from the first to the last. A tuple carries no fields beyond its members.
//
// Access is by position with krel::get<I>(t) or t.get<I>(); tuples also take part in structured
// bindings. A plain value: not synchronised.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace krel {

namespace hidden {

// tuple_node<I, T, Rest...> holds the member at position I and, below it in memory, the members after it.
template <std::size_t I, typename... Ts>
struct tuple_node;

template <std::size_t I, typename T>
struct tuple_node<I, T> {
    T value;

    constexpr tuple_node() : value() {}
    template <typename U>
    constexpr explicit tuple_node(std::in_place_t, U&& u) : value(std::forward<U>(u)) {}

    template <std::size_t J>
    constexpr auto& get() noexcept {
        static_assert(J == I);
        return value;
    }
    template <std::size_t J>
    constexpr const auto& get() const noexcept {
        static_assert(J == I);
        return value;
    }

    bool operator==(const tuple_node&) const = default;
};

template <std::size_t I, typename T, typename Next, typename... Rest>
struct tuple_node<I, T, Next, Rest...> {
    // Declared first so that it lies at the lower address and is constructed before `value`.
    tuple_node<I + 1, Next, Rest...> rest;
    T value;

    constexpr tuple_node() : rest(), value() {}
    template <typename U, typename... Us>
    constexpr explicit tuple_node(std::in_place_t, U&& u, Us&&... us)
        : rest(std::in_place, std::forward<Us>(us)...), value(std::forward<U>(u)) {}

    template <std::size_t J>
    constexpr auto& get() noexcept {
        if constexpr (J == I)
            return value;
        else
            return rest.template get<J>();
    }
    template <std::size_t J>
    constexpr const auto& get() const noexcept {
        if constexpr (J == I)
            return value;
        else
            return rest.template get<J>();
    }

    bool operator==(const tuple_node&) const = default;
};

} // namespace hidden

template <typename... Ts>
class tuple {
public:
    static constexpr std::size_t size = sizeof...(Ts);

    // Value-initialises every member (last argument first).
    constexpr tuple() = default;

    // One value per member; temporaries are moved in and their sources left as their moves leave them.
    template <typename... Us>
        requires(sizeof...(Us) == sizeof...(Ts) && sizeof...(Ts) > 0 &&
                 (std::is_constructible_v<Ts, Us &&> && ...))
    constexpr explicit(!(std::is_convertible_v<Us&&, Ts> && ...)) tuple(Us&&... us)
        : _node(std::in_place, std::forward<Us>(us)...) {}

    template <std::size_t I>
    constexpr auto& get() & noexcept {
        return _node.template get<I>();
    }
    template <std::size_t I>
    constexpr const auto& get() const& noexcept {
        return _node.template get<I>();
    }
    template <std::size_t I>
    constexpr auto&& get() && noexcept {
        return std::move(_node.template get<I>());
    }

    bool operator==(const tuple&) const = default;

private:
    hidden::tuple_node<0, Ts...> _node;
};

template <>
class tuple<> {
public:
    static constexpr std::size_t size = 0;
    bool operator==(const tuple&) const = default;
};

template <typename... Us>
tuple(Us...) -> tuple<Us...>;

template <std::size_t I, typename... Ts>
constexpr auto& get(tuple<Ts...>& t) noexcept {
    return t.template get<I>();
}
template <std::size_t I, typename... Ts>
constexpr const auto& get(const tuple<Ts...>& t) noexcept {
    return t.template get<I>();
}
template <std::size_t I, typename... Ts>
constexpr auto&& get(tuple<Ts...>&& t) noexcept {
    return std::move(t).template get<I>();
}

template <typename... Us>
constexpr tuple<std::decay_t<Us>...> make_tuple(Us&&... us) {
    return tuple<std::decay_t<Us>...>(std::forward<Us>(us)...);
}

} // namespace krel

template <typename... Ts>
struct std::tuple_size<krel::tuple<Ts...>> : std::integral_constant<std::size_t, sizeof...(Ts)> {};

template <std::size_t I, typename... Ts>
struct std::tuple_element<I, krel::tuple<Ts...>> {
    using type = std::tuple_element_t<I, std::tuple<Ts...>>;
};
