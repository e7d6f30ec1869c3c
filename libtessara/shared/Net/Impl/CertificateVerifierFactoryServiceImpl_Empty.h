// The stand-by certificate-verifier factory: every verifier it makes is a DummyVerifier, which
// accepts a chain only through an exception the user added during the run. A platform factory
// registered ahead of it serves instead.
//
// CertificateVerifierFactoryServiceBase holds what every factory's verifiers need (the path service
// and the key store, weakly held, resolved in that order) and is shared with the platform factories.
//
// Registered (SDK module, ContextFree stage, shared group) under CertificateVerifierFactoryService.
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Net/CertificateVerifierFactoryService.h"

namespace Rurezizer::Net {

class CertificateVerifierFactoryServiceBase : public CertificateVerifierFactoryService,
                                              public virtual krel::service_base {
protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::weak_ptr<Keychain::KeychainService> _keys;
};

class CertificateVerifierFactoryServiceImpl_Empty final : public CertificateVerifierFactoryServiceBase {
public:
    static void registerService(krel::service_collection& bundle);

    // CertificateVerifierFactoryService
    krel::auto_ptr<Security::Certificates::VerifierBase> createVerifier() override;
};

} // namespace Rurezizer::Net
