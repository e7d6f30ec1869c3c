#pragma once

// Text of the core library's string types as std::string, for comparisons in the logging tests.

#include "krel_stable_array.h"
#include "krel_string.h"

#include <string>

namespace log_test {

inline std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
inline std::string str(const krel::string& s) {
    return str(s.view());
}
inline std::string str(const krel::stable_array<char>& s) {
    return str(s.view());
}

} // namespace log_test
