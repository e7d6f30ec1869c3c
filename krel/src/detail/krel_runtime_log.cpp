#include "detail/krel_runtime_log.h"

#include "krel_system_error.h"
#include "krel_exception.h"
#include "krel_incident.h"

#include <atomic>

namespace krel::hidden {
namespace {
std::atomic<runtime_log_observer*> observer{nullptr};
} // namespace

runtime_log_observer* set_runtime_log_observer(runtime_log_observer* o) noexcept {
    return observer.exchange(o, std::memory_order_acq_rel);
}

// Each report goes to the log first; the observer is told afterwards. Neither may fail the runtime
// code that reports.

void log_busy_code(const location& origin, std::int64_t unix_timestamp_us, std::int64_t uptime_us,
                   std::int64_t duration_us) noexcept {
    try {
        if (auto s = busy_code_scope.log_warning(origin)) {
            s.add_field("Unix Timestamp", unix_timestamp_us);
            s.add_field("Uptime Timestamp", uptime_us);
            s.add_field("Duration", duration_us);
        }
        if (runtime_log_observer* o = observer.load(std::memory_order_acquire))
            o->busy_code(origin, unix_timestamp_us, uptime_us, duration_us);
    } catch (...) {
    }
}

void log_ignored_exception(const location& where, const char* function, const exception* e) noexcept {
    try {
        if (auto s = incident::log_error(where)) {
            s.message(function != nullptr ? function : "");
            if (e != nullptr) {
                s.message("\nIgnoring unhandled exception.");
                string what;
                e->message(what);
                s.add_field("What", stable_array<char>(what.view()));
            } else {
                s.message("\nIgnoring unknown unhandled exception.");
            }
        }
        if (runtime_log_observer* o = observer.load(std::memory_order_acquire))
            o->ignored_exception(where, function, e);
    } catch (...) {
    }
}

void log_system_error(int code, const char* expression, const location& where) noexcept {
    try {
        if (auto s = incident::log_debug(where)) {
            s.message(expression != nullptr ? expression : "");
            s.add_system_error_field("System Error", code);
        }
        if (runtime_log_observer* o = observer.load(std::memory_order_acquire))
            o->system_error(code, expression, where);
    } catch (...) {
    }
}

} // namespace krel::hidden
