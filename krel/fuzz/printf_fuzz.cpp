// libFuzzer target: printf-style formatting of a text that is data, with arguments of every kind.
//
// Input: one byte whose low three bits give the number of arguments (0 to 7), one byte per argument
// choosing its kind and value, then the format text. Properties: nothing reads past an argument or a
// text and nothing is written through a pointer (the sanitizers watch); a text without "%" comes back
// unchanged; the result stays within the text plus what its conversions may add (each at most the
// field limit beyond its value).
#include "fuzz_support.h"
#include "krel_printf.h"

#include <limits>

namespace {

krel::printf_argument argumentOf(std::uint8_t selector) {
    static const char text[] = "fuzz text";
    switch (selector % 9) {
    case 0:
        return krel::printf_argument(krel::array_const_ref<char>(text, selector % 10));
    case 1:
        return krel::printf_argument(static_cast<char>(selector));
    case 2:
        return krel::printf_argument(static_cast<int>(selector) - 128);
    case 3:
        return krel::printf_argument(std::numeric_limits<long long>::min() + selector);
    case 4:
        return krel::printf_argument(static_cast<unsigned>(selector) * 1000003u);
    case 5:
        return krel::printf_argument(static_cast<double>(selector) / 7.0);
    case 6:
        return krel::printf_argument(selector % 2 ? std::numeric_limits<double>::infinity() : 1e308);
    case 7:
        return krel::printf_argument(static_cast<const void*>(text));
    default:
        return krel::printf_argument(static_cast<const char*>(nullptr));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const std::size_t count = data[0] & 7;
    if (size < 1 + count)
        return -1;
    krel::array<krel::printf_argument> arguments;
    for (std::size_t i = 0; i < count; ++i)
        arguments.push_back(argumentOf(data[1 + i]));
    const krel::array_const_ref<char> format = fuzz::chars(data + 1 + count, size - 1 - count);
    const krel::string out = krel::format_printf(format, arguments);

    std::int64_t conversions = 0;
    for (const char c : format)
        conversions += c == '%' ? 1 : 0;
    if (conversions == 0)
        FUZZ_CHECK(out.view() == format);
    // A value of 1e308 in "%f" is 309 digits, a pointer or an integer far fewer.
    FUZZ_CHECK(out.size() <= format.size() + conversions * (krel::printf_field_limit + 400));
    return 0;
}
