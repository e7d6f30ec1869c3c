// The collection's record of one account's background registration window (inside the collection
// only).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_string.h"
#include "shared/Registrator/RegistratorAgents.h"

namespace Registrator {

struct Agents::BackgroundRegistrations::BackgroundRegistration {
    // ---- fields of the background registration record
    struct Entry {
        std::int32_t number = 0;
        // Seconds since 2001; 0 while the entry follows `deadline`.
        double due = 0;
    };

    krel::string accountId;
    // The live requests' completions by request number; a completion runs at most once, so it is
    // taken out before it is called.
    std::map<std::int32_t, krel::callback<void(bool)>> requests;
    krel::message::holder expiryTimer;
    krel::message::holder cleanupTimer;
    // Seconds since 2001: the end of the window, and when the account was first seen registered
    // during this record's life (0 until then).
    double deadline = 0;
    double registeredAt = 0;
    // Sorted by request number, one entry per number.
    std::vector<Entry> entries;
    std::int32_t secondsToStayRegistered = 0;
    std::int32_t secondsToWait = 0;

    // Applied once per record: from the first time the account is seen registered the window lasts
    // at least secondsToStayRegistered, and every request then ends at that same time.
    void applyFirstRegistration(double now) {
        if (registeredAt != 0)
            return;
        registeredAt = now;
        deadline = std::max(deadline, now + secondsToStayRegistered);
        for (Entry& entry : entries)
            entry.due = registeredAt + secondsToStayRegistered;
    }
};

} // namespace Registrator
