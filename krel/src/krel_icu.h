#pragma once

// Owning wrappers over the few ICU services the program uses: collation, exemplar character sets
// of a locale, plural rules, transliteration, upper-casing by locale, and the parts of ICU's default
// locale.
//
// Every ICU call goes through one table of ICU's C entry points (detail/krel_icu_functions.h). A
// wrapper whose entry points are not all there stays empty, and every wrapper whose open call
// failed holds no handle; an empty wrapper never fails, it falls back as each member says. ICU's
// failures are therefore never raised: what a caller sees is the fallback result.
//
// Each of the four opening wrappers (collator, locale data, plural rules, transliterator) writes a
// Debug entry to the incident log right after its open call, whatever the outcome, with the id,
// the handle and ICU's status.
//
// A locale id is an optional text: an empty optional means ICU's default locale; an empty text is
// ICU's root locale. Wide text is UTF-16 in char16_t units.
//
// Thread-safety: none. A wrapper keeps scratch buffers, so even its look-ups change it; use each
// object from one thread at a time. Different objects may be used on different threads.

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <cstdint>

// ICU's opaque handle types (ICU's C headers name them the same way).
struct UCollator;
struct ULocaleData;
struct UPluralRules;
struct USet;

namespace krel::icu {

// ICU's collation strengths, by ICU's numbers.
enum class collation_strength : std::int32_t {
    primary = 0,   // base letters only
    secondary = 1, // and accents
    tertiary = 2,  // and case
    quaternary = 3,
    identical = 15,
};

// ICU's exemplar set kinds, by ICU's numbers.
enum class exemplar_set_type : std::int32_t {
    standard = 0,
    auxiliary = 1,
    index = 2, // the letters a locale's indexes show as section headers
    punctuation = 3,
};

class collator {
public:
    // Opens ICU's collator for the locale; ICU's fallbacks apply (an unknown locale gets the root
    // collator). Without a collator (missing entry points, a failed open) compare() orders by code
    // units.
    explicit collator(optional<string_ref> locale_id);
    ~collator();

    collator(const collator&) = delete;
    collator& operator=(const collator&) = delete;

    bool is_open() const noexcept { return _handle != nullptr; }

    // Nothing without a collator.
    void set_strength(collation_strength strength) noexcept;

    // -1, 0 or 1. Without a collator: the units compared as unsigned numbers, a prefix first.
    int compare(array_const_ref<char16_t> a, array_const_ref<char16_t> b) const noexcept;

private:
    UCollator* _handle = nullptr;
};

// One item of a set: a range of code points or a string (possibly empty).
struct unicode_set_item {
    enum class kind_type : std::uint8_t { range, string };

    kind_type kind = kind_type::range;
    char32_t start = 0;   // range only, inclusive
    char32_t end = 0;     // range only, inclusive
    array<char16_t> text; // string only
};

// A set handed out by locale_data::exemplar_set; closes it when it goes.
class unicode_set {
public:
    unicode_set() noexcept = default;
    // Takes ownership of the handle (null gives the empty set).
    explicit unicode_set(USet* handle) noexcept : _handle(handle) {}
    unicode_set(unicode_set&& other) noexcept : _handle(other._handle) { other._handle = nullptr; }
    unicode_set& operator=(unicode_set&& other) noexcept;
    ~unicode_set();

    unicode_set(const unicode_set&) = delete;
    unicode_set& operator=(const unicode_set&) = delete;

    bool is_open() const noexcept { return _handle != nullptr; }

    // The number of items, ranges first and then strings, as ICU counts them; 0 without a set.
    std::int32_t size() const noexcept;

    // Reads item `index` into `out`. False (out unspecified) for an index ICU does not have, for a
    // set without handle, and when ICU reports a failure.
    bool item(std::int32_t index, unicode_set_item& out) const;

private:
    USet* _handle = nullptr;
};

class locale_data {
public:
    // Opens ICU's locale data; a failure status leaves no handle.
    explicit locale_data(optional<string_ref> locale_id);
    ~locale_data();

    locale_data(const locale_data&) = delete;
    locale_data& operator=(const locale_data&) = delete;

    bool is_open() const noexcept { return _handle != nullptr; }

    // A new set of the locale's exemplar characters of that kind; an empty set (no handle) when
    // there is no locale data or ICU has none.
    unicode_set exemplar_set(exemplar_set_type type, std::uint32_t options) const;

private:
    ULocaleData* _handle = nullptr;
};

class plural_rules {
public:
    // Opens ICU's cardinal plural rules for the locale.
    explicit plural_rules(optional<string_ref> locale_id);
    ~plural_rules();

    plural_rules(const plural_rules&) = delete;
    plural_rules& operator=(const plural_rules&) = delete;

    bool is_open() const noexcept { return _handle != nullptr; }

    // The category of the number by the locale's rules: "zero", "one", "two", "few", "many" or
    // "other". Empty without rules or when ICU fails.
    string select(double number);

private:
    static constexpr std::int32_t keyword_capacity = 20;

    UPluralRules* _handle = nullptr;
    char16_t _keyword[keyword_capacity] = {};
};

class transliterator {
public:
    // Opens ICU's transform (for instance "Any-Latin; Latin-ASCII") in the forward direction when
    // `forward` is set, else in reverse. An id ICU does not know leaves no handle.
    transliterator(string_ref transform_id, bool forward);
    ~transliterator();

    transliterator(const transliterator&) = delete;
    transliterator& operator=(const transliterator&) = delete;

    bool is_open() const noexcept { return _handle != nullptr; }

    // Appends the transformed input to `out`. Without a transform, for an empty input, or when the
    // transform fails, the input is appended unchanged. Invalid UTF-8 becomes U+FFFD on the way.
    void transliterate(string& out, string_ref input);

private:
    void* _handle = nullptr; // ICU's UTransliterator
    array<char16_t> _scratch;
};

class case_mapper {
public:
    // Keeps the locale id; nothing is opened.
    explicit case_mapper(optional<string_ref> locale_id);

    // Appends the input upper-cased by the locale's rules (full mappings: "ß" becomes "SS", and in
    // Turkish "i" becomes "İ"). An empty input, a missing entry point or an ICU failure append
    // nothing. Invalid UTF-8 becomes U+FFFD on the way.
    void to_upper(array<char16_t>& out, string_ref input);

private:
    optional<stable_array<char>> _locale_id;
    array<char16_t> _scratch;
};

// The region and variant subtags of ICU's default locale (which ICU takes from the environment at
// its first use): "AT" and "" for de_AT.UTF-8, "419" for es_419, "US" and "POSIX" for the C and
// POSIX locales, which ICU reads as en_US_POSIX. Both empty without the entry points or when ICU
// fails.
struct locale_subtags {
    string region;
    string variant;
};
locale_subtags default_locale_subtags();

} // namespace krel::icu
