// Room for the return addresses active when an exception was raised, and their text.
#pragma once

#include <cstdint>
#include <optional>

#include "krel_array.h"

namespace krel {

class backtrace {
public:
    // Resolved names of a frame; absent unless a platform fills it.
    struct frame_info {
        string module_name;
        std::uintptr_t module_offset = 0;
        string symbol_name;
        std::uintptr_t symbol_offset = 0;
    };

    struct frame {
        std::uintptr_t address = 0;
        std::optional<frame_info> info;

        // Writes "#NN  pc " and the address as 16 upper-case hexadecimal digits (the slot index has
        // at least two digits).
        void append_to(string& out, std::int32_t slot_index) const;
    };

    class storage;

    static constexpr std::int32_t slot_count = 25;

    virtual ~backtrace() = default;

    // One frame per stored address in slot order, up to the first empty slot.
    virtual array<frame> to_frames() const = 0;
};

// 25 code addresses, innermost first; 0 ends the list. Held by value in every exception.
class backtrace::storage : public backtrace {
public:
    storage() noexcept = default;
    storage(const storage&) noexcept = default;
    storage& operator=(const storage&) noexcept = default;

    array<frame> to_frames() const override;

    std::uintptr_t slots[slot_count] = {};
};

namespace hidden {
// Fills the storage with the caller's return addresses, innermost first, leaving out the given number
// of innermost callers; slots without a frame stay 0. Never throws.
void capture_backtrace(backtrace::storage& storage, int skip) noexcept;

// Appends the address as 16 upper-case hexadecimal digits, zero-padded on the left.
void format_hex_address(string& out, std::uintptr_t address);
} // namespace hidden

} // namespace krel
