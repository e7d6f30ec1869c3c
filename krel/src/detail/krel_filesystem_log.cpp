#include "detail/krel_filesystem_log.h"

#include "Posix/krel_system_error_Posix.h"

#include <atomic>

namespace krel::filesystem2::hidden {

namespace {
std::atomic<log_observer*> observer{nullptr};
} // namespace

log_observer* set_log_observer(log_observer* o) noexcept {
    return observer.exchange(o, std::memory_order_acq_rel);
}

bool log_wanted() noexcept {
    return observer.load(std::memory_order_acquire) != nullptr;
}

void log_incident(log_level level, const location& origin, string_ref message,
                  array_const_ref<log_property> properties) noexcept {
    if (log_observer* o = observer.load(std::memory_order_acquire))
        o->incident(level, origin, message, properties);
}

string system_error_text(int code) {
    string out;
    posix::system_error::make(code).append_to(out);
    return out;
}

} // namespace krel::filesystem2::hidden
