// The SDK's dialer: makes the outgoing call event, tags it with the request's origin ("gui") and hands
// it to the current context's call handler (see DialerService.h).
//
// Registration: the SDK module's ContextBound stage, under DialerService.
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "shared/DialerService/DialerService.h"
#include "shared/EventHistory/Event.h"

class CallHandler;

namespace Rurezizer {

class DialerServiceImpl : public DialerService {
public:
    // What the dialer takes from the rest of the SDK; tests give their own.
    struct Environment {
        // A new call event for the party in the account (createOutgoingCallEvent).
        krel::callback<EventHistory::CallEvent::Pointer(krel::string_ref accountId, const EventHistory::StreamParty& party)>
            createEvent;
        // The call handler of the current context; null refuses every call.
        krel::callback<CallHandler*()> callHandler;
        // The user's current tap choices (DialAction::tapActions).
        krel::callback<DialAction::IdMap()> tapActions;
    };
    // The SDK's: createOutgoingCallEvent, the current context's call handler, the shared preferences.
    static Environment sdkEnvironment();

    DialerServiceImpl();
    explicit DialerServiceImpl(Environment environment);

    static void registerService(krel::service_collection& bundle);

    // DialerService
    bool call(EventHistory::StreamParty party, krel::string_ref accountId, krel::string_ref origin,
              krel::optional<DialAction::IdMap> dialActions) override;
    bool call(EventHistory::StreamParty party, krel::string_ref accountId, krel::string_ref origin) override;
    bool call(krel::string_ref address, krel::string_ref accountId, krel::string_ref origin,
              DialAction::IdMap dialActions) override;
    bool call(krel::string_ref address, krel::string_ref accountId, krel::string_ref origin) override;

private:
    Environment _environment;
};

} // namespace Rurezizer
