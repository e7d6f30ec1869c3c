// Whether and when the first-run wizard asks the user to confirm his age, as far as the editions
// differ in it: the strategy that applies when provisioning names none.
//
// Registration: AgeVerificationServiceImpl by the GUI library's module (ContextFree stage); an edition
// that differs registers its own ahead of it.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::AgeVerification {

class AgeVerificationService : public virtual krel::service_base {
public:
    // The default strategy's name ("onAppStart", "oneTime" or "never").
    virtual krel::string defaultStrategy() const = 0;
};

} // namespace Rurezizer::AgeVerification
