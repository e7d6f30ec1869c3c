// Compiled patterns: matching whole texts and parts of them, the groups they capture, the first-match
// replacement with its rewrite escapes, and patterns that do not compile or would cost too much.

#include "shared/Regex/Pattern.h"

#include "fuzz_seed_support.h"
#include "krel_optional.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Regex::Pattern;

krel::string_ref view(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// The fuzz target reads pattern, NUL, text, NUL, rewrite.
void recordSeed(const std::string& pattern, const std::string& text, const std::string& rewrite) {
    std::string seed = pattern;
    seed += '\0';
    seed += text;
    seed += '\0';
    seed += rewrite;
    record_fuzz_seed("regex_pattern_fuzz", seed);
}

std::vector<std::string> texts(const krel::array<krel::string>& list) {
    std::vector<std::string> out;
    for (const krel::string& s : list)
        out.push_back(str(s));
    return out;
}

constexpr const char* none = "<no match>";

TEST(RegexPattern, MatchesWholeTextsAndPartsWithTheirGroups) {
    struct Case {
        std::string pattern, text;
        bool full, partial;
        // The groups of the full match, else of the partial one; {none} when neither matches.
        std::vector<std::string> groups;
    } cases[] = {
        {"[0-9]+", "123", true, true, {}},
        {"[0-9]+", "a123", false, true, {}},
        {"abc", "ABC", false, false, {none}},
        {"(?i)abc", "ABC", true, true, {}},
        {"", "", true, true, {}},
        {"", "x", false, true, {}},
        // The dot stops at a line break and reads UTF-8 characters, not bytes.
        {"a.c", "a\nc", false, false, {none}},
        {".", "\xc3\xa9", true, true, {}},
        {"..", "\xc3\xa9", false, false, {none}},
        // Number rewriting's usual shapes: an optional plus, a country code, the rest.
        {"\\+?(\\d{2})(\\d+)", "+491234567890", true, true, {"49", "1234567890"}},
        {"(\\d{2})(\\d+)", "tel +491234567890;", false, true, {"49", "1234567890"}},
        // Leftmost-first, as Perl: the first alternative that matches wins, not the longest.
        {"(a|ab)(c|bcd)", "abcd", true, true, {"a", "bcd"}},
        {"(a|ab)", "abc", false, true, {"a"}},
        // A group that takes no part in the match is the empty text.
        {"(a)|(b)", "b", true, true, {"", "b"}},
        {"(x)?y", "y", true, true, {""}},
        // A hostile shape that backtracking engines take exponential time over: linear here.
        {"(a+)+$", std::string(20000, 'a') + "!", false, false, {none}},
        {"(a|aa)*b", std::string(5000, 'a'), false, false, {none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text.substr(0, 40));
        recordSeed(c.pattern, c.text.substr(0, 64), "<\\0>");
        const Pattern p(view(c.pattern));
        ASSERT_EQ(p.errorCode(), 0u);
        EXPECT_EQ(str(p.pattern()), c.pattern);
        EXPECT_EQ(p.fullMatch(view(c.text)), c.full);
        EXPECT_EQ(p.partialMatch(view(c.text)), c.partial);
        // The lists start with stale texts that a match must replace, not extend.
        krel::array<krel::string> full = {krel::string("stale"), krel::string("texts"), krel::string("here")};
        krel::array<krel::string> partial = full;
        EXPECT_EQ(p.fullMatch(view(c.text), full), c.full);
        EXPECT_EQ(p.partialMatch(view(c.text), partial), c.partial);
        const std::vector<std::string> shown = c.full ? texts(full) : c.partial ? texts(partial) : std::vector<std::string>{none};
        EXPECT_EQ(shown, c.groups);
        if (!c.partial) {
            EXPECT_EQ(texts(partial), (std::vector<std::string>{"stale", "texts", "here"}));
        }
    }
}

TEST(RegexPattern, ReplacesTheFirstMatchThroughTheRewrite) {
    struct Case {
        std::string pattern, text, rewrite;
        bool replaced;
        std::string after;
    } cases[] = {
        {"^00", "0049123", "+", true, "+49123"},
        {"^00", "49123", "+", false, "49123"},
        {"(\\d{3})(\\d+)", "12345", "\\2-\\1", true, "45-123"},
        {"\\d", "a1b2", "<\\0>", true, "a<1>b2"},
        {"b", "abc", "", true, "ac"},
        {"x*", "abc", "-", true, "-abc"},
        {"a", "a", "\\\\", true, "\\"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", "\\9\\1", true, "ia"},
        // A rewrite that names a missing group or holds another escape changes nothing.
        {"(a)", "a", "\\2", false, "a"},
        {"a", "a", "\\1", false, "a"},
        {"a", "a", "\\x", false, "a"},
        {"a", "a", "\\", false, "a"},
        // A pattern that did not compile replaces nothing.
        {"(", "(", "x", false, "("},
        {"", "", "e", true, "e"},
        {"\\+", "00+1", "", true, "001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text + " / " + c.rewrite);
        recordSeed(c.pattern, c.text, c.rewrite);
        krel::string text(view(c.text));
        EXPECT_EQ(Pattern(view(c.pattern)).replace(text, view(c.rewrite)), c.replaced);
        EXPECT_EQ(str(text), c.after);

        // RE2's own replacement on a std::string is the reference.
        std::string expected = c.text;
        re2::RE2::Options quiet;
        quiet.set_log_errors(false);
        const re2::RE2 re(c.pattern, quiet);
        EXPECT_EQ(re.ok() && re2::RE2::Replace(&expected, re, c.rewrite), c.replaced);
        EXPECT_EQ(expected, c.after);
    }
}

TEST(RegexPattern, APatternThatDoesNotCompileKeepsItsErrorAndMatchesNothing) {
    struct Case {
        std::string pattern;
        re2::RE2::ErrorCode error;
    } cases[] = {
        {"(", re2::RE2::ErrorMissingParen},
        {"a{1001}", re2::RE2::ErrorRepeatSize},
        {"[z-a]", re2::RE2::ErrorBadCharRange},
        {"*", re2::RE2::ErrorRepeatArgument},
        // Nested counts multiply past the repeat limit; a class of every letter a thousand times is
        // far beyond the 8 MiB program budget.
        {"((a{100}){100}){100}", re2::RE2::ErrorRepeatSize},
        {"(\\pL{1000})", re2::RE2::ErrorPatternTooLarge},
        // Perl's backreferences are no part of the syntax.
        {"(a)\\1", re2::RE2::ErrorBadEscape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        recordSeed(c.pattern, c.pattern, "x");
        const Pattern p(view(c.pattern));
        EXPECT_EQ(p.errorCode(), static_cast<std::uint32_t>(c.error));
        EXPECT_LT(p.errorCode(), 1u << 29);
        EXPECT_EQ(str(p.pattern()), c.pattern);
        EXPECT_EQ(p.captureCount(), 0);
        for (const std::string& text : {std::string(), c.pattern, std::string("a")}) {
            EXPECT_FALSE(p.fullMatch(view(text)));
            EXPECT_FALSE(p.partialMatch(view(text)));
            krel::array<krel::string> groups;
            EXPECT_FALSE(p.fullMatch(view(text), groups));
        }
    }
}

TEST(RegexPattern, CopiesShareTheCompiledExpression) {
    krel::optional<Pattern> original;
    original.emplace(view(std::string("(\\d+)-(\\d+)")));
    const Pattern copy = *original;
    Pattern assigned(view(std::string("x")));
    assigned = copy;
    const char* text = original->pattern().data();
    original = nullptr;
    // The text view stays the shared expression's own.
    EXPECT_EQ(copy.pattern().data(), text);
    EXPECT_EQ(str(assigned.pattern()), "(\\d+)-(\\d+)");
    krel::array<krel::string> groups;
    ASSERT_TRUE(assigned.fullMatch(view(std::string("12-345")), groups));
    EXPECT_EQ(texts(groups), (std::vector<std::string>{"12", "345"}));
}

} // namespace
