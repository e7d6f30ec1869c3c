#include "shared/Net/Impl/Posix/CertificateVerifierFactoryServiceImpl_Posix.h"

#include "shared/Security/Certificates/Posix/Verifier_Posix.h"

namespace Rurezizer::Net::posix {

CertificateVerifierFactoryServiceImpl_Posix::CertificateVerifierFactoryServiceImpl_Posix(
    krel::weak_ptr<Filesystem::PathService> paths, krel::weak_ptr<Keychain::KeychainService> keys,
    krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> trust)
    : CertificateVerifierFactoryServiceImpl_Empty(std::move(paths), std::move(keys)), _trust(std::move(trust)) {}

CertificateVerifierFactoryServiceImpl_Posix::~CertificateVerifierFactoryServiceImpl_Posix() = default;

void CertificateVerifierFactoryServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<CertificateVerifierFactoryServiceImpl_Posix, CertificateVerifierFactoryService>(
            [] {
                return krel::shared_ptr<krel::service_base>(
                    krel::make_shared<CertificateVerifierFactoryServiceImpl_Posix>());
            }));
}

krel::auto_ptr<Security::Certificates::VerifierBase> CertificateVerifierFactoryServiceImpl_Posix::createVerifier() {
    return krel::auto_ptr<Security::Certificates::VerifierBase>(
        new Security::Certificates::posix::Verifier_Posix(_paths, _keys, _trust));
}

} // namespace Rurezizer::Net::posix
