#include "krel_string.h"

#include <utility>

namespace krel {

int compare(array_const_ref<char> a, array_const_ref<char> b) noexcept {
    return hidden::compare_ranges(a.data(), a.size(), b.data(), b.size());
}

bool equals_nocase(array_const_ref<char> a, array_const_ref<char> b) noexcept {
    if (a.size() != b.size())
        return false;
    // Only A-Z fold, whatever locale the process runs in (Qt may set one).
    auto fold = [](unsigned char c) -> unsigned char { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    for (std::int32_t i = a.size(); i-- > 0;) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool append_code_point(string& out, char32_t code_point) {
    bool encodable = true;
    if (code_point >= 0x200000) {
        code_point = 0xFFFD;
        encodable = false;
    }
    char bytes[4];
    int n;
    if (code_point < 0x80) {
        bytes[0] = static_cast<char>(code_point);
        n = 1;
    } else if (code_point < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
        bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        n = 2;
    } else if (code_point < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
        n = 4;
    }
    for (int i = 0; i < n; ++i)
        out.push_back(bytes[i]);
    return encodable;
}

string to_lower(string&& text) noexcept {
    // The C library's tolower would follow whatever locale the process was given (Qt sets one); data text
    // is folded as in the "C" locale.
    char* p = text.data();
    for (std::int32_t i = text.size(); i-- > 0;) {
        if (p[i] >= 'A' && p[i] <= 'Z')
            p[i] = static_cast<char>(p[i] - 'A' + 'a');
    }
    return std::move(text);
}

} // namespace krel
