// The exception thrown when a system call inside the runtime fails. The failure is logged before it
// is thrown, so that the log shows the failed call and the system's message even when the exception
// is caught and swallowed later. Error codes are errno values in the "ERRNO" domain.
#pragma once

#include "krel_system_error.h"
#include "krel_error.h"
#include "krel_exception.h"

namespace krel::posix {

class platform_exception : public exception {
public:
    // `expression` is the literal text of the call that failed (a static text, not copied).
    platform_exception(const error_value& error, const char* expression, const location& where) noexcept;

    // The error rendered as "ERRNO(code): 0x...; message", then "\nIn FILE:LINE" of the failed call,
    // then "\nNote: " and the failed expression: the rendering of an error-stack entry.
    void message(string& out) const override;

    const error_value& error() const noexcept { return _error; }
    const char* expression() const noexcept { return _expression; }
    const location& call_site() const noexcept { return _call_site; }

private:
    error_value _error;
    const char* _expression;
    location _call_site;
};

// Writes the Debug log statement of a failed call: origin `where`, the expression as text and the
// data field "System Error" with the code rendered in the "ERRNO" domain.
void log_system_error(int code, const char* expression, const location& where) noexcept;

// Logs the failure first when `log` is set, then throws a platform_exception with the errno value
// `code`. Never returns.
[[noreturn]] void throw_system_error(int code, const char* expression, const location& where, bool log);

} // namespace krel::posix
