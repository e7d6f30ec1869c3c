#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_incident.h"

namespace delegate_detail {

void reportFailure(krel::string_ref operation, krel::string_ref reason) noexcept {
    // The log may raise too (no memory for the entry); a notice lost from the log beats an
    // exception out of the walk, which the SDK's caller would not expect.
    try {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("A delegate failed to handle a notice");
            s.add_field("operation", operation);
            s.add_field("Reason", reason);
        }
    } catch (...) {
    }
}

void reportFailure(krel::string_ref operation, const krel::exception& e) noexcept {
    try {
        krel::string text;
        e.message(text);
        reportFailure(operation, text.view());
    } catch (...) {
        reportFailure(operation, "an exception whose text could not be read");
    }
}

} // namespace delegate_detail
