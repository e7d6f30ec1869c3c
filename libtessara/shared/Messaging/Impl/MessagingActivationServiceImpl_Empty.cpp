#include "shared/Messaging/Impl/MessagingActivationServiceImpl_Empty.h"

namespace Rurezizer::Messaging {

void MessagingActivationServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<MessagingActivationServiceImpl_Empty, MessagingActivationService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<MessagingActivationServiceImpl_Empty>());
        }));
}

krel::belts::belt<ActivationState> MessagingActivationServiceImpl_Empty::activationStateBelt() {
    // Never completes: a subscriber waits for changes that, here, never come.
    return krel::belts::just_hanging(ActivationState::not_required());
}

} // namespace Rurezizer::Messaging
