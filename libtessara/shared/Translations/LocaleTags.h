// Locale tags as the translation files name them: the canonical spelling of a tag in any letter case,
// and the expansion of the user's locale priority list into the keys a text is looked up under, each
// known tag followed by its fallbacks and the whole list ending with "_default".
//
// "en" is canonicalised to "_default" (the default texts are English); a tag with further subtags is
// carried over to its shortest known prefix ("de-at-1996" gives "de"); a tag no table knows (an
// underscore instead of a hyphen among them) drops out.
//
// Thread: any thread (the tables are read-only once made).
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_stable_array.h"

#include <cstdint>

namespace Rurezizer::Translations {

krel::optional<krel::stable_array<char>> canonicalLocaleTag(krel::array_const_ref<char> tag);

// Never empty; duplicate-free; always holds "_default".
krel::array<krel::stable_array<char>>
localePriorityListWithFallbacks(const krel::array<krel::stable_array<char>>& list);

// The sizes of the two tables, for their checks.
std::int32_t localeFallbackTableSize();
std::int32_t canonicalLocaleTableSize();

} // namespace Rurezizer::Translations
