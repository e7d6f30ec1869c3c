#pragma once

// Small conversions shared by the SDP tests.

#include <string>
#include <vector>

#include "krel_sdp.h"

namespace sdp_test {

inline krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}
inline std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
inline std::vector<std::string> strs(const krel::array<krel::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(str(s));
    return out;
}

} // namespace sdp_test
