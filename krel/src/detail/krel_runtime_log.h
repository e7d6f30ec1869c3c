// The runtime's entries for the incident log, gathered in one place. Each function writes one log
// statement and also tells an installed observer, which lets the runtime's own tests see the calls
// without registering a consumer.
#pragma once

#include "krel_incident.h"
#include "krel_location.h"

#include <cstdint>

namespace krel {
class exception;
}

namespace krel::hidden {

// The scope of the default loop's reports on messages that ran too long.
inline constexpr incident::scope busy_code_scope{"busy_code"};

// Warning in the scope "busy_code", origin = the message's origin, with the data fields
// "Unix Timestamp" (wall clock when the run began, microseconds since 1970), "Uptime Timestamp"
// (microseconds since the process's start counter when the run began) and "Duration" (the run's
// length in microseconds).
void log_busy_code(const location& origin, std::int64_t unix_timestamp_us, std::int64_t uptime_us,
                   std::int64_t duration_us) noexcept;

// Error with origin `where`, text `function` then "\nIgnoring unhandled exception." and the data
// field "What" with the exception's message; for an exception outside the krel family (`e` null)
// the text ends "\nIgnoring unknown unhandled exception." and there is no field.
void log_ignored_exception(const location& where, const char* function, const exception* e) noexcept;

// Debug with origin `where`, text `expression` and the data field "System Error" holding the
// rendering of the errno value `code` in the "ERRNO" domain.
void log_system_error(int code, const char* expression, const location& where) noexcept;

// Sees the calls above while installed.
class runtime_log_observer {
public:
    virtual void busy_code(const location& origin, std::int64_t unix_timestamp_us, std::int64_t uptime_us,
                           std::int64_t duration_us) {}
    virtual void ignored_exception(const location& where, const char* function, const exception* e) {}
    virtual void system_error(int code, const char* expression, const location& where) {}

protected:
    ~runtime_log_observer() = default;
};

// Installs an observer (null removes it) and returns the previous one. Calls arrive on the thread
// that logs.
runtime_log_observer* set_runtime_log_observer(runtime_log_observer* observer) noexcept;

} // namespace krel::hidden
