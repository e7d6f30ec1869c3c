// The actl lexer: template text to statement tokens, statement contents to expression tokens.
//
// A template is plain text with statements between "{{" and "}}". `lex_template` cuts the whole text into
// statement tokens (runs of plain text become print statements of one string literal) and cuts the content
// of every print, if, elif and for statement into expression tokens with `lex_expression`, so each
// statement token carries its own token list. Both stop at the first error and return it as a
// syntax_error positioned on the offending text; tokens collected so far are discarded.
//
// Character classes are those of the "C" locale on unsigned bytes: white space is space, tab, line feed,
// vertical tab, form feed and carriage return; letters A-Z and a-z; digits 0-9. Bytes from 128 up belong to
// none of them. Positions follow krel_actl_error.h.
//
// Plain functions of their input: no state between calls, no locks.
#pragma once

#include <cstdint>

#include "krel_actl_error.h"
#include "krel_array.h"
#include "krel_json2.h"
#include "krel_result.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace krel::actl {

// Symbol codes. The number is what a token stores; the lexer tries the symbols in the order of
// `symbol_spellings` (two-character symbols before the one-character symbols that begin them).
enum class symbol : std::int32_t {
    dollar = 0,            // "$"
    member = 1,            // "!."
    nullable_member = 2,   // "?."
    open_parenthesis = 3,  // "("
    close_parenthesis = 4, // ")"
    comma = 5,             // ","
    coalesce = 6,          // "?:"
    colon = 7,             // ":"
    index = 8,             // "!["
    nullable_index = 9,    // "?["
    close_bracket = 10,    // "]"
    minus = 11,            // "-"
    plus = 12,             // "+"
    logical_and = 13,      // "&&"
    logical_or = 14,       // "||"
    equal = 15,            // "=="
    not_equal = 16,        // "!="
    less = 17,             // "<"
    less_equal = 18,       // "<="
    greater = 19,          // ">"
    greater_equal = 20,    // ">="
    multiply = 21,         // "*"
    divide = 22,           // "/"
    modulo = 23,           // "%"
};

struct symbol_spelling {
    const char* text;
    symbol code;
};

// The symbols in the order the lexer tries them.
extern const symbol_spelling symbol_spellings[24];

// The written form of a symbol ("?" for a code outside the table).
array_const_ref<char> symbol_text(symbol code) noexcept;

enum class token_kind : std::int32_t { literal = 0, identifier = 1, symbol = 2 };

// One expression token at the position of its first character; only the field of its kind is set.
struct token {
    token_kind kind = token_kind::literal;
    json2::object literal;        // string, integer, double, boolean or null
    stable_array<char> name;      // identifier
    symbol code = symbol::dollar; // symbol
    position where;
};

enum class statement_token_kind : std::int32_t {
    print = 0,
    if_ = 1,
    elif = 2,
    else_ = 3,
    endif = 4,
    for_ = 5,
    endfor = 6,
};

// One statement at the position of its "{{" (plain text: at its first character).
struct statement_token {
    statement_token_kind kind = statement_token_kind::print;
    array<token> tokens;         // print, if, elif: the expression; for: the sequence
    stable_array<char> variable; // for: the loop variable
    position where;
};

// Whole templates. Starts counting at `start` (line 1, column 1 for a template).
[[nodiscard]] result<array<statement_token>, syntax_error> lex_template(array_const_ref<char> text,
                                                                        const position& start);

// The content of one statement, counted from `start`.
[[nodiscard]] result<array<token>, syntax_error> lex_expression(array_const_ref<char> text,
                                                                const position& start);

// The text not yet consumed and the position of its first character.
struct lexer_cursor {
    array_const_ref<char> rest;
    position where;

    bool at_end() const noexcept { return rest.empty(); }
    char peek() const noexcept { return rest[0]; }
};

// Steps over n characters (at most what is left), counting lines and columns.
void advance(lexer_cursor& cursor, std::int32_t n) noexcept;
// Steps over white space while any text is left.
void skip_whitespace(lexer_cursor& cursor) noexcept;
// Steps over the text when the rest begins with it; no word boundary is checked.
bool try_consume(lexer_cursor& cursor, array_const_ref<char> text) noexcept;
// A letter followed by letters, digits and underscores: steps over it and returns true (the identifier is
// the text stepped over). Otherwise false and the cursor stays.
[[nodiscard]] bool read_identifier(lexer_cursor& cursor) noexcept;
// A string, number, boolean or null literal into `value`; false with the cursor untouched when the text
// at the cursor is no literal.
[[nodiscard]] bool read_literal(json2::object& value, lexer_cursor& cursor);
// From an opening double quote to just past the closing one, a backslash taking the next character with
// it; false (cursor untouched) when the text ends first.
bool skip_string_literal(lexer_cursor& cursor) noexcept;

// "Unexpected character 'c'" with the hint for "." or "[".
string format_unexpected_character(char c);
void append_unexpected_character_hint(string& message, char c);

} // namespace krel::actl
