// Rurezizer::EventHistory::EventProcessor: the call objects hand it every call-state result of a
// call's event. It records the result and the error text, and removes a call that was answered on
// another device when the account does not keep such calls (with its stream, when that stream is
// left empty and calls do not share the legacy stream).
//
// Stateless apart from its environment; one thread at a time (the context's).
#pragma once

#include <cstdint>

#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::EventHistory {

class Storage;

class EventProcessor {
public:
    // What the processor reads from the rest of the SDK; an empty callback reads as "none".
    struct Environment {
        // The account's "saveAndNotifyCallsAnsweredElseWhere"; absent when there is no such account.
        krel::callback<krel::optional<bool>(krel::array_const_ref<char> accountId)> keepsCallsAnsweredElsewhere;
        // The shared preference "useLegacyStream".
        krel::callback<bool()> useLegacyStream;
        // The event-history storage; null when there is none.
        krel::callback<Storage*()> storage;
    };

    // The SDK's: no registration agents exist in this layer (every account reads as absent), the
    // preference through the shared preference-keys service (the storage's own flag when that
    // service is missing), the current event-history storage.
    EventProcessor();
    explicit EventProcessor(Environment environment);
    virtual ~EventProcessor();

    // `unused` is accepted for the call objects' sake and not read.
    virtual void process(const CallEvent::Pointer& event, std::int32_t result, std::int32_t unused,
                         krel::array_const_ref<char> errorText);

private:
    Environment _environment;
};

} // namespace Rurezizer::EventHistory
