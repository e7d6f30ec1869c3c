// Whether an account's message synchronisation is running (its incoming messaging transport is busy
// with its server), for the application, which sees the registration agents only through this.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_string.h"

namespace Registrator {

// False without a running context, agents, or an agent or transport for the account.
bool isMessageSyncRunning(krel::string_ref accountId);

} // namespace Registrator
