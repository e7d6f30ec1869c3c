// The finished translation tables of one set of fragments and one locale priority list: each key
// resolved to one text or to its plural forms, with the position in the list of the locale the text
// came from. Built by the processor, written to and read from the cache, served by the provider.
//
// Thread: built on one thread, read-only once a provider holds it.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Translations/TranslationDefinitions.h"

#include <cstdint>
#include <map>

namespace Rurezizer::Translations {

struct SingularTranslation {
    std::uint8_t localeIndex = 0;
    krel::stable_array<char> text;
};

class PluralTranslation {
public:
    PluralTranslation(std::uint8_t localeIndex, krel::stable_array<char> other)
        : localeIndex(localeIndex), other(std::move(other)) {}

    // "singular" has none; "other" always; the rest when set.
    krel::optional<krel::stable_array<char>> get(Plurality plurality) const;
    // "singular" raises krel::runtime_exception "Cannot set singular value in plural translation.".
    void set(Plurality plurality, krel::stable_array<char> text);

    std::uint8_t localeIndex = 0;
    krel::stable_array<char> other;
    krel::optional<krel::stable_array<char>> zero, one, two, few, many;
};

struct ProcessedTranslations {
    std::int32_t version = 1;
    // The input digest the tables were made from (16 raw bytes).
    krel::string hash;
    krel::array<krel::stable_array<char>> localePriorityList;
    krel::array<krel::stable_array<char>> availableLocales;
    std::map<krel::stable_array<char>, SingularTranslation> singulars;
    std::map<krel::stable_array<char>, PluralTranslation> plurals;
    // Input errors found and corrected while the tables were made; 0 for tables read back.
    std::int32_t errorCount = 0;
};

// Result lines of the module's reports.
inline constexpr std::string_view okPrefix = " \xE2\x9C\x94 OK: ";
inline constexpr std::string_view errPrefix = "\xE2\x9D\x8C ERR: ";

} // namespace Rurezizer::Translations
