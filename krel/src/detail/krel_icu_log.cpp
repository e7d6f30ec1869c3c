#include "detail/krel_icu_log.h"

#include "krel_formatter.h"
#include "krel_incident.h"

#include <atomic>

namespace krel::icu::hidden {

namespace {

std::atomic<open_log_observer*> installed_observer{nullptr};

} // namespace

void log_open(const location& origin, const char* function, array_const_ref<log_field> fields) noexcept {
    // A log call must never take its caller down, whatever the log or the observer does.
    try {
        if (auto s = incident::log_debug(origin)) {
            // The message is only the constructor's name: what the open call did is in the fields.
            s.message(function != nullptr ? function : "");
            for (const log_field& f : fields) {
                switch (f.kind) {
                case log_field::kind_type::text:
                    s.add_field(f.key, f.text);
                    break;
                case log_field::kind_type::handle:
                    s.add_field(f.key, f.handle);
                    break;
                case log_field::kind_type::status:
                    s.add_field(f.key, f.status);
                    break;
                }
            }
        }
    } catch (...) {
    }
    open_log_observer* observer = installed_observer.load(std::memory_order_acquire);
    if (observer == nullptr)
        return;
    try {
        observer->opened(origin, function, fields);
    } catch (...) {
    }
}

open_log_observer* set_open_log_observer(open_log_observer* observer) noexcept {
    return installed_observer.exchange(observer, std::memory_order_acq_rel);
}

} // namespace krel::icu::hidden
