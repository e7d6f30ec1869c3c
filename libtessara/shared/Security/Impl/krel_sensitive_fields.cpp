#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>
#include <vector>

namespace Security {

namespace {

constexpr const char mask_text[] = "*****";

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}
bool is_break(char c) noexcept {
    return c == '\n' || c == '\r';
}

// Where the credentials start in a header value that begins at `from`: after the scheme and the
// blanks that follow it; the value's start when there is no scheme word followed by more text.
std::size_t credentials_start(std::string_view text, std::size_t from, std::size_t end) noexcept {
    std::size_t i = from;
    while (i < end && !is_blank(text[i]))
        ++i;
    std::size_t j = i;
    while (j < end && is_blank(text[j]))
        ++j;
    return (i > from && j > i && j < end) ? j : from;
}

// Whether "authorization", in any case, is somewhere in the text: both header names end with it.
// Found from its 'z', a letter few log lines have, at the speed of a byte search, so that the walk
// over every line is left to the texts that may hold such a header.
bool holds_credentials_word(std::string_view text) noexcept {
    constexpr std::string_view word = "authorization";
    constexpr std::size_t z = 7; // its place in the word
    for (const char letter : {'z', 'Z'}) {
        for (std::size_t from = z; from < text.size();) {
            const void* found = std::memchr(text.data() + from, letter, text.size() - from);
            if (!found)
                break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            if (at + (word.size() - z) <= text.size() &&
                krel::equals_nocase(krel::string_ref(text.substr(at - z, word.size())), krel::string_ref(word)))
                return true;
            from = at + 1;
        }
    }
    return false;
}

// Marks the credentials of every Authorization / Proxy-Authorization header line; true when it
// marked any. Without `covered` it only tells whether there is any, stopping at the first.
bool mark_credentials(std::string_view text, std::vector<bool>* covered) {
    if (!holds_credentials_word(text))
        return false;
    bool marked = false;
    const std::size_t n = text.size();
    std::size_t line = 0;
    while (line < n) {
        std::size_t end = line;
        while (end < n && !is_break(text[end]))
            ++end;
        std::size_t i = line;
        while (i < end && is_blank(text[i]))
            ++i;
        std::size_t name_end = i;
        while (name_end < end && text[name_end] != ':' && !is_blank(text[name_end]))
            ++name_end;
        std::size_t colon = name_end;
        while (colon < end && is_blank(text[colon]))
            ++colon;
        if (colon < end && text[colon] == ':' &&
            is_credentials_name(krel::string_ref(text.substr(i, name_end - i)))) {
            std::size_t value = colon + 1;
            while (value < end && is_blank(text[value]))
                ++value;
            for (std::size_t k = credentials_start(text, value, end); k < end; ++k) {
                if (!covered)
                    return true;
                (*covered)[k] = true;
                marked = true;
            }
            // Folded continuation lines (starting with a blank) belong to the same value.
            for (;;) {
                std::size_t next = end;
                if (next < n && text[next] == '\r')
                    ++next;
                if (next < n && text[next] == '\n')
                    ++next;
                if (next >= n || !is_blank(text[next]))
                    break;
                std::size_t next_end = next;
                while (next_end < n && !is_break(text[next_end]))
                    ++next_end;
                std::size_t k = next;
                while (k < next_end && is_blank(text[k]))
                    ++k;
                for (; k < next_end; ++k) {
                    if (!covered)
                        return true;
                    (*covered)[k] = true;
                    marked = true;
                }
                end = next_end;
            }
        }
        line = end;
        while (line < n && is_break(text[line]))
            ++line;
    }
    return marked;
}

} // namespace

bool is_credentials_name(krel::string_ref name) noexcept {
    return krel::equals_nocase(name, "Authorization") || krel::equals_nocase(name, "Proxy-Authorization");
}

bool needs_masking(krel::string_ref text, krel::array_const_ref<krel::string> secrets) noexcept {
    const std::string_view view(text.data(), static_cast<std::size_t>(text.size()));
    for (const auto& secret : secrets)
        if (!secret.empty() &&
            view.find(std::string_view(secret.data(), static_cast<std::size_t>(secret.size()))) != std::string_view::npos)
            return true;
    return mark_credentials(view, nullptr);
}

