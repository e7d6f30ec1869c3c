// The printf-style formatting of translated texts (krel_printf.h) and the arguments of requests in
// its terms: texts, integers and reals as they are, a boolean as "true" or "false", a value holding
// nothing as "null".
#pragma once

#include "krel_array.h"
#include "krel_printf.h"
#include "krel_string.h"
#include "shared/Translations/TranslationRequest.h"

namespace Rurezizer::Translations {

krel::string formatTranslation(krel::array_const_ref<char> text,
                               const krel::array<krel::printf_argument>& arguments);

krel::array<krel::printf_argument> toPrintfArguments(const krel::array<TranslationArgument>& arguments);

} // namespace Rurezizer::Translations
