#include "krel_string.h"

#include <utility>

#include "krel_utf.h"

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
    utf::utf8_sequence s = utf::encode_utf8(code_point);
    const bool encodable = s.count != 0;
    if (!encodable)
        s = utf::encode_utf8(utf::replacement_character);
    out.append(array_const_ref<char>(reinterpret_cast<const char*>(s.bytes), s.count));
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
