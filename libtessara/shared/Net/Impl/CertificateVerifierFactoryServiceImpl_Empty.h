// The stand-by verifier factory: a DummyVerifier, which trusts no chain but those the user accepted
// during the run. Registered by the shared ContextBound group under CertificateVerifierFactoryService;
// a platform factory registered before it serves instead. Dependencies (weak): Filesystem::PathService,
// Keychain::KeychainService, in that order, handed to every verifier.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"
#include "shared/Net/CertificateVerifierFactoryService.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Rurezizer::Net {

class CertificateVerifierFactoryServiceImpl_Empty : public CertificateVerifierFactoryService,
                                                    public krel::service_base {
public:
    CertificateVerifierFactoryServiceImpl_Empty() = default;
    // With the two services given (tests).
    CertificateVerifierFactoryServiceImpl_Empty(krel::weak_ptr<Filesystem::PathService> paths,
                                                krel::weak_ptr<Keychain::KeychainService> keys);
    ~CertificateVerifierFactoryServiceImpl_Empty() override;

    static void registerService(krel::service_collection& bundle);

    // CertificateVerifierFactoryService
    krel::auto_ptr<Security::Certificates::VerifierBase> createVerifier() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::weak_ptr<Keychain::KeychainService> _keys;
};

} // namespace Rurezizer::Net
