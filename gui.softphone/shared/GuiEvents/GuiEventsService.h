// The service that turns a handful of SDK events into what the user sees: notifications when the
// server's remote control holds, resumes or answers a call, notifications of translation errors,
// and a trust-or-abort prompt when a server's certificate fails verification. Nothing calls it: it
// works through the subscriptions it makes once every service has started.
//
// Registration: the softphone GUI module's ContextFree stage, under this interface; it lives as
// long as the service registry. Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer {

class GuiEventsService : public virtual krel::service_base {
public:
    ~GuiEventsService() override = default;

protected:
    GuiEventsService() = default;
};

} // namespace Rurezizer
