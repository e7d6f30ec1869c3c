#pragma once

// Hex text for short-message test tables: the tables are written in hex, the results compared in it.

#include <string>
#include <vector>

#include "krel_protocol_umts_short_message_codec.h"

namespace sms_test {

inline std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(krel::protocol::umts::short_message::codec::byte_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace sms_test
