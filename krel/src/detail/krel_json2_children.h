#pragma once

// The children of a second-model JSON value by index: the elements of an array, the members' values of a
// dictionary in key order. Shared by the model's own walks and the path queries.

#include "krel_json2.h"

#include <cstdint>

namespace krel::json2::hidden {

// The number of elements or members; 0 for a value that is no container.
inline std::int32_t child_count(const object& v) noexcept {
    if (v.index() == object::array_tag)
        return v.get<object::array_tag>().size();
    if (v.index() == object::dict_tag)
        return v.get<object::dict_tag>().size();
    return 0;
}

// Child i of a container, i below child_count.
inline object& child(object& v, std::int32_t i) noexcept {
    if (v.index() == object::array_tag)
        return v.get<object::array_tag>()[i];
    return v.get<object::dict_tag>().entry_at(i).second;
}

inline const object& child(const object& v, std::int32_t i) noexcept {
    if (v.index() == object::array_tag)
        return v.get<object::array_tag>()[i];
    return v.get<object::dict_tag>().entry_at(i).second;
}

} // namespace krel::json2::hidden
