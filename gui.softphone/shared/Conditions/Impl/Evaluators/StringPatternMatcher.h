// Rurezizer::Conditions::Evaluator::StringPatternMatcher: a text tested against a pattern under one of
// four match types, read from the "matchType" and "matchPattern" members of a condition node (beside
// the node's own parameters). Byte-wise and case-sensitive throughout.
//
//   "startWith"  the text begins with the pattern (an empty pattern: every text)
//   "endWith"    the text ends with the pattern (an empty pattern: every text)
//   "contain"    the pattern occurs in the text; an empty pattern only in a text that is not empty
//   "equal"      the same bytes (two empty texts are equal)
//
// Reading raises krel::json::parse_exception with the JSON reading texts (a missing key, a value that
// is not a string, "Invalid enum value. Expected one of: [startWith, endWith, contain, equal], ...").
// A plain value; any thread.
#pragma once

#include "krel_json2.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::Conditions::Evaluator {

class StringPatternMatcher {
public:
    KREL_STRING_ENUM(MatchType, (startWith, 0, "startWith"), (endWith, 1, "endWith"), (contain, 2, "contain"),
                     (equal, 3, "equal"));

    StringPatternMatcher(MatchType type, krel::string pattern) : matchType(type), matchPattern(std::move(pattern)) {}
    // "matchType" first, then "matchPattern".
    explicit StringPatternMatcher(const krel::json2::dictionary& condition);

    bool matches(krel::array_const_ref<char> text) const noexcept;

    MatchType matchType;
    krel::string matchPattern;
};

} // namespace Rurezizer::Conditions::Evaluator
