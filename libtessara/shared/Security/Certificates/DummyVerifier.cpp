/*
 * Ends background checks before the derived part of the verifier goes.
 */
#include "shared/Security/Certificates/DummyVerifier.h"

namespace Security::Certificates {

DummyVerifier::~DummyVerifier() {
    finishChecks();
}

} // namespace Security::Certificates
