// The member names of translation entries, the default language, and the platform and plural-form
// names by which the translation processor tells those members from locale members.
//
// Entry members: "_default" holds the default text (a text in "en" is stored there); "_default_only",
// when present, must be true; "_default_override", when present, must be a text, which then replaces
// all of the entry's other texts as its default (a text without a language is stored there).
#pragma once

#include "krel_string.h"
#include "krel_string_enum.h"

#include <string_view>

namespace Rurezizer::Translations {

inline constexpr std::string_view defaultKey = "_default";
inline constexpr std::string_view defaultOnlyKey = "_default_only";
inline constexpr std::string_view defaultLocale = "en";
inline constexpr std::string_view defaultOverrideKey = "_default_override";

KREL_STRING_ENUM(Platform, (android, 0, "android"), (ios, 1, "ios"), (desktop, 2, "desktop"), (shared, 3, "shared"));

KREL_STRING_ENUM(Plurality,
                 (singular, 0, "singular"),
                 (other, 1, "other"),
                 (zero, 2, "zero"),
                 (one, 3, "one"),
                 (two, 4, "two"),
                 (few, 5, "few"),
                 (many, 6, "many"));

// A member named exactly (letter case included) as a platform, "ios" among them on every platform.
bool isPlatformName(krel::string_ref member);
// A member named exactly as a plural form.
bool isPluralityName(krel::string_ref member);

} // namespace Rurezizer::Translations
