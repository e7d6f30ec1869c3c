/*
 * Holds the expected behaviour of the template language as constant data: each row pairs a
 * template and a JSON root with the one text or error that must come out. Rows are built by
 * renders and fails, which leave the unused result pointer null so that the two kinds can be told
 * apart. The filter-call rows need add_test_filters applied to the table first, since they name
 * count, echo and the like. Lexing and parsing rows pass a null root, because their errors arise
 * before any data is read. Positions are part of the expected errors, so moving a character in a
 * template means recounting its column.
 */
#pragma once

// Template cases shared by the actl tests and the fuzz target's seed corpus: a template, the root value as
// JSON text, and either the expected output or the expected error as rendered for people
// ("Syntax error: MESSAGE at [line:column]" / "Runtime error: ..."). One table per area.
//
// The filter-invocation table calls the small filters of `add_test_filters`, which stand for filters of
// every shape a table can hold.

#include "krel_actl.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"

#include <cstddef>

namespace actl_test {

// One row of a table. Exactly one of output and error is set when the row comes from renders or
// fails, and code that reads a row can choose its check by which one is null. The members are
// plain pointers to string literals, which live for the whole program, so a row can be a
// compile-time constant and be copied freely. As C strings they end at the first zero byte, so a
// template or a result that contains one cannot be written here.
struct render_case {
    // Columns in the expected errors count bytes of this text, not characters. In the row that
    // adds an unquoted é to a quoted one, the quoted é fills columns 11 and 12, which puts the
    // other at 17. A tab counts as one column. Of three opening braces in a row the first is plain
    // text, so a{{{ print 1 }} gives a{1. Closing braces inside a string literal do not end a
    // statement, and outside a statement they are plain text. A line feed is dropped after a
    // statement only if nothing, not even a space, precedes that statement on its line.
    const char* text;
    // Reached in a template as $. The text null stands for a JSON null and is not a null pointer,
    // so a row with no use for data can pass it. Numbers keep their kind, integer or double, and
    // the operators treat that differently: 1 == 1.0 is false, while 1 < 1.5 compares across
    // kinds. Dictionaries compare by content and not by key order, but arrays compare in order, so
    // [1,2] and [2,1] differ.
    const char* root;   // JSON
    // Exactly what the rendering writes. A printed string appears bare and a printed null as
    // nothing, so looping over [1,\"a\",null,[2]] with brackets around each value gives
    // [1][a][][[2]]. Inside an array or dictionary both are written as JSON, quotes included.
    // Doubles come out in exponent form, 1 + 2.5 as 3.5e0, and dictionary keys in sorted order, so
    // a root written with b before a prints a first. An empty string here still means success, as
    // for a loop over [], and differs from null.
    const char* output; // null when the rendering fails
    // The whole message with its position, lines and columns counted from 1. Arithmetic errors
    // point at the operator: 7 / 0 fails at column 12. Logical ones point at the operand that is
    // not boolean: true && 1 fails at column 18, where the 1 stands. Comparisons point at the
    // operand that is not a number, as in 1 < \"a\" at column 14, but at the operator when neither
    // is one, as in \"a\" < \"b\". When the parser runs out of tokens inside an expression, it
    // names the last one: (1 without its closing parenthesis reports the 1.
    const char* error;  // null when the rendering succeeds
};

// Builds a row whose template must succeed. Success can hinge on what is left unevaluated: false
// && $!.missing is false on an empty dictionary, and neither true || 1 / 0 nor 1 ?: 1 / 0 divides.
// Likewise a condition after a taken branch is not looked at, so elif 1 passes there, though it
// fails once it is reached. Loop variables are scoped: an inner loop that reuses x hides the outer
// one and then gives it back, which is why the nested row prints A on both sides of 12 in A:12/A;.
constexpr render_case renders(const char* text, const char* root, const char* output) {
    // The order is that of the members: text, root, output, error. All four have the same type, so
    // two swapped values would still compile and show up only as failing tests.
    return {text, root, output, nullptr};
}
// Builds a row whose template must end in an error. Output written before the failure is not
// expected: looping over [5,0] and printing 10 / x gets through the first pass, yet the row holds
// only the division by zero of the second. Where several errors are possible, the row fixes which
// one wins. The input is evaluated first, so $!.missing!.unknown() reports the missing key. The
// filter is looked up next, so unknown(1 / 0) reports the name. Arguments come last and from left
// to right, so count(1 / 0) reports the division.
constexpr render_case fails(const char* text, const char* root, const char* error) {
    // A null output keeps this row distinct from a success that writes nothing, which has an empty
    // string there.
    return {text, root, nullptr, error};
}

// Filters of every shape: argument counting, no arguments, the input's kind, failures of both kinds, and
// one that echoes what it was given.
inline void add_test_filters(krel::actl::filter_table& table) {
    using krel::json2::object;
    // Gives the number of arguments whatever they are, so a row can show how a call was parsed.
    // count(1, 2, ) gives 2, because a trailing comma adds no argument, and count() gives 0.
    krel::actl::add_filter(table, "count", [](const object&, const krel::array<object>& arguments) {
        // One row passes four arguments in order to exceed this limit and expects 'Expected 3,
        // found: 4', so the number here and that text must change together.
        krel::actl::expect_at_most_arguments(arguments, 3);
        return object(arguments.size());
    });
    // Hands its input back, so $!.s!.none() printing str shows that the value before the call
    // reaches the filter and that the result reaches print. With an input that is not null, !. and
    // ?. behave alike.
    krel::actl::add_filter(table, "none", [](const object& input, const krel::array<object>& arguments) {
        // Zero is the tightest limit, so a single argument already throws. Rendering turns the
        // exception into a runtime error at the place of the call: for $!.s!.none(1) that is
        // column 14, where the second !. stands, and not the argument.
        krel::actl::expect_at_most_arguments(arguments, 0);
        // The return type is deduced as object and not as a reference, so the caller gets a value
        // of its own.
        return input;
    });
    // Names the type of its input, which reveals what a call without one is given: kind() prints
    // null, so the input is a null there. In $!.s!.kind()!.kind() the second call sees the first
    // one's result and prints string.
    krel::actl::add_filter(table, "kind", [](const object& input, const krel::array<object>& arguments) {
        krel::actl::expect_at_most_arguments(arguments, 0);
        krel::string name;
        // type_name delivers its result through the string passed in, so name has to be declared
        // first and is read only after this call.
        input.type_name(name);
        // Returned as a string object, which prints without quotes: double for 1.5, array for the
        // result of echo.
        return object(name.view());
    });
    // Fails on any call. The body has no return statement, so the return type must be written out;
    // it would otherwise be deduced as void, and a filter has to return an object.
    krel::actl::add_filter(table, "fail", [](const object&, const krel::array<object>&) -> object {
        throw krel::actl::filter_exception("broken");
    });
    // Fails with a note attached, which shows that the full text of an exception reaches the
    // rendered error and not just its first line.
    krel::actl::add_filter(table, "fail_noted", [](const object&, const krel::array<object>&) -> object {
        // Needs a name, because the note is added between construction and throw.
        krel::actl::filter_exception failure("broken");
        // Adds a second line to the text, '.. while reading the note [notes.cpp:7]'. The file and
        // line are literals, so the expected error stays the same when this header is edited. The
        // last number of the location does not appear in the text.
        failure.add_context(krel::location{"notes.cpp", 7, 0}, "reading the note");
        throw failure;
    });
    // Accepts exactly one argument by checking the upper and the lower bound separately. It does
    // not read its input, so the rows call it without one: needs_one(\"x\") prints x.
    krel::actl::add_filter(table, "needs_one", [](const object&, const krel::array<object>& arguments) {
        // Catches only too many arguments. With none, 0 is within the limit of 1 and the call goes
        // on to the check below.
        krel::actl::expect_at_most_arguments(arguments, 1);
        // Protects the access to arguments[0]. For needs_one() the size is 0, and the message
        // reads Expected at least '1' arguments, found: '0'. The numbers are quoted here, unlike
        // in the message of expect_at_most_arguments, and the expected text of the row follows
        // that.
        if (arguments.size() < 1)
            throw krel::actl::filter_exception(
                krel::string::format("Expected at least '%{}' arguments, found: '%{}'", 1, arguments.size()));
        // Both bounds have been checked, so the array holds exactly one element at this point.
        return arguments[0];
    });
    // Returns an array of the input followed by the arguments in call order, so a row can see
    // everything the filter was handed. On {\"s\":\"str\"}, $!.s!.echo(1, \"a\", $) gives
    // [\"str\",1,\"a\",{\"s\":\"str\"}]. The result is an array for any input, so it can be
    // indexed or looped over at once: with a as [1,2], $!.a!.echo()![0]![1] wraps the list, takes
    // it out again and picks 2.
    krel::actl::add_filter(table, "echo", [](const object& input, const krel::array<object>& arguments) {
        krel::array<object> all;
        // Added even when the call has no input, as a null. That is why echo(echo()) prints
        // [null,[null]]: the inner call gives [null], and the outer one puts its own null in
        // front.
        all.push_back(input);
        // The arguments become elements of the same array. Pushed as a single object they would
        // form a nested array, and the expected texts would no longer match.
        all.append(arguments.view());
        // The local array is not used again, so its contents can be moved into the returned
        // object.
        return object(std::move(all));
    });
}

// Statements and expressions that the lexer refuses.
inline constexpr render_case lexing_cases[] = {
    fails("{{ }}", "null", "Syntax error: Expected statement identifier at [1:4]"),
    fails("{{", "null", "Syntax error: Expected statement identifier at [1:3]"),
    fails("{{ x }}", "null", "Syntax error: Unknown statement identifier 'x' at [1:4]"),
    fails("{{ Print 1 }}", "null", "Syntax error: Unknown statement identifier 'Print' at [1:4]"),
    fails("{{ print_x }}", "null", "Syntax error: Unknown statement identifier 'print_x' at [1:4]"),
    fails("ab\n  {{ bogus 1 }}", "null", "Syntax error: Unknown statement identifier 'bogus' at [2:6]"),
    fails("{{ print \"abc }}", "null", "Syntax error: Unterminated string literal in statement at [1:10]"),
    fails("{{ print \"a\\\" }}", "null", "Syntax error: Unterminated string literal in statement at [1:10]"),
    fails("{{ for }}", "null", "Syntax error: Expected loop variable name at [1:8]"),
    fails("{{ for 1 in $ }}", "null", "Syntax error: Expected loop variable name at [1:8]"),
    fails("{{ for x }}", "null", "Syntax error: Expected 'in' keyword at [1:10]"),
    fails("{{ for x of xs }}", "null", "Syntax error: Expected 'in' keyword, got 'of' at [1:10]"),
    fails("{{ for x inxs }}", "null", "Syntax error: Expected 'in' keyword, got 'inxs' at [1:10]"),
    fails("{{ for x IN xs }}", "null", "Syntax error: Expected 'in' keyword, got 'IN' at [1:10]"),
    fails("{{ endif extra }}", "null", "Syntax error: Unexpected content in statement at [1:10]"),
    fails("{{ else 1 }}", "null", "Syntax error: Unexpected content in statement at [1:9]"),
    fails("{{ endfor\n x }}", "null", "Syntax error: Unexpected content in statement at [2:2]"),
    fails("{{ print a.b }}", "null",
          "Syntax error: Unexpected character '.' Did you mean to use member access?\nUse '!.' for "
          "non-nullable "
          "member access or '?.' for nullable member access. at [1:11]"),
    fails(
        "{{ print a[0] }}", "null",
        "Syntax error: Unexpected character '[' Did you mean to use index access?\nUse '![' for non-nullable "
        "index access or '?[' for nullable index access. at [1:11]"),
    fails("{{ print 99999999999999999999 }}", "null", "Syntax error: Unexpected character '9' at [1:10]"),
    fails("{{ print 99999999999999999999.5 }}", "null", "Syntax error: Unexpected character '9' at [1:10]"),
    fails("{{ print 1 # 2 }}", "null", "Syntax error: Unexpected character '#' at [1:12]"),
    fails("{{ print 1\n\t# }}", "null", "Syntax error: Unexpected character '#' at [2:2]"),
    fails("{{ print \"a\nb\" }}{{ print 1 ~ }}", "null", "Syntax error: Unexpected character '~' at [2:17]"),
    fails("{{ print _x }}", "null", "Syntax error: Unexpected character '_' at [1:10]"),
    fails("{{ print 1 = 2 }}", "null", "Syntax error: Unexpected character '=' at [1:12]"),
    fails("{{ print !x }}", "null", "Syntax error: Unexpected character '!' at [1:10]"),
    fails("{{ print ?x }}", "null", "Syntax error: Unexpected character '?' at [1:10]"),
    fails("{{ print x & y }}", "null", "Syntax error: Unexpected character '&' at [1:12]"),
    fails("{{ print \"\xc3\xa9\" + \xc3\xa9 }}", "null",
          "Syntax error: Unexpected character '\xc3' at [1:17]"),
    fails("{{ print 1 }}{{ print 2 }\n{{ print 3 @ }}", "null",
          "Syntax error: Unexpected character '}' at [1:25]"),
    // A statement's content runs to the end of the text when its "}}" is missing.
    fails("{{ print 1 +", "null", "Syntax error: Expected expression at [1:12]"),
};

// Statements and expressions that the parser refuses.
inline constexpr render_case parsing_cases[] = {
    fails("abc {{ print }}", "null", "Syntax error: Expected expression at [1:1]"),
    fails("\n\n{{ if }}{{ endif }}", "null", "Syntax error: Expected expression at [1:1]"),
    fails("xx{{ print a b }}", "null", "Syntax error: Unexpected token after end of expression at [1:14]"),
    fails("{{ print 1-2 }}", "null", "Syntax error: Unexpected token after end of expression at [1:11]"),
    fails("{{ endif }}", "null", "Syntax error: Unexpected statement after end of scope at [1:1]"),
    fails("a{{ elif true }}", "null", "Syntax error: Unexpected statement after end of scope at [1:2]"),
    fails("{{ for x in $ }}{{ endfor }}{{ else }}", "null",
          "Syntax error: Unexpected statement after end of scope at [1:29]"),
    fails("{{ if true }}x", "null", "Syntax error: Expected 'elif' or 'else' or 'endif' at [1:14]"),
    fails("{{ if true }}", "null", "Syntax error: Expected 'elif' or 'else' or 'endif' at [1:1]"),
    fails("{{ if true }}{{ endfor }}", "null",
          "Syntax error: Expected 'elif' or 'else' or 'endif' at [1:14]"),
    fails("{{ if true }}{{ else }}x", "null", "Syntax error: Expected 'endif' at [1:24]"),
    fails("{{ if true }}{{ else }}{{ elif true }}", "null", "Syntax error: Expected 'endif' at [1:24]"),
    fails("{{ for x in $ }}x", "null", "Syntax error: Expected 'endfor' at [1:17]"),
    fails("{{ for x in $ }}{{ endif }}", "null", "Syntax error: Expected 'endfor' at [1:17]"),
    fails("{{ print x!.f(1 2) }}", "null",
          "Syntax error: Expected closing parenthesis for filter call at [1:17]"),
    fails("{{ print f(1 }}", "null", "Syntax error: Expected closing parenthesis for filter call at [1:12]"),
    fails("{{ print x![1 2] }}", "null", "Syntax error: Expected closing bracket for slice access at [1:15]"),
    fails("{{ print x![1:2:3:4] }}", "null",
          "Syntax error: Expected closing bracket for slice access at [1:18]"),
    fails("{{ print x![] }}", "null", "Syntax error: Expected expression at [1:13]"),
    fails("{{ print (1 }}", "null", "Syntax error: Expected closing parenthesis for grouping at [1:11]"),
    fails("{{ print () }}", "null", "Syntax error: Expected expression at [1:11]"),
    fails("{{ print a!.1 }}", "null",
          "Syntax error: Expected identifier after member access operator at [1:13]"),
    fails("{{ print a?. }}", "null",
          "Syntax error: Expected identifier after member access operator at [1:11]"),
    fails("{{ print a?.b!.c }}", "null", "Syntax error: Unexpected token after end of expression at [1:14]"),
    fails("{{ print 1 + }}", "null", "Syntax error: Expected expression at [1:12]"),
    fails("{{ print , }}", "null", "Syntax error: Expected expression at [1:10]"),
    fails("{{ print - 1 }}", "null", "Syntax error: Expected expression at [1:10]"),
    fails("{{ if true }}{{ print ) }}{{ endif }}", "null", "Syntax error: Expected expression at [1:23]"),
};

// Grouping and associativity of the binary operators.
inline constexpr render_case precedence_cases[] = {
    renders("{{ print 1 + 2 * 3 }}", "null", "7"),
    renders("{{ print (1 + 2) * 3 }}", "null", "9"),
    renders("{{ print 10 - 4 - 3 }}", "null", "3"),
    renders("{{ print 100 / 10 / 5 }}", "null", "2"),
    renders("{{ print 7 % 3 * 2 }}", "null", "2"),
    renders("{{ print 2 * 7 % 4 }}", "null", "2"),
    renders("{{ print 1 - -1 }}", "null", "2"),
    renders("{{ print 1 == 1 && 2 == 2 }}", "null", "true"),
    renders("{{ print true || false && false }}", "null", "true"),
    renders("{{ print (true || false) && false }}", "null", "false"),
    renders("{{ print 1 < 2 == true }}", "null", "true"),
    renders("{{ print 1 == 1 == true }}", "null", "true"),
    renders("{{ print null ?: 1 + 2 }}", "null", "3"),
    renders("{{ print 1 < null ?: 2 }}", "null", "true"),
    renders("{{ print $!.a!.b ?: \"d\" }}", "{\"a\":{\"b\":null}}", "d"),
    renders("{{ print $!.a![0] + $!.a![1] * $!.a![2] }}", "{\"a\":[1,2,3]}", "7"),
    renders("{{ print ((((1)))) }}", "null", "1"),
    fails("{{ print 3 > 2 > 1 }}", "null",
          "Runtime error: Comparison operator requires numeric operands at [1:12]"),
    fails("{{ print 1 < 2 ?: 3 < 4 }}", "null",
          "Runtime error: Comparison operator requires numeric operands at [1:12]"),
};

// Each operator's type rules, results and messages.
inline constexpr render_case operator_cases[] = {
    renders("{{ print 1 + 2.5 }}", "null", "3.5e0"),
    renders("{{ print 2.5 + 1 }}", "null", "3.5e0"),
    renders("{{ print 0.1 + 0.2 }}", "null", "3.0000000000000004e-1"),
    renders("{{ print \"ab\" + \"cd\" }}", "null", "abcd"),
    renders("{{ print $!.a + $!.b }}", "{\"a\":[1],\"b\":[2,[3]]}", "[1,2,[3]]"),
    renders("{{ print 9223372036854775807 + 1.0 }}", "null", "9.223372036854776e18"),
    fails("{{ print \"a\" + 1 }}", "null",
          "Runtime error: Addition operator requires numeric or string operands at [1:14]"),
    fails("{{ print $!.a + \"x\" }}", "{\"a\":[1]}",
          "Runtime error: Addition operator requires numeric or string operands at [1:15]"),
    fails("{{ print null + null }}", "null",
          "Runtime error: Addition operator requires numeric or string operands at [1:15]"),
    fails("{{ print 9223372036854775807 + 1 }}", "null",
          "Runtime error: Integer overflow in addition at [1:30]"),
    fails("{{ print -9223372036854775808 + -1 }}", "null",
          "Runtime error: Integer overflow in addition at [1:31]"),
    renders("{{ print -9223372036854775808 + 9223372036854775807 }}", "null", "-1"),
    renders("{{ print 5 - 7 }}", "null", "-2"),
    renders("{{ print 5 - 0.5 }}", "null", "4.5e0"),
    fails("{{ print -9223372036854775808 - 1 }}", "null",
          "Runtime error: Integer overflow in subtraction at [1:31]"),
    fails("{{ print 0 - -9223372036854775808 }}", "null",
          "Runtime error: Integer overflow in subtraction at [1:12]"),
    fails("{{ print \"a\" - 1 }}", "null",
          "Runtime error: Subtraction operator requires numeric operands at [1:14]"),
    renders("{{ print 6 * 7 }}", "null", "42"),
    renders("{{ print 3 * 0.5 }}", "null", "1.5e0"),
    fails("{{ print 4611686018427387904 * 2 }}", "null",
          "Runtime error: Integer overflow in multiplication at [1:30]"),
    fails("{{ print -9223372036854775808 * -1 }}", "null",
          "Runtime error: Integer overflow in multiplication at [1:31]"),
    fails("{{ print true * 1 }}", "null",
          "Runtime error: Multiplication operator requires numeric operands at [1:15]"),
    renders("{{ print 7 / 2 }}", "null", "3"),
    renders("{{ print -7 / 2 }}", "null", "-3"),
    renders("{{ print 7 / 2.0 }}", "null", "3.5e0"),
    renders("{{ print -9223372036854775808 / 1 }}", "null", "-9223372036854775808"),
    fails("{{ print 7 / 0 }}", "null", "Runtime error: Division by zero at [1:12]"),
    fails("{{ print 7.0 / 0 }}", "null", "Runtime error: Division by zero at [1:14]"),
    fails("{{ print 1 / -0.0 }}", "null", "Runtime error: Division by zero at [1:12]"),
    fails("{{ print -9223372036854775808 / -1 }}", "null",
          "Runtime error: Integer overflow in division at [1:31]"),
    fails("{{ print \"a\" / 1 }}", "null",
          "Runtime error: Division operator requires numeric operands at [1:14]"),
    renders("{{ print -7 % 2 }}", "null", "-1"),
    renders("{{ print 7 % -2 }}", "null", "1"),
    renders("{{ print -9223372036854775808 % 2 }}", "null", "0"),
    fails("{{ print 7 % 0 }}", "null", "Runtime error: Modulo by zero at [1:12]"),
    fails("{{ print -9223372036854775808 % -1 }}", "null",
          "Runtime error: Integer overflow in modulo at [1:31]"),
    fails("{{ print 7.5 % 2 }}", "null",
          "Runtime error: Modulo operator requires integer operands at [1:14]"),
    renders("{{ print 1 == 1.0 }}", "null", "false"),
    renders("{{ print 1 != 1.0 }}", "null", "true"),
    renders("{{ print null == null }}", "null", "true"),
    renders("{{ print \"a\" == \"a\" }}", "null", "true"),
    renders("{{ print $!.x == $!.y }}", "{\"x\":{\"a\":1,\"b\":[2]},\"y\":{\"b\":[2],\"a\":1}}", "true"),
    renders("{{ print $!.x == $!.y }}", "{\"x\":[1,2],\"y\":[2,1]}", "false"),
    renders("{{ print 0.0 == -0.0 }}", "null", "true"),
    renders("{{ print 1 < 1.5 }}", "null", "true"),
    renders("{{ print 2 <= 2 }}", "null", "true"),
    renders("{{ print 1.5 >= 2 }}", "null", "false"),
    renders("{{ print -9223372036854775808 < 9223372036854775807 }}", "null", "true"),
    renders("{{ print 9223372036854775807 > 9223372036854775806 }}", "null", "true"),
    fails("{{ print \"a\" < \"b\" }}", "null",
          "Runtime error: Comparison operator requires numeric operands at [1:14]"),
    fails("{{ print 1 < \"a\" }}", "null",
          "Runtime error: Comparison operator requires numeric operands at [1:14]"),
    fails("{{ print \"a\" >= 1.5 }}", "null",
          "Runtime error: Comparison operator requires numeric operands at [1:10]"),
    renders("{{ print true && false }}", "null", "false"),
    renders("{{ print false || true }}", "null", "true"),
    renders("{{ print false && $!.missing }}", "{}", "false"),
    renders("{{ print true || 1 / 0 }}", "null", "true"),
    fails("{{ print true && 1 }}", "null",
          "Runtime error: Logical AND operator requires boolean operands at [1:18]"),
    fails("{{ print 1 && true }}", "null",
          "Runtime error: Logical AND operator requires boolean operands at [1:10]"),
    fails("{{ print false || null }}", "null",
          "Runtime error: Logical OR operator requires boolean operands at [1:19]"),
    fails("{{ print \"x\" || true }}", "null",
          "Runtime error: Logical OR operator requires boolean operands at [1:10]"),
    renders("{{ print null ?: 5 }}", "null", "5"),
    renders("{{ print 0 ?: 5 }}", "null", "0"),
    renders("{{ print false ?: 5 }}", "null", "false"),
    renders("{{ print 1 ?: 1 / 0 }}", "null", "1"),
    renders("{{ print null ?: null ?: \"c\" }}", "null", "c"),
};

// Member, index and slice access. The root holds a = [1, 2, 3], d = {"k": "v"}, n = null, s = "str" and
// arr = [10, 11, 12, 13].
#define ACTL_TEST_ACCESS_ROOT                                                                                \
    "{\"a\":[1,2,3],\"d\":{\"k\":\"v\"},\"n\":null,\"s\":\"str\",\"arr\":[10,11,12,13]}"
// A negative index counts from the end: with three elements -3 is the first, while -4 is out of
// bounds. Slices clamp instead, so [5:9] is empty and [-100:100] gives the whole array. The end is
// excluded, so [3:0:-1] visits 3, 2 and 1. Rows with the largest and smallest 64-bit numbers
// require that clamping and stepping cope with them: a step of 9223372036854775807 yields just
// [10]. After a null, ?[ skips its index unevaluated, but on a dictionary the index 1 / 0 is
// evaluated and fails.
inline constexpr render_case access_cases[] = {
    renders("{{ print $!.a![-1] }}", ACTL_TEST_ACCESS_ROOT, "3"),
    renders("{{ print $!.a![-3] }}", ACTL_TEST_ACCESS_ROOT, "1"),
    renders("{{ print $!.a![0] }}", ACTL_TEST_ACCESS_ROOT, "1"),
    fails("{{ print $!.a![3] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Array index 3 out of bounds 0..[3] at [1:16]"),
    fails("{{ print $!.a![-4] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Array index -4 out of bounds 0..[3] at [1:16]"),
    fails("{{ print $!.a![-9223372036854775808] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Array index -9223372036854775808 out of bounds 0..[3] at [1:16]"),
    renders("{{ print $!.a?[3] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $!.a?[-4] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $!.d!.k }}{{ print $!.d![\"k\"] }}", ACTL_TEST_ACCESS_ROOT, "vv"),
    fails("{{ print $!.missing }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Dictionary has no member with key 'missing' at [1:13]"),
    fails("{{ print $!.d![\"no\"] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Dictionary has no member with key 'no' at [1:16]"),
    renders("{{ print $?.missing ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $?.missing?.deeper ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $?.missing?[1 / 0] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    fails("{{ print $!.d![1] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Member access requires string key for dictionary at [1:16]"),
    fails("{{ print $!.a![\"x\"] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Member access requires integer index for array at [1:16]"),
    fails("{{ print $!.a![1.0] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Member access requires integer index for array at [1:16]"),
    fails("{{ print $!.s!.x }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Member access requires dictionary or array operand at [1:11]"),
    fails("{{ print $!.n!.x }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Member access requires dictionary or array operand at [1:11]"),
    fails("{{ print 1![0] }}", "null",
          "Runtime error: Member access requires dictionary or array operand at [1:10]"),
    renders("{{ print $!.n?.x ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $!.s?.x ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $!.d?[1] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    fails("{{ print $?.n?[1 / 0] }}{{ print $?.d?[1 / 0] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Division by zero at [1:42]"),
    renders("{{ print $!.arr![:2] }}", ACTL_TEST_ACCESS_ROOT, "[10,11]"),
    renders("{{ print $!.arr![1:] }}", ACTL_TEST_ACCESS_ROOT, "[11,12,13]"),
    renders("{{ print $!.arr![-2:] }}", ACTL_TEST_ACCESS_ROOT, "[12,13]"),
    renders("{{ print $!.arr![::2] }}", ACTL_TEST_ACCESS_ROOT, "[10,12]"),
    renders("{{ print $!.arr![::-1] }}", ACTL_TEST_ACCESS_ROOT, "[13,12,11,10]"),
    renders("{{ print $!.arr![3:0:-1] }}", ACTL_TEST_ACCESS_ROOT, "[13,12,11]"),
    renders("{{ print $!.arr![-1::-2] }}", ACTL_TEST_ACCESS_ROOT, "[13,11]"),
    renders("{{ print $!.arr![1:-1] }}", ACTL_TEST_ACCESS_ROOT, "[11,12]"),
    renders("{{ print $!.arr![5:9] }}", ACTL_TEST_ACCESS_ROOT, "[]"),
    renders("{{ print $!.arr![::] }}", ACTL_TEST_ACCESS_ROOT, "[10,11,12,13]"),
    renders("{{ print $!.arr![-100:100] }}", ACTL_TEST_ACCESS_ROOT, "[10,11,12,13]"),
    renders("{{ print $!.arr![100:-100:-1] }}", ACTL_TEST_ACCESS_ROOT, "[13,12,11,10]"),
    renders("{{ print $!.arr![::9223372036854775807] }}", ACTL_TEST_ACCESS_ROOT, "[10]"),
    renders("{{ print $!.arr![::-9223372036854775808] }}", ACTL_TEST_ACCESS_ROOT, "[13]"),
    renders("{{ print $!.arr![-9223372036854775808:9223372036854775807] }}", ACTL_TEST_ACCESS_ROOT,
            "[10,11,12,13]"),
    renders("{{ print $!.arr![9223372036854775807:-9223372036854775808:-3] }}", ACTL_TEST_ACCESS_ROOT,
            "[13,10]"),
    renders("{{ print $!.arr![0:2]![1] }}", ACTL_TEST_ACCESS_ROOT, "11"),
    renders("{{ print $!.arr![2:]![::-1]![0] }}", ACTL_TEST_ACCESS_ROOT, "13"),
    fails("{{ print $!.arr![::0] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice step cannot be zero at [1:20]"),
    fails("{{ print $!.arr?[::0] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice step cannot be zero at [1:20]"),
    renders("{{ print $!.d![\"k\":] }}", ACTL_TEST_ACCESS_ROOT, "v"),
    renders("{{ print $!.d![\"zz\":] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    fails("{{ print $!.a![\"k\":] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Named index access requires dictionary operand at [1:14]"),
    renders("{{ print $!.a?[\"k\":] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    fails("{{ print $!.d![1:] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice access requires array operand at [1:14]"),
    fails("{{ print $!.n![:] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice access requires array operand at [1:14]"),
    renders("{{ print $!.d?[1:] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    renders("{{ print $!.n?[1 / 0:] ?: \"null\" }}", ACTL_TEST_ACCESS_ROOT, "null"),
    fails("{{ print $!.arr![\"a\":2] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice start index must be an integer at [1:18]"),
    fails("{{ print $!.arr![0:\"b\"] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice end index must be an integer at [1:20]"),
    fails("{{ print $!.arr![::\"c\"] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice step index must be an integer at [1:20]"),
    fails("{{ print $!.arr![1.5:] }}", ACTL_TEST_ACCESS_ROOT,
          "Runtime error: Slice start index must be an integer at [1:18]"),
    renders("{{ print $ }}", "{\"b\":1,\"a\":[true,null,\"q\\\"\"]}",
            "{\"a\":[true,null,\"q\\\"\"],\"b\":1}"),
    renders("{{ print $!.s }}|{{ print $!.n }}|{{ print 2.5 }}|{{ print \"a\\\"b\" }}", ACTL_TEST_ACCESS_ROOT,
            "str||2.5e0|a\"b"),
    fails("{{ print x }}", ACTL_TEST_ACCESS_ROOT, "Runtime error: Undefined variable 'x' at [1:10]"),
};

// if, elif and else, and the line feeds that statements alone on their line take along.
inline constexpr render_case conditional_cases[] = {
    renders("{{ if $!.a }}x{{ elif $!.b }}y{{ elif $!.c }}z{{ else }}w{{ endif }}",
            "{\"a\":true,\"b\":true,\"c\":true}", "x"),
    renders("{{ if $!.a }}x{{ elif $!.b }}y{{ elif $!.c }}z{{ else }}w{{ endif }}",
            "{\"a\":false,\"b\":true,\"c\":true}", "y"),
    renders("{{ if $!.a }}x{{ elif $!.b }}y{{ elif $!.c }}z{{ else }}w{{ endif }}",
            "{\"a\":false,\"b\":false,\"c\":true}", "z"),
    renders("{{ if $!.a }}x{{ elif $!.b }}y{{ elif $!.c }}z{{ else }}w{{ endif }}",
            "{\"a\":false,\"b\":false,\"c\":false}", "w"),
    renders("{{ if $!.a }}x{{ elif $!.b }}y{{ endif }}", "{\"a\":false,\"b\":false}", ""),
    renders("a{{ if false }}x{{ endif }}b", "null", "ab"),
    renders("{{ if true }}{{ if false }}x{{ else }}y{{ endif }}{{ endif }}", "null", "y"),
    renders("{{ if true }}x{{ elif 1 }}y{{ endif }}", "null", "x"),
    fails("{{ if false }}x{{ elif 1 }}y{{ endif }}", "null",
          "Runtime error: If condition must evaluate to a boolean value at [1:24]"),
    fails("{{ if 1 }}x{{ endif }}", "null",
          "Runtime error: If condition must evaluate to a boolean value at [1:7]"),
    fails("{{ if null }}x{{ endif }}", "null",
          "Runtime error: If condition must evaluate to a boolean value at [1:7]"),
    fails("{{ if $!.a }}x{{ endif }}", "{\"a\":\"true\"}",
          "Runtime error: If condition must evaluate to a boolean value at [1:8]"),
    renders("{{ if true }}\nA\n{{ endif }}\nB", "null", "A\nB"),
    renders("  {{ if true }}\nA\n  {{ endif }}\n", "null", "  \nA\n  \n"),
    renders("{{ if true }}\r\nA{{ endif }}", "null", "\r\nA"),
    renders("x{{ if true }}\nA{{ endif }}", "null", "x\nA"),
    renders("{{ print 1 }}\n{{ print 2 }}\n", "null", "12"),
    renders("a{{{ print 1 }}", "null", "a{1"),
    renders("}} {{ print \"}}\" }}", "null", "}} }}"),
    renders("{{ print \"x\"", "null", "x"),
};

// for loops and the variables they bind.
inline constexpr render_case loop_cases[] = {
    renders("{{ for x in $ }}[{{ print x }}]{{ endfor }}", "[1,\"a\",null,[2]]", "[1][a][][[2]]"),
    renders("{{ for x in $ }}[{{ print x }}]{{ endfor }}", "[]", ""),
    renders(
        "{{ for x in $!.o }}{{ print x!.v }}:{{ for x in x!.i }}{{ print x }}{{ endfor }}/{{ print x!.v }};"
        "{{ endfor }}",
        "{\"o\":[{\"v\":\"A\",\"i\":[1,2]},{\"v\":\"B\",\"i\":[]}]}", "A:12/A;B:/B;"),
    renders("{{ for x in $ }}{{ for y in $ }}{{ print x * 10 + y }},{{ endfor }}{{ endfor }}", "[1,2]",
            "11,12,21,22,"),
    renders("{{ for i in $ }}{{ if i > 1 }}{{ print i }}{{ endif }}{{ endfor }}", "[1,2,3]", "23"),
    renders("{{ for x in $![1:] }}{{ print x }}{{ endfor }}", "[1,2,3]", "23"),
    renders("{{ for x in $ }}{{ print $![0] }}{{ endfor }}", "[7,8]", "77"),
    renders("{{ for x in $ }}\n{{ print x }}\n{{ endfor }}\n", "[1,2]", "12"),
    renders("{{ for x in $ }}\n- {{ print x }}\n{{ endfor }}\n", "[1,2]", "- 1\n- 2\n"),
    fails("{{ for x in $ }}{{ endfor }}{{ print x }}", "[1]",
          "Runtime error: Undefined variable 'x' at [1:38]"),
    fails("{{ for x in $ }}{{ print y }}{{ endfor }}", "[1]",
          "Runtime error: Undefined variable 'y' at [1:26]"),
    fails("{{ for x in $ }}{{ endfor }}", "{\"a\":1}",
          "Runtime error: For loop iterable must evaluate to an array at [1:13]"),
    fails("{{ for x in $!.s }}{{ endfor }}", "{\"s\":\"abc\"}",
          "Runtime error: For loop iterable must evaluate to an array at [1:14]"),
    fails("{{ for x in $ }}{{ print 10 / x }};{{ endfor }}", "[5,0]",
          "Runtime error: Division by zero at [1:29]"),
};

// Calls of table filters in both forms, with the argument checks of the filters themselves.
inline constexpr render_case filter_call_cases[] = {
    renders("{{ print $!.s!.none() }}", "{\"s\":\"str\"}", "str"),
    renders("{{ print $!.s?.none() }}", "{\"s\":\"str\"}", "str"),
    fails("{{ print $!.s!.none(1) }}", "{\"s\":\"str\"}",
          "Runtime error: Evaluation failed for filter: 'none', because: 'Unexpected arguments. Expected 0, "
          "found: 1 "
          "[:0]' at [1:14]"),
    fails("{{ print $!.s!.count(1, 2, 3, 4) }}", "{\"s\":\"str\"}",
          "Runtime error: Evaluation failed for filter: 'count', because: 'Unexpected arguments. Expected 3, "
          "found: "
          "4 [:0]' at [1:14]"),
    renders("{{ print count(1, 2, ) }}", "null", "2"),
    renders("{{ print count() }}", "null", "0"),
    renders("{{ print kind() }}", "null", "null"),
    renders("{{ print $!.s!.kind() }}|{{ print 1.5!.kind() }}|{{ print $!.s!.kind()!.kind() }}",
            "{\"s\":\"str\"}", "string|double|string"),
    fails("{{ print needs_one() }}", "null",
          "Runtime error: Evaluation failed for filter: 'needs_one', because: 'Expected at least '1' "
          "arguments, "
          "found: '0' [:0]' at [1:10]"),
    renders("{{ print needs_one(\"x\") }}", "null", "x"),
    renders("{{ print $?.missing?.unknown(1 / 0) ?: \"null\" }}", "{}", "null"),
    fails("{{ print $!.s!.unknown(1) }}", "{\"s\":\"str\"}",
          "Runtime error: Unknown filter 'unknown' at [1:14]"),
    fails("{{ print $!.s!.Count() }}", "{\"s\":\"str\"}", "Runtime error: Unknown filter 'Count' at [1:14]"),
    fails("{{ print unknown(1 / 0) }}", "null", "Runtime error: Unknown filter 'unknown' at [1:10]"),
    fails("{{ print $!.missing!.unknown() }}", "{}",
          "Runtime error: Dictionary has no member with key 'missing' at [1:13]"),
    fails("{{ print count(1 / 0) }}", "null", "Runtime error: Division by zero at [1:18]"),
    fails("{{ print echo(1, 1 / 0, $!.missing) }}", "{}", "Runtime error: Division by zero at [1:20]"),
    fails("{{ print $!.s!.fail() }}", "{\"s\":\"str\"}",
          "Runtime error: Evaluation failed for filter: 'fail', because: 'broken [:0]' at [1:14]"),
    fails("{{ print fail() }}", "null",
          "Runtime error: Evaluation failed for filter: 'fail', because: 'broken [:0]' at [1:10]"),
    fails("{{ print fail_noted() }}", "null",
          "Runtime error: Evaluation failed for filter: 'fail_noted', because: 'broken [:0]\n.. while "
          "reading the "
          "note [notes.cpp:7]' at [1:10]"),
    renders("{{ print $!.s!.echo(1, \"a\", $) }}", "{\"s\":\"str\"}", "[\"str\",1,\"a\",{\"s\":\"str\"}]"),
    renders("{{ print echo(echo()) }}", "null", "[null,[null]]"),
    renders("{{ print $!.a!.echo()![0]![1] }}", "{\"a\":[1,2]}", "2"),
    renders("{{ for x in $!.echo() }}{{ print x!.kind() }},{{ endfor }}", "[1]", "array,"),
};

} // namespace actl_test
