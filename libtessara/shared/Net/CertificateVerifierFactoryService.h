// Makes the verifier that the certificate verifier service owns: the platform's where a platform
// registers its factory first, else the stand-by one that trusts only the user's exceptions.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/Security/Certificates/VerifierBase.h"

namespace Rurezizer::Net {

class CertificateVerifierFactoryService {
public:
    virtual ~CertificateVerifierFactoryService() = default;

    // A new verifier, owned by the caller; null when none can be made.
    virtual krel::auto_ptr<Security::Certificates::VerifierBase> createVerifier() = 0;

protected:
    CertificateVerifierFactoryService() = default;
    CertificateVerifierFactoryService(const CertificateVerifierFactoryService&) = default;
    CertificateVerifierFactoryService& operator=(const CertificateVerifierFactoryService&) = default;
};

} // namespace Rurezizer::Net
