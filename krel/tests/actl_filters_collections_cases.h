/*
 * Pairs small templates and JSON inputs with the exact text or error that the collection filters
 * must produce. Each table function builds its cases afresh from call, which makes the template,
 * and root, which makes the input, so the tables share no state and can be run alone or in any
 * order. Many rows pin down more than a result: they fix which check comes first when an input has
 * two faults, and how element kinds affect equality and order. The function all gathers the tables
 * into one list for callers that want every case.
 */
#pragma once

// Collection filters, as template tables.
// The tables are shared by the tests and by the fuzz target's seed corpus.

#include "actl_filters_test_cases.h"

#include <string>
#include <vector>

namespace actl_test::collections {

// The suffix is pasted straight after $!.v, so it must bring its own leading operator: "!.keys()"
// becomes {{ print $!.v!.keys() }}. Arguments inside the suffix may refer to the root again, as in
// "!.merge($!.v)".
inline std::string call(const std::string& suffix) {
    return "{{ print $!.v" + suffix + " }}";
}

// The value goes in as raw JSON, without quoting or escaping, so a text must carry its own quotes:
// R"("abc")" gives {"v": "abc"}.
inline std::string root(const std::string& json_value) {
    return "{\"v\": " + json_value + "}";
}

// Arrays count only their top-level elements, so [1, [2, 3], 4] gives 3, and objects count their
// keys. Texts count bytes, not characters: "é" takes two bytes in UTF-8 and gives 2. A number or
// null is an error, not length 0.
inline std::vector<filter_case> length() {
    return {
        out(call("!.length()"), root("[1, [2, 3], 4]"), "3"),
        out(call("!.length()"), root("{}"), "0"),
        out(call("!.length()"), root(R"({"a": 1, "b": 2})"), "2"),
        out(call("!.length()"), root(R"("é")"), "2"),
        out(call("!.length()"), root(R"("")"), "0"),
        filter_error(call("!.length()"), root("1"), "length",
                     "Expected JSON array, object or string for length", 14),
        filter_error(call("!.length()"), root("null"), "length",
                     "Expected JSON array, object or string for length", 14),
    };
}

// The input's kind decides how the argument is read. In a text, 1.5 is searched for as "1.5e0", so
// "1.5" does not hold it but "x1.5e0" does; an empty argument is found in "abc" yet not in an
// empty text. In an array the kinds must match, so 2.0 is not found in [1, 2]. A missing argument
// is worded differently for objects than for texts and arrays, so the message also shows which
// path ran.
inline std::vector<filter_case> contains_and_has_key() {
    return {
        // A number argument is looked for as the formatter writes it: doubles in exponent form.
        out(call("!.contains(5)"), root(R"("a5b")"), "true"),
        out(call("!.contains(-3)"), root(R"("x-3")"), "true"),
        out(call("!.contains(1.5)"), root(R"("1.5")"), "false"),
        out(call("!.contains(1.5)"), root(R"("x1.5e0")"), "true"),
        out(call("!.contains(\"bc\")"), root(R"("abc")"), "true"),
        out(call("!.contains(\"cb\")"), root(R"("abc")"), "false"),
        out(call("!.contains(\"\")"), root(R"("abc")"), "true"),
        out(call("!.contains(\"\")"), root(R"("")"), "false"),
        filter_error(call("!.contains(true)"), root(R"("abc")"), "contains",
                     "Expected string, integer or double argument for contains", 14),
        filter_error(call("!.contains()"), root(R"("abc")"), "contains", "Expected 1 argument for contains",
                     14),
        // Arrays: same kind and equal content.
        out(call("!.contains(2)"), root("[1, 2]"), "true"),
        out(call("!.contains(2.0)"), root("[1, 2]"), "false"),
        out(call("!.contains($!.v![0])"), root(R"([[1, {"a": null}], 3])"), "true"),
        out(call("!.contains(null)"), root("[1, null]"), "true"),
        filter_error(call("!.contains()"), root("[]"), "contains", "Expected 1 argument for contains", 14),
        // Dicts: whether the key exists, read as has_key reads it.
        out(call("!.contains(\"a\")"), root(R"({"a": null})"), "true"),
        out(call("!.contains(\"b\")"), root(R"({"a": null})"), "false"),
        reader_error(call("!.contains(1)"), root(R"({"a": null})"),
                     "Expected one of: [string], but was: int"),
        filter_error(call("!.contains()"), root("{}"), "contains",
                     "Expected at least '1' arguments, found: '0'", 14),
        filter_error(call("!.contains(\"a\")"), root("1"), "contains",
                     "Expected JSON string, array or object for contains", 14),
        filter_error(call("!.contains(1, 2)"), root("[1]"), "contains",
                     "Unexpected arguments. Expected 1, found: 2", 14),

        out(call("!.has_key(\"a\")"), root(R"({"a": 1})"), "true"),
        out(call("!.has_key(\"A\")"), root(R"({"a": 1})"), "false"),
        filter_error(call("!.has_key(\"a\")"), root("5"), "has_key", "Expected JSON object for has_key", 14),
        // The key is read before the input's kind is tested.
        filter_error(call("!.has_key()"), root("5"), "has_key", "Expected at least '1' arguments, found: '0'",
                     14),
    };
}

// Results follow key order, not the order in the input: {"b": 1, "a": [2]} gives the values
// [[2],1] because "a" comes first. In merge the argument wins on a shared key, so b becomes 3, and
// the merge is shallow: {"x": 1} under "a" is replaced whole by {"y": 2}. With both sides arrays,
// the error names the input, which is therefore tested before the argument.
inline std::vector<filter_case> keys_values_and_merge() {
    return {
        out(call("!.keys()"), root(R"({"b": 1, "a": 2})"), R"(["a","b"])"),
        out(call("!.keys()"), root("{}"), "[]"),
        filter_error(call("!.keys()"), root("[]"), "keys", "Expected JSON object for keys", 14),
        out(call("!.values()"), root(R"({"b": 1, "a": [2]})"), "[[2],1]"),
        filter_error(call("!.values()"), root(R"("x")"), "values", "Expected JSON object for values", 14),

        out("{{ print $!.v!.merge($!.w) }}", R"({"v": {"a": 1, "b": 2}, "w": {"b": 3, "c": 4}})",
            R"({"a":1,"b":3,"c":4})"),
        out("{{ print $!.v!.merge($!.w) }}", R"({"v": {"m": 1}, "w": {"a": 2, "z": 3}})",
            R"({"a":2,"m":1,"z":3})"),
        out("{{ print $!.v!.merge($!.w) }}", R"({"v": {"a": {"x": 1}}, "w": {"a": {"y": 2}}})",
            R"({"a":{"y":2}})"),
        out("{{ print $!.v!.merge($!.w) }}", R"({"v": {}, "w": {}})", "{}"),
        filter_error(call("!.merge($!.v)"), root("[]"), "merge", "Expected JSON object for merge input", 14),
        filter_error(call("!.merge()"), root("{}"), "merge", "Expected 1 argument for merge", 14),
        filter_error(call("!.merge(1)"), root("{}"), "merge", "Expected JSON object for merge argument", 14),
    };
}

// The two filters differ in how they take an array: append adds each argument as one element, so
// [2] stays nested in [1,2,[2]], while concat joins the elements of its arguments on, giving
// [1,2,3,4]. Passing the input as its own argument must work too and gives [1,1].
inline std::vector<filter_case> append_concat_reversed() {
    // One root serves most rows, so a change to any member alters several expected results; s must
    // stay a text because it provides the wrong input kind.
    const std::string arrays = R"({"v": [1], "a": [2], "b": [3, 4], "s": "x"})";
    return {
        out(call("!.append(2, $!.a)"), arrays, "[1,2,[2]]"),
        out(call("!.append(null)"), arrays, "[1,null]"),
        filter_error(call("!.append()"), arrays, "append", "Expected 1 argument for append", 14),
        // The input's kind is tested before the argument count.
        filter_error("{{ print $!.s!.append() }}", arrays, "append", "Expected JSON array for append", 14),
        out(call("!.concat($!.a, $!.b)"), arrays, "[1,2,3,4]"),
        out(call("!.concat($!.v)"), arrays, "[1,1]"),
        filter_error(call("!.concat(1)"), arrays, "concat", "Expected JSON array for concat argument", 14),
        filter_error(call("!.concat($!.a, 1)"), arrays, "concat", "Expected JSON array for concat argument",
                     14),
        filter_error(call("!.concat()"), arrays, "concat", "Expected 1 argument for append", 14),
        filter_error("{{ print $!.s!.concat() }}", arrays, "concat", "Expected JSON array for concat", 14),
        out(call("!.reversed()"), root(R"([1, "a", [2]])"), R"([[2],"a",1])"),
        out(call("!.reversed()"), root("[]"), "[]"),
        filter_error(call("!.reversed()"), root("{}"), "reversed", "Expected JSON array for reversing", 14),
    };
}

// The result comes back in sorted order, not in order of first appearance. Kind is part of
// equality, so 1 and 1.0 both stay. In the logarithm row, [1, 1] gains two not-a-number doubles;
// the ones collapse to a single element and the length is 1 + 2 = 3.
inline std::vector<filter_case> unique() {
    return {
        // Sorted by kind (dict, array, string, int, double, bool, null), then by content.
        out(call("!.unique()"), root(R"([3, 1, 3, "a", 1.0])"), R"(["a",1,3,1.0e0])"),
        out(call("!.unique()"),
            root(R"([null, [1], true, {"a": 1}, [1], false, {"a": 1}, true, null, "b", "a", "b"])"),
            R"([{"a":1},[1],"a","b",false,true,null])"),
        out(call("!.unique()"), root("[]"), "[]"),
        // A not-a-number double equals nothing, so each one stays.
        out("{{ print $!.v!.append($!.n!.log(), $!.n!.log())!.unique()!.length() }}",
            R"({"v": [1, 1], "n": -1})", "3"),
        filter_error(call("!.unique()"), root(R"("x")"), "unique", "Expected JSON array for unique", 14),
    };
}

// Text elements are joined without quotes, but other kinds are written as JSON, so a text nested
// in an object keeps its quotes and escapes. Without an argument the separator is empty, and an
// empty array gives an empty text.
inline std::vector<filter_case> join() {
    return {
        out(call("!.join(\"-\")"), root(R"(["a", 1, null, [2]])"), "a-1-null-[2]"),
        out(call("!.join()"), root(R"(["a", 1, null, [2]])"), "a1null[2]"),
        out(call("!.join(\", \")"), root(R"([{"k": "v\""}, 2.5, true])"), R"({"k":"v\""}, 2.5e0, true)"),
        out(call("!.join(\"-\")"), root("[]"), ""),
        // The separator is read before the input's kind is tested.
        reader_error(call("!.join(1)"), root("5"), "Expected one of: [string], but was: int"),
        filter_error(call("!.join(\"-\")"), root("5"), "join", "Expected JSON array for joining", 14),
    };
}

// Every table above, in order.
inline std::vector<filter_case> all() {
    std::vector<filter_case> cases;
    // The braced list deduces one function pointer type, so each table must take no arguments and
    // return the same vector type. A new table has to be added here too, or all leaves it out.
    for (auto table :
         {&length, &contains_and_has_key, &keys_values_and_merge, &append_concat_reversed, &unique, &join}) {
        // The vector returned by table() lives until the loop ends, so its cases can be moved out
        // rather than copied.
        for (filter_case& c : table())
            cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace actl_test::collections
