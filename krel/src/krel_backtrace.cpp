/*
 * Records the calling thread's return addresses in a fixed number of slots and turns such a list
 * into frames and text. capture_backtrace writes all the slots, filling the unused ones with 0,
 * and to_frames takes the first 0 as the end of the list. append_to writes one frame as text and
 * leaves its address to format_hex_address.
 */
#include "krel_backtrace.h"

#include <algorithm>
#include <execinfo.h>

namespace krel {

array<backtrace::frame> backtrace::storage::to_frames() const {
    array<frame> frames;
    frames.reserve(slot_count);
    for (std::int32_t i = 0; i < slot_count && slots[i] != 0; ++i)
        frames.push_back(frame{slots[i], std::nullopt});
    return frames;
}

void backtrace::frame::append_to(string& out, std::int32_t slot_index) const {
    out.append("#");
    if (slot_index >= 0 && slot_index < 10)
        out.push_back('0');
    char digits[16];
    std::int32_t n = 0;
    // Negating as unsigned keeps the smallest 32-bit value from overflowing.
    std::uint32_t v =
        slot_index < 0 ? 0u - static_cast<std::uint32_t>(slot_index) : static_cast<std::uint32_t>(slot_index);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (slot_index < 0)
        out.push_back('-');
    while (n > 0)
        out.push_back(digits[--n]);
    out.append("  pc ");
    hidden::format_hex_address(out, address);
}

namespace hidden {

__attribute__((noinline)) void capture_backtrace(backtrace::storage& storage, int skip) noexcept {
    // This function's own frame is dropped as well as the requested number of callers.
    skip = std::clamp(skip, 0, 7);
    // Room for 25 slots, this function's own frame and the largest skip: 25 + 1 + 7 = 33 entries,
    // which is the most that wanted can be.
    void* frames[backtrace::slot_count + 8];
    const int wanted = backtrace::slot_count + 1 + skip;
    const int count = ::backtrace(frames, wanted);
    int out = 0;
    for (int i = 1 + skip; i < count && out < backtrace::slot_count; ++i)
        storage.slots[out++] = reinterpret_cast<std::uintptr_t>(frames[i]);
    for (; out < backtrace::slot_count; ++out)
        storage.slots[out] = 0;
}

void format_hex_address(string& out, std::uintptr_t address) {
    static constexpr char hex[] = "0123456789ABCDEF";
    char text[16];
    for (int i = 15; i >= 0; --i) {
        text[i] = hex[address & 0xF];
        address >>= 4;
    }
    out.append(array_const_ref<char>(text, 16));
}

} // namespace hidden
} // namespace krel
