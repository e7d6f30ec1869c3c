/*
 * Picks an account's registration class by its settings and stores the new object, followed by its
 * refresh scheduler, in the owner record.
 */
#include "Sip_RegistrationFactory.h"

#include <memory>

#include "Sip_RegistrationCisco.h"
#include "Sip_RegistrationDefault.h"
#include "Sip_Shared.h"
#include "Sip_UserAgent.h"

namespace Sip {

void createRegistration(IRegistration::Owner& owner, Shared& engine) {
    std::unique_ptr<IRegistration> made;
    if (RegistrationCisco::isSelectedBy(engine.settings()))
        made = std::make_unique<RegistrationCisco>(engine, &owner);
    else
        made = std::make_unique<RegistrationDefault>(engine, owner);
    owner.registration = std::move(made);
    // The scheduler comes second: a factory may look at the registration it is made for.
    std::unique_ptr<IRegistration::RefreshScheduler> scheduler;
    if (const std::shared_ptr<RefreshSchedulerFactory>& factory = engine.global().refresh_scheduler_factory)
        scheduler = factory->create(owner);
    // This assignment also runs with a null pointer, so a scheduler made for the previous
    // registration does not stay behind when there is no factory.
    owner.scheduler = std::move(scheduler);
}

void createRegistration(IRegistration::Owner& owner, UserAgent& userAgent) {
    createRegistration(owner, userAgent.engine());
}

} // namespace Sip