SecretFinder::SecretFinder(krel::array_const_ref<krel::string> secrets) : _secrets(secrets) {
    std::array<std::uint16_t, 256> counts{};
    for (const auto& secret : secrets)
        if (!secret.empty())
            ++counts[static_cast<unsigned char>(secret.data()[0])];
    for (std::size_t b = 0; b < 256; ++b)
        _firstStart[b + 1] = static_cast<std::uint16_t>(_firstStart[b] + counts[b]);
    _byFirst.resize(_firstStart[256]);
    std::array<std::uint16_t, 256> filled{};
    for (const auto& secret : secrets) {
        if (secret.empty())
            continue;
        const auto first = static_cast<unsigned char>(secret.data()[0]);
        _byFirst[_firstStart[first] + filled[first]++] =
            std::string_view(secret.data(), static_cast<std::size_t>(secret.size()));
        _flags[first] |= 1;
    }
    _flags[static_cast<unsigned char>('z')] |= 2;
    _flags[static_cast<unsigned char>('Z')] |= 2;
    for (const std::string_view secret : _byFirst) {
        const Start start{static_cast<unsigned char>(secret[0]),
                          static_cast<unsigned char>(secret.size() > 1 ? secret[1] : 0),
                          static_cast<unsigned char>(secret.size() == 1 ? 1 : 0)};
        bool known = false;
        for (const Start& each : _starts)
            known = known || (each.first == start.first && each.second == start.second &&
                              each.one_byte == start.one_byte);
        if (!known)
            _starts.push_back(start);
    }
}

bool SecretFinder::anySecretAt(std::string_view text, std::size_t at) const noexcept {
    const auto first = static_cast<unsigned char>(text[at]);
    const std::size_t left = text.size() - at;
    for (std::uint16_t i = _firstStart[first]; i < _firstStart[first + 1]; ++i) {
        const std::string_view s = _byFirst[i];
        if (s.size() > left)
            continue;
        if (s.size() == 1)
            return true;
        if (text[at + 1] == s[1] && std::memcmp(text.data() + at + 2, s.data() + 2, s.size() - 2) == 0)
            return true;
    }
    return false;
}

bool SecretFinder::needsMasking(krel::string_ref text) const noexcept {
    const std::string_view view(text.data(), static_cast<std::size_t>(text.size()));
    const auto* bytes = reinterpret_cast<const unsigned char*>(view.data());
    const std::size_t n = view.size();
    constexpr std::string_view word = "authorization";
    constexpr std::size_t z = 7; // the letter's place in the word
    bool word_seen = false;
    // True when a listed text starts at `at`; notes the credentials word.
    const auto check = [&](std::size_t at) {
        const std::uint8_t flags = _flags[bytes[at]];
        if ((flags & 1) && anySecretAt(view, at))
            return true;
        if ((flags & 2) && !word_seen && at >= z && at - z + word.size() <= n &&
            krel::equals_nocase(krel::string_ref(view.substr(at - z, word.size())), krel::string_ref(word)))
            word_seen = true;
        return false;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: those where a listed text's first two bytes (or a one-byte text) or
    // the letter z stand; only those are looked at one by one.
    if (_starts.size() <= maxVectorStarts && n >= 17) {
        __m128i firsts[maxVectorStarts];
        __m128i seconds[maxVectorStarts];
        const std::size_t count = _starts.size();
        for (std::size_t k = 0; k < count; ++k) {
            firsts[k] = _mm_set1_epi8(static_cast<char>(_starts[k].first));
            seconds[k] = _mm_set1_epi8(static_cast<char>(_starts[k].second));
        }
        const __m128i lower_z = _mm_set1_epi8('z');
        const __m128i upper_z = _mm_set1_epi8('Z');
        // The places of bytes[from .. from + 16) worth a look, as bits.
        const auto candidates = [&](std::size_t from) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from + 1));
            __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(here, lower_z), _mm_cmpeq_epi8(here, upper_z));
            for (std::size_t k = 0; k < count; ++k) {
                __m128i at = _mm_cmpeq_epi8(here, firsts[k]);
                if (_starts[k].one_byte == 0)
                    at = _mm_and_si128(at, _mm_cmpeq_epi8(next, seconds[k]));
                hits = _mm_or_si128(hits, at);
            }
            return static_cast<unsigned>(_mm_movemask_epi8(hits));
        };
        for (; i + 17 <= n; i += 16)
            for (unsigned mask = candidates(i); mask != 0; mask &= mask - 1)
                if (check(i + static_cast<std::size_t>(__builtin_ctz(mask))))
                    return true;
        // The rest but the last byte in one more step that overlaps the places already looked at.
        if (i + 1 < n) {
            const std::size_t from = n - 17;
            for (unsigned mask = candidates(from) & (~0u << (i - from)); mask != 0; mask &= mask - 1)
                if (check(from + static_cast<std::size_t>(__builtin_ctz(mask))))
                    return true;
            i = n - 1;
        }
    }
