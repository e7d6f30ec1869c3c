// Kind tests, JSON text in and out, and the boolean filters.

#include "detail/krel_actl_builtin_filters.h"

#include "krel_actl_readers.h"
#include "krel_json2_writer.h"

namespace krel::actl {

namespace {

using hidden::add_filters;
using hidden::builtin_filter;
using hidden::fail;
using hidden::string_value;

using object = json2::object;
using arguments_t = array<object>;

// The C library's isspace in the "C" locale.
bool is_c_space(char c) noexcept {
    // The range from tab to carriage return holds codes 9 to 13: tab, line feed, vertical tab,
    // form feed and carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Writes the value as JSON with the given width and trims white space from both ends.
object json_text(const object& value, std::int32_t width) {
    json2::format_options options;
    options.width = width;
    string text;
    json2::format(text, value, options);
    std::int32_t end = text.size();
    // The end is cut before the front, so text that is all white space leaves end at 0 and the
    // second loop does not run.
    while (end > 0 && is_c_space(text[end - 1]))
        --end;
    std::int32_t begin = 0;
    while (begin < end && is_c_space(text[begin]))
        ++begin;
    // With nothing to cut at the front, the buffer itself is shortened and moved into the result.
    // Otherwise the result is built from the kept part: for " 12\n" begin is 1 and end is 3, so
    // the two characters from offset 1 are taken.
    if (begin == 0) {
        text.erase_back(text.size() - end);
        return string_value(std::move(text));
    }
    return object(text.view().sub(begin, end - begin));
}

object is_array(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return input.is_array();
}

object is_dict(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return input.is_dict();
}

object is_string(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return input.is_string();
}

object is_number(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    // A number is held either as an integer or as a double, so both kinds count here, while is_int
    // and is_double accept one kind each.
    return input.is_int() || input.is_double();
}

object is_int(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return input.is_int();
}

object is_double(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return input.is_double();
}

object is_bool(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return input.is_bool();
}

// A string comes back as it is, without the quotes json_encode puts around it. Other values, null
// included, become compact JSON because the width is 0.
object to_string(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (input.is_string())
        return input;
    return json_text(input, 0);
}

object json_encode(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 2);
    const optional<bool> pretty = read_optional_bool_argument(arguments, 0);
    // The indentation matters only when the first argument is true: no arguments give width 0,
    // (true) gives 4, (true, 2) gives 2 and (false, 2) gives 0.
    std::int32_t indentation = 4;
    if (arguments.size() == 2)
        indentation = read_int(arguments[1]);
    // A negative indentation writes compact text, as 0 does.
    return json_text(input, pretty.has_value() && *pretty ? indentation : 0);
}

object json_decode(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array_const_ref<char> text = read_string_ref(input);
    object value;
    if (!object::parse(value, text))
        fail("Failed to parse string as JSON");
    return value;
}

object not_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    // There is no notion of truthiness here: null, 0 or an empty string is refused, not taken as
    // false. The same holds for then and then_or_else.
    if (!input.is_bool())
        fail("Expected JSON boolean for not");
    return !input.get<object::bool_tag>();
}

object then(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    if (!input.is_bool())
        fail("Expected JSON boolean for then");
    // A false input yields null before the argument is looked at, so a missing argument is
    // reported only for a true input.
    if (!input.get<object::bool_tag>())
        return object();
    if (arguments.empty())
        fail("Expected 1 argument for then");
    return arguments[0];
}

object then_or_else(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 2);
    if (!input.is_bool())
        fail("Expected JSON boolean for then_or_else");
    // Only the argument that is picked has to be present: with a single argument a true input
    // succeeds and a false one fails. Both arguments arrive as values, so they were evaluated
    // before the choice is made.
    if (input.get<object::bool_tag>()) {
        if (arguments.empty())
            fail("Expected 1 argument for then");
        return arguments[0];
    }
    if (arguments.size() < 2)
        fail("Expected 2 arguments for then_or_else");
    return arguments[1];
}

} // namespace

void add_type_filters(filter_table& table) {
    // Each row pairs the name the filter is registered under with its function. `not` is an
    // operator keyword in C++, which is why its function has a different name.
    static constexpr builtin_filter filters[] = {
        {"json_encode", json_encode},
        {"to_string", to_string},
        {"is_array", is_array},
        {"is_dict", is_dict},
        {"is_string", is_string},
        {"is_number", is_number},
        {"is_int", is_int},
        {"is_double", is_double},
        {"is_bool", is_bool},
        {"json_decode", json_decode},
        {"not", not_filter},
        {"then", then},
        {"then_or_else", then_or_else},
    };
    add_filters(table, filters);
}

} // namespace krel::actl
