// A country's calling code and three-letter code from its two-letter code, for callers that know a
// country but no number (the platform's region, the country lists of the screens).
#pragma once

#include "krel_string.h"

namespace Rurezizer::CountryCode {

// The calling code ("41" for "CH", "1" for "US"); empty for an unknown code, for a country the
// prefix table has no row for, and for lower-case codes.
krel::string callingCodeForCountry(krel::array_const_ref<char> countryCode);
// The three-letter code ("SUI" for "CH"); empty in the same cases.
krel::string countryCode3ForCountry(krel::array_const_ref<char> countryCode);

} // namespace Rurezizer::CountryCode
