/*
 * Converts UTF-16 text to a numbered code page, using UTF-8 as the intermediate form. The number
 * is first mapped to an encoding, and an unknown one raises an error before any text is converted.
 * The text then becomes valid UTF-8, which is returned directly for a UTF-8 target or converted
 * once more for the others. No state is kept between calls.
 */
#include "Posix/krel_str_utils_platform.h"

#include <cerrno>
#include <cstdlib>

#include "Posix/krel_platform_error_Posix.h"
#include "krel_convert.h"
#include "krel_encoding.h"
#include "krel_exception.h"
#include "krel_icu.h"
#include "krel_optional.h"

namespace krel::posix {
namespace {

encoding encoding_of_code_page(std::uint32_t code_page) noexcept {
    switch (code_page) {
    case code_page::system_default:
    case code_page::utf8:
        return encoding::utf8;
    case code_page::ibm850:
        return encoding::ibm850;
    case code_page::ibm852:
        return encoding::ibm852;
    case code_page::windows_1250:
        return encoding::windows_1250;
    case code_page::windows_1252:
        return encoding::windows_1252;
    case code_page::iso_8859_1:
        return encoding::iso_8859_1;
    case code_page::iso_8859_2:
        return encoding::iso_8859_2;
    default:
        // A new code page needs its own case above, or to_multibyte rejects it with EINVAL.
        return encoding::none;
    }
}

bool is_high_surrogate(char16_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-16 to UTF-8 with every unpaired surrogate (high or low) replaced: the result is always valid
// UTF-8, which a UTF-8 target must be.
string wide_to_utf8(array_const_ref<char16_t> wide) {
    string out;
    // Exact for ASCII only; other characters take up to three bytes per unit, and the string grows
    // as needed.
    out.reserve(wide.size());
    for (std::int32_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = wide[i];
        char32_t code_point = unit;
        if (is_high_surrogate(unit) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            code_point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00);
            // Skips the low half just consumed, which would otherwise be seen as unpaired and add
            // a stray U+FFFD.
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            code_point = 0xFFFD;
        }
        append_code_point(out, code_point);
    }
    return out;
}

} // namespace

string to_multibyte(array_const_ref<char16_t> wide, std::uint32_t code_page) {
    if (wide.empty())
        return string();
    const encoding target = encoding_of_code_page(code_page);
    if (target == encoding::none)
        throw_system_error(EINVAL, "encoding_of_code_page(code_page)", KREL_LOCATION, true);
    string utf8 = wide_to_utf8(wide);
    // Unpaired surrogates are already replaced here, so a UTF-8 target needs no second pass.
    if (target == encoding::utf8)
        return utf8;
    string out;
    (void)convert::append_converted(out, target, utf8, encoding::utf8, U'\uFFFD');
    return out;
}

} // namespace krel::posix
