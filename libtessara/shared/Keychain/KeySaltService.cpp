/*
 * Supplies the key salt by asking the runtime information for its application identifier on each
 * call. Before acquire_dependencies has run, or once that service has gone, the salt is an empty
 * string and no error is raised.
 */
#include "shared/Keychain/KeySaltService.h"

#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Keychain {

void KeySaltServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<KeySaltServiceImpl, KeySaltService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<KeySaltServiceImpl>()); }));
}

void KeySaltServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _runtime = resolver->resolve<Runtime::RuntimeInfoService>();
}

krel::string KeySaltServiceImpl::getSalt() {
    const krel::shared_ptr<Runtime::RuntimeInfoService> runtime = _runtime.lock();
    return runtime ? runtime->applicationId() : krel::string();
}

} // namespace Rurezizer::Keychain
