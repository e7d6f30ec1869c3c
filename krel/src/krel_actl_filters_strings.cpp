// Filters over the bytes of a text. Positions and counts are byte offsets; UTF-8 is not decoded.
//
// The filters take positions and counts from templates, so every one is checked before it is used: a
// negative position or count, or an empty split separator, is the filter's own failure, never a read
// outside the text or a loop without end.

#include "detail/krel_actl_builtin_filters.h"

#include "krel_actl_readers.h"

#include <climits>
#include <cstring>
#include <string_view>

namespace krel::actl {

namespace {

using hidden::add_filters;
using hidden::builtin_filter;
using hidden::fail;
using hidden::string_value;

using object = json2::object;
using arguments_t = array<object>;

constexpr char default_trim_set[] = " \n\t\r";

std::string_view sv(array_const_ref<char> text) noexcept {
    return std::string_view(text);
}

char upper_byte(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool in_set(array_const_ref<char> set, char c) noexcept {
    return set.size() > 0 && std::memchr(set.data(), c, static_cast<std::size_t>(set.size())) != nullptr;
}

// The trim set: argument 0 when given, else the default; read before the input.
array_const_ref<char> trim_set(const arguments_t& arguments) {
    if (arguments.empty())
        return array_const_ref<char>(default_trim_set, sizeof default_trim_set - 1);
    return read_string_ref(arguments[0]);
}

object trimmed(array_const_ref<char> text, array_const_ref<char> set, bool start, bool end) {
    std::int32_t last = text.size();
    if (end) {
        while (last > 0 && in_set(set, text[last - 1]))
            --last;
    }
    std::int32_t first = 0;
    if (start) {
        while (first < last && in_set(set, text[first]))
            ++first;
    }
    return object(text.sub(first, last - first));
}

// A position or count from argument `index`, which must not be negative.
std::int32_t read_non_negative(const object& argument, const char* negative_message) {
    const std::int32_t n = read_int(argument);
    if (n < 0)
        fail(negative_message);
    return n;
}

object upper(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    string text = read_string(input);
    for (char& c : text)
        c = upper_byte(c);
    return string_value(std::move(text));
}

object lower(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return string_value(to_lower(read_string(input)));
}

object capitalize(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    string text = read_string(input);
    if (!text.empty())
        text[0] = upper_byte(text[0]);
    return string_value(std::move(text));
}

object trim(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const array_const_ref<char> set = trim_set(arguments);
    return trimmed(read_string_ref(input), set, true, true);
}

object trim_start(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const array_const_ref<char> set = trim_set(arguments);
    return trimmed(read_string_ref(input), set, true, false);
}

object trim_end(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const array_const_ref<char> set = trim_set(arguments);
    return trimmed(read_string_ref(input), set, false, true);
}

object starts_with(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const array_const_ref<char> prefix = read_string_argument_ref(arguments, 0);
    return sv(read_string_ref(input)).starts_with(sv(prefix));
}

object ends_with(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const array_const_ref<char> suffix = read_string_argument_ref(arguments, 0);
    return sv(read_string_ref(input)).ends_with(sv(suffix));
}

object index_of(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 2);
    const array_const_ref<char> needle = read_string_argument_ref(arguments, 0);
    std::int32_t start = 0;
    if (arguments.size() == 2)
        start = read_non_negative(arguments[1], "Expected non-negative start index for index_of");
    const std::string_view text = sv(read_string_ref(input));
    const std::size_t from = static_cast<std::size_t>(start);
    if (needle.empty())
        return from < text.size() ? start : -1;
    if (from > text.size())
        return -1;
    const std::size_t found = text.find(sv(needle), from);
    return found == std::string_view::npos ? -1 : static_cast<std::int64_t>(found);
}

object last_index_of(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 2);
    const array_const_ref<char> needle = read_string_argument_ref(arguments, 0);
    std::int32_t left_out = 0;
    if (arguments.size() == 2)
        left_out = read_non_negative(arguments[1], "Expected non-negative end offset for last_index_of");
    const std::string_view text = sv(read_string_ref(input));
    // The searched part is the text less `left_out` bytes at its end; past the start it is nothing.
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    const std::int64_t width = length - left_out;
    if (needle.empty()) {
        // The empty needle is found at the last byte of the searched part (or at 0 when that part holds
        // fewer than two bytes), as long as that position lies inside the text.
        const std::int64_t at = width < 2 ? 0 : width - 1;
        return left_out + at < length ? at : -1;
    }
    if (width < needle.size())
        return -1;
    const std::size_t found = text.substr(0, static_cast<std::size_t>(width)).rfind(sv(needle));
    return found == std::string_view::npos ? -1 : static_cast<std::int64_t>(found);
}

object substring(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 2);
    const array_const_ref<char> text = read_string_ref(input);
    if (arguments.empty()) {
        // Reported as the argument readers report a missing argument.
        read_string_argument_ref(arguments, 0);
    }
    const std::int32_t start =
        read_non_negative(arguments[0], "Expected non-negative start index for substring");
    if (start >= text.size())
        return object(array_const_ref<char>());
    std::int32_t count = text.size() - start;
    if (arguments.size() == 2) {
        const std::int32_t most =
            read_non_negative(arguments[1], "Expected non-negative count for substring");
        if (most < count)
            count = most;
    }
    return object(text.sub(start, count));
}

object replace(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 3);
    const array_const_ref<char> text = read_string_ref(input);
    const array_const_ref<char> search = read_string_argument_ref(arguments, 0);
    const array_const_ref<char> replacement = read_string_argument_ref(arguments, 1);
    std::int32_t most = INT32_MAX;
    if (arguments.size() == 3)
        most = read_int(arguments[2]);
    if (search.empty() || text.empty() || most <= 0)
        return input;
    // The result is built left to right: each match is found in the original text after the previous one,
    // so a replacement is never searched again and one that holds the search text cannot loop.
    const std::string_view haystack = sv(text);
    string out;
    std::size_t pos = 0;
    while (most > 0 && pos < haystack.size()) {
        const std::size_t found = haystack.find(sv(search), pos);
        if (found == std::string_view::npos)
            break;
        out.append(text.sub(static_cast<std::int32_t>(pos), static_cast<std::int32_t>(found - pos)));
        out.append(replacement);
        pos = found + static_cast<std::size_t>(search.size());
        --most;
    }
    out.append(text.sub(static_cast<std::int32_t>(pos)));
    return string_value(std::move(out));
}

object split(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const std::string_view text = sv(read_string_ref(input));
    const array_const_ref<char> separator = read_string_argument_ref(arguments, 0);
    // An empty separator occurs everywhere and never moves the scan on.
    if (separator.empty())
        fail("Expected non-empty separator for split");
    array<object> pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t found = text.find(sv(separator), begin);
        const std::size_t end = found == std::string_view::npos ? text.size() : found;
        pieces.emplace_back(
            array_const_ref<char>(text.data() + begin, static_cast<std::int32_t>(end - begin)));
        if (found == std::string_view::npos)
            break;
        begin = found + static_cast<std::size_t>(separator.size());
    }
    return object(std::move(pieces));
}

} // namespace

void add_string_filters(filter_table& table) {
    static constexpr builtin_filter filters[] = {
        {"upper", upper},           {"lower", lower},       {"trim", trim},
        {"trim_start", trim_start}, {"trim_end", trim_end}, {"starts_with", starts_with},
        {"ends_with", ends_with},   {"index_of", index_of}, {"last_index_of", last_index_of},
        {"substring", substring},   {"replace", replace},   {"split", split},
        {"capitalize", capitalize},
    };
    add_filters(table, filters);
}

} // namespace krel::actl
