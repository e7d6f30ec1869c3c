#include "detail/krel_runtime_log.h"

#include <atomic>

namespace krel::hidden {
namespace {
std::atomic<runtime_log_observer*> observer{nullptr};
} // namespace

runtime_log_observer* set_runtime_log_observer(runtime_log_observer* o) noexcept {
    return observer.exchange(o, std::memory_order_acq_rel);
}

void log_busy_code(const location& origin, std::int64_t unix_timestamp_us, std::int64_t uptime_us,
                   std::int64_t duration_us) noexcept {
    if (runtime_log_observer* o = observer.load(std::memory_order_acquire))
        o->busy_code(origin, unix_timestamp_us, uptime_us, duration_us);
}

void log_ignored_exception(const location& where, const char* function, const exception* e) noexcept {
    if (runtime_log_observer* o = observer.load(std::memory_order_acquire))
        o->ignored_exception(where, function, e);
}

void log_system_error(int code, const char* expression, const location& where) noexcept {
    if (runtime_log_observer* o = observer.load(std::memory_order_acquire))
        o->system_error(code, expression, where);
}

} // namespace krel::hidden
