// The country-code detector as the event history uses it: the analysis of a number, of which the
// event history reads the normalised form only. The detector itself belongs to call handling; this
// is the least of its interface.
//
// Thread: the SDK context's.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer::CountryCode {

class DefaultDetector {
public:
    // Six texts and a success flag; `normalizedNumber` is the fifth.
    struct Analysis {
        krel::string countryCode;
        krel::string countryName;
        krel::string areaCode;
        krel::string localNumber;
        krel::string normalizedNumber;
        krel::string formattedNumber;
        bool success = false;
    };

    virtual ~DefaultDetector() = default;
    virtual Analysis analyzeNumber(krel::array_const_ref<char> number, std::int32_t flags) = 0;
};

// The detector's normalised form of the number, or the number itself when the detector is missing or
// gives none.
krel::string normalizedNumber(DefaultDetector* detector, krel::array_const_ref<char> number);

} // namespace Rurezizer::CountryCode
