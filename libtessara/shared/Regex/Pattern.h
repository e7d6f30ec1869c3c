// Rurezizer::Regex::Pattern: a compiled regular expression kept as a value. Number rewriting and the
// contact search compile their patterns once, when their configuration is loaded, and match them as
// often as they like; copies share the one compiled expression.
//
// The syntax and the matching are RE2's with its default options: UTF-8 text, case-sensitive,
// Perl-like syntax, leftmost-first matching, a memory budget of 8 MiB for the compiled program. RE2
// runs in time linear in the text whatever the pattern, so patterns from provisioning and from the
// user are safe to compile and run; a pattern RE2 refuses (a syntax error, too large a program) gives
// a Pattern that remembers the error and matches nothing. Compilation errors are not logged: callers
// that must tell the user (the contact picker) read errorCode.
//
// Texts are bytes (UTF-8); nothing here throws for any pattern or text.
//
// Thread: the compiled expression is read-only after construction, so copies (and one Pattern) may
// be matched from any thread at once; the shared count is atomic. Assigning to one Pattern variable
// is for one thread at a time.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Regex {

class Pattern {
public:
    class Impl;

    // Compiles the text. Never throws for a bad pattern: see errorCode.
    explicit Pattern(krel::array_const_ref<char> text);

    // The pattern text as given; valid while this Pattern (or a copy) lives.
    krel::array_const_ref<char> pattern() const noexcept;
    // RE2's error code of the compilation, below 2^29; 0 when the pattern compiled.
    std::uint32_t errorCode() const noexcept;
    // The number of capturing groups; 0 for a pattern that did not compile.
    std::int32_t captureCount() const noexcept;

    // Whether the whole text matches / some part of it does. False for a pattern that did not compile.
    bool fullMatch(krel::array_const_ref<char> text) const;
    bool partialMatch(krel::array_const_ref<char> text) const;

    // As fullMatch and partialMatch; on a match `captures` is made to hold the texts of the capturing
    // groups in the order of their opening parentheses (a group that took no part in the match gives
    // the empty text, a pattern without groups an empty list). The strings already in the list are
    // reused, so a caller matching in a loop allocates nothing once they are large enough. Without a
    // match the list is left as it was. The text must not lie in one of the list's strings.
    bool fullMatch(krel::array_const_ref<char> text, krel::array<krel::string>& captures) const;
    bool partialMatch(krel::array_const_ref<char> text, krel::array<krel::string>& captures) const;

    // Replaces the first (leftmost) match in the text by the rewrite, in which "\0" stands for the
    // whole match, "\1" to "\9" for that group and "\\" for one backslash. Returns whether a
    // replacement was made; the text is unchanged when not: no match, a pattern that did not compile,
    // a rewrite naming a group the pattern lacks, or any other backslash sequence in the rewrite.
    bool replace(krel::string& text, krel::array_const_ref<char> rewrite) const;

private:
    krel::shared_ptr<Impl> impl;
};

} // namespace Rurezizer::Regex
