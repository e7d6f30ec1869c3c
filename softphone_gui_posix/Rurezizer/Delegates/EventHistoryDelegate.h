// What the desktop GUI hears about the event history: an object with an EventHistoryDelegate part is
// told, while it lives, in registry order (DelegateBase.h), on the main thread. The default does
// nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_array_map.h"
#include "krel_string.h"

#include <cstdint>

class EventHistoryDelegate : public DelegateBase<EventHistoryDelegate> {
public:
    ~EventHistoryDelegate() override = default;

    // The history storage's pending changes, as the SDK reported them: the ids of changed events and
    // the keys of changed streams (lent for the call; the storage clears them afterwards).
    virtual void onEventsChanged(const krel::array_set<std::uint32_t>&, const krel::array_set<krel::string>&) {}
};
