#include "shared/Regex/Pattern.h"

#include <re2/re2.h>

#include <array>
#include <cstring>
#include <string>

namespace Rurezizer::Regex {

namespace {

re2::StringPiece piece(krel::array_const_ref<char> text) noexcept {
    return re2::StringPiece(text.data(), static_cast<std::size_t>(text.size()));
}

re2::RE2::Options compileOptions() {
    re2::RE2::Options options; // UTF-8, case-sensitive, Perl-like, leftmost-first, 8 MiB
    // Outside patterns would otherwise write every syntax error to the standard error stream.
    options.set_log_errors(false);
    return options;
}

} // namespace

class Pattern::Impl {
public:
    explicit Impl(krel::array_const_ref<char> text) : re(piece(text), compileOptions()) {}

    bool captures(krel::array_const_ref<char> text, re2::RE2::Anchor anchor, krel::array<krel::string>& out) const {
        if (!re.ok())
            return false;
        const int groups = re.NumberOfCapturingGroups();
        // Number patterns have a handful of groups: their pieces stay off the heap.
        std::array<re2::StringPiece, 16> few;
        krel::array<re2::StringPiece> many;
        re2::StringPiece* found = few.data();
        if (groups + 1 > static_cast<int>(few.size())) {
            many.resize(groups + 1);
            found = many.data();
        }
        const re2::StringPiece whole = piece(text);
        if (!re.Match(whole, 0, whole.size(), anchor, found, groups + 1))
            return false;
        (void)out.resize(groups);
        for (int i = 1; i <= groups; ++i)
            out[i - 1].assign(krel::array_const_ref<char>(found[i].data(), static_cast<std::int32_t>(found[i].size())));
        return true;
    }

    re2::RE2 re;
};

Pattern::Pattern(krel::array_const_ref<char> text) : impl(krel::make_shared<Impl>(text)) {}

krel::array_const_ref<char> Pattern::pattern() const noexcept {
    const std::string& text = impl->re.pattern();
    return krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()));
}

std::uint32_t Pattern::errorCode() const noexcept {
    return static_cast<std::uint32_t>(impl->re.error_code());
}

std::int32_t Pattern::captureCount() const noexcept {
    return impl->re.ok() ? impl->re.NumberOfCapturingGroups() : 0;
}

// The answer does not depend on the groups, so none are collected: RE2 then decides with its DFA
// alone and never runs the slower engines that track submatches.
bool Pattern::fullMatch(krel::array_const_ref<char> text) const {
    return impl->re.ok() && re2::RE2::FullMatch(piece(text), impl->re);
}

bool Pattern::partialMatch(krel::array_const_ref<char> text) const {
    return impl->re.ok() && re2::RE2::PartialMatch(piece(text), impl->re);
}

bool Pattern::fullMatch(krel::array_const_ref<char> text, krel::array<krel::string>& captures) const {
    return impl->captures(text, re2::RE2::ANCHOR_BOTH, captures);
}

bool Pattern::partialMatch(krel::array_const_ref<char> text, krel::array<krel::string>& captures) const {
    return impl->captures(text, re2::RE2::UNANCHORED, captures);
}

// RE2::Replace's own steps (the groups the rewrite needs, the leftmost match, the rewrite, the
// splice) on the text in place, so that the text is not copied into a std::string and back.
bool Pattern::replace(krel::string& text, krel::array_const_ref<char> rewrite) const {
    const re2::RE2& re = impl->re;
    if (!re.ok())
        return false;
    const re2::StringPiece with = piece(rewrite);
    // MaxSubmatch sees "\0" to "\9" only, so at most ten pieces are ever needed.
    const int needed = 1 + re2::RE2::MaxSubmatch(with);
    if (needed > 1 + re.NumberOfCapturingGroups())
        return false;
    std::array<re2::StringPiece, 10> found;
    const re2::StringPiece whole(text.data(), static_cast<std::size_t>(text.size()));
    if (!re.Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, found.data(), needed))
        return false;
    std::string replacement;
    if (!re.Rewrite(&replacement, with, found.data(), needed))
        return false;
    // The splice in place: a rewrite no longer than the match (a prefix swapped for another) needs
    // no new block.
    const auto start = static_cast<std::int32_t>(found[0].data() - whole.data());
    const auto length = static_cast<std::int32_t>(found[0].size());
    const auto added = static_cast<std::int32_t>(replacement.size());
    const std::int32_t tail = text.size() - start - length;
    const std::int32_t size = text.size() - length + added;
    if (added > length)
        text.resize(size);
    std::memmove(text.data() + start + added, text.data() + start + length, static_cast<std::size_t>(tail));
    std::memcpy(text.data() + start, replacement.data(), replacement.size());
    if (added < length)
        text.resize(size);
    return true;
}

} // namespace Rurezizer::Regex
