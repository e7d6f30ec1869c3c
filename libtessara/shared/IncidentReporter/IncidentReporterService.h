// Creates, once, the client that uploads the SDK's incidents (IncidentReport.h) to the Sentry
// endpoint that the shared preference "sentryDsn" names.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::IncidentReporter {

class IncidentReporterService : public virtual krel::service_base {
public:
    // Nothing when the client exists already or "sentryDsn" is empty; later changes of the DSN do not
    // make a new client.
    virtual void createIncidentReporter() = 0;
};

} // namespace Rurezizer::IncidentReporter
