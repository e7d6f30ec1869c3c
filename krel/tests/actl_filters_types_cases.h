#pragma once

// Kind tests, JSON conversion and the boolean filters, as template tables.
// The tables are shared by the tests and by the fuzz target's seed corpus.

#include "actl_filters_test_cases.h"

#include <string>
#include <vector>

namespace actl_test::types {

// Prints the root member v piped through the filter call `suffix`; the call's "!." is at column 14.
inline std::string call(const std::string& suffix) {
    return "{{ print $!.v" + suffix + " }}";
}

// One line per element of v: the element piped through the filter.
inline std::string each(const std::string& filter) {
    return "{{ for x in $!.v }}{{ print x!." + filter + "() }},{{ endfor }}";
}

inline const std::string kinds = R"({"v": [1, 2.0, "1", true, null, [], {}]})";

inline std::vector<filter_case> kind_tests() {
    return {
        out(each("is_array"), kinds, "false,false,false,false,false,true,false,"),
        out(each("is_dict"), kinds, "false,false,false,false,false,false,true,"),
        out(each("is_string"), kinds, "false,false,true,false,false,false,false,"),
        out(each("is_number"), kinds, "true,true,false,false,false,false,false,"),
        out(each("is_int"), kinds, "true,false,false,false,false,false,false,"),
        out(each("is_double"), kinds, "false,true,false,false,false,false,false,"),
        out(each("is_bool"), kinds, "false,false,false,true,false,false,false,"),
        // Called as a function the input is null.
        out("{{ print is_dict() }}", "{}", "false"),
        filter_error(call("!.is_int(1)"), R"({"v": 1})", "is_int",
                     "Unexpected arguments. Expected 0, found: 1", 14),
    };
}

inline std::vector<filter_case> to_string() {
    return {
        // A string comes back as it is, blanks and quotes included.
        out(call("!.to_string()"), R"({"v": "  a \"b\"  "})", "  a \"b\"  "),
        // Anything else becomes its compact JSON text (json_encode shows it is a string now).
        out(call("!.to_string()!.json_encode()"), R"({"v": null})", R"("null")"),
        out(call("!.to_string()!.json_encode()"), R"({"v": true})", R"("true")"),
        out(call("!.to_string()!.json_encode()"), R"({"v": -42})", R"("-42")"),
        out(call("!.to_string()"), R"({"v": {"b": [1, 2.5, null], "a": "x\"y"}})",
            R"({"a":"x\"y","b":[1,2.5e0,null]})"),
        filter_error(call("!.to_string(1)"), R"({"v": 1})", "to_string",
                     "Unexpected arguments. Expected 0, found: 1", 14),
    };
}

inline std::vector<filter_case> json_encode() {
    const std::string nested = R"({"v": {"a": [1, {"b": null}]}})";
    return {
        out(call("!.json_encode()"), nested, R"({"a":[1,{"b":null}]})"),
        out(call("!.json_encode(false)"), nested, R"({"a":[1,{"b":null}]})"),
        out(call("!.json_encode(false, 8)"), nested, R"({"a":[1,{"b":null}]})"),
        // Indented, and trimmed of the line feed the writer puts after a top-level container.
        out(call("!.json_encode(true)"), nested,
            "{\n    \"a\": [\n        1,\n        {\n            \"b\": null\n        }\n    ]\n}"),
        out(call("!.json_encode(true, 2)"), nested,
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}"),
        // A negative width writes compact text, as 0 does.
        out(call("!.json_encode(true, -3)"), nested, R"({"a":[1,{"b":null}]})"),
        // A string is written as JSON: quoted and escaped.
        out(call("!.json_encode()"), R"({"v": "a\"b\n"})", R"("a\"b\n")"),
        out(call("!.json_encode(true)"), R"({"v": 7})", "7"),
        reader_error(call("!.json_encode(1)"), nested, "Expected one of: [boolean], but was: int"),
        reader_error(call("!.json_encode(null)"), nested, "Expected one of: [boolean], but was: null"),
        reader_error(call("!.json_encode(true, \"2\")"), nested,
                     "Expected one of: [integer], but was: string"),
        reader_error(call("!.json_encode(true, 2147483648)"), nested,
                     "Value \"2147483648\" out of range -2147483648..2147483647"),
        filter_error(call("!.json_encode(true, 2, 3)"), nested, "json_encode",
                     "Unexpected arguments. Expected 2, found: 3", 14),
    };
}

