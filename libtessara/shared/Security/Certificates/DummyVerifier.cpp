#include "shared/Security/Certificates/DummyVerifier.h"

namespace Security::Certificates {

DummyVerifier::~DummyVerifier() {
    stopPlatformChecks();
}

bool DummyVerifier::loadExceptions() {
    return true;
}

bool DummyVerifier::saveExceptions() {
    return true;
}

// An application reset keeps the exceptions of the run: they were never written anywhere a reset
// could have removed them from.
void DummyVerifier::clearExceptions() {}

bool DummyVerifier::verifyWithPlatform(const krel::network::address&, krel::array_const_ref<char>, Chain,
                                       krel::array_const_ref<char>) {
    return false;
}

} // namespace Security::Certificates
