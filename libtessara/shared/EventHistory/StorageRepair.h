// The repair a store applies to an event before it is first written (an incoming event without a
// usable sender gets one), for the writers outside the store: the history import and the file
// transfers. Stores that do not offer the repair write the event as it is.
#pragma once

#include "shared/EventHistory/EventHistoryStorage.h"

namespace Rurezizer::EventHistory {

// storage.fixEvent(event) where the storage has it.
template <class S> void repairBeforeSaving(S& storage, Event& event) {
    if constexpr (requires { storage.fixEvent(event); })
        storage.fixEvent(event);
}

} // namespace Rurezizer::EventHistory
