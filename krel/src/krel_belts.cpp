/*
 * Sends an exception that escaped a consumer's handler to the installed observer or, when there is
 * none, to the log as an error entry.
 */
#include "krel_belts.h"

#include "krel_incident.h"

#include <atomic>

namespace krel::belts::hidden {

namespace {
// Not owned: an observer must outlive its installation and any report already calling it.
std::atomic<consumer_exception_observer*> exception_observer{nullptr};
} // namespace

void log_consumer_exception(const location& where, const char* message, const krel::exception* e) noexcept {
    try {
        if (consumer_exception_observer* observer = exception_observer.load(std::memory_order_acquire)) {
            // If this throws, the catch below swallows it and nothing is logged.
            observer->consumer_exception(where, message, e);
            return;
        }
        if (auto s = incident::log_error(where)) {
            s.message(message != nullptr ? message : "");
            if (e) {
                string text;
                e->message(text);
                s.add_field("exception", stable_array<char>(text.view()));
            }
        }
    } catch (...) {
        // Reporting must not fail the delivery it reports on.
    }
}

consumer_exception_observer* set_consumer_exception_observer(consumer_exception_observer* observer) noexcept {
    // The release half publishes the observer's initialised state to the acquire load in
    // log_consumer_exception.
    return exception_observer.exchange(observer, std::memory_order_acq_rel);
}

} // namespace krel::belts::hidden
