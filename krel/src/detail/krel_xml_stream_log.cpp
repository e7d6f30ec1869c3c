/*
 * Passes each log record to two independent listeners, the incident log and an optionally
 * installed observer. The observer pointer is the state shared between threads; it is atomic, so
 * installing, asking and logging take no lock here.
 */
#include "detail/krel_xml_stream_log.h"

#include "krel_incident.h"

#include <atomic>

namespace krel::protocol::xml_stream::hidden {

namespace {
std::atomic<log_observer*> observer{nullptr};
} // namespace

log_observer* set_log_observer(log_observer* o) noexcept {
    return observer.exchange(o, std::memory_order_acq_rel);
}

bool log_wanted() noexcept {
    return observer.load(std::memory_order_acquire) != nullptr || incident::hidden::has_consumers();
}

void log(const log_record& record) noexcept {
    try {
        if (auto s = incident::log_at_level(static_cast<incident::level>(record.level), record.origin,
                                            record.correlation)) {
            s.message(record.message.view());
            for (const log_field& f : record.fields)
                s.add_field(f.key != nullptr ? f.key : "", f.value.view());
            s.details(record.details.view());
        }
    } catch (...) {
        // Logging must not reach the stream.
    }
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread exchanges it in between.
    if (log_observer* o = observer.load(std::memory_order_acquire)) {
        try {
            o->logged(record);
        } catch (...) {
            // A consumer's failure must not reach the stream.
        }
    }
}

} // namespace krel::protocol::xml_stream::hidden
