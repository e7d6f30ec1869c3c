// The one place where the program decides to end its own process: quit, quit to install an update,
// restart, log out and restart, reset and restart, reset (or log out) and restart into a new account.
// Each request is confirmed with the user where the caller asks, announced to the termination
// observers, and carried out by the terminator (TerminatorService_Desktop.h).
//
// Thread: the main thread.
#pragma once

#include "Services/Lifecycle/TerminationIntent.h"

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "shared/Provisioning/CloudAccount.h"

namespace Rurezizer::Lifecycle {

class Necromancer : public virtual krel::service_base {
public:
    virtual void softQuit() = 0;
    virtual void installUpdate() = 0;
    virtual void restart() = 0;
    // `ask`: a confirmation alert first.
    virtual void logoutAndRestart(bool ask) = 0;
    virtual void resetAndRestart(bool ask) = 0;
    // Always confirmed; the offered reset modes decide between log-out and reset.
    virtual void resetAndReprovision(const Provisioning::CloudAccount& account) = 0;
    // Every announced intent, by value, until the handle is released.
    [[nodiscard]] virtual krel::handle2 observeTerminationIntents(krel::callback<void(Termination::Intent)> observer) = 0;
};

} // namespace Rurezizer::Lifecycle
