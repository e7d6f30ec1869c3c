/*
 * Answers both update questions with a constant false, using no state and no other service, so the
 * answers do not depend on when callers ask.
 */
#include "Services/Updater/Impl/ApplicationUpdaterImpl.h"

namespace Rurezizer::Updater {

void ApplicationUpdaterImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ApplicationUpdaterImpl, ApplicationUpdater>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ApplicationUpdaterImpl>()); }));
}

bool ApplicationUpdaterImpl::isNewVersionAvailable() {
    return false;
}

bool ApplicationUpdaterImpl::isUpdateAvailable() {
    return false;
}

} // namespace Rurezizer::Updater
