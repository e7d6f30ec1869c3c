// The raw pairs behind the locale tag tables (LocaleTags.h builds the tables from them at start-up).
#pragma once

#include <cstdint>

namespace Rurezizer::Translations::LocaleTagData {

struct TagPair {
    const char* tag;
    const char* fallback;
};

extern const TagPair fallbackPairs[];
extern const std::int32_t fallbackPairCount;

} // namespace Rurezizer::Translations::LocaleTagData
