// Lets a ContextFree service ask the current SDK context to store an account without holding the
// context itself (which may come and go while the service lives on).
//
// Thread: the message loop's (the context's); no lock.
#pragma once

#include "shared/PreferenceKeys/AccountStateOwner.h"

namespace Rurezizer {

class ContextFunctionsService {
public:
    virtual ~ContextFunctionsService() = default;

    // Hands the account tree to the current context's saveAccount; does nothing while no context
    // exists. The context's errors (a settings file that cannot be saved) reach the caller.
    virtual void saveAccount(::PreferenceKeys::AccountTree& account) = 0;

protected:
    ContextFunctionsService() = default;
    ContextFunctionsService(const ContextFunctionsService&) = default;
    ContextFunctionsService& operator=(const ContextFunctionsService&) = default;
};

} // namespace Rurezizer
