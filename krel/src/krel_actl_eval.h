// The actl evaluator: expressions to values, statements to text.
//
// Both walk the syntax tree of krel_actl_parser.h with the evaluation context and a variable scope, and
// report every failure through krel::actl::raise_runtime_error, so they may only run inside
// krel::actl::render. Neither changes the scope, the root value or the tree.
//
// Expressions: operands are evaluated left to right; "?:", "&&" and "||" skip their right operand when the
// left one decides, and nullable accesses and filter calls on a null object skip their index, bounds or
// arguments. Accesses read dictionary members by string key and array elements by int index (negative
// indexes count from the end); slices take start, stop and step as ints, step 1 by default, and clamp out-
// of-range bounds. Integer "+", "-", "*", "/" and "%" whose result leaves the signed 64-bit range fail
// ("Integer overflow in addition" and so on) instead of wrapping.
//
// Statements: a block runs its statements in order; print appends nothing for null, a string's bytes
// unchanged, and the compact JSON text of every other value; if runs the first branch whose bool condition
// holds; for binds the loop variable to each element of an array in turn (hiding any outer binding of
// that name inside the body only).
//
// Filter calls look the name up in the context's overlay table (when it has one), then in its table, and
// call the filter with the evaluated target (null in the function form) and arguments; a
// krel::actl::filter_exception becomes the run-time error "Evaluation failed for filter: 'NAME', because:
// 'REPORT'", every other exception passes through.
#pragma once

#include "krel_actl.h"
#include "krel_actl_parser.h"
#include "krel_json2.h"
#include "krel_string.h"

namespace krel::actl {

// Stores the node's value in `result` (overwritten).
void evaluate_expression(const evaluation_context& context, json2::object& result, const variables& scope,
                         const expression& node);

// Appends the statement's text to `output`.
void execute_statement(const evaluation_context& context, string& output, const variables& scope,
                       const statement& node);

// A filter_call node (target "!." or "?." name "(" arguments ")") and a function_call node
// (name "(" arguments ")"), each into `result`.
void call_filter(const evaluation_context& context, json2::object& result, const variables& scope,
                 const expression& node);
void call_function(const evaluation_context& context, json2::object& result, const variables& scope,
                   const expression& node);

} // namespace krel::actl
