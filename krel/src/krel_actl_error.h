// Source positions and the error values of the actl template language.
//
// The lexer and the parser report a syntax_error, the evaluator a runtime_error; a rendering returns either
// in a krel::actl::error. Both carry the position of the offending text, counted over the whole template:
// line and column from 1, a line feed (byte 10) starting the next line at column 1 and every other byte,
// carriage return and tab included, moving one column (columns count bytes, not characters).
//
// source_exception is how the parser carries a syntax error from deep inside its recursion up to its two
// entry points, which turn it back into a syntax_error value; it never leaves the parser.
//
// Plain values; nothing here keeps state.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"

namespace krel::actl {

struct position {
    std::int64_t line = 1;
    std::int64_t column = 1;

    friend bool operator==(const position&, const position&) = default;
};

// "[line:column]".
void format_value(string& out, const position& where, array_const_ref<char> modifier);

// Appends the format text's parts around the message and the position: `prefix`, the message, " at ",
// then the position as "[line:column]". Shared by both error kinds.
void render_error(string& out, array_const_ref<char> prefix, array_const_ref<char> message,
                  const position& where);

struct syntax_error {
    string message;
    position where;

    // Appends "Syntax error: MESSAGE at [line:column]".
    void render(string& out) const;
    friend bool operator==(const syntax_error&, const syntax_error&) = default;
};

struct runtime_error {
    string message;
    position where;

    // Appends "Runtime error: MESSAGE at [line:column]".
    void render(string& out) const;
    friend bool operator==(const runtime_error&, const runtime_error&) = default;
};

// Alternative 0 a syntax error, alternative 1 a run-time error.
using error = variant<syntax_error, runtime_error>;

void format_value(string& out, const syntax_error& value, array_const_ref<char> modifier);
void format_value(string& out, const runtime_error& value, array_const_ref<char> modifier);
// The held error's rendering; "nullptr" for a variant that holds neither.
void format_value(string& out, const error& value, array_const_ref<char> modifier);

// The parser's carrier of a syntax error. Its own message is "Source exception"; the parse message is
// shared by the copies.
class source_exception : public make_exception_type<general_exception> {
public:
    source_exception(array_const_ref<char> message, const position& where);
    source_exception(const source_exception& other) noexcept = default;

    array_const_ref<char> parse_message() const noexcept { return _parse_message.view(); }
    const position& where_in_source() const noexcept { return _where; }

    syntax_error to_syntax_error() const;

private:
    stable_array<char> _parse_message;
    position _where;
};

// Throws source_exception with the message and position; the exception records the throw's location.
[[noreturn]] void throw_syntax_error(array_const_ref<char> message, const position& where,
                                     const location& thrown_at = location::current());

} // namespace krel::actl
