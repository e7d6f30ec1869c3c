#include "krel_actl.h"

#include <utility>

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

result<string, error> render(array_const_ref<char> text, const json2::object& root,
                             const filter_table& filters) {
    auto tokens = lex_template(text, position{1, 1});
    if (!tokens)
        return error(tokens.take_error());
    auto tree = parse_template(tokens.value());
    if (!tree)
        return error(tree.take_error());
    const evaluation_context context{root, filters};
    const variables scope;
    string output;
    try {
        execute_statement(context, output, scope, *tree.value());
    } catch (const actl_runtime_exception& e) {
        return error(e.to_runtime_error());
    }
    return output;
}

} // namespace krel::actl
