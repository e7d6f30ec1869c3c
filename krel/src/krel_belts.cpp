#include "krel_belts.h"

#include <atomic>
#include <cstdio>

namespace krel::belts::hidden {

namespace {
std::atomic<consumer_exception_observer*> exception_observer{nullptr};
} // namespace

void log_consumer_exception(const location& where, const char* message, const krel::exception* e) noexcept {
    try {
        if (consumer_exception_observer* observer = exception_observer.load(std::memory_order_acquire)) {
            observer->consumer_exception(where, message, e);
            return;
        }
        // Until the incident log takes these entries they go to standard error, one line each, so
        // that a failing handler is never silent.
        string line;
        line.append("Error: ");
        line.append(message);
        if (e) {
            line.append(" exception=");
            e->message(line);
        }
        line.append(" [");
        where.append_to(line);
        line.append("]\n");
        std::fwrite(line.data(), 1, static_cast<std::size_t>(line.size()), stderr);
    } catch (...) {
        // Reporting must not fail the delivery it reports on.
    }
}

consumer_exception_observer* set_consumer_exception_observer(consumer_exception_observer* observer) noexcept {
    return exception_observer.exchange(observer, std::memory_order_acq_rel);
}

} // namespace krel::belts::hidden
