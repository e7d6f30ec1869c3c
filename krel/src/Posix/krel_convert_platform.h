// The C runtime's locale services under the library's number conversions: one "C" locale object of
// our own, and reading and printing through it, never through the process or thread locale (the GUI
// toolkit may set LC_NUMERIC with a decimal comma at any time).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <locale.h>

namespace krel::posix {

// The process-wide locale object for "C" in every category, made on first use and never freed.
// Never null: a process that cannot make it is stopped. Any thread.
locale_t c_locale() noexcept;

// strtod in the "C" locale object; `end` receives where reading stopped, as strtod gives it.
double parse_double_c(const char* text, char** end) noexcept;

// vsnprintf into at most `size` bytes (terminating zero included) with `locale` as the calling
// thread's locale for the length of the print; the thread's own locale is restored before returning.
// Returns what vsnprintf returns.
int vformat_with_locale(char* buffer, std::size_t size, const char* format, locale_t locale,
                        va_list arguments) noexcept;

} // namespace krel::posix
