// Diagnostics: where the SDK reports noteworthy happenings for a diagnostics back end to collect.
// The desktop has no such back end; its service is the stand-by one
// (Impl/DiagnosticsServiceImpl_Empty.h), which drops every report.
//
// Thread: any.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Diagnostics {

class DiagnosticsService : public virtual krel::service_base {
public:
    // A named event.
    virtual void reportEvent(krel::string_ref name) = 0;
    // A named value, such as a duration or a count.
    virtual void reportValue(krel::string_ref name, krel::string_ref value) = 0;
    // A failure the SDK recovered from.
    virtual void reportError(krel::string_ref name, krel::string_ref message) = 0;
    // The outcome of the contact store's look-up of a blocked number.
    virtual void reportBlockLookup(krel::string_ref number, bool blocked) = 0;
};

} // namespace Rurezizer::Diagnostics
