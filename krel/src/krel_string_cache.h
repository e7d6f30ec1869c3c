#pragma once

// The process-wide cache of shared strings, through which equal texts made at different places share
// one block.
//
// 512 buckets, chosen by the lookup3 hash (initial value 0) of the text's bytes masked with 0x1FF; each
// bucket holds up to 8 shared strings under its own mutex. A hit moves towards the front of its bucket
// (from position i to i / 2); an insert into a full bucket replaces its last entry. The cache holds one
// reference to every string it keeps and drops it only when the entry is replaced; it never removes
// entries otherwise and is never torn down, so shared strings may be made and released until the
// process ends.
//
// Thread-safe: every operation locks only the bucket it touches.

#include "krel_stable_array.h"

#include <cstdint>

namespace krel::string_cache {

inline constexpr std::int32_t bucket_count = 512;
inline constexpr std::int32_t bucket_capacity = 8;

// The cached shared string equal to the text, with one more reference taken for the caller, or the empty
// shared string when the bucket holds no equal text (and for the empty text).
stable_array<char> find(array_const_ref<char> text);

// Adds the shared string to its bucket and takes a reference to it; the empty string is ignored.
void insert(const stable_array<char>& text);

// The bucket a text belongs to.
std::int32_t bucket_of(array_const_ref<char> text) noexcept;

// Copies of a bucket's entries, front first (for diagnostics and tests).
array<stable_array<char>> bucket_entries(std::int32_t bucket);

} // namespace krel::string_cache
