#include "krel_string_cache.h"

#include "krel_lookup3.h"

#include <cstring>
#include <mutex>

namespace krel::string_cache {

namespace {

struct bucket {
    std::mutex lock;
    std::int32_t count = 0;
    // Data pointers of shared strings, each holding one reference owned by the cache.
    const char* entries[bucket_capacity] = {};
};

// Made on first use and never destroyed: shared strings are made and released by static destructors
// and by threads that outlive main, and each of them may reach the cache.
bucket* buckets() {
    static bucket* const all = new bucket[bucket_count];
    return all;
}

bool holds_text(const char* entry, array_const_ref<char> text) noexcept {
    return hidden::stable_header(entry)->length == text.size() &&
           std::memcmp(entry, text.data(), static_cast<std::size_t>(text.size())) == 0;
}

} // namespace

std::int32_t bucket_of(array_const_ref<char> text) noexcept {
    return static_cast<std::int32_t>(hash::lookup3(text, 0) & 0x1FF);
}

stable_array<char> find(array_const_ref<char> text) {
    if (text.empty())
        return {};
    bucket& b = buckets()[bucket_of(text)];
    std::lock_guard guard(b.lock);
    for (std::int32_t i = 0; i < b.count; ++i) {
        const char* entry = b.entries[i];
        if (!holds_text(entry, text))
            continue;
        hidden::stable_add_ref(entry);
        // Move the hit half-way to the front, so texts in frequent use are found after fewer compares.
        const std::int32_t to = i / 2;
        for (std::int32_t j = i; j > to; --j)
            b.entries[j] = b.entries[j - 1];
        b.entries[to] = entry;
        return hidden::stable_array_access::adopt_reference(entry);
    }
    return {};
}

void insert(const stable_array<char>& text) {
    if (text.empty())
        return;
    hidden::stable_add_ref(text.data());
    const char* evicted = nullptr;
    {
        bucket& b = buckets()[bucket_of(text)];
        std::lock_guard guard(b.lock);
        if (b.count < bucket_capacity) {
            b.entries[b.count++] = text.data();
        } else {
            evicted = b.entries[bucket_capacity - 1];
            b.entries[bucket_capacity - 1] = text.data();
        }
    }
    // The cache's reference may be the last one; the block is then wiped and freed outside the lock.
    if (evicted)
        hidden::stable_release(evicted);
}

array<stable_array<char>> bucket_entries(std::int32_t index) {
    array<stable_array<char>> out;
    if (index < 0 || index >= bucket_count)
        return out;
    bucket& b = buckets()[index];
    std::lock_guard guard(b.lock);
    out.reserve(b.count);
    for (std::int32_t i = 0; i < b.count; ++i) {
        hidden::stable_add_ref(b.entries[i]);
        out.push_back(hidden::stable_array_access::adopt_reference(b.entries[i]));
    }
    return out;
}

} // namespace krel::string_cache
