// How a number typed in national form is grouped for display once its country is known. Lists exist
// for Switzerland, the United Kingdom and each country of the North American numbering plan; the
// first entry whose prefix begins the typed number decides (an empty prefix matches any number).
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "shared/CountryCode/CountryCodePrefixTable.h"

namespace Rurezizer::CountryCode {

using NationalFormatList = krel::array<PrefixRow>;

// The list for the two-letter code (matched byte by byte), or null when the country has none. The
// lists are built once, by the first lookup on any thread, and live until the process ends.
const NationalFormatList* nationalFormatsFor(krel::array_const_ref<char> countryCode);

} // namespace Rurezizer::CountryCode
