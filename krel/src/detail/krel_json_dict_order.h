#pragma once

// Ordering the members of a dictionary read from JSON text, shared by the JSON readers.

#include "krel_array.h"
#include "krel_compare.h"
#include "krel_string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace krel::hidden {

// Equality of two short byte ranges of the same length without a library call; keys are a few bytes.
inline bool same_bytes(const char* a, const char* b, std::int32_t n) noexcept {
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    const auto half = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::int32_t i = 0; i + 8 <= n; i += 8)
            if (word(a + i) != word(b + i))
                return false;
        return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4)
        return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (std::int32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Puts the entries of a dictionary read in document order into the dictionary in key order: a stable
// sort, after which a run of equal keys becomes one entry holding the first one's key and the last one's
// value, exactly as inserting them one by one would leave it. Sorting once when the dictionary closes
// (and allocating its entries once, at their final count) costs far less than keeping the entries sorted
// while they arrive. A dictionary that already holds entries gets the new ones inserted one by one.
//
// Documents are mostly arrays of records with the same keys in the same order, so the last few key
// sequences are remembered with the order they sorted into: a dictionary whose keys match one of them
// byte for byte takes that order after one equality test per key instead of a sort.
class json_dict_orderer {
public:
    template <class Dict, class Entry> void put_in_order(Dict& d, Entry* entries, std::int32_t n) {
        const krel::default_compare_functor compare{};
        if (!d.empty()) {
            for (std::int32_t i = 0; i < n; ++i)
                d.set(std::move(entries[i].first), std::move(entries[i].second));
            return;
        }
        bool ordered = true;
        for (std::int32_t i = 1; i < n && ordered; ++i)
            ordered = compare(entries[i - 1].first, entries[i].first) < 0;
        if (ordered) {
            d.reserve(n);
            for (std::int32_t i = 0; i < n; ++i)
                d.append_sorted(std::move(entries[i]));
            return;
        }
        const shape* known = find(entries, n);
        if (!known)
            known = &learn(entries, n);
        const std::int32_t* runs = known->runs.data();
        const std::int32_t run_count = known->runs.size() / 2;
        d.reserve(run_count);
        for (std::int32_t r = 0; r < run_count; ++r)
            d.append_sorted(
                {std::move(entries[runs[2 * r]].first), std::move(entries[runs[2 * r + 1]].second)});
    }

private:
    // Key sequences longer than this are sorted every time: remembering them would cost more than it saves.
    static constexpr std::int32_t max_shape_keys = 64;
    static constexpr std::int32_t max_shape_bytes = 2048;
    static constexpr std::int32_t shape_slots = 4;

    struct shape {
        krel::string keys;              // the key bytes one after another
        krel::array<std::int32_t> ends; // where each key ends in `keys`
        krel::array<std::int32_t> runs; // per entry of the result: the first and last index of its run
    };

    template <class Entry> const shape* find(const Entry* entries, std::int32_t n) const noexcept {
        for (const shape& sh : _shapes) {
            if (sh.ends.size() != n)
                continue;
            const char* k = sh.keys.data();
            std::int32_t from = 0;
            std::int32_t i = 0;
            for (; i < n; ++i) {
                const auto& key = entries[i].first;
                const std::int32_t to = sh.ends[i];
                if (key.size() != to - from || !same_bytes(key.data(), k + from, to - from))
                    break;
                from = to;
            }
            if (i == n)
                return &sh;
        }
        return nullptr;
    }

    template <class Entry> const shape& learn(const Entry* entries, std::int32_t n) {
        const krel::default_compare_functor compare{};
        _order.clear();
        for (std::int32_t i = 0; i < n; ++i)
            _order.push_back(i);
        std::int32_t* const o = _order.data();
        const auto before = [&](std::int32_t a, std::int32_t b) {
            return compare(entries[a].first, entries[b].first) < 0;
        };
        if (n <= 24) {
            for (std::int32_t i = 1; i < n; ++i) {
                const std::int32_t v = o[i];
                std::int32_t j = i;
                for (; j > 0 && before(v, o[j - 1]); --j)
                    o[j] = o[j - 1];
                o[j] = v;
            }
        } else {
            std::stable_sort(o, o + n, before);
        }
        std::int32_t bytes = 0;
        for (std::int32_t i = 0; i < n; ++i)
            bytes += entries[i].first.size();
        shape& sh =
            n <= max_shape_keys && bytes <= max_shape_bytes ? _shapes[_next++ % shape_slots] : _scratch;
        sh.keys.resize(0);
        sh.ends.clear();
        sh.runs.clear();
        for (std::int32_t i = 0; i < n;) {
            std::int32_t last = i;
            while (last + 1 < n && compare(entries[o[i]].first, entries[o[last + 1]].first) == 0)
                ++last;
            sh.runs.push_back(o[i]);
            sh.runs.push_back(o[last]);
            i = last + 1;
        }
        if (&sh != &_scratch) {
            for (std::int32_t i = 0; i < n; ++i) {
                const auto& key = entries[i].first;
                sh.keys.append(krel::array_const_ref<char>(key.data(), key.size()));
                sh.ends.push_back(sh.keys.size());
            }
        }
        return sh;
    }

    shape _shapes[shape_slots];
    shape _scratch; // the order of a sequence too long to remember; never searched
    std::uint32_t _next = 0;
    krel::array<std::int32_t> _order;
};

} // namespace krel::hidden
