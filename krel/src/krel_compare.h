// The library's default orderings and equalities, used by the sorted-array maps and sets and by the
// belts' repeat suppression.
//
// krel::default_compare_functor is a three-way comparison giving -1, 0 or +1:
//  - texts (krel::string, krel::stable_array<char>, fixed texts, views, literals) in text order:
//    unsigned bytes over the common length, then the shorter first;
//  - everything else (numbers, pointers, enumerations) in its natural order.
// It is not a template, so that map types name it as they are written, and it compares mixed
// operands (a krel::string key against a view) without making copies.
#pragma once

#include <compare>
#include <concepts>
#include <functional>
#include <type_traits>

#include "krel_array.h"

namespace krel {

namespace hidden {

template <class A>
concept text_operand = std::is_convertible_v<const A&, array_const_ref<char>>;

// Two plain pointers order as pointers, even char pointers: only when at least one side is a text
// object or a character array do both sides read as text.
template <class A, class B>
inline constexpr bool compares_as_text = text_operand<A> && text_operand<B> &&
                                         !(std::is_pointer_v<std::decay_t<A>> &&
                                           std::is_pointer_v<std::decay_t<B>> && !std::is_array_v<A> &&
                                           !std::is_array_v<B>);

} // namespace hidden

struct default_compare_functor {
    template <class A, class B> int operator()(const A& a, const B& b) const noexcept {
        if constexpr (hidden::compares_as_text<A, B>) {
            return krel::compare(array_const_ref<char>(a), array_const_ref<char>(b));
        } else if constexpr (std::is_pointer_v<A> && std::is_pointer_v<B>) {
            // Unrelated pointers have no order under <; std::less gives the total one.
            using common = const volatile void*;
            const std::less<common> less;
            return less(a, b) ? -1 : (less(b, a) ? 1 : 0);
        } else if constexpr (std::three_way_comparable_with<A, B>) {
            const auto r = a <=> b;
            return r < 0 ? -1 : (r > 0 ? 1 : 0);
        } else {
            return a < b ? -1 : (b < a ? 1 : 0);
        }
    }
};

// The type's equality: texts by length and bytes, numbers and booleans by value, other types by
// their operator==.
struct default_equals_compare_functor {
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        if constexpr (hidden::compares_as_text<A, B>)
            return array_const_ref<char>(a) == array_const_ref<char>(b);
        else
            return a == b;
    }
};

} // namespace krel
