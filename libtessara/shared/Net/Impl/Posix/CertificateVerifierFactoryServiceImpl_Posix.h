// The verifier factory on Linux: verifiers whose platform check is the core library's path validation
// over the system CA bundle (Verifier_Posix). Registered by the SDK module's platform ContextBound
// group under CertificateVerifierFactoryService, before the shared group, so it serves in place of
// the stand-by factory. Dependencies as the stand-by factory's.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_certificate_store.h"
#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"

namespace Rurezizer::Net::posix {

class CertificateVerifierFactoryServiceImpl_Posix final : public CertificateVerifierFactoryServiceImpl_Empty {
public:
    CertificateVerifierFactoryServiceImpl_Posix() = default;
    // With the services and a trust store in place of the system bundle (tests inject their CA).
    CertificateVerifierFactoryServiceImpl_Posix(
        krel::weak_ptr<Filesystem::PathService> paths, krel::weak_ptr<Keychain::KeychainService> keys,
        krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> trust);
    ~CertificateVerifierFactoryServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // CertificateVerifierFactoryService
    krel::auto_ptr<Security::Certificates::VerifierBase> createVerifier() override;

private:
    krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> _trust;
};

} // namespace Rurezizer::Net::posix
