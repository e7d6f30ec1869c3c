#include "krel_stable_array.h"

#include "krel_string_cache.h"

#include <cstring>
#include <mutex>
#include <new>

namespace krel {

namespace hidden {

alignas(8) char uncounted_arena[uncounted_arena_bytes];

void stable_release(const char* data) noexcept {
    if (is_uncounted(data))
        return;
    // The only reference cannot gain company while its holder lets go, so the last one takes no atomic
    // read-modify-write; the acquire load still orders it after every earlier release.
    std::int32_t before = stable_count(data).load(std::memory_order_acquire);
    if ((before & ~stable_pooled_bit) != 1)
        before = stable_count(data).fetch_sub(1, std::memory_order_acq_rel);
    if ((before & ~stable_pooled_bit) != 1)
        return;
    // The bytes after the terminator were zeroed when the block was made, so wiping the text and its
    // terminator leaves nothing of it in freed memory.
    const std::int32_t length = stable_header(data)->length;
    if (before & stable_pooled_bit)
        pooled_block_free(const_cast<char*>(data), static_cast<std::size_t>(length) + 1);
    else
        array_free(const_cast<char*>(data), static_cast<std::size_t>(length) + 1);
}

} // namespace hidden

stable_array<char>::stable_array(array_const_ref<char> text) : _data(empty_data()) {
    if (text.empty())
        return;
    // Checked before the cache hashes the text, so an impossible length reads nothing.
    if (text.size() > hidden::array_capacity_limit(1))
        throw_capacity_too_large(KREL_LOCATION);
    stable_array cached = string_cache::find(text);
    if (!cached.empty()) {
        swap(cached);
        return;
    }
    string copy(text);
    _data = adopt(copy);
}

stable_array<char>::stable_array(string&& text) : _data(empty_data()) {
    if (text.empty())
        return;
    stable_array cached = string_cache::find(text);
    if (!cached.empty()) {
        swap(cached);
        return;
    }
    _data = adopt(text);
}

stable_array<char> stable_array<char>::uncounted(array_const_ref<char> text) {
    if (text.empty())
        return stable_array();
    static std::mutex lock;
    static std::size_t used = 0;
    // Header, text, terminator, rounded up so that the next header stays aligned.
    const std::size_t bytes = (hidden::array_header_bytes + static_cast<std::size_t>(text.size()) + 1 + 7) & ~std::size_t(7);
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (static_cast<std::size_t>(text.size()) < hidden::uncounted_arena_bytes &&
            bytes <= hidden::uncounted_arena_bytes - used) {
            char* block = hidden::uncounted_arena + used;
            used += bytes;
            ::new (static_cast<void*>(block)) hidden::stable_array_header{1, text.size()};
            char* data = block + hidden::array_header_bytes;
            std::memcpy(data, text.data(), static_cast<std::size_t>(text.size()));
            data[text.size()] = 0;
            return stable_array(data, adopt_reference_t{});
        }
    }
    return stable_array(text);
}

stable_array<char> stable_array<char>::unshared(string&& text) {
    stable_array out;
    if (!text.empty())
        out._data = adopt(text, false);
    return out;
}

const char* stable_array<char>::adopt(string& text, bool cached) {
    std::int32_t size = 0;
    std::int32_t capacity = 0;
    char* data = text.release_block(size, capacity);
    if (capacity == 0)
        return empty_data();
    if (capacity > size)
        std::memset(data + size + 1, 0, static_cast<std::size_t>(capacity - size));
    ::new (static_cast<void*>(data - hidden::array_header_bytes)) hidden::stable_array_header{1, size};
    if (!cached)
        return data;
    stable_array made(data, adopt_reference_t{});
    string_cache::insert(made);
    return std::exchange(made._data, empty_data());
}

} // namespace krel
