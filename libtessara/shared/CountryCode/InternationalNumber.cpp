/*
 * Parses the text as a peer address and returns the rewritten number only if detection, under the
 * default rewriting context, names a country.
 */
#include "shared/CountryCode/InternationalNumber.h"

#include "shared/CountryCode/CountryCodeDetector.h"

namespace Rurezizer::CountryCode {

krel::string internationalNumber(krel::array_const_ref<char> number, Detector* detector) {
    if (detector == nullptr)
        return krel::string();
    const DetectedNumber detected(number, *detector, nullptr);
    return detected.detected ? detected.result.rewrittenNumber : krel::string();
}

} // namespace Rurezizer::CountryCode
