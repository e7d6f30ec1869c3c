/*
 * Turns a caught exception into text by rethrowing it and matching its type, and writes that text
 * to the calls log.
 */
#include "shared/Call/Impl/CallRepositoryFailures.h"

#include "krel_exception.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call {

// The pointer must not be null, as std::rethrow_exception requires. Anything outside the two known
// exception types gets a fixed text.
krel::string exceptionText(const std::exception_ptr& thrown) {
    krel::string text;
    try {
        std::rethrow_exception(thrown);
    } catch (const krel::exception& e) {
        e.message(text);
    } catch (const std::exception& e) {
        text.append(krel::string_ref(e.what()));
    } catch (...) {
        text.append(krel::string_ref("unknown exception"));
    }
    return text;
}

void logFailedCallback(krel::string_ref message, const std::exception_ptr& thrown, krel::location where) {
    if (auto log = Rurezizer::callsLogScope.log_error(where)) {
        log.message(message);
        log.add_field("exception", exceptionText(thrown));
    }
}

} // namespace Call
