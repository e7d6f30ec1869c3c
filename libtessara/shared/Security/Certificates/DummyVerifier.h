// The verifier of builds without a platform check: it trusts no chain itself, so only the user's
// exceptions accept one, and it keeps those in memory for the run (no file is read or written;
// loading reports success, clearing keeps them, as a reset of a run without a file has nothing to
// forget).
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
    bool loadExceptions() override { return true; }
    bool saveExceptions() override { return true; }
    void clearExceptions() override {}

protected:
    bool verifyWithPlatform(const krel::network::address&, krel::array_const_ref<char>, Chain,
                            krel::array_const_ref<char>) override {
        return false;
    }
};

} // namespace Security::Certificates
