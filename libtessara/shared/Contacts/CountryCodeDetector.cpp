/*
 * Normalises a number through an optional detector; the analysis's success flag is not consulted,
 * so only an empty normalised text leads to the fallback.
 */
#include "shared/Contacts/CountryCodeDetector.h"

namespace Rurezizer::CountryCode {

krel::string normalizedNumber(DefaultDetector* detector, krel::array_const_ref<char> number) {
    if (detector != nullptr) {
        DefaultDetector::Analysis analysis = detector->analyzeNumber(number, 0);
        if (!analysis.normalizedNumber.empty())
            return std::move(analysis.normalizedNumber);
    }
    return krel::string(number);
}

} // namespace Rurezizer::CountryCode
