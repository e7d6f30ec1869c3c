/*
 * Supplies the age confirmation strategy that applies when provisioning names none, as a constant,
 * and registers a factory so that the locator can create the object under its interface.
 */
#include "gui/shared/AgeVerification/AgeVerificationServiceImpl.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::AgeVerification {

void AgeVerificationServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<AgeVerificationServiceImpl, AgeVerificationService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<AgeVerificationServiceImpl>());
        }));
}

krel::string AgeVerificationServiceImpl::defaultStrategy() const {
    return krel::string("oneTime");
}

} // namespace Rurezizer::AgeVerification