inline std::vector<filter_case> json_decode() {
    return {
        // Only the first value is read; the text after it is not looked at.
        out(call("!.json_decode()!.is_int()"), R"({"v": "12 xyz"})", "true"),
        out(call("!.json_decode()"), R"({"v": "12 xyz"})", "12"),
        out(call("!.json_decode()"), R"({"v": "\t {\"b\": [1, \"x\"], \"a\": null}"})",
            R"({"a":null,"b":[1,"x"]})"),
        out(call("!.json_decode()!.is_string()"), R"({"v": "\"s\""})", "true"),
        out(call("!.json_decode()!.json_encode()"), R"({"v": "2.50"})", "2.5e0"),
        filter_error(call("!.json_decode()"), R"({"v": ""})", "json_decode", "Failed to parse string as JSON",
                     14),
        filter_error(call("!.json_decode()"), R"({"v": "   "})", "json_decode",
                     "Failed to parse string as JSON", 14),
        filter_error(call("!.json_decode()"), R"({"v": "{bad"})", "json_decode",
                     "Failed to parse string as JSON", 14),
        filter_error(call("!.json_decode()"), R"({"v": "x1"})", "json_decode",
                     "Failed to parse string as JSON", 14),
        reader_error(call("!.json_decode()"), R"({"v": 5})", "Expected one of: [string], but was: int"),
        // A function-form call has a null input.
        reader_error("{{ print json_decode() }}", "{}", "Expected one of: [string], but was: null"),
    };
}

inline std::vector<filter_case> logic_and_conditionals() {
    const std::string root = R"({"t": true, "f": false, "v": 1})";
    return {
        out("{{ print $!.t!.not() }} {{ print $!.f!.not() }}", root, "false true"),
        filter_error(call("!.not()"), root, "not", "Expected JSON boolean for not", 14),
        filter_error("{{ print $!.t!.not(1) }}", root, "not", "Unexpected arguments. Expected 0, found: 1",
                     14),

        out("{{ print $!.t!.then(\"yes\") }}", root, "yes"),
        // false gives null, with or without an argument.
        out("{{ print $!.f!.then(\"yes\") ?: \"none\" }}", root, "none"),
        out("{{ print $!.f!.then() ?: \"none\" }}", root, "none"),
        out("{{ print $!.t!.then($)!.json_encode() }}", root, R"({"f":false,"t":true,"v":1})"),
        filter_error("{{ print $!.t!.then() }}", root, "then", "Expected 1 argument for then", 14),
        filter_error(call("!.then(\"yes\")"), root, "then", "Expected JSON boolean for then", 14),
        // The argument count is checked before the input's kind.
        filter_error(call("!.then(1, 2)"), root, "then", "Unexpected arguments. Expected 1, found: 2", 14),
        filter_error("{{ print then(1) }}", root, "then", "Expected JSON boolean for then", 10),

        out("{{ print $!.t!.then_or_else(\"a\", \"b\") }}", root, "a"),
        out("{{ print $!.f!.then_or_else(\"a\", \"b\") }}", root, "b"),
        out("{{ print $!.t!.then_or_else(\"a\") }}", root, "a"),
        filter_error("{{ print $!.f!.then_or_else(\"a\") }}", root, "then_or_else",
                     "Expected 2 arguments for then_or_else", 14),
        filter_error("{{ print $!.t!.then_or_else() }}", root, "then_or_else", "Expected 1 argument for then",
                     14),
        filter_error(call("!.then_or_else(\"a\", \"b\")"), root, "then_or_else",
                     "Expected JSON boolean for then_or_else", 14),
        filter_error("{{ print $!.t!.then_or_else(1, 2, 3) }}", root, "then_or_else",
                     "Unexpected arguments. Expected 2, found: 3", 14),
    };
}

// Every table above, in order.
inline std::vector<filter_case> all() {
    std::vector<filter_case> cases;
    for (auto table : {&kind_tests, &to_string, &json_encode, &json_decode, &logic_and_conditionals}) {
        for (filter_case& c : table())
            cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace actl_test::types
