#include "krel_range_set.h"

#include <algorithm>

namespace krel {

void range_set::add(std::uint32_t begin, std::uint32_t end) {
    if (begin >= end)
        return;
    // The first range that ends at or after `begin` is the first one the new range touches.
    auto first = std::lower_bound(_ranges.begin(), _ranges.end(), begin,
                                  [](const range& r, std::uint32_t value) { return r.end < value; });
    auto last = first;
    while (last != _ranges.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    if (first == last) {
        _ranges.insert(first, range{begin, end});
        return;
    }
    *first = range{begin, end};
    _ranges.erase(first + 1, last);
}

void range_set::remove(std::uint32_t begin, std::uint32_t end) {
    if (begin >= end)
        return;
    // The first range that ends after `begin` is the first one that loses bytes.
    auto at = std::upper_bound(_ranges.begin(), _ranges.end(), begin,
                               [](std::uint32_t value, const range& r) { return value < r.end; });
    if (at == _ranges.end() || at->begin >= end)
        return;
    if (at->begin < begin && at->end > end) {
        const range tail{end, at->end};
        at->end = begin;
        _ranges.insert(at + 1, tail);
        return;
    }
    if (at->begin < begin) {
        at->end = begin;
        ++at;
    }
    auto last = at;
    while (last != _ranges.end() && last->end <= end)
        ++last;
    if (last != _ranges.end() && last->begin < end)
        last->begin = end;
    _ranges.erase(at, last);
}

} // namespace krel
