#include "detail/krel_filesystem_log.h"

#include "krel_system_error.h"
#include "krel_incident.h"

#include <atomic>

namespace krel::filesystem2::hidden {

namespace {
std::atomic<log_observer*> observer{nullptr};
} // namespace

log_observer* set_log_observer(log_observer* o) noexcept {
    return observer.exchange(o, std::memory_order_acq_rel);
}

bool log_wanted() noexcept {
    return observer.load(std::memory_order_acquire) != nullptr || incident::hidden::has_consumers();
}

void log_incident(log_level level, const location& origin, string_ref message,
                  array_const_ref<log_property> properties) noexcept {
    try {
        if (auto s = incident::log_at_level(static_cast<incident::level>(level), origin)) {
            s.message(message);
            for (const log_property& p : properties)
                s.add_field(p.name != nullptr ? p.name : "", p.value);
        }
        if (log_observer* o = observer.load(std::memory_order_acquire))
            o->incident(level, origin, message, properties);
    } catch (...) {
        // Logging must not fail the file operation that reports.
    }
}

string system_error_text(int code) {
    string out;
    system_error::make(code).append_to(out);
    return out;
}

} // namespace krel::filesystem2::hidden
