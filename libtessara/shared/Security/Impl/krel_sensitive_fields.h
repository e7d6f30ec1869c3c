// The process-wide list of sensitive texts (passwords, tokens, keys that the program holds) and the
// masking that keeps them out of logs.
//
// Masking replaces, in a text, every stretch covered by an occurrence of some listed text by "*****".
// Occurrences are looked for in the original text, all of them and for every listed text at once,
// and overlapping or adjacent occurrences merge into one stretch: so no part of a secret stays in
// the clear because a shorter secret inside it, or one overlapping it, was masked first, and no
// secret is too short to be masked. The credentials of "Authorization" and "Proxy-Authorization"
// header lines (HTTP and SIP, any letter case, folded lines included) are masked as well, whether
// or not they are listed: their scheme stays readable ("Authorization: Digest *****").
//
// The texts are kept as plain texts, not shared ones, so that they stay out of the shared-text cache
// and are wiped when they are removed.
//
// Thread: any; the list has its own lock.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace Security {

// A list of sensitive texts prepared for telling, text after text, whether a text needs masking: one
// pass over the text looks for every listed text and for the credentials headers' word at once,
// instead of one search per listed text. Refers to the list's texts, which must outlive it unchanged.
class SecretFinder {
public:
    // An empty list: only credentials headers need masking.
    SecretFinder() : SecretFinder(krel::array_const_ref<krel::string>()) {}
    explicit SecretFinder(krel::array_const_ref<krel::string> secrets);

    // Whether mask_sensitive with the same list would change the text.
    bool needsMasking(krel::string_ref text) const noexcept;
    krel::array_const_ref<krel::string> secrets() const noexcept { return _secrets; }

private:
    bool anySecretAt(std::string_view text, std::size_t at) const noexcept;

    krel::array_const_ref<krel::string> _secrets;
    // Per byte value: bit 0 when some listed text starts with it, bit 1 for the letters the
    // credentials headers' word is found from.
    std::array<std::uint8_t, 256> _flags{};
    // The listed texts' views grouped by their first byte: those of byte b are
    // _byFirst[_firstStart[b] .. _firstStart[b + 1]).
    std::vector<std::string_view> _byFirst;
    std::array<std::uint16_t, 257> _firstStart{};
    // The distinct first two bytes of the listed texts (the first alone for one-byte texts): up to
    // maxVectorStarts of them, a text is looked at sixteen bytes at a time.
    struct Start {
        unsigned char first;
        unsigned char second;
        unsigned char one_byte;
    };
    static constexpr std::size_t maxVectorStarts = 12;
    std::vector<Start> _starts;
};

class SensitiveFieldsServiceImpl {
public:
    SensitiveFieldsServiceImpl() = default;
    SensitiveFieldsServiceImpl(const SensitiveFieldsServiceImpl&) = delete;
    SensitiveFieldsServiceImpl& operator=(const SensitiveFieldsServiceImpl&) = delete;

    // The process's list, made on first use and never destroyed.
    static SensitiveFieldsServiceImpl& instance();

    // Lists a text (an empty one, or one already listed, is ignored).
    void add(krel::string_ref text);
    void remove(krel::string_ref text);
    void clear();
    krel::array<krel::string> texts() const;
    // Calls `f` with the list, under the list's lock, and returns what it returns; `f` must not
    // change the list. Spares a copy of every text where each log line is looked at.
    template <class F>
    decltype(auto) with_texts(F&& f) const {
        std::lock_guard guard(_lock);
        return f(_texts.view());
    }
    // The same with the list prepared for many texts, and the list's generation: a number that
    // changes whenever the list does.
    template <class F> decltype(auto) with_finder(F&& f) const {
        std::lock_guard guard(_lock);
        return f(_finder, _generation);
    }

    // Masks the text in place / returns a masked copy.
    void mask(krel::string& text) const;
    krel::string masked(krel::string_ref text) const;

private:
    void listChanged();

    mutable std::mutex _lock;
    krel::array<krel::string> _texts;
    SecretFinder _finder;
    std::uint64_t _generation = 0;
};

// The masking itself, with a given list.
krel::string mask_sensitive(krel::string_ref text, krel::array_const_ref<krel::string> secrets);
// Whether mask_sensitive would change the text.
bool needs_masking(krel::string_ref text, krel::array_const_ref<krel::string> secrets) noexcept;

// The value of a credentials header as a field holds it ("Digest username=..."): the scheme kept,
// the rest "*****".
krel::string mask_credentials(krel::string_ref value);

// Whether a field or header name carries credentials ("Authorization", "Proxy-Authorization", any
// letter case).
bool is_credentials_name(krel::string_ref name) noexcept;

} // namespace Security
