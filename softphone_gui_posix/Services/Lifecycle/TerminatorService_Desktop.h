// How the desktop process ends. Every way but killProcess first runs the SDK's death loop, which
// gives the agents (registrations and the like) up to the limit (10 s) to reach their terminal state,
// and then ends the Qt event loop; the start-up code finishes a restart after the loop has returned.
// The first request wins: while a death loop runs, further requests only log.
//
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"
#include "shared/Lifecycle/TerminatorService.h"
#include "shared/Provisioning/CloudAccount.h"

namespace Rurezizer::Lifecycle {

class TerminatorService_Desktop : public TerminatorService, public virtual krel::service_base {
public:
    virtual void exitProcess() = 0;
    // Runs the installer once the death loop has finished; the newest installer given counts.
    virtual void exitAndInstallUpdate(krel::callback<bool()> installer) = 0;
    virtual void restartProcess() = 0;
    // The next start finds the account's provisioning URL in the key store and provisions it.
    virtual void restartProcessWithNewAccount(const Provisioning::CloudAccount& account) = 0;
};

} // namespace Rurezizer::Lifecycle
