/*
 * Reads a match type and a pattern from a condition node and answers whether a text satisfies
 * them. The constructor does all the reading, so matches works on the two stored members alone.
 * Each comparison is preceded by a length check, because the helper takes its size as given.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"

#include <cstring>

#include "gui/shared/JsonReading/JsonReading.h"

namespace Rurezizer::Conditions::Evaluator {

namespace Json = JsonReading;

StringPatternMatcher::StringPatternMatcher(const krel::json2::dictionary& condition)
    : matchType(Json::required(condition, "matchType", Json::asEnum<MatchType>)),
      matchPattern(Json::required(condition, "matchPattern", Json::asString)) {}

namespace {

// Size zero is settled first: memcmp must not be given a null pointer, even for zero bytes.
bool sameBytes(const char* a, const char* b, std::int32_t size) noexcept {
    return size == 0 || std::memcmp(a, b, static_cast<std::size_t>(size)) == 0;
}

} // namespace

bool StringPatternMatcher::matches(krel::array_const_ref<char> text) const noexcept {
    const krel::string_ref pattern = matchPattern.view();
    const std::int32_t t = text.size(), p = pattern.size();
    switch (matchType.get()) {
    case MatchType::id::startWith:
        return t >= p && sameBytes(text.data(), pattern.data(), p);
    case MatchType::id::endWith:
        return t >= p && sameBytes(text.data() + (t - p), pattern.data(), p);
    case MatchType::id::contain:
        // An empty pattern is found in every text but the empty one.
        if (p == 0)
            return t > 0;
        // Tries the last start that fits, then moves down to 0: size 5 against 3 tries 2, 1, 0. A
        // longer pattern starts negative, so nothing is compared.
        for (std::int32_t start = t - p; start >= 0; --start)
            if (sameBytes(text.data() + start, pattern.data(), p))
                return true;
        return false;
    case MatchType::id::equal:
        return t == p && sameBytes(text.data(), pattern.data(), p);
    }
    return false;
}

} // namespace Rurezizer::Conditions::Evaluator
