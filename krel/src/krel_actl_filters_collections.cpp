// Filters that measure, search, take apart and build arrays and dicts. Every array or dict they return is
// new and holds copies.

#include "detail/krel_actl_builtin_filters.h"

#include "krel_actl_readers.h"
#include "krel_formatter.h"
#include "krel_json2_writer.h"

#include <algorithm>
#include <compare>
#include <string_view>
#include <vector>

namespace krel::actl {

namespace {

using hidden::add_filters;
using hidden::builtin_filter;
using hidden::fail;
using hidden::string_value;

using object = json2::object;
using arguments_t = array<object>;

// The view does not own the bytes, so it is valid only as long as the text it was made from.
std::string_view sv(array_const_ref<char> text) noexcept {
    return std::string_view(text);
}

// A string is measured in bytes, so a character that UTF-8 encodes in two bytes counts as 2.
// Numbers, bools and null have no length and are refused.
object length(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    switch (input.kind()) {
    case object::array_tag:
        return input.get<object::array_tag>().size();
    case object::dict_tag:
        return input.get<object::dict_tag>().size();
    case object::string_tag:
        return input.get<object::string_tag>().size();
    default:
        fail("Expected JSON array, object or string for length");
    }
}

// The key is read before the input's kind is checked, so when both are wrong the key's failure is
// the one reported.
object has_key(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const array_const_ref<char> key = read_string_argument_ref(arguments, 0);
    if (!input.is_dict())
        fail("Expected JSON object for has_key");
    return input.get<object::dict_tag>().find(key) != nullptr;
}

// What is searched depends on the input's kind: a string for a substring, a dict for a key, an
// array for an equal element.
object contains(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    switch (input.kind()) {
    case object::string_tag: {
        if (arguments.empty())
            fail("Expected 1 argument for contains");
        const object& argument = arguments[0];
        // A number is searched for by its formatted text, so the int 42 is found in "a42b".
        string needle;
        if (argument.is_string())
            needle.append(argument.get<object::string_tag>().view());
        else if (argument.is_int())
            format(needle, "%{}", argument.get<object::int_tag>());
        else if (argument.is_double())
            format(needle, "%{}", argument.get<object::double_tag>());
        else
            fail("Expected string, integer or double argument for contains");
        const std::string_view text = sv(input.get<object::string_tag>().view());
        // Decided apart because find reports position 0 for an empty needle even in an empty text.
        // Here an empty text contains nothing, and any other text contains the empty needle.
        if (needle.empty())
            return !text.empty();
        return text.find(sv(needle)) != std::string_view::npos;
    }
    case object::dict_tag:
        // has_key reads the argument itself, which is why this case has no check for a missing
        // one.
        return has_key(input, arguments);
    case object::array_tag: {
        if (arguments.empty())
            fail("Expected 1 argument for contains");
        for (const object& element : input.get<object::array_tag>()) {
            // This is plain value equality, not the ranking that unique uses, so a NaN argument is
            // not found even in an array that holds a NaN.
            if (element == arguments[0])
                return true;
        }
        return false;
    }
    default:
        fail("Expected JSON string, array or object for contains");
    }
}

// Members are stored sorted by key, so the names come out in that order and not in the order they
// were written.
object keys(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (!input.is_dict())
        fail("Expected JSON object for keys");
    const json2::dictionary& members = input.get<object::dict_tag>();
    array<object> out;
    out.reserve(members.size());
    for (const auto& member : members)
        out.emplace_back(member.first);
    return object(std::move(out));
}

// Walks the members in the same order as keys, so position i here belongs to position i there.
object values(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (!input.is_dict())
        fail("Expected JSON object for values");
    const json2::dictionary& members = input.get<object::dict_tag>();
    array<object> out;
    out.reserve(members.size());
    for (const auto& member : members)
        out.push_back(member.second);
    return object(std::move(out));
}

// The merge is shallow: under a shared key the argument's value replaces the input's whole value,
// even when both are dicts. Merging {"b": 3, "c": 4} into {"a": 1, "b": 2} gives {"a": 1, "b": 3,
// "c": 4}.
object merge(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    if (!input.is_dict())
        fail("Expected JSON object for merge input");
    if (arguments.empty())
        fail("Expected 1 argument for merge");
    if (!arguments[0].is_dict())
        fail("Expected JSON object for merge argument");
    // Both member lists are sorted by key: one pass takes each key once, the argument's value winning.
    const json2::dictionary& left = input.get<object::dict_tag>();
    const json2::dictionary& right = arguments[0].get<object::dict_tag>();
    json2::dictionary out;
    // This is the upper bound, reached when the two dicts share no key.
    out.reserve(left.size() + right.size());
    const auto* a = left.begin();
    const auto* b = right.begin();
    while (a != left.end() || b != right.end()) {
        int order;
        // A side that has run out counts as the greater one, so the rest of the other side is
        // drained and an end pointer is never dereferenced.
        if (a == left.end())
            order = 1;
        else if (b == right.end())
            order = -1;
        else
            order = compare(a->first.view(), b->first.view());
        if (order < 0) {
            // The smaller head goes first and a shared key goes out once, so append_sorted
            // receives strictly ascending keys. Any change to this loop must keep that order.
            out.append_sorted({a->first, a->second});
            ++a;
        } else {
            out.append_sorted({b->first, b->second});
            ++b;
            // The input's member under the same key is skipped here. Without this step it would
            // come out in the next round as a second entry with the same key.
            if (order == 0)
                ++a;
        }
    }
    return object(std::move(out));
}

// The result refers into the input and must not outlive it. The caller supplies the message, so
// each filter reports the failure in its own words.
const array<object>& array_input(const object& input, const char* not_array) {
    if (!input.is_array())
        fail(not_array);
    return input.get<object::array_tag>();
}

// Takes any number of arguments and adds each as one element, so an array argument stays nested:
// [1] with the arguments 2 and [3] gives [1, 2, [3]].
object append(const object& input, const arguments_t& arguments) {
    const array<object>& elements = array_input(input, "Expected JSON array for append");
    if (arguments.empty())
        fail("Expected 1 argument for append");
    array<object> out;
    out.reserve(elements.size() + arguments.size());
    out.append(elements.view());
    out.append(arguments.view());
    return object(std::move(out));
}

// Joins the elements of the arguments, opening one level of array: [1] with the arguments [2] and
// [3, [4]] gives [1, 2, 3, [4]].
object concat(const object& input, const arguments_t& arguments) {
    const array<object>& elements = array_input(input, "Expected JSON array for concat");
    if (arguments.empty())
        fail("Expected 1 argument for append");
    // Summed in 64 bits because several 32-bit sizes together can exceed 32 bits. The same loop
    // proves that every argument is an array, which the copying loop below relies on.
    std::int64_t total = elements.size();
    for (const object& argument : arguments) {
        if (!argument.is_array())
            fail("Expected JSON array for concat argument");
        total += argument.get<object::array_tag>().size();
    }
    array<object> out;
    // The reservation only saves regrowth. The test keeps the narrowing cast from being reached
    // with a total that does not fit.
    if (total <= array<object>::capacity_limit())
        out.reserve(static_cast<std::int32_t>(total));
    out.append(elements.view());
    for (const object& argument : arguments)
        out.append(argument.get<object::array_tag>().view());
    return object(std::move(out));
}

object reversed(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array<object>& elements = array_input(input, "Expected JSON array for reversing");
    array<object> out;
    out.reserve(elements.size());
    // The test compares before it decrements, so the body sees size - 1 down to 0 and does not run
    // for an empty array.
    for (std::int32_t i = elements.size(); i-- > 0;)
        out.push_back(elements[i]);
    return object(std::move(out));
}

// The value order with a place for not-a-number doubles: after every other double, equal to each other.
// Where the value order is defined this is the same order; it only fills in the unordered cases, which
// are rare, so the common path stays the value order's own (which never recurses without bound).
int total_compare(const object& a, const object& b);

// Called only for pairs the value order leaves unordered. For [NaN, 2] and [NaN, 1] the first
// elements rank equal, so the second ones decide and the result is 1.
int total_compare_nan_aware(const object& a, const object& b) {
    if (a.kind() != b.kind())
        return a.kind() < b.kind() ? -1 : 1;
    switch (a.kind()) {
    case object::double_tag: {
        const double x = a.get<object::double_tag>();
        const double y = b.get<object::double_tag>();
        const bool x_nan = x != x;
        const bool y_nan = y != y;
        if (x_nan || y_nan)
            return x_nan == y_nan ? 0 : (x_nan ? 1 : -1);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    case object::array_tag: {
        const array<object>& x = a.get<object::array_tag>();
        const array<object>& y = b.get<object::array_tag>();
        for (std::int32_t i = 0; i < x.size() && i < y.size(); ++i) {
            // Goes back through total_compare, so a nested pair without a NaN is settled by the
            // value order and only pairs left unordered are taken apart here.
            if (const int r = total_compare(x[i], y[i]))
                return r;
        }
        return x.size() < y.size() ? -1 : (y.size() < x.size() ? 1 : 0);
    }
    case object::dict_tag: {
        const json2::dictionary& x = a.get<object::dict_tag>();
        const json2::dictionary& y = b.get<object::dict_tag>();
        for (std::int32_t i = 0; i < x.size() && i < y.size(); ++i) {
            // Dicts are compared as sorted member lists, at each position the key and then the
            // value. The sizes matter only when one list is a prefix of the other.
            if (const int r = compare(x.entry_at(i).first.view(), y.entry_at(i).first.view()))
                return r;
            if (const int r = total_compare(x.entry_at(i).second, y.entry_at(i).second))
                return r;
        }
        return x.size() < y.size() ? -1 : (y.size() < x.size() ? 1 : 0);
    }
    default:
        // Strings, ints, bools and nulls are always ordered.
        return 0;
    }
}

// Turns the partial order into -1, 0 or 1 for every pair. The sort in unique depends on this,
// since a comparison that leaves NaN unordered is not the strict weak ordering std::stable_sort
// requires.
int total_compare(const object& a, const object& b) {
    const std::partial_ordering r = a <=> b;
    if (r == std::partial_ordering::less)
        return -1;
    if (r == std::partial_ordering::greater)
        return 1;
    if (r == std::partial_ordering::equivalent)
        return 0;
    return total_compare_nan_aware(a, b);
}

// The result is in rank order, not input order: [3, 1, 3] gives [1, 3].
object unique(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array<object>& elements = array_input(input, "Expected JSON array for unique");
    // Sorted once (n log n, where inserting each element into a sorted result would move n^2 / 2 values),
    // stably, so that of equal elements the first one is kept. A value holding a NaN equals nothing, so it
    // always stays; such values are why one run of equal-ranking elements is checked in full.
    std::vector<std::int32_t> order(static_cast<std::size_t>(elements.size()));
    // Indices are sorted in place of the values, so an element is copied only once it is known to
    // stay.
    for (std::int32_t i = 0; i < elements.size(); ++i)
        order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&elements](std::int32_t a, std::int32_t b) {
        return total_compare(elements[a], elements[b]) < 0;
    });
    array<object> out;
    std::int32_t run_start = 0; // the first kept element of the current run of equal-ranking elements
    for (std::size_t k = 0; k < order.size(); ++k) {
        const object& element = elements[order[k]];
        // The kept elements are already in rank order, so only the last of them can show whether
        // this element continues the current run.
        if (out.empty() || total_compare(out[out.size() - 1], element) != 0) {
            run_start = out.size();
        } else {
            bool seen = false;
            // Equal rank is not yet equality. For [NaN, NaN, 1] the order is 1, NaN, NaN: the
            // first NaN starts a run at index 1, the second ranks equal but does not compare equal
            // to it, so all three stay.
            for (std::int32_t j = run_start; j < out.size() && !seen; ++j)
                seen = out[j] == element;
            if (seen)
                continue;
        }
        out.push_back(element);
    }
    return object(std::move(out));
}

// Strings go in as their bare bytes, everything else as JSON text: ["a", 1, true] joined with "-"
// gives a-1-true.
object join(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    array_const_ref<char> separator;
    if (!arguments.empty())
        separator = read_string_ref(arguments[0]);
    const array<object>& elements = array_input(input, "Expected JSON array for joining");
    const json2::format_options options;
    string out;
    for (std::int32_t i = 0; i < elements.size(); ++i) {
        // Written before every element but the first, so nothing trails the last one.
        if (i > 0)
            out.append(separator);
        const object& element = elements[i];
        if (element.is_string())
            out.append(element.get<object::string_tag>().view());
        else
            json2::format(out, element, options);
    }
    return string_value(std::move(out));
}

} // namespace

void add_collection_filters(filter_table& table) {
    // A function above becomes a built-in through its row here. The quoted name is the one
    // templates use.
    static constexpr builtin_filter filters[] = {
        {"length", length}, {"contains", contains}, {"join", join},     {"reversed", reversed},
        {"unique", unique}, {"append", append},     {"concat", concat}, {"has_key", has_key},
        {"keys", keys},     {"values", values},     {"merge", merge},
    };
    add_filters(table, filters);
}

} // namespace krel::actl
