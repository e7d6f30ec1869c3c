// Rurezizer::Call::TelemetryServiceImpl: the call telemetry service. Once all services have started
// it listens to every call-state change of the call repository and stamps the ringing times into the
// call's history event: the first stamp of each kind wins, and the attributes travel with the
// event's next write (the service does not mark the event changed). An attribute under those keys
// that is not a number counts as absent.
//
// The delivery method is "pushed" for a delayed SIP call and for a pushed SIP call a push announced
// (::Call::announcedByPush), "direct" for any other SIP call, "unknown" otherwise.
//
// Times come from the process's wall clock (krel::time): a clock set back between the two stamps
// would give a negative span, which is reported as 0.
//
// Registration: registerService, from the softphone GUI module's ContextBound stage; it follows the
// SDK's call repository.
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "gui.softphone/shared/Call/TelemetryService.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

namespace Call {
class Repository;
}

namespace Rurezizer::Call {

class TelemetryServiceImpl final : public TelemetryService, public krel::enable_handle2_disposer {
public:
    static void registerService(krel::service_collection& bundle);

    // TelemetryService
    CallTelemetry getCallTelemetry(const ::Call::Base& call) override;

    // The listener: IncomingRinging stamps the start of ringing; Established and every state that
    // ends a call stamp its end.
    void onCallStateChanged(const EventHistory::CallEvent::Pointer& event, ::Call::State::Type state);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::optional<std::int64_t>
    computeIncomingRingingDuration(const EventHistory::CallEvent::Pointer& event);

    krel::weak_ptr<::Call::Repository> _callRepository;
};

} // namespace Rurezizer::Call
