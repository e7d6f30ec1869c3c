#include "krel_alphabetic_index.h"

#include "detail/krel_icu_text.h"
#include "krel_exception.h"
#include "krel_utf.h"

#include <algorithm>
#include <cstdint>

namespace krel::icu {

namespace {

using hidden::append_utf8;
using hidden::utf8_to_utf16;

constexpr char ellipsis_label[] = "...";

// Ranges up to this many code points give one label per code point; larger ones are sampled.
constexpr std::int64_t dense_range_limit = 256;
constexpr std::int64_t range_samples = 32;

optional<string_ref> view_of(const optional<stable_array<char>>& id) {
    if (!id.has_value())
        return optional<string_ref>();
    return optional<string_ref>(id->view());
}

stable_array<char> to_shared_utf8(array_const_ref<char16_t> units) {
    string text;
    append_utf8(text, units);
    return stable_array<char>(std::move(text));
}

} // namespace

shared_utf16::shared_utf16(array_const_ref<char16_t> text) {
    if (!text.empty())
        _text = make_shared<array<char16_t>>(text);
}

alphabetic_index::alphabetic_index(optional<string_ref> locale_id)
    : _collator(locale_id), _case_mapper(locale_id) {
    if (locale_id.has_value())
        _locale_id.emplace(*locale_id);
    // Case must not split a letter into two sections, accents may.
    if (_collator.is_open())
        _collator.set_strength(collation_strength::secondary);
    _max_label_count = default_max_label_count;
    _underflow_label = ellipsis_label;
    _overflow_label = _underflow_label;
    if (!add_exemplar_labels()) {
        for (char c = 'A'; c <= 'Z'; ++c)
            add_label(string_ref(&c, 1));
    }
}

void alphabetic_index::add_label(string_ref label) {
    if (label.empty())
        return;
    _scratch.clear();
    _case_mapper.to_upper(_scratch, label);
    if (_scratch.empty())
        utf8_to_utf16(_scratch, label);
    if (_scratch.empty())
        return;
    _labels.push_back(shared_utf16(_scratch.view()));
    _built = false;
}

void alphabetic_index::add_code_point_label(char32_t code_point) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
        return;
    const utf::utf8_sequence s = utf::encode_utf8(code_point);
    add_label(string_ref(reinterpret_cast<const char*>(s.bytes), s.count));
}

bool alphabetic_index::add_exemplar_labels() {
    locale_data data(view_of(_locale_id));
    if (!data.is_open())
        return false;
    bool fallback = false;
    unicode_set set = data.exemplar_set(exemplar_set_type::index, 0);
    if (!set.is_open()) {
        set = data.exemplar_set(exemplar_set_type::standard, 0);
        fallback = true;
        if (!set.is_open())
            return false;
    }

    const std::int32_t labels_before = _labels.size();
    bool latin = false;
    unicode_set_item item;
    string utf8;
    const std::int32_t count = set.size();
    for (std::int32_t i = 0; i < count; ++i) {
        if (!set.item(i, item))
            continue;
        if (item.kind == unicode_set_item::kind_type::string) {
            if (item.text.size() == 1 && item.text[0] >= u'a' && item.text[0] <= u'z')
                latin = true;
            utf8.clear();
            append_utf8(utf8, item.text.view());
            add_label(utf8);
            continue;
        }
        const std::int64_t start = item.start;
        const std::int64_t end = item.end;
        if (start > end)
            continue;
        if (start <= 'z' && end >= 'a')
            latin = true;
        // A whole block of ideographs would flood the index; a sample of it keeps the sections
        // usable and still covers the range.
        const std::int64_t size = end - start + 1;
        const std::int64_t step =
            size <= dense_range_limit ? 1 : std::max<std::int64_t>(1, size / range_samples);
        for (std::int64_t cp = start; cp <= end; cp += step)
            add_code_point_label(static_cast<char32_t>(cp));
        if ((end - start) % step != 0)
            add_code_point_label(static_cast<char32_t>(end));
    }
    // A standard set is the script's letters in lower case only; Latin users still expect A to Z.
    if (fallback && (latin || _labels.size() == labels_before)) {
        for (char c = 'A'; c <= 'Z'; ++c)
            add_label(string_ref(&c, 1));
    }
    return _labels.size() > labels_before;
}

void alphabetic_index::build_buckets() {
    _buckets.clear();
    bucket underflow;
    underflow.label = _underflow_label;
    underflow.type = bucket_type::underflow;
    _buckets.push_back(std::move(underflow));
    if (_labels.empty()) {
        _built = true;
        return;
    }

    array<shared_utf16> sorted(_labels.view());
    auto before = [this](const shared_utf16& a, const shared_utf16& b) {
        return _collator.compare(a.view(), b.view()) < 0;
    };
    std::make_heap(sorted.begin(), sorted.end(), before);
    std::sort_heap(sorted.begin(), sorted.end(), before);

    // Two labels that differ only by accents (Russian "Е" and "Ё") would split one letter: a name
    // compares with a one-letter label by base letters over its whole length first, so every name
    // starting with the plain letter would sort after the accented label and land in its section,
    // leaving the plain one empty. Such a label is merged with the one before it, as case is.
    array<shared_utf16> kept;
    _collator.set_strength(collation_strength::primary);
    for (const shared_utf16& label : sorted) {
        if (label.empty() || _collator.compare(label.view(), array_const_ref<char16_t>()) <= 0)
            continue;
        if (!kept.empty() && _collator.compare(label.view(), kept.back().view()) == 0)
            continue;
        kept.push_back(label);
    }
    _collator.set_strength(collation_strength::secondary);

    if (kept.size() > _max_label_count) {
        array<shared_utf16> spread;
        if (_max_label_count == 1) {
            spread.push_back(kept[0]);
        } else if (_max_label_count > 1) {
            const std::int64_t last = kept.size() - 1;
            for (std::int32_t i = 0; i < _max_label_count; ++i)
                spread.push_back(kept[static_cast<std::int32_t>(i * last / (_max_label_count - 1))]);
        }
        kept = std::move(spread);
    }

    for (const shared_utf16& label : kept) {
        bucket normal;
        normal.label = to_shared_utf8(label.view());
        normal.type = bucket_type::normal;
        normal.lower_bound = label;
        _buckets.push_back(std::move(normal));
    }
    if (!kept.empty()) {
        // U+FFFF collates after every character, so the bound follows every name that starts with
        // the last label.
        array<char16_t> bound(kept.back().view());
        bound.push_back(u'\uFFFF');
        bucket overflow;
        overflow.label = _overflow_label;
        overflow.type = bucket_type::overflow;
        overflow.lower_bound = shared_utf16(bound.view());
        _buckets.push_back(std::move(overflow));
    }
    _built = true;
}

std::int32_t alphabetic_index::bucket_index(string_ref name) {
    utf8_to_utf16(_scratch, name);
    build_buckets_if_needed();
    if (_buckets.empty())
        return -1;
    // The last bucket whose lower bound is at or before the name; bucket 0's empty bound always is.
    std::int32_t low = 0;
    std::int32_t high = _buckets.size() - 1;
    while (low < high) {
        const std::int32_t middle = low + (high - low + 1) / 2;
        if (_collator.compare(_buckets[middle].lower_bound.view(), _scratch.view()) <= 0)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

std::int32_t alphabetic_index::bucket_count() {
    build_buckets_if_needed();
    return _buckets.size();
}

const bucket& alphabetic_index::bucket_at(std::int32_t number) {
    build_buckets_if_needed();
    KREL_THROW_IF(number < 0 || number >= _buckets.size());
    return _buckets[number];
}

} // namespace krel::icu
