#pragma once

// The byte-wise string filters, as template tables.
// The tables are shared by the tests and by the fuzz target's seed corpus.

#include "actl_filters_test_cases.h"

#include <string>
#include <vector>

namespace actl_test::strings {

// Prints the root member v piped through the filter call `suffix`; the call's "!." is at column 14.
inline std::string call(const std::string& suffix) {
    return "{{ print $!.v" + suffix + " }}";
}

inline std::string root(const std::string& json_value) {
    return "{\"v\": " + json_value + "}";
}

inline std::vector<filter_case> case_mapping() {
    return {
        // Only ASCII letters change; the bytes of "é" and "À" stay as they are.
        out(call("!.upper()"), root(R"("abc Déf 09_z")"), "ABC DéF 09_Z"),
        out(call("!.lower()"), root(R"("ABC ÀÉ x@[")"), "abc ÀÉ x@["),
        out(call("!.capitalize()"), root(R"("hello wORLD")"), "Hello wORLD"),
        out(call("!.capitalize()"), root(R"("")"), ""),
        out(call("!.capitalize()"), root(R"("9ab")"), "9ab"),
        out(call("!.capitalize()"), root(R"("élan")"), "élan"),
        reader_error(call("!.upper()"), root("1"), "Expected one of: [string], but was: int"),
        reader_error("{{ print lower() }}", "{}", "Expected one of: [string], but was: null"),
        filter_error(call("!.capitalize(1)"), root(R"("a")"), "capitalize",
                     "Unexpected arguments. Expected 0, found: 1", 14),
    };
}

inline std::vector<filter_case> trimming() {
    return {
        // The default set is space, line feed, tab and carriage return: a vertical tab stays.
        out(call("!.trim()"), root(R"("\u000b  a b \t\r\n")"), "\v  a b"),
        out(call("!.trim()"), root(R"(" \n\t\ra b\r\t\n ")"), "a b"),
        out(call("!.trim_start()"), root(R"("  a  ")"), "a  "),
        out(call("!.trim_end()"), root(R"("  a  ")"), "  a"),
        out(call("!.trim(\"xy\")"), root(R"("xyaxbyx")"), "axb"),
        out(call("!.trim_start(\"xy\")"), root(R"("xyaxbyx")"), "axbyx"),
        out(call("!.trim_end(\"xy\")"), root(R"("xyaxbyx")"), "xyaxb"),
        out(call("!.trim(\"\")"), root(R"(" a ")"), " a "),
        out(call("!.trim(\"a\")"), root(R"("aaaa")"), ""),
        out(call("!.trim()"), root(R"("")"), ""),
        // The set is read before the input, so a bad set is reported first.
        reader_error(call("!.trim(1)"), root("null"), "Expected one of: [string], but was: int"),
        reader_error(call("!.trim_end()"), root("null"), "Expected one of: [string], but was: null"),
        filter_error(call("!.trim(\"a\", \"b\")"), root(R"("a")"), "trim",
                     "Unexpected arguments. Expected 1, found: 2", 14),
    };
}

inline std::vector<filter_case> prefix_and_suffix() {
    return {
        out(call("!.starts_with(\"ab\")"), root(R"("abc")"), "true"),
        out(call("!.starts_with(\"bc\")"), root(R"("abc")"), "false"),
        out(call("!.starts_with(\"abcd\")"), root(R"("abc")"), "false"),
        out(call("!.starts_with(\"\")"), root(R"("")"), "true"),
        out(call("!.ends_with(\"bc\")"), root(R"("abc")"), "true"),
        out(call("!.ends_with(\"ab\")"), root(R"("abc")"), "false"),
        out(call("!.ends_with(\"xabc\")"), root(R"("abc")"), "false"),
        out(call("!.ends_with(\"\")"), root(R"("")"), "true"),
        filter_error(call("!.starts_with()"), root(R"("abc")"), "starts_with",
                     "Expected at least '1' arguments, found: '0'", 14),
        // The argument is read before the input.
        reader_error(call("!.ends_with(1)"), root("null"), "Expected one of: [string], but was: int"),
        reader_error(call("!.ends_with(\"a\")"), root("null"), "Expected one of: [string], but was: null"),
    };
}

inline std::vector<filter_case> index_of() {
    return {
        out(call("!.index_of(\"\")"), root(R"("abc")"), "0"),
        out(call("!.index_of(\"\", 1)"), root(R"("abc")"), "1"),
        out(call("!.index_of(\"\", 3)"), root(R"("abc")"), "-1"),
        out(call("!.index_of(\"\")"), root(R"("")"), "-1"),
        out(call("!.index_of(\"c\")"), root(R"("abcabc")"), "2"),
        out(call("!.index_of(\"c\", 3)"), root(R"("abcabc")"), "5"),
        out(call("!.index_of(\"c\", 6)"), root(R"("abcabc")"), "-1"),
        out(call("!.index_of(\"bc\", 100)"), root(R"("abcabc")"), "-1"),
        out(call("!.index_of(\"abcd\")"), root(R"("abc")"), "-1"),
        out(call("!.index_of(\"\u00e9\")"), root(R"("aé")"), "1"),
        // A start before the text would search bytes that are not there.
        filter_error(call("!.index_of(\"a\", -1)"), root(R"("abc")"), "index_of",
                     "Expected non-negative start index for index_of", 14),
        filter_error(call("!.index_of(\"\", -2147483648)"), root(R"("abc")"), "index_of",
                     "Expected non-negative start index for index_of", 14),
        reader_error(call("!.index_of(\"a\", 1.0)"), root(R"("abc")"),
                     "Expected one of: [integer], but was: double"),
        reader_error(call("!.index_of(\"a\", 2147483648)"), root(R"("abc")"),
                     "Value \"2147483648\" out of range -2147483648..2147483647"),
        filter_error(call("!.index_of()"), root(R"("abc")"), "index_of",
                     "Expected at least '1' arguments, found: '0'", 14),
        filter_error(call("!.index_of(\"a\", 1, 2)"), root(R"("abc")"), "index_of",
                     "Unexpected arguments. Expected 2, found: 3", 14),
    };
}

inline std::vector<filter_case> last_index_of() {
    return {
        out(call("!.last_index_of(\"abc\")"), root(R"("abcabc")"), "3"),
        out(call("!.last_index_of(\"abc\", 1)"), root(R"("abcabc")"), "0"),
        out(call("!.last_index_of(\"abc\", 4)"), root(R"("abcabc")"), "-1"),
        out(call("!.last_index_of(\"abc\", 10)"), root(R"("abcabc")"), "-1"),
        out(call("!.last_index_of(\"x\")"), root(R"("abcabc")"), "-1"),
        // The empty needle: the last byte of the searched part, when that lies inside the text.
        out(call("!.last_index_of(\"\")"), root(R"("abc")"), "2"),
        out(call("!.last_index_of(\"\", 1)"), root(R"("abc")"), "1"),
        out(call("!.last_index_of(\"\", 3)"), root(R"("abc")"), "-1"),
        out(call("!.last_index_of(\"\")"), root(R"("a")"), "0"),
        out(call("!.last_index_of(\"\")"), root(R"("")"), "-1"),
        // Leaving out a negative number of bytes would search past the end of the text.
        filter_error(call("!.last_index_of(\"c\", -1)"), root(R"("abc")"), "last_index_of",
                     "Expected non-negative end offset for last_index_of", 14),
        reader_error(call("!.last_index_of(7)"), root("null"), "Expected one of: [string], but was: int"),
    };
}

inline std::vector<filter_case> substring() {
    return {
        out(call("!.substring(1, 100)"), root(R"("hello")"), "ello"),
        out(call("!.substring(1)"), root(R"("hello")"), "ello"),
        out(call("!.substring(2, 2)"), root(R"("hello")"), "ll"),
        out(call("!.substring(0, 0)"), root(R"("hello")"), ""),
        out(call("!.substring(5)"), root(R"("hello")"), ""),
        out(call("!.substring(2147483647, 1)"), root(R"("hello")"), ""),
        // At or past the end the count is not read at all.
        out(call("!.substring(9, \"x\")"), root(R"("hello")"), ""),
        // Negative positions and counts would copy bytes before the text or a negative length.
        filter_error(call("!.substring(-1)"), root(R"("hello")"), "substring",
                     "Expected non-negative start index for substring", 14),
        filter_error(call("!.substring(1, -1)"), root(R"("hello")"), "substring",
                     "Expected non-negative count for substring", 14),
        filter_error(call("!.substring()"), root(R"("hello")"), "substring",
                     "Expected at least '1' arguments, found: '0'", 14),
        // The input is read first, so a non-string input wins over a missing start.
        reader_error(call("!.substring()"), root("3"), "Expected one of: [string], but was: int"),
        reader_error(call("!.substring(1, \"2\")"), root(R"("hello")"),
                     "Expected one of: [integer], but was: string"),
    };
}

inline std::vector<filter_case> replace() {
    return {
        // A replacement holding the search text is not searched again.
        out(call("!.replace(\"a\", \"aa\")"), root(R"("aaa")"), "aaaaaa"),
        out(call("!.replace(\"a\", \"b\", 2)"), root(R"("aaa")"), "bba"),
        out(call("!.replace(\"aa\", \"b\")"), root(R"("aaaaa")"), "bba"),
        out(call("!.replace(\"bc\", \"\")"), root(R"("abcabc")"), "aa"),
        out(call("!.replace(\".\", \"..\")"), root(R"("x.y.z")"), "x..y..z"),
        out(call("!.replace(\"z\", \"y\")"), root(R"("x.y.z")"), "x.y.y"),
        out(call("!.replace(\"\", \"x\")"), root(R"("aaa")"), "aaa"),
        out(call("!.replace(\"a\", \"b\", 0)"), root(R"("aaa")"), "aaa"),
        out(call("!.replace(\"a\", \"b\", -5)"), root(R"("aaa")"), "aaa"),
        out(call("!.replace(\"a\", \"b\")"), root(R"("")"), ""),
        filter_error(call("!.replace(\"a\")"), root(R"("aaa")"), "replace",
                     "Expected at least '2' arguments, found: '1'", 14),
        reader_error(call("!.replace(1, 2)"), root("4"), "Expected one of: [string], but was: int"),
        reader_error(call("!.replace(\"a\", 2)"), root(R"("a")"), "Expected one of: [string], but was: int"),
        filter_error(call("!.replace(\"a\", \"b\", 1, 2)"), root(R"("a")"), "replace",
                     "Unexpected arguments. Expected 3, found: 4", 14),
    };
}

inline std::vector<filter_case> split() {
    return {
        out(call("!.split(\",\")"), root(R"("a,,b")"), R"(["a","","b"])"),
        out(call("!.split(\",\")"), root(R"("a,")"), R"(["a",""])"),
        out(call("!.split(\",\")"), root(R"(",a")"), R"(["","a"])"),
        out(call("!.split(\",\")"), root(R"("")"), R"([""])"),
        out(call("!.split(\",\")"), root(R"("abc")"), R"(["abc"])"),
        out(call("!.split(\"::\")"), root(R"("a::b:::c::")"), R"(["a","b",":c",""])"),
        // An empty separator would never move the scan on.
        filter_error(call("!.split(\"\")"), root(R"("abc")"), "split",
                     "Expected non-empty separator for split", 14),
        filter_error(call("!.split()"), root(R"("abc")"), "split",
                     "Expected at least '1' arguments, found: '0'", 14),
        reader_error(call("!.split(1)"), root("null"), "Expected one of: [string], but was: null"),
    };
}

// Every table above, in order.
inline std::vector<filter_case> all() {
    std::vector<filter_case> cases;
    for (auto table : {&case_mapping, &trimming, &prefix_and_suffix, &index_of, &last_index_of, &substring,
                       &replace, &split}) {
        for (filter_case& c : table())
            cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace actl_test::strings
