#pragma once

// CRC-32 of ISO-HDLC / IEEE 802.3 / zlib (reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF). Detects damage; it is no defence against deliberate change.

#include "krel_array.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash {

class crc32 {
public:
    crc32() = default;

    crc32& update(const unsigned char* data, std::size_t size);
    crc32& update(array_const_ref<unsigned char> bytes) {
        return update(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    // The CRC of everything fed since construction or the last finish/reset; starts a new message.
    std::uint32_t finish() {
        const std::uint32_t crc = ~_register;
        _register = 0xFFFFFFFF;
        return crc;
    }
    void reset() { _register = 0xFFFFFFFF; }

private:
    std::uint32_t _register = 0xFFFFFFFF;
};

} // namespace krel::hash
