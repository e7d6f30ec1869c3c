// Associative containers kept in one krel::array.
//
// krel::array_map<K, V, Compare>: {key, value} entries in strictly increasing key order under Compare,
// keys unique, found by binary search. krel::array_set<K, Compare>: the same for keys alone.
// Compare is a three-way functor (-1, 0, +1), by default krel::default_compare_functor, under which
// texts order byte-wise with the shorter first on an equal common part. Look-ups take any key type
// the functor compares with K (a view for a krel::string key, for instance) and never allocate.
//
// krel::auto_ptr_array_map<K, V>: a small table of separately allocated {key, value} nodes kept in
// insertion order, keys unique, found by a linear scan; destroying it deletes the nodes from the last
// to the first.
//
// Growth follows the array rule (half as much again, at least 4); growing beyond the array limit
// raises "Requested capacity too large" and leaves the container unchanged. Iterators, element
// references and indexes stay valid only until the next insertion or erasure. Keys must not be
// changed through an iterator. Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "krel_array.h"
#include "krel_compare.h"
#include "krel_shared_ptr.h"

namespace krel {

namespace hidden {

// Index of the first element whose key is not less than `key` (the size when all are less).
template <class E, class Project, class Q, class Compare>
std::int32_t sorted_lower_bound(const E* elements, std::int32_t size, const Q& key, const Compare& compare,
                                Project project) noexcept {
    std::int32_t first = 0;
    std::int32_t count = size;
    while (count > 0) {
        const std::int32_t half = count / 2;
        if (compare(project(elements[first + half]), key) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

} // namespace hidden

template <class K, class V, class Compare = default_compare_functor> class array_map {
public:
    using key_type = K;
    using mapped_type = V;
    using entry = pair<K, V>;
    using value_type = entry;
    using iterator = entry*;
    using const_iterator = const entry*;

    array_map() noexcept = default;
    // Sets the entries in order: a later equal key replaces an earlier one's value.
    array_map(std::initializer_list<entry> entries) { merge(entries); }

    std::int32_t size() const noexcept { return _entries.size(); }
    bool empty() const noexcept { return _entries.empty(); }
    std::int32_t capacity() const noexcept { return _entries.capacity(); }
    void reserve(std::int32_t n) { _entries.reserve(n); }
    void clear() noexcept { _entries.clear(); }

    // In key order.
    entry* begin() noexcept { return _entries.begin(); }
    entry* end() noexcept { return _entries.end(); }
    const entry* begin() const noexcept { return _entries.begin(); }
    const entry* end() const noexcept { return _entries.end(); }
    entry& entry_at(std::int32_t index) noexcept { return _entries[index]; }
    const entry& entry_at(std::int32_t index) const noexcept { return _entries[index]; }
    // The underlying array (its terminating slot included), for inspection.
    const array<entry>& entries() const noexcept { return _entries; }

    template <class Q> std::int32_t lower_bound(const Q& key) const noexcept {
        return hidden::sorted_lower_bound(_entries.data(), _entries.size(), key, _compare,
                                          [](const entry& e) -> const K& { return e.first; });
    }

    // The entry's index, or -1 when the key is absent.
    template <class Q> std::int32_t index_of(const Q& key) const noexcept {
        const std::int32_t i = lower_bound(key);
        return i < _entries.size() && _compare(_entries[i].first, key) == 0 ? i : -1;
    }

    // The value's address, or null when the key is absent.
    template <class Q> V* find(const Q& key) noexcept {
        const std::int32_t i = index_of(key);
        return i < 0 ? nullptr : &_entries[i].second;
    }
    template <class Q> const V* find(const Q& key) const noexcept {
        const std::int32_t i = index_of(key);
        return i < 0 ? nullptr : &_entries[i].second;
    }
    template <class Q> bool contains(const Q& key) const noexcept { return index_of(key) >= 0; }

    // Insert-or-assign. An equal key keeps its entry and position and gets the value; otherwise a new
    // entry {key converted to K, value} goes to the lower bound. Returns the stored value and, when
    // asked, its index. On a failed growth the map is unchanged.
    template <class Q, class U> V& set(Q&& key, U&& value, std::int32_t* index = nullptr) {
        const std::int32_t i = lower_bound(key);
        if (index)
            *index = i;
        if (i < _entries.size() && _compare(_entries[i].first, key) == 0) {
            _entries[i].second = std::forward<U>(value);
        } else {
            // Built before the insertion, which may move the entries a value refers into.
            _entries.insert(i, entry{K(std::forward<Q>(key)), V(std::forward<U>(value))});
        }
        return _entries[i].second;
    }

    // The key's value; an absent key is first inserted with a default-constructed value.
    template <class Q> V& operator[](Q&& key) {
        const std::int32_t i = lower_bound(key);
        if (i < _entries.size() && _compare(_entries[i].first, key) == 0)
            return _entries[i].second;
        _entries.insert(i, entry{K(std::forward<Q>(key)), V()});
        return _entries[i].second;
    }

    // Removes the key's entry when present: the later entries move down by one and the freed slot
    // at the end is zeroed. Returns whether an entry was removed.
    template <class Q> bool erase(const Q& key) noexcept {
        const std::int32_t i = index_of(key);
        if (i < 0)
            return false;
        _entries.erase(i, 1);
        return true;
    }
    void erase_at(std::int32_t index) noexcept { _entries.erase(index, 1); }

    // Inserts an entry at an index the caller found with lower_bound for its key, the key being absent
    // (the order is the caller's promise); returns it.
    entry& insert_at(std::int32_t index, entry&& e) {
        _entries.insert(index, std::move(e));
        return _entries[index];
    }

    // Appends an entry whose key sorts after every key present (the order is the caller's promise), as
    // when copying another map's entries in their order; returns it.
    entry& append_sorted(entry&& e) {
        _entries.push_back(std::move(e));
        return _entries[_entries.size() - 1];
    }

    void swap(array_map& other) noexcept { _entries.swap(other._entries); }

    // set() for every {key, value} of the range, sorted or not, in the range's order.
    template <class Range> void merge(const Range& entries) {
        for (const auto& e : entries)
            set(e.first, e.second);
    }

    friend bool operator==(const array_map& a, const array_map& b) { return a._entries == b._entries.view(); }

private:
    [[no_unique_address]] Compare _compare{};
    array<entry> _entries;
};

template <class K, class Compare = default_compare_functor> class array_set {
public:
    using key_type = K;
    using value_type = K;
    using const_iterator = const K*;

    array_set() noexcept = default;
    array_set(std::initializer_list<K> keys) { merge(keys); }

    std::int32_t size() const noexcept { return _keys.size(); }
    bool empty() const noexcept { return _keys.empty(); }
    std::int32_t capacity() const noexcept { return _keys.capacity(); }
    void reserve(std::int32_t n) { _keys.reserve(n); }
    void clear() noexcept { _keys.clear(); }

    // In key order; keys are read-only.
    const K* begin() const noexcept { return _keys.begin(); }
    const K* end() const noexcept { return _keys.end(); }
    const K& operator[](std::int32_t index) const noexcept { return _keys[index]; }
    const array<K>& keys() const noexcept { return _keys; }

    template <class Q> std::int32_t lower_bound(const Q& key) const noexcept {
        return hidden::sorted_lower_bound(_keys.data(), _keys.size(), key, _compare,
                                          [](const K& k) -> const K& { return k; });
    }
    template <class Q> std::int32_t index_of(const Q& key) const noexcept {
        const std::int32_t i = lower_bound(key);
        return i < _keys.size() && _compare(_keys[i], key) == 0 ? i : -1;
    }
    // The stored key equal to `key`, or null.
    template <class Q> const K* find(const Q& key) const noexcept {
        const std::int32_t i = index_of(key);
        return i < 0 ? nullptr : &_keys[i];
    }
    template <class Q> bool contains(const Q& key) const noexcept { return index_of(key) >= 0; }

    // Adds the key at its lower bound unless an equal key is present; returns whether it was added
    // and, when asked, the key's index either way.
    template <class Q> bool insert(Q&& key, std::int32_t* index = nullptr) {
        const std::int32_t i = lower_bound(key);
        if (index)
            *index = i;
        if (i < _keys.size() && _compare(_keys[i], key) == 0)
            return false;
        _keys.insert(i, K(std::forward<Q>(key)));
        return true;
    }

    template <class Q> bool erase(const Q& key) noexcept {
        const std::int32_t i = index_of(key);
        if (i < 0)
            return false;
        _keys.erase(i, 1);
        return true;
    }
    void erase_at(std::int32_t index) noexcept { _keys.erase(index, 1); }

    template <class Range> void merge(const Range& keys) {
        for (const auto& k : keys)
            insert(k);
    }

    friend bool operator==(const array_set& a, const array_set& b) { return a._keys == b._keys.view(); }

private:
    [[no_unique_address]] Compare _compare{};
    array<K> _keys;
};

template <class K, class V> class auto_ptr_array_map {
public:
    struct node {
        K key;
        V value;
    };

    auto_ptr_array_map() noexcept = default;
    auto_ptr_array_map(auto_ptr_array_map&&) noexcept = default;
    auto_ptr_array_map& operator=(auto_ptr_array_map&&) noexcept = default;

    std::int32_t size() const noexcept { return _nodes.size(); }
    bool empty() const noexcept { return _nodes.empty(); }
    // In insertion order.
    node* const* begin() const noexcept { return _nodes.begin(); }
    node* const* end() const noexcept { return _nodes.end(); }
    node& node_at(std::int32_t index) const noexcept { return *_nodes[index]; }

    // The node whose key equals `key` (same length and bytes for texts), scanning from the first;
    // null when there is none.
    template <class Q> node* find(const Q& key) const noexcept {
        const default_equals_compare_functor equal;
        for (node* n : _nodes)
            if (equal(n->key, key))
                return n;
        return nullptr;
    }

    // The key's node; a new key gets a node {key converted to K, default value} appended after the
    // existing ones.
    template <class Q> node& operator[](Q&& key) {
        if (node* found = find(key))
            return *found;
        auto made = make_auto<node>(node{K(std::forward<Q>(key)), V()});
        node& result = *made;
        _nodes.push_back(std::move(made));
        return result;
    }

    // operator[], then the value is replaced: the new value is installed before the old one is
    // released.
    template <class Q, class U> node& set(Q&& key, U&& value) {
        node& n = (*this)[std::forward<Q>(key)];
        [[maybe_unused]] V old = std::exchange(n.value, V(std::forward<U>(value)));
        return n;
    }

private:
    // Deletes the nodes from the last to the first.
    auto_ptr_array<node> _nodes;
};

} // namespace krel
