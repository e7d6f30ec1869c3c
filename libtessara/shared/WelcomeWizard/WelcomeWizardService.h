// Whether the first-run welcome wizard still has to ask for the end-user agreement, from the shared
// boolean preference "eulaAgreed" (true only for "1" or "on", any letter case).
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_belts.h"
#include "krel_service_locator.h"

namespace Rurezizer {

class WelcomeWizardService : public virtual krel::service_base {
public:
    // True while the agreement has not been accepted (also while the shared keys are unavailable).
    virtual bool isEulaAgreementNeeded() = 0;
    // The acceptance: its current value first, then every change. The empty belt when the shared keys
    // are unavailable.
    virtual krel::belts::belt<bool> eulaAgreedOnBelt() = 0;
};

} // namespace Rurezizer
