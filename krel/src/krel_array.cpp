/*
 * Hands out and takes back the memory blocks behind the arrays, returning the address past an
 * 8-byte header and stepping back over it on release. Both release paths wipe the slots, then tell
 * the optional observer, then let the block go, so the observer sees zeroed memory that is still
 * valid.
 */
#include "krel_array.h"

#include <atomic>
#include <string.h>

namespace krel::hidden {

alignas(16) unsigned char array_empty_block[array_header_bytes + array_empty_slot_bytes] = {};

namespace {
std::atomic<array_free_observer> free_observer{nullptr};
} // namespace

void* array_allocate(std::size_t slot_bytes) {
    // Callers checked the element count against the limit, so this sum stays below 2^31.
    auto* block = static_cast<unsigned char*>(::operator new(array_header_bytes + slot_bytes));
    return block + array_header_bytes;
}

void array_free(void* data, std::size_t slot_bytes) noexcept {
    if (data == nullptr || data == array_empty_data())
        return;
    secure_zero(data, slot_bytes);
    if (array_free_observer observer = free_observer.load(std::memory_order_acquire))
        observer(data, slot_bytes);
    ::operator delete(static_cast<unsigned char*>(data) - array_header_bytes);
}

void pooled_block_free(void* data, std::size_t slot_bytes) noexcept {
    secure_zero(data, slot_bytes);
    if (array_free_observer observer = free_observer.load(std::memory_order_acquire))
        observer(data, slot_bytes);
    // The pool pointer lies in front of the header, outside the wiped range, so it is still intact
    // here.
    block_pool* pool = pool_of_block(data);
    pool->give_back(pool, 1);
}

void secure_zero(void* p, std::size_t n) noexcept {
    if (n != 0)
        ::explicit_bzero(p, n);
}

void set_array_free_observer(array_free_observer observer) noexcept {
    free_observer.store(observer, std::memory_order_release);
}

void throw_view_too_long() {
    throw_capacity_too_large(KREL_LOCATION);
}

} // namespace krel::hidden
