#include "Posix/krel_convert_platform.h"

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>

namespace krel::posix {

locale_t c_locale() noexcept {
    // Never freed: threads and exit-time destructors may still read or print numbers after the
    // statics are gone, and the object holds nothing but memory.
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (made == static_cast<locale_t>(nullptr)) {
            std::fputs("krel: cannot create the \"C\" locale object\n", stderr);
            std::abort();
        }
        return made;
    }();
    return locale;
}

double parse_double_c(const char* text, char** end) noexcept {
    return strtod_l(text, end, c_locale());
}

int vformat_with_locale(char* buffer, std::size_t size, const char* format, locale_t locale,
                        va_list arguments) noexcept {
    // The thread's own locale for the length of one print: other threads and the process locale
    // are not touched.
    const locale_t previous = uselocale(locale);
    const int count = std::vsnprintf(buffer, size, format, arguments);
    if (previous != static_cast<locale_t>(nullptr))
        uselocale(previous);
    return count;
}

} // namespace krel::posix
