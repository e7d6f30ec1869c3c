// libFuzzer target: patterns, texts and rewrites from outside. The input is pattern, NUL, text, NUL,
// rewrite (missing pieces are empty). Properties:
//  - the pattern's error and groups are RE2's own; a whole match is also a partial one, and the
//    capture forms agree with the plain ones and with RE2's matching into string arguments;
//  - replace gives what RE2's own replacement gives on a std::string, and "\0" rewrites a matched
//    text into itself;
//  - for patterns and texts of a small common syntax (letters, digits, the operators, classes, \d \w
//    \s and \b outside classes, at most four operators), whole and partial matching agree with
//    std::regex's ECMAScript engine whenever both accept the pattern.
// Seeds: the pattern tests' tables.
#include "shared/Regex/Pattern.h"

#include "fuzz_support.h"

#include <re2/re2.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Rurezizer::Regex::Pattern;

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Whether both engines read the pattern the same way, as far as anyone has found: no escapes but
// the shorthand classes and word boundaries, none of them inside brackets, no "[" inside brackets,
// and no "[]" or "[^]" (an empty class in ECMAScript, a literal "]" in RE2). std::regex backtracks, so its time grows
// with the branches it may try: at most four alternatives and repetitions, and no counted ones (a
// thousand optional items would never finish).
bool inCommonSyntax(std::string_view pattern) {
    if (pattern.size() > 24 || pattern.find("[]") != std::string_view::npos ||
        pattern.find("[^]") != std::string_view::npos)
        return false;
    int branches = 0;
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (inClass || i + 1 == pattern.size() ||
                std::string_view("dDwWsSbB").find(pattern[i + 1]) == std::string_view::npos)
                return false;
            ++i;
            continue;
        }
        if (std::string_view("abc012.*+?|()[]^$-").find(c) == std::string_view::npos)
            return false;
        if (!inClass && std::string_view("*+?|").find(c) != std::string_view::npos && ++branches > 4)
            return false;
        if (c == '[') {
            // "[[.a.]]", "[[:digit:]]" and "[[=a=]]" are POSIX forms to std::regex, plain brackets to RE2.
            if (inClass)
                return false;
            inClass = true;
        }
        else if (c == ']')
            inClass = false;
    }
    return true;
}

bool plainText(std::string_view text) {
    if (text.size() > 8)
        return false;
    for (const char c : text)
        if (std::string_view("abc012,{}-+. _").find(c) == std::string_view::npos)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    const std::string_view patternText = input.substr(0, first);
    std::string_view text, rewrite;
    if (first != std::string_view::npos) {
        const std::string_view rest = input.substr(first + 1);
        const std::size_t second = rest.find('\0');
        text = rest.substr(0, second);
        if (second != std::string_view::npos)
            rewrite = rest.substr(second + 1);
    }

    const Pattern pattern{fuzz::chars(patternText)};
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    const re2::RE2 reference(re2::StringPiece(patternText.data(), patternText.size()), quiet);
    FUZZ_CHECK(pattern.errorCode() == static_cast<std::uint32_t>(reference.error_code()));
    FUZZ_CHECK(fuzz::view(pattern.pattern()) == patternText);
    const re2::StringPiece textPiece(text.data(), text.size());

    const bool full = pattern.fullMatch(fuzz::chars(text));
    const bool partial = pattern.partialMatch(fuzz::chars(text));
    FUZZ_CHECK(!full || partial);
    FUZZ_CHECK(pattern.errorCode() == 0 || (!full && !partial));
    krel::array<krel::string> fullGroups, partialGroups;
    FUZZ_CHECK(pattern.fullMatch(fuzz::chars(text), fullGroups) == full);
    FUZZ_CHECK(pattern.partialMatch(fuzz::chars(text), partialGroups) == partial);

    if (reference.ok()) {
        const int n = reference.NumberOfCapturingGroups();
        FUZZ_CHECK(pattern.captureCount() == n);
        // The plain algorithm: n string outputs, each parsed from its group.
        std::vector<std::string> outputs(static_cast<std::size_t>(n));
        std::vector<re2::RE2::Arg> args;
        std::vector<const re2::RE2::Arg*> argPointers;
        args.reserve(outputs.size());
        for (std::string& out : outputs)
            args.emplace_back(&out);
        for (const re2::RE2::Arg& arg : args)
            argPointers.push_back(&arg);
        FUZZ_CHECK(re2::RE2::FullMatchN(textPiece, reference, argPointers.data(), n) == full);
        if (full) {
            FUZZ_CHECK(fullGroups.size() == n);
            for (int i = 0; i < n; ++i)
                FUZZ_CHECK(str(fullGroups[i]) == outputs[static_cast<std::size_t>(i)]);
        }
        FUZZ_CHECK(re2::RE2::PartialMatchN(textPiece, reference, argPointers.data(), n) == partial);
        if (partial) {
            FUZZ_CHECK(partialGroups.size() == n);
            for (int i = 0; i < n; ++i)
                FUZZ_CHECK(str(partialGroups[i]) == outputs[static_cast<std::size_t>(i)]);
        }
    }

    // Replacement against RE2's own, and the identity rewrite.
    krel::string replaced{fuzz::chars(text)};
    const bool didReplace = pattern.replace(replaced, fuzz::chars(rewrite));
    std::string expected(text);
    const bool expectedReplace =
        reference.ok() && re2::RE2::Replace(&expected, reference, re2::StringPiece(rewrite.data(), rewrite.size()));
    FUZZ_CHECK(didReplace == expectedReplace);
    FUZZ_CHECK(fuzz::view(replaced) == std::string_view(expected));
    krel::string same{fuzz::chars(text)};
    FUZZ_CHECK(pattern.replace(same, "\\0") == partial);
    FUZZ_CHECK(fuzz::view(same) == text);

    if (pattern.errorCode() == 0 && inCommonSyntax(patternText) && plainText(text)) {
        std::regex other;
        bool accepted = true;
        try {
            other = std::regex(std::string(patternText), std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            accepted = false;
        }
        if (accepted) {
            const std::string subject(text);
            FUZZ_CHECK(std::regex_match(subject, other) == full);
            FUZZ_CHECK(std::regex_search(subject, other) == partial);
        }
    }
    return 0;
}
