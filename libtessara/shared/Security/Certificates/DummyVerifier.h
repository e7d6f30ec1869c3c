// The verifier of builds without a platform trust check: no chain is trusted by the platform, so only
// the user's exceptions accept one, and those live in memory for the run (nothing is read or written).
//
// Thread: as VerifierBase.
#pragma once

#include "shared/Security/Certificates/VerifierBase.h"

namespace Security::Certificates {

class DummyVerifier final : public VerifierBase {
public:
    using VerifierBase::VerifierBase;
    ~DummyVerifier() override;

    // VerifierBase
    bool loadExceptions() override;
    bool saveExceptions() override;
    void clearExceptions() override;
    bool verifyWithPlatform(const krel::network::address& peer, krel::array_const_ref<char> peerHost, Chain chain,
                            krel::array_const_ref<char> fingerprint) override;
};

} // namespace Security::Certificates
