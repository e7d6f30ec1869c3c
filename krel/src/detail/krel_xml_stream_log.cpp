#include "detail/krel_xml_stream_log.h"

#include <atomic>

namespace krel::protocol::xml_stream::hidden {

namespace {
std::atomic<log_observer*> observer{nullptr};
} // namespace

log_observer* set_log_observer(log_observer* o) noexcept {
    return observer.exchange(o, std::memory_order_acq_rel);
}

bool log_wanted() noexcept {
    return observer.load(std::memory_order_acquire) != nullptr;
}

void log(const log_record& record) noexcept {
    if (log_observer* o = observer.load(std::memory_order_acquire)) {
        try {
            o->logged(record);
        } catch (...) {
            // A consumer's failure must not reach the stream.
        }
    }
}

} // namespace krel::protocol::xml_stream::hidden
