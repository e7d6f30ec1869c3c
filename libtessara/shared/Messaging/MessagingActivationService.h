// Rurezizer::Messaging::MessagingActivationService: whether messaging still has to be activated for
// the user (a provider's sign-up) and where that stands. The screens that offer messaging follow it.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_belts.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace Rurezizer::Messaging {

KREL_STRING_ENUM(ActivationState, (not_required, 0, "not_required"), (disabled, 1, "disabled"),
                 (inactive, 2, "inactive"), (active, 3, "active"), (unknown, 4, "unknown"));

class MessagingActivationService : public virtual krel::service_base {
public:
    ~MessagingActivationService() override = default;

    virtual ActivationState activationState() = 0;
    // The same answer, under the name some callers use.
    ActivationState currentActivationState() { return activationState(); }
    // The current state inside subscribe, then each change.
    virtual krel::belts::belt<ActivationState> activationStateBelt() = 0;
};

} // namespace Rurezizer::Messaging
