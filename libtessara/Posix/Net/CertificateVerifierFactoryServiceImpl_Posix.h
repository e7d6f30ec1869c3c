// The certificate-verifier factory on Linux: its verifiers judge chains with our own chain verifier
// over the system CA bundle (Verifier_Posix), on the worker pool for asynchronous checks.
//
// Registered (SDK module, ContextFree stage, platform group, so ahead of the stand-by factory) under
// CertificateVerifierFactoryService; depends on the path service and the key store (weakly held).
// Thread: the SDK's main thread.
#pragma once

#include "Posix/Security/Certificates/Verifier_Posix.h"
#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"

namespace Rurezizer::Net {

class CertificateVerifierFactoryServiceImpl_Posix final : public CertificateVerifierFactoryServiceBase {
public:
    CertificateVerifierFactoryServiceImpl_Posix() = default;
    // Verifiers over the given anchors instead of the system bundle (tests, tools).
    explicit CertificateVerifierFactoryServiceImpl_Posix(
        krel::shared_ptr<const Security::Certificates::Verifier_Posix::Anchors> anchors)
        : _anchors(std::move(anchors)) {}

    static void registerService(krel::service_collection& bundle);

    // CertificateVerifierFactoryService
    krel::auto_ptr<Security::Certificates::VerifierBase> createVerifier() override;

private:
    krel::shared_ptr<const Security::Certificates::Verifier_Posix::Anchors> _anchors;
};

} // namespace Rurezizer::Net
