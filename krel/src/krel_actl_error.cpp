#include "krel_actl_error.h"

#include "krel_formatter.h"

namespace krel::actl {

void format_value(string& out, const position& where, array_const_ref<char>) {
    format(out, "[%{}:%{}]", where.line, where.column);
}

void render_error(string& out, array_const_ref<char> prefix, array_const_ref<char> message,
                  const position& where) {
    out.append(prefix);
    out.append(message);
    out.append(" at ");
    format_value(out, where, {});
}

void syntax_error::render(string& out) const {
    render_error(out, "Syntax error: ", message, where);
}

void runtime_error::render(string& out) const {
    render_error(out, "Runtime error: ", message, where);
}

void format_value(string& out, const syntax_error& value, array_const_ref<char>) {
    value.render(out);
}

void format_value(string& out, const runtime_error& value, array_const_ref<char>) {
    value.render(out);
}

// An error that holds neither alternative still yields text, the word "nullptr".
void format_value(string& out, const error& value, array_const_ref<char>) {
    if (const auto* syntax = value.get_if<syntax_error>())
        syntax->render(out);
    else if (const auto* runtime = value.get_if<runtime_error>())
        runtime->render(out);
    else
        out.append("nullptr");
}

// The exception's general message is fixed; the actual reason is kept apart with its position, so
// to_syntax_error can return it without any added text.
source_exception::source_exception(array_const_ref<char> message, const position& where)
    : make_exception_type<general_exception>("Source exception"), _parse_message(message), _where(where) {}

syntax_error source_exception::to_syntax_error() const {
    return syntax_error{string(parse_message()), _where};
}

// Passes on the location given by the caller, so the exception is raised with that place and not
// with this helper's.
void throw_syntax_error(array_const_ref<char> message, const position& where, const location& thrown_at) {
    raise(source_exception(message, where), thrown_at);
}

} // namespace krel::actl
