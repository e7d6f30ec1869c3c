#pragma once

// What the built-in filter families share. Private to the krel_actl_filters_*.cpp sources, each of which
// defines its family's registration function (krel_actl_filter_table.h).
//
// Every built-in is a plain function of the filter shape (input, arguments) -> new value. A failure the
// filter detects itself is a `krel::actl::filter_exception` with the filter's message and no location; the
// evaluator adds the filter's name and the call's position.

#include "krel_actl.h"
#include "krel_actl_filter_table.h"
#include "krel_array.h"
#include "krel_json2.h"
#include "krel_stable_array.h"

#include <cstdint>
#include <utility>

namespace krel::actl::hidden {

using builtin_filter_fn = json2::object (*)(const json2::object& input,
                                            const array<json2::object>& arguments);

struct builtin_filter {
    const char* name;
    builtin_filter_fn function;
};

// Insert-or-replace of each entry under its name.
template <std::size_t N> void add_filters(filter_table& table, const builtin_filter (&filters)[N]) {
    for (const builtin_filter& f : filters)
        add_filter(table, array_const_ref<char>(f.name), filter_function(f.function));
}

// Throws the filter's own failure.
[[noreturn]] inline void fail(const char* message) {
    throw filter_exception(array_const_ref<char>(message));
}

// A string value holding the text, which it takes over without copying the bytes.
inline json2::object string_value(string&& text) {
    return json2::object(stable_array<char>(std::move(text)));
}

} // namespace krel::actl::hidden
