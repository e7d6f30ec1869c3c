/*
 * Builds the lifecycle for the service collection and answers LifecycleImpl's start hook with a
 * constant Active state; nothing is subscribed here, so there is nothing to undo.
 */
#include "shared/Lifecycle/Impl/HeadlessLifecycleImpl.h"

namespace Application {

HeadlessLifecycleImpl::HeadlessLifecycleImpl() = default;
HeadlessLifecycleImpl::~HeadlessLifecycleImpl() = default;

void HeadlessLifecycleImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<HeadlessLifecycleImpl, Lifecycle>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<HeadlessLifecycleImpl>()); }));
}

Lifecycle::State HeadlessLifecycleImpl::startObservingPlatform() {
    return State::Active();
}

} // namespace Application
