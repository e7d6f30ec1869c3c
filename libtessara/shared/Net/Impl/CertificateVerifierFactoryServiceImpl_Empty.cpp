#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"

#include "shared/Security/Certificates/DummyVerifier.h"

namespace Rurezizer::Net {

void CertificateVerifierFactoryServiceBase::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
    _keys = resolver->resolve<Keychain::KeychainService>();
}

void CertificateVerifierFactoryServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<CertificateVerifierFactoryServiceImpl_Empty, CertificateVerifierFactoryService>(
            [] {
                return krel::shared_ptr<krel::service_base>(
                    krel::make_shared<CertificateVerifierFactoryServiceImpl_Empty>());
            }));
}

krel::auto_ptr<Security::Certificates::VerifierBase> CertificateVerifierFactoryServiceImpl_Empty::createVerifier() {
    return krel::auto_ptr<Security::Certificates::VerifierBase>(new Security::Certificates::DummyVerifier(_paths, _keys));
}

} // namespace Rurezizer::Net
