// actl: the library's template language over JSON values.
//
// A template is text with statements between "{{" and "}}": "print" EXPR, "if" EXPR ... "elif" EXPR ...
// "else" ... "endif", and "for" NAME "in" EXPR ... "endfor". Expressions compute values from one JSON
// document, the root value ("$"), and pass them through named filters (`value!.name(args)`, or
// `name(args)` with a null input), looked up in a filter table (krel_actl_filter_table.h).
//
// Values are krel::json2::object values; actl adds no type of its own. There is no implicit conversion and
// no truthiness: conditions and logical operands must be bools, and int and double meet only in
// arithmetic and ordering (the int converted to double). Integer arithmetic that leaves the signed 64-bit
// range is a run-time error, not a wrap-around. Nesting (krel_actl_parser.h) and the work and output of one
// rendering (render_options) are bounded, so no template can exhaust the stack, keep the renderer busy or
// fill memory with text. Every value an evaluation produces is its own copy: nothing in actl changes the
// root value, a variable of an enclosing loop or a filter's input.
//
// Usage:
//     krel::actl::filter_table filters;
//     krel::actl::add_builtin_filters(filters);
//     krel::actl::add_filter(filters, "greeting", &greeting_filter);
//     auto text = krel::actl::render("Hello {{ print $!.name }}", root, filters);
//     if (text) use(text.value()); else log(text.error());   // "%{}" renders the error
//
// Failures of the language itself come back as values (krel_actl_error.h): a syntax error from the lexer
// or the parser, a run-time error from the evaluator, each with its position in the template; the first
// run-time error ends the rendering and the partial output is discarded. Only exceptions from outside the
// language pass through render: krel::json::parse_exception from a typed reader inside a filter, the
// empty-callback error of a table entry without a function, and exhausted memory or string capacity.
//
// Rendering takes no lock and keeps no state; the root value and the table are only read, so renderings on
// different threads are independent as long as the filters they call are.
#pragma once

#include <cstdint>
#include <optional>

#include "krel_actl_error.h"
#include "krel_actl_filter_table.h"
#include "krel_actl_parser.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_exception.h"
#include "krel_json2.h"
#include "krel_result.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace krel::actl {

// The variable scope: names bound by enclosing for loops, compared bytewise.
using variables = array_map<stable_array<char>, json2::object, default_compare_functor>;

// How much one rendering may do. Work is counted in steps: every statement executed, expression node
// evaluated and loop pass run is one step. Loops nested in loops multiply their passes and their output, so
// without bounds a short template could keep the renderer busy for ever or print gigabytes
// ("Template evaluation exceeds N steps", "Output limit exceeded: more than N bytes").
//
// Both bounds grow with the input, a base plus a multiple of the input size (the template text's bytes plus
// the size of the root value's compact JSON text, estimated without writing it): a template that walks a
// large document legitimately takes more steps and writes more text than one over a small document, while
// a runaway loop still stops after work proportional to what it was given.
inline constexpr std::int64_t evaluation_steps_base = 1'000'000;
inline constexpr std::int64_t evaluation_steps_per_input_byte = 4;
inline constexpr std::int64_t output_bytes_base = 16 * 1024 * 1024;
inline constexpr std::int64_t output_bytes_per_input_byte = 16;

struct render_options {
    // Unset: scaled to the input as above. Set: that bound exactly, whatever the input; 0 allows no step
    // (or no byte of output) at all. A negative bound is a programming error (krel::general_exception).
    std::optional<std::int64_t> max_steps;
    std::optional<std::int64_t> max_output_bytes;
};

// The estimated size in bytes of the value's compact JSON text (exact for strings and containers without
// escapes, numbers counted at a fixed width). Walks the value without recursion.
[[nodiscard]] std::int64_t estimated_json_size(const json2::object& value);

// The bounds render applies to this template over this root value with these options.
struct render_limits {
    std::int64_t max_steps = 0;
    std::int64_t max_output_bytes = 0;
};
[[nodiscard]] render_limits limits_for(array_const_ref<char> text, const json2::object& root,
                                       const render_options& options = {});

// What a whole rendering shares: the root value and the filters, only read, the limits and the steps left.
struct evaluation_context {
    const json2::object& root;
    const filter_table& filters;
    render_limits limits{evaluation_steps_base, output_bytes_base};
    mutable std::int64_t steps_left = limits.max_steps;
    // Where a print writes a non-string value's text before it is measured against the output bound.
    mutable string scratch{};
    // Looked up before `filters` when set: one rendering's own filters over a table kept for many.
    const filter_table* overlay = nullptr;
    // Emptied argument arrays of finished filter calls, kept for the next calls of this rendering.
    mutable array<array<json2::object>> spare_arguments{};
};

// Thrown by a filter that cannot compute its result; its message is the reason. The evaluator turns it
// into the run-time error "Evaluation failed for filter: 'NAME', because: 'REPORT'", REPORT being the
// exception's report (krel::exception::to_string: message, " [location]", context notes). It records no
// return addresses, so the report never carries any.
class filter_exception : public make_exception_type<runtime_exception> {
public:
    explicit filter_exception(array_const_ref<char> message);
    explicit filter_exception(const char* message) : filter_exception(array_const_ref<char>(message)) {}
    filter_exception(const filter_exception& other) noexcept = default;
};

// Ends the rendering with a run-time error at the position. Only for use inside an evaluation started by
// render (the evaluator's own errors).
[[noreturn]] void raise_runtime_error(string&& message, const position& where);

// Lexes, parses and evaluates the template with the root value and the filters; the rendered text, or the
// first syntax or run-time error (exceeding a bound of the options is a run-time error). An empty template
// renders as the empty text.
[[nodiscard]] result<string, error> render(array_const_ref<char> text, const json2::object& root,
                                           const filter_table& filters, const render_options& options = {});

// A template lexed and parsed once, for renderings that use the same text again: reading the text is
// about half of a rendering's work. Copies share the parsed statements, which nothing changes, so
// renderings on several threads may use one. The bounds of a rendering count the text's size as render
// does. A default-made one renders as the empty text.
class compiled_template {
public:
    compiled_template() noexcept = default;

    std::int64_t text_size() const noexcept { return _text_size; }

private:
    friend result<compiled_template, syntax_error> compile(array_const_ref<char> text);
    friend result<string, error> render(const compiled_template& compiled, const json2::object& root,
                                        const filter_table& filters, const render_options& options);
    friend result<string, error> render(const compiled_template& compiled, const json2::object& root,
                                        const filter_table& filters, const filter_table& overlay,
                                        const render_options& options);

    shared_ptr<const statement> _tree;
    std::int64_t _text_size = 0;
};

// The template read, or its syntax error (the one render would give).
[[nodiscard]] result<compiled_template, syntax_error> compile(array_const_ref<char> text);

// As render of the template's text.
[[nodiscard]] result<string, error> render(const compiled_template& compiled, const json2::object& root,
                                           const filter_table& filters, const render_options& options = {});

// As above, a name found in `overlay` calling that filter instead of the one `filters` holds under it: a
// caller keeps one full table for all its renderings and adds a few filters for one rendering without
// copying the table. Both tables are only read.
[[nodiscard]] result<string, error> render(const compiled_template& compiled, const json2::object& root,
                                           const filter_table& filters, const filter_table& overlay,
                                           const render_options& options = {});

} // namespace krel::actl
