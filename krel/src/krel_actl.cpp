/*
 * Turns template text and a JSON root value into rendered text or an error value. Each rendering
 * first fixes its step and output bounds from the input size, then evaluates a statement tree,
 * either parsed on the spot or kept in a compiled template. Lexer and parser errors arrive as
 * results, while the evaluator's run-time errors travel as a private exception that is caught and
 * converted here, so callers see both in the same way.
 */
#include "krel_actl.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "krel_actl_eval.h"
#include "krel_actl_lexer.h"
#include "krel_actl_parser.h"

namespace krel::actl {

namespace {

// The evaluator's carrier of a run-time error up to render. Its own message is "Source exception".
class actl_runtime_exception : public make_exception_type<runtime_exception> {
public:
    actl_runtime_exception(string&& message, const position& where)
        : make_exception_type<runtime_exception>("Source exception"), _actl_message(std::move(message)),
          _where(where) {}

    // Copies the text, because the exception is caught by const reference and cannot give its
    // message away.
    runtime_error to_runtime_error() const { return runtime_error{string(_actl_message.view()), _where}; }

private:
    stable_array<char> _actl_message;
    position _where;
};

} // namespace

filter_exception::filter_exception(array_const_ref<char> message)
    : make_exception_type<runtime_exception>(message) {
    // A filter failure reaches people as a template error; return addresses would only put this process's
    // memory layout into that text.
    mutable_backtrace() = backtrace::storage{};
}

void raise_runtime_error(string&& message, const position& where) {
    raise(actl_runtime_exception(std::move(message), where), KREL_LOCATION);
}

// Sums the size with an explicit stack of pointers into the value, so deep nesting uses heap
// instead of call stack. The visiting order does not matter to a sum. For {"a":1} it gives 2 for
// the braces, 4 for the key with its quotes and colon, and 8 for the number, 14 in all.
std::int64_t estimated_json_size(const json2::object& value) {
    using json2::object;
    // Scalars other than strings are counted at a fixed width: a document's size only scales the bounds,
    // so the estimate need not be exact, only proportional and cheap.
    constexpr std::int64_t scalar_width = 8;
    std::int64_t size = 0;
    std::vector<const object*> pending{&value};
    while (!pending.empty()) {
        // Refers to the JSON object itself, not to the stack slot, so it stays valid when the
        // pushes below reallocate the vector.
        const object& v = *pending.back();
        pending.pop_back();
        switch (v.kind()) {
        case object::dict_tag: {
            const json2::dictionary& d = v.get<object::dict_tag>();
            // Two braces and size - 1 commas make size + 1; the maximum with 1 keeps an empty
            // dictionary at 2, as "{}" needs.
            size += 1 + std::max<std::int64_t>(d.size(), 1);
            for (std::int32_t i = 0; i < d.size(); ++i) {
                const auto& entry = d.entry_at(i);
                size += entry.first.size() + 3;
                pending.push_back(&entry.second);
            }
            break;
        }
        case object::array_tag: {
            const array<object>& a = v.get<object::array_tag>();
            size += 1 + std::max<std::int64_t>(a.size(), 1);
            for (const object& element : a)
                pending.push_back(&element);
            break;
        }
        case object::string_tag:
            size += v.get<object::string_tag>().size() + 2;
            break;
        default:
            size += scalar_width;
            break;
        }
    }
    return size;
}

namespace {

// Explicit bounds are taken as they are, 0 included. The root value is walked only if at least one
// bound is unset. With 100 bytes of text and an empty dictionary as root, the input size is 102,
// which gives 1,000,408 steps.
render_limits limits_for_size(std::int64_t text_size, const json2::object& root, const render_options& options) {
    if ((options.max_steps && *options.max_steps < 0) ||
        (options.max_output_bytes && *options.max_output_bytes < 0))
        raise(general_exception("Render limits must not be negative"), KREL_LOCATION);
    render_limits limits;
    limits.max_steps = options.max_steps.value_or(0);
    limits.max_output_bytes = options.max_output_bytes.value_or(0);
    if (!options.max_steps || !options.max_output_bytes) {
        const std::int64_t input_size = text_size + estimated_json_size(root);
        if (!options.max_steps)
            limits.max_steps = evaluation_steps_base + evaluation_steps_per_input_byte * input_size;
        if (!options.max_output_bytes)
            limits.max_output_bytes = output_bytes_base + output_bytes_per_input_byte * input_size;
    }
    return limits;
}

// Catches the evaluator's own exception and nothing else, so other exceptions pass through to the
// caller. The output is local and is dropped on an error, so no partial text gets out.
result<string, error> execute(const statement& tree, const render_limits& limits, const json2::object& root,
                              const filter_table& filters, const filter_table* overlay = nullptr) {
    // The step counter starts at the full bound for each call, so renderings sharing one tree do
    // not use up each other's steps. An empty overlay becomes null, the same as having none.
    const evaluation_context context{root, filters, limits, limits.max_steps, string(),
                                     overlay && !overlay->empty() ? overlay : nullptr};
    const variables scope;
    string output;
    try {
        execute_statement(context, output, scope, tree);
    } catch (const actl_runtime_exception& e) {
        return error(e.to_runtime_error());
    }
    return output;
}

} // namespace

render_limits limits_for(array_const_ref<char> text, const json2::object& root,
                         const render_options& options) {
    return limits_for_size(text.size(), root, options);
}

result<string, error> render(array_const_ref<char> text, const json2::object& root,
                             const filter_table& filters, const render_options& options) {
    // Computed before lexing, so a negative bound raises even when the text has a syntax error.
    const render_limits limits = limits_for(text, root, options);
    auto tokens = lex_template(text, position{1, 1});
    if (!tokens)
        return error(tokens.take_error());
    auto tree = parse_template(tokens.value());
    if (!tree)
        return error(tree.take_error());
    return execute(*tree.value(), limits, root, filters);
}

result<compiled_template, syntax_error> compile(array_const_ref<char> text) {
    auto tokens = lex_template(text, position{1, 1});
    if (!tokens)
        return tokens.take_error();
    auto tree = parse_template(tokens.value());
    if (!tree)
        return tree.take_error();
    compiled_template compiled;
    // Ownership moves from the parser's result to a shared pointer to const, which lets copies of
    // the template use one tree.
    compiled._tree = shared_ptr<const statement>(tree.value().release());
    compiled._text_size = text.size();
    return compiled;
}

result<string, error> render(const compiled_template& compiled, const json2::object& root,
                             const filter_table& filters, const render_options& options) {
    // Comes before the test for an empty tree, so a default-made template still refuses negative
    // bounds.
    const render_limits limits = limits_for_size(compiled._text_size, root, options);
    if (compiled._tree.empty())
        return string();
    return execute(*compiled._tree, limits, root, filters);
}

result<string, error> render(const compiled_template& compiled, const json2::object& root,
                             const filter_table& filters, const filter_table& overlay,
                             const render_options& options) {
    const render_limits limits = limits_for_size(compiled._text_size, root, options);
    if (compiled._tree.empty())
        return string();
    return execute(*compiled._tree, limits, root, filters, &overlay);
}

} // namespace krel::actl
