/*
 * Turns an errno value into a thrown exception that carries the error, the text of the failed call
 * and its location. message() renders them through a temporary error-stack entry.
 */
#include "Posix/krel_platform_error_Posix.h"

#include "detail/krel_runtime_log.h"

namespace krel::posix {

// A null expression is replaced by a static literal, so expression() never returns null and
// message() can build a string from it.
platform_exception::platform_exception(const error_value& error, const char* expression,
                                       const location& where) noexcept
    : _error(error), _expression(expression != nullptr ? expression : ""), _call_site(where) {}

void platform_exception::message(string& out) const {
    const error_stack::entry e{_error, _call_site, string(array_const_ref<char>(_expression))};
    e.append_to(out);
}

void log_system_error(int code, const char* expression, const location& where) noexcept {
    hidden::log_system_error(code, expression, where);
}

void throw_system_error(int code, const char* expression, const location& where, bool log) {
    if (log)
        log_system_error(code, expression, where);
    raise(platform_exception(system_error::make(code), expression, where), where);
}

} // namespace krel::posix
