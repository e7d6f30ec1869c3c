// The quick reader of the cache file: it fills the tables straight from the text when the text has
// exactly the form the writer gives it (compact, members in order, every key once). Anything else,
// damaged or merely written another way, is left to the general reader (parse, then
// readProcessedTranslations), whose verdict and messages then decide.
//
// Thread: a pure function.
#pragma once

#include "krel_array.h"
#include "shared/Translations/Impl/ProcessedTranslations.h"

namespace Rurezizer::Translations {

// True with the tables filled; false (the tables unspecified) for any other text.
bool readCachedTranslationsText(krel::array_const_ref<char> text, ProcessedTranslations& out);

} // namespace Rurezizer::Translations
