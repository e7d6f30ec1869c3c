// The activation service of a build without messaging transports: nothing to activate, so the state
// is not_required for good and the belt never changes.
//
// Registered by the SDK module under MessagingActivationService (ContextFree stage).
#pragma once

#include "shared/Messaging/MessagingActivationService.h"

namespace Rurezizer::Messaging {

class MessagingActivationServiceImpl_Empty final : public MessagingActivationService {
public:
    static void registerService(krel::service_collection& bundle);

    // MessagingActivationService
    ActivationState activationState() override { return ActivationState::not_required(); }
    krel::belts::belt<ActivationState> activationStateBelt() override;
};

} // namespace Rurezizer::Messaging