#endif
    for (; i < n; ++i)
        if (_flags[bytes[i]] != 0 && check(i))
            return true;
    // The word alone is not a header line (it may be inside a sentence): the lines decide.
    return word_seen && mark_credentials(view, nullptr);
}

krel::string mask_sensitive(krel::string_ref text, krel::array_const_ref<krel::string> secrets) {
    // Nearly every log line has nothing to hide: it is copied whole, without a map of what to cover.
    if (!needs_masking(text, secrets))
        return krel::string(text);
    const std::string_view view(text.data(), static_cast<std::size_t>(text.size()));
    std::vector<bool> covered(view.size(), false);
    bool any = false;
    for (const auto& secret : secrets) {
        if (secret.empty())
            continue;
        const std::string_view s(secret.data(), static_cast<std::size_t>(secret.size()));
        // Every occurrence, overlapping ones included ("aa" twice in "aaa").
        for (std::size_t at = view.find(s); at != std::string_view::npos; at = view.find(s, at + 1)) {
            any = true;
            for (std::size_t k = at; k < at + s.size(); ++k)
                covered[k] = true;
        }
    }
    if (mark_credentials(view, &covered))
        any = true;
    if (!any)
        return krel::string(text);

    krel::string out;
    std::size_t i = 0;
    while (i < view.size()) {
        std::size_t run = i;
        while (run < view.size() && covered[run] == covered[i])
            ++run;
        if (covered[i])
            out.append(mask_text);
        else
            out.append(krel::string_ref(view.substr(i, run - i)));
        i = run;
    }
    return out;
}

krel::string mask_credentials(krel::string_ref value) {
    const std::string_view view(value.data(), static_cast<std::size_t>(value.size()));
    std::size_t from = 0;
    while (from < view.size() && is_blank(view[from]))
        ++from;
    if (from == view.size())
        return krel::string(value);
    const std::size_t start = credentials_start(view, from, view.size());
    krel::string out(krel::string_ref(view.substr(0, start)));
    out.append(mask_text);
    return out;
}

SensitiveFieldsServiceImpl& SensitiveFieldsServiceImpl::instance() {
    static SensitiveFieldsServiceImpl* const list = new SensitiveFieldsServiceImpl;
    return *list;
}

void SensitiveFieldsServiceImpl::add(krel::string_ref text) {
    if (text.empty())
        return;
    std::lock_guard guard(_lock);
    for (const auto& existing : _texts)
        if (existing.view() == text)
            return;
    _texts.push_back(krel::string(text));
    listChanged();
}

void SensitiveFieldsServiceImpl::remove(krel::string_ref text) {
    std::lock_guard guard(_lock);
    for (std::int32_t i = 0; i < _texts.size(); ++i) {
        if (_texts[i].view() == text) {
            _texts.erase(i, 1);
            listChanged();
            return;
        }
    }
}

void SensitiveFieldsServiceImpl::clear() {
    std::lock_guard guard(_lock);
    _texts.clear();
    listChanged();
}

void SensitiveFieldsServiceImpl::listChanged() {
    _finder = SecretFinder(_texts.view());
    ++_generation;
}

krel::array<krel::string> SensitiveFieldsServiceImpl::texts() const {
    std::lock_guard guard(_lock);
    return _texts;
}

void SensitiveFieldsServiceImpl::mask(krel::string& text) const {
    text = masked(text.view());
}

krel::string SensitiveFieldsServiceImpl::masked(krel::string_ref text) const {
    const krel::array<krel::string> list = texts();
    return mask_sensitive(text, list.view());
}

} // namespace Security
