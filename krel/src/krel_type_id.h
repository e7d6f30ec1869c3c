// Identities and readable names of types.
//
// krel::type_id_t is one 64-bit value per type: the address of a per-type object, the same wherever
// the type is named within the program (the layers link statically into one image, so the object
// exists once). Values are only compared for equality and ordered by their number; they differ from
// run to run. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "krel_array.h"
#include "krel_string.h"

namespace krel {

struct type_id_t {
    std::uint64_t value = 0;

    friend bool operator==(type_id_t, type_id_t) = default;
    friend std::strong_ordering operator<=>(type_id_t, type_id_t) = default;
};

namespace hidden {
// One object per type; only its address is used.
template <class T> inline constexpr char type_id_anchor = 0;
} // namespace hidden

// The identity of T. const, volatile and references do not count: T, const T and T& are one type here.
template <class T> type_id_t type_id_of() noexcept {
    return type_id_t{reinterpret_cast<std::uint64_t>(&hidden::type_id_anchor<std::remove_cvref_t<T>>)};
}

// The fully qualified readable form of a compiler-decorated type name ("N4krel6stringE" gives
// "krel::string"); a name that does not decode (an already readable one) comes back unchanged.
// Decoding a one-letter name that happens to be a built-in type's code ("i") gives that type ("int").
string demangle_type_name(array_const_ref<char> name);

namespace hidden {
// A new text holding the readable name of the type behind the run-time type information. The
// callers keep it for the rest of the process.
const string* new_readable_type_name(const std::type_info& type);
} // namespace hidden

namespace hidden {
template <class T> array_const_ref<char> decoded_type_name() {
    // Never freed: names are asked for until the last static object is gone.
    static const string* const name = new_readable_type_name(typeid(T));
    return name->view();
}
} // namespace hidden

// The readable name of T (cv-qualifiers and references dropped), for messages; decoded once per type.
// The text lives until the process ends. Any thread.
template <class T> array_const_ref<char> type_name_of() {
    return hidden::decoded_type_name<std::remove_cvref_t<T>>();
}

} // namespace krel
