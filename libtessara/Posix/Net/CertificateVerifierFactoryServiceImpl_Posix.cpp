#include "Posix/Net/CertificateVerifierFactoryServiceImpl_Posix.h"

namespace Rurezizer::Net {

void CertificateVerifierFactoryServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<CertificateVerifierFactoryServiceImpl_Posix, CertificateVerifierFactoryService>(
            [] {
                return krel::shared_ptr<krel::service_base>(
                    krel::make_shared<CertificateVerifierFactoryServiceImpl_Posix>());
            }));
}

krel::auto_ptr<Security::Certificates::VerifierBase> CertificateVerifierFactoryServiceImpl_Posix::createVerifier() {
    if (!_anchors)
        return krel::auto_ptr<Security::Certificates::VerifierBase>(
            new Security::Certificates::Verifier_Posix(_paths, _keys));
    return krel::auto_ptr<Security::Certificates::VerifierBase>(
        new Security::Certificates::Verifier_Posix(_paths, _keys, _anchors));
}

} // namespace Rurezizer::Net
