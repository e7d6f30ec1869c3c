#include "detail/krel_icu_log.h"

#include <atomic>

namespace krel::icu::hidden {

namespace {

std::atomic<open_log_observer*> installed_observer{nullptr};

} // namespace

void log_open(const location& origin, const char* function, array_const_ref<log_field> fields) noexcept {
    open_log_observer* observer = installed_observer.load(std::memory_order_acquire);
    if (observer == nullptr)
        return;
    // A log call must never take its caller down, whatever the observer does.
    try {
        observer->opened(origin, function, fields);
    } catch (...) {
    }
}

open_log_observer* set_open_log_observer(open_log_observer* observer) noexcept {
    return installed_observer.exchange(observer, std::memory_order_acq_rel);
}

} // namespace krel::icu::hidden
