#pragma once

// The sorted {key, value} array behind the JSON dictionaries, keyed by text.
//
// One krel::array of entries kept in ascending key order, keys unique; texts order by unsigned bytes over
// the common length, the shorter first on a common prefix. Look-ups are binary searches; insertions shift
// the later entries. This is the least of a sorted-array map the JSON models need, kept private to them
// until the library's general sorted-array map takes its place under the same operations.

#include "krel_array.h"

#include <cstdint>
#include <utility>

namespace krel::hidden {

template <class K, class V> class json_array_map {
public:
    using entry = krel::pair<K, V>;
    using iterator = entry*;
    using const_iterator = const entry*;

    std::int32_t size() const noexcept { return _entries.size(); }
    bool empty() const noexcept { return _entries.size() == 0; }
    entry* begin() noexcept { return _entries.begin(); }
    entry* end() noexcept { return _entries.end(); }
    const entry* begin() const noexcept { return _entries.begin(); }
    const entry* end() const noexcept { return _entries.end(); }
    entry& entry_at(std::int32_t i) noexcept { return _entries[i]; }
    const entry& entry_at(std::int32_t i) const noexcept { return _entries[i]; }
    void reserve(std::int32_t n) { _entries.reserve(n); }

    // Index of the first entry whose key is not less than the key (the size when every key is less).
    std::int32_t lower_bound(krel::array_const_ref<char> key) const noexcept {
        std::int32_t first = 0;
        std::int32_t count = _entries.size();
        while (count > 0) {
            const std::int32_t half = count / 2;
            if (krel::compare(key_view(_entries[first + half].first), key) < 0) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    }

    // The value stored under the key, or null.
    V* find(krel::array_const_ref<char> key) noexcept {
        const std::int32_t i = lower_bound(key);
        return i < _entries.size() && key_view(_entries[i].first) == key ? &_entries[i].second : nullptr;
    }
    const V* find(krel::array_const_ref<char> key) const noexcept {
        return const_cast<json_array_map*>(this)->find(key);
    }

    // Insert-or-assign: an equal key has its value replaced in place; otherwise a new entry goes to the
    // lower bound. Reports the entry's index when asked.
    template <class Key> V& set(Key&& key, V&& value, std::int32_t* index = nullptr) {
        const std::int32_t i = lower_bound(key_view(key));
        if (index)
            *index = i;
        if (i < _entries.size() && key_view(_entries[i].first) == key_view(key)) {
            _entries[i].second = std::move(value);
        } else {
            _entries.insert(i, entry{K(std::forward<Key>(key)), std::move(value)});
        }
        return _entries[i].second;
    }

    // The value of the key; an absent key is inserted with a default value at its sorted place.
    V& operator[](krel::array_const_ref<char> key) {
        const std::int32_t i = lower_bound(key);
        if (i < _entries.size() && key_view(_entries[i].first) == key)
            return _entries[i].second;
        _entries.insert(i, entry{K(key), V()});
        return _entries[i].second;
    }

    // Inserts an entry at an index the caller found with lower_bound for its key (the order is the caller's
    // promise); returns it.
    entry& insert_at(std::int32_t index, entry&& e) {
        _entries.insert(index, std::move(e));
        return _entries[index];
    }

    // Appends an entry whose key sorts after every key present (the order is the caller's promise), as when
    // copying another map's entries in their order.
    entry& append_sorted(entry&& e) {
        _entries.push_back(std::move(e));
        return _entries[_entries.size() - 1];
    }

    void swap(json_array_map& other) noexcept { _entries.swap(other._entries); }

    // Removes the key's entry when present.
    void erase(krel::array_const_ref<char> key) noexcept {
        const std::int32_t i = lower_bound(key);
        if (i < _entries.size() && key_view(_entries[i].first) == key)
            _entries.erase(i, 1);
    }

    friend bool operator==(const json_array_map& a, const json_array_map& b) {
        return a._entries == b._entries.view();
    }

private:
    template <class Key> static krel::array_const_ref<char> key_view(const Key& key) noexcept {
        return krel::array_const_ref<char>(key);
    }

    krel::array<entry> _entries;
};

} // namespace krel::hidden
