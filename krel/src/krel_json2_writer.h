#pragma once

// The JSON text writer shared by both JSON models.
//
// Appends the JSON text of a value, array or dictionary of either model to a string, compact (no white
// space at all) or indented (each element or member on a line of its own, `width` spaces a level, ": "
// between key and value, closers on a line of their own at their opener's indentation, and a final line
// feed after a top-level container; a top-level scalar gets none). Dictionary members are written in key
// order, array elements in index order.
//
// Every scalar and every dictionary key goes through one of five replaceable callbacks, so a caller can
// change how one kind of value is written without touching the layout. The defaults write standard JSON:
// "null", "true"/"false", integers in decimal, doubles with the shortest digits that read back as the same
// double (exponent form, 2.5e0), strings quoted and escaped. A double without JSON form (NaN, infinities)
// is written as null, so a stored document always reads back.
//
// The writer walks containers with an explicit work list: any depth is written without growing the native
// stack. It keeps no state between calls; errors are only those of the callbacks (an empty callback raises
// `krel::general_exception` "this->_fun == nullptr") and of a string past its capacity limit.

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_json.h"
#include "krel_json2.h"

#include <cstddef>
#include <cstdint>

namespace krel::json2 {

struct concrete_type_formatters {
    krel::callback<krel::string&(krel::string&, std::nullptr_t)> null_formatter;
    krel::callback<krel::string&(krel::string&, bool)> bool_formatter;
    krel::callback<krel::string&(krel::string&, double)> double_formatter;
    krel::callback<krel::string&(krel::string&, std::int64_t)> int_formatter;
    krel::callback<krel::string&(krel::string&, krel::array_const_ref<char>)> string_formatter;

    // A new set of the five default callbacks.
    static concrete_type_formatters default_instance();
};

struct format_options {
    // Compact output with the default formatters.
    format_options();
    // Width 2 when the style is exactly "pretty" (case-sensitive), else 0; the default formatters.
    explicit format_options(krel::array_const_ref<char> style);

    std::int32_t width = 0; // spaces per indentation level; 0 = compact
    concrete_type_formatters formatters;
};

// Each appends the text of the value at nesting `depth` (0 at the top) and returns the output.
krel::string& format(krel::string& out, const object& value, const format_options& options,
                     std::int32_t depth = 0);
krel::string& format_array(krel::string& out, const krel::array<object>& value, const format_options& options,
                           std::int32_t depth = 0);
krel::string& format_dictionary(krel::string& out, const dictionary& value, const format_options& options,
                                std::int32_t depth = 0);

krel::string& format_json_object(krel::string& out, const krel::json::object& value,
                                 const format_options& options, std::int32_t depth = 0);
krel::string& format_json_array(krel::string& out, const krel::json::array& value,
                                const format_options& options, std::int32_t depth = 0);
krel::string& format_json_dict(krel::string& out, const krel::json::dict& value,
                               const format_options& options, std::int32_t depth = 0);

// Appends the text escaped for the inside of a JSON string (no quotation marks): backslash escapes for
// backspace, tab, line feed, form feed, carriage return, quotation mark and backslash; "\u00XX" (upper-case
// hexadecimal) for the other bytes below 0x20; every other byte unchanged ("/", 0x7F and UTF-8 included).
krel::string& append_escaped(krel::string& out, krel::array_const_ref<char> text);

} // namespace krel::json2
