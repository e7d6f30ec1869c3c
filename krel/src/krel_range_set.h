#pragma once

// A set of 32-bit positions kept as sorted, non-overlapping, non-adjacent half-open ranges
// [begin, end). The DTLS handshake reassembly keeps one per message as the body bytes still missing:
// a message starts as one range and fragments cut pieces out of it.
//
// Empty ranges (begin >= end) given to add or remove change nothing. A plain value; not synchronised.

#include <cstdint>
#include <vector>

namespace krel {

class range_set {
public:
    struct range {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;

        friend bool operator==(const range&, const range&) = default;
    };

    // Merges [begin, end) into the set, joining the ranges it overlaps or touches.
    void add(std::uint32_t begin, std::uint32_t end);
    // Cuts [begin, end) out of the set, splitting a range that holds it strictly inside.
    void remove(std::uint32_t begin, std::uint32_t end);
    void clear() noexcept { _ranges.clear(); }

    // The number of ranges; 0 when the set is empty.
    std::int32_t size() const noexcept { return static_cast<std::int32_t>(_ranges.size()); }
    bool empty() const noexcept { return _ranges.empty(); }
    const range& operator[](std::int32_t i) const noexcept { return _ranges[static_cast<std::size_t>(i)]; }
    const range* begin() const noexcept { return _ranges.data(); }
    const range* end() const noexcept { return _ranges.data() + _ranges.size(); }

private:
    std::vector<range> _ranges;
};

} // namespace krel
