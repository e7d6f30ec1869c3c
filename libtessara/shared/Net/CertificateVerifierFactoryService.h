// Makes the certificate verifier that the certificate verifier service owns. The shared SDK
// registers the stand-by factory (CertificateVerifierFactoryServiceImpl_Empty, whose verifier trusts
// only the user's exceptions); a platform registers its own factory ahead of it.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_service_locator.h"
#include "shared/Security/Certificates/VerifierBase.h"

namespace Rurezizer::Net {

class CertificateVerifierFactoryService {
public:
    virtual ~CertificateVerifierFactoryService() = default;

    // A new verifier owned by the caller; null is possible and is the caller's error to raise.
    virtual krel::auto_ptr<Security::Certificates::VerifierBase> createVerifier() = 0;

protected:
    CertificateVerifierFactoryService() = default;
    CertificateVerifierFactoryService(const CertificateVerifierFactoryService&) = default;
    CertificateVerifierFactoryService& operator=(const CertificateVerifierFactoryService&) = default;
};

} // namespace Rurezizer::Net
