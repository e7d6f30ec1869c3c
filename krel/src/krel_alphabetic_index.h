#pragma once

// The alphabetic index of a locale: the section labels a contact list shows ("A", "B", ... or the
// letters of the user's script) and the section a name belongs to.
//
// The labels come from the locale's index exemplar characters (or, when it has none, its standard
// exemplar characters, with "A" to "Z" added for Latin scripts), upper-cased by the locale's
// rules; a locale without either gets "A" to "Z". Labels are ordered by the locale's collator at
// secondary strength, so case never separates two labels.
//
// The sections ("buckets") are, in order: the underflow section "..." for names that sort before
// the first label, one section per label, and the overflow section "..." for names that sort after
// everything starting with the last label (another script, for instance).
//
// Thread-safety: none; look-ups use a scratch buffer and build the sections on first use.

#include "krel_array.h"
#include "krel_icu.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::icu {

// An immutable UTF-16 text shared by reference: copies share one block (wiped when the last one
// goes). The default is the empty text.
class shared_utf16 {
public:
    shared_utf16() noexcept = default;
    explicit shared_utf16(array_const_ref<char16_t> text);

    array_const_ref<char16_t> view() const noexcept {
        return _text ? _text->view() : array_const_ref<char16_t>();
    }
    std::int32_t size() const noexcept { return _text ? _text->size() : 0; }
    bool empty() const noexcept { return size() == 0; }

    friend bool operator==(const shared_utf16& a, const shared_utf16& b) noexcept {
        return a.view() == b.view();
    }

private:
    shared_ptr<const array<char16_t>> _text;
};

enum class bucket_type : std::int32_t { normal = 0, underflow = 1, overflow = 2 };

struct bucket {
    stable_array<char> label; // UTF-8; "..." for the underflow and overflow sections
    bucket_type type = bucket_type::normal;
    // The smallest text that belongs here: empty for underflow, the label for a normal section, and
    // the last label followed by U+FFFF for overflow.
    shared_utf16 lower_bound;
};

class alphabetic_index {
public:
    static constexpr std::int32_t default_max_label_count = 99;

    // Reads the labels of the locale (see above); an empty optional is ICU's default locale.
    explicit alphabetic_index(optional<string_ref> locale_id);

    alphabetic_index(const alphabetic_index&) = delete;
    alphabetic_index& operator=(const alphabetic_index&) = delete;

    // Adds one label (UTF-8), upper-cased by the locale's rules. An empty label, or one that is
    // nothing after conversion, is not added. The sections are rebuilt on next use.
    void add_label(string_ref label);

    // The section of the name (UTF-8): the last one whose lower bound collates at or before it.
    // Names before the first label give 0, the underflow section.
    std::int32_t bucket_index(string_ref name);

    // The number of sections: 1 (underflow only) without labels, else labels + 2. At most
    // default_max_label_count labels are kept, spread evenly over the sorted labels.
    std::int32_t bucket_count();

    // Section `number`, from 0 to bucket_count() - 1; another number raises krel::general_exception.
    // The reference is good until the next add_label.
    const bucket& bucket_at(std::int32_t number);

private:
    bool add_exemplar_labels();
    void add_code_point_label(char32_t code_point);
    void build_buckets();
    void build_buckets_if_needed() {
        if (!_built)
            build_buckets();
    }

    array<bucket> _buckets;
    bool _built = false;
    optional<stable_array<char>> _locale_id;
    collator _collator; // opened for _locale_id
    array<shared_utf16> _labels;
    case_mapper _case_mapper; // for _locale_id
    std::int32_t _max_label_count = default_max_label_count;
    stable_array<char> _underflow_label;
    stable_array<char> _overflow_label;
    array<char16_t> _scratch;
};

} // namespace krel::icu
