#include "krel_stable_array.h"

#include "krel_string_cache.h"

#include <cstring>
#include <new>

namespace krel {

namespace hidden {

void stable_release(const char* data) noexcept {
    if (is_shared_empty(data))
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

const char* stable_array<char>::adopt(string& text) {
    std::int32_t size = 0;
    std::int32_t capacity = 0;
    char* data = text.release_block(size, capacity);
    if (capacity == 0)
        return empty_data();
    if (capacity > size)
        std::memset(data + size + 1, 0, static_cast<std::size_t>(capacity - size));
    ::new (static_cast<void*>(data - hidden::array_header_bytes)) hidden::stable_array_header{1, size};
    stable_array made(data, adopt_reference_t{});
    string_cache::insert(made);
    return std::exchange(made._data, empty_data());
}

} // namespace krel
