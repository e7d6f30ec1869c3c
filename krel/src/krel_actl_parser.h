// The actl syntax tree and the parser that builds it from the lexer's tokens.
//
// Statement grammar: a template is a block of print, if (with elif, else, endif) and for (with endfor)
// statements. Expression grammar, from the lowest precedence to the highest, every binary level
// left-associative:
//     "||"   "&&"   "==" "!="   "<" "<=" ">" ">="   "?:"   "+" "-"   "*" "/" "%"   postfix   primary
// Postfix accesses are "!." name, "![" ... "]" (non-nullable), then "?." name, "?[" ... "]" (nullable); a
// name followed by "(" makes a filter call. Primaries are literals, "$" (the root value), names (variables),
// name "(" arguments ")" (function-form filter calls) and "(" expression ")". There are no unary operators.
//
// The parser reports the first error as a syntax_error at the position of the offending token and builds
// nothing else. An empty template parses into an empty block.
//
// Nesting is bounded so that hostile templates cannot exhaust the stack of the parser, of the evaluator
// that walks the tree or of the tree's destructors: an expression tree may be at most
// `max_nesting_depth` nodes high and parenthesised, bracketed and argument expressions may nest at most
// that deep ("Expression nesting exceeds 64 levels"); if and for statements may nest at most that deep
// inside one another ("Statement nesting exceeds 64 levels"). elif chains do not count towards the
// statement limit: their length is free.
//
// Nodes own their children (krel::auto_ptr); the caller owns the tree through its root. Plain functions:
// no state between calls, no locks.
#pragma once

#include <cstdint>

#include "krel_actl_error.h"
#include "krel_actl_lexer.h"
#include "krel_json2.h"
#include "krel_result.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"

namespace krel::actl {

inline constexpr std::int32_t max_nesting_depth = 64;

enum class expression_kind : std::int32_t {
    constant = 0,
    root = 1,
    variable = 2,
    filter_call = 3,
    function_call = 4,
    index_access = 5,
    slice_access = 6,
    binary = 7,
};

// Code 1 is not used.
enum class binary_operator : std::int32_t {
    coalesce = 0,      // "?:"
    logical_and = 2,   // "&&"
    logical_or = 3,    // "||"
    equal = 4,         // "=="
    not_equal = 5,     // "!="
    less = 6,          // "<"
    less_equal = 7,    // "<="
    greater = 8,       // ">"
    greater_equal = 9, // ">="
    add = 10,          // "+"
    subtract = 11,     // "-"
    multiply = 12,     // "*"
    divide = 13,       // "/"
    modulo = 14,       // "%"
};

// One node; only the fields of its kind are set. Positions: the literal, "$", the name, the "!."/"?."/
// "!["/"?[" of an access or filter call, the operator of a binary node; the constant made from a member
// name sits at the name.
struct expression {
    expression_kind kind = expression_kind::constant;
    position where;
    std::int32_t height = 1; // nodes on the longest path from here down, this one included

    json2::object value;                  // constant
    stable_array<char> name;              // variable, filter_call, function_call
    auto_ptr_array<expression> arguments; // filter_call, function_call, in written order
    auto_ptr<expression> operand;         // filter_call: the target; index_access, slice_access: the object
    auto_ptr<expression> index;           // index_access
    auto_ptr<expression> start;           // slice_access, each of the three may be absent
    auto_ptr<expression> stop;
    auto_ptr<expression> step;
    bool nullable = false;                          // "?." and "?[" forms
    binary_operator op = binary_operator::coalesce; // binary
    auto_ptr<expression> left;                      // binary
    auto_ptr<expression> right;
};

enum class statement_kind : std::int32_t { block = 0, print = 1, if_ = 2, for_ = 3 };

// One statement; only the fields of its kind are set. Positions: the statement's "{{" (plain text: its
// first character); a block sits at its first statement token (at the last token when it starts at the
// end); an elif's nested if node at the elif.
struct statement {
    statement() = default;
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement();

    statement_kind kind = statement_kind::block;
    position where;

    auto_ptr_array<statement> statements; // block
    auto_ptr<expression> expr;            // print: the value; if: the condition; for: the sequence
    auto_ptr<statement> then_block;       // if
    auto_ptr<statement> else_branch;      // if: a block, a nested if for an elif, or absent
    stable_array<char> variable;          // for: the loop variable
    auto_ptr<statement> body;             // for
};

// The statement tokens of a template to its top-level block.
[[nodiscard]] result<auto_ptr<statement>, syntax_error> parse_template(const array<statement_token>& tokens);

// The tokens of one statement to its expression. An empty list is "Expected expression" at line 1,
// column 1.
[[nodiscard]] result<auto_ptr<expression>, syntax_error> parse_expression(const array<token>& tokens);

} // namespace krel::actl
