#include "shared/Translations/LocaleTags.h"

#include "shared/Translations/Impl/LocaleTagData.h"
#include "shared/Translations/TranslationDefinitions.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace Rurezizer::Translations {

namespace {

using Tag = krel::stable_array<char>;

struct Tables {
    std::map<Tag, Tag> fallbacks;
    // (lower-case key, canonical tag), sorted by key.
    std::vector<std::pair<std::string, Tag>> canonical;

    Tables() {
        for (std::int32_t i = 0; i < LocaleTagData::fallbackPairCount; ++i) {
            const auto& pair = LocaleTagData::fallbackPairs[i];
            fallbacks.insert_or_assign(Tag(pair.tag), Tag(pair.fallback));
        }
        std::map<std::string, Tag> byKey;
        for (const auto& [tag, fallback] : fallbacks) {
            byKey.insert_or_assign(lower(tag.view()), tag);
            byKey.insert_or_assign(lower(fallback.view()), fallback);
        }
        byKey.insert_or_assign(std::string(defaultLocale), Tag(defaultKey));
        canonical.assign(byKey.begin(), byKey.end());
    }

    static std::string lower(krel::array_const_ref<char> text) {
        std::string out(text.data(), static_cast<std::size_t>(text.size()));
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
};

const Tables& tables() {
    static const Tables made;
    return made;
}

} // namespace

krel::optional<krel::stable_array<char>> canonicalLocaleTag(krel::array_const_ref<char> tag) {
    const Tables& t = tables();
    const std::string key = Tables::lower(tag);
    const auto exact = std::lower_bound(t.canonical.begin(), t.canonical.end(), key,
                                        [](const auto& row, const std::string& k) { return row.first < k; });
    if (exact != t.canonical.end() && exact->first == key)
        return exact->second;
    // Hyphen-bounded prefixes sort shortest first, so the first match is the shortest known prefix.
    for (const auto& row : t.canonical)
        if (row.first.size() < key.size() && key.compare(0, row.first.size(), row.first) == 0 &&
            key[row.first.size()] == '-')
            return row.second;
    return {};
}

krel::array<krel::stable_array<char>>
localePriorityListWithFallbacks(const krel::array<krel::stable_array<char>>& list) {
    const Tables& t = tables();
    const Tag fallbackEnd(defaultKey);
    krel::array<Tag> out;
    std::vector<Tag> seen;
    bool reachedDefault = false;
    for (const Tag& input : list) {
        krel::optional<Tag> current = canonicalLocaleTag(input.view());
        // The table has no cycles; the bound only keeps a broken table from looping.
        for (std::int32_t steps = 0; current && steps < 1000; ++steps) {
            const auto place = std::lower_bound(seen.begin(), seen.end(), *current);
            if (place == seen.end() || !(*place == *current)) {
                seen.insert(place, *current);
                out.push_back(*current);
            }
            if (*current == fallbackEnd)
                reachedDefault = true;
            const auto next = t.fallbacks.find(*current);
            if (next != t.fallbacks.end()) {
                current = next->second;
                continue;
            }
            krel::optional<Tag> prefix = canonicalLocaleTag(current->view());
            if (prefix && !(*prefix == *current))
                current = std::move(prefix);
            else
                current.reset();
        }
    }
    if (!reachedDefault)
        out.push_back(fallbackEnd);
    return out;
}

std::int32_t localeFallbackTableSize() {
    return static_cast<std::int32_t>(tables().fallbacks.size());
}

std::int32_t canonicalLocaleTableSize() {
    return static_cast<std::int32_t>(tables().canonical.size());
}

} // namespace Rurezizer::Translations
