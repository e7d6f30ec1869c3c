#include "krel_hex.h"

#include <cstring>
#include <utility>

#include "detail/krel_text_codec_support.h"
#include "krel_exception.h"

namespace krel::hex {
namespace {

using hidden::appended_tail;
using hidden::byte_count64;
using hidden::source_of;

constexpr char digits_lower[] = "0123456789abcdef";
constexpr char digits_upper[] = "0123456789ABCDEF";

const char* digits_of(bool lower_case) noexcept {
    return lower_case ? digits_lower : digits_upper;
}

template <class Out, class In> void append_hex(array<Out>& out, array_const_ref<In> input, bool lower_case) {
    const std::int64_t n = byte_count64(input);
    auto tail = appended_tail(out, input, n * 2);
    const auto src = source_of(tail.input);
    const char* digits = digits_of(lower_case);
    Out* p = tail.output;
    for (std::int64_t i = 0; i < n; ++i) {
        const unsigned char b = src(static_cast<std::int32_t>(i));
        p[0] = static_cast<Out>(digits[b >> 4]);
        p[1] = static_cast<Out>(digits[b & 15]);
        p += 2;
    }
}

template <class In>
void append_hex_grouped(string& out, array_const_ref<In> input, std::int32_t group_size,
                        array_const_ref<char> separator, bool lower_case) {
    KREL_THROW_IF(group_size < 1);
    const std::int64_t digit_count = std::int64_t{input.size()} * 2;
    if (digit_count == 0)
        return;
    // The separator may point into out; keep a copy across the resize.
    const string separator_copy(separator);
    const std::int32_t sep = separator_copy.size();
    const std::int64_t breaks = (digit_count - 1) / group_size;
    auto tail = appended_tail(out, input, digit_count + breaks * sep);
    const auto src = source_of(tail.input);
    const char* digits = digits_of(lower_case);
    char* p = tail.output;
    std::int32_t left_in_group = group_size;
    for (std::int64_t d = 0; d < digit_count; ++d) {
        if (left_in_group == 0) {
            std::memcpy(p, separator_copy.data(), static_cast<std::size_t>(sep));
            p += sep;
            left_in_group = group_size;
        }
        const unsigned char b = src(static_cast<std::int32_t>(d >> 1));
        *p++ = digits[(d & 1) ? (b & 15) : (b >> 4)];
        --left_in_group;
    }
}

} // namespace

string& append_encoded(string& out, array_const_ref<unsigned char> bytes, bool lower_case) {
    append_hex(out, bytes, lower_case);
    return out;
}

string& append_encoded(string& out, array_const_ref<char> bytes, bool lower_case) {
    append_hex(out, bytes, lower_case);
    return out;
}

string& append_encoded(string& out, array_const_ref<char16_t> text, bool lower_case) {
    append_hex(out, text, lower_case);
    return out;
}

stable_array<char> encoded(array_const_ref<unsigned char> bytes, bool lower_case) {
    string text;
    append_hex(text, bytes, lower_case);
    return stable_array<char>(std::move(text));
}

stable_array<char> encoded(array_const_ref<char> bytes, bool lower_case) {
    string text;
    append_hex(text, bytes, lower_case);
    return stable_array<char>(std::move(text));
}

array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<unsigned char> bytes,
                                     bool lower_case) {
    append_hex(out, bytes, lower_case);
    return out;
}

array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<char> bytes, bool lower_case) {
    append_hex(out, bytes, lower_case);
    return out;
}

string& append_encoded_grouped(string& out, array_const_ref<unsigned char> bytes, std::int32_t group_size,
                               array_const_ref<char> separator, bool lower_case) {
    append_hex_grouped(out, bytes, group_size, separator, lower_case);
    return out;
}

string& append_encoded_grouped(string& out, array_const_ref<char> bytes, std::int32_t group_size,
                               array_const_ref<char> separator, bool lower_case) {
    append_hex_grouped(out, bytes, group_size, separator, lower_case);
    return out;
}

std::int32_t append_decoded(string& out, array_const_ref<char> text) {
    const char* in = text.data();
    const std::int32_t n = text.size();
    const auto skip_space = [&](std::int32_t p) {
        while (p < n && hidden::is_c_space(in[p]))
            ++p;
        return p;
    };
    const std::int32_t old_size = out.size();
    // The text may lie in out: decode from its position after the resize.
    auto tail = appended_tail(out, text, n / 2);
    in = tail.input.data();
    char* dst = tail.output;
    std::int32_t p = skip_space(0);
    std::int32_t consumed = p;
    while (p < n) {
        const int high = hidden::hex_digit_value(in[p]);
        if (high < 0)
            break;
        const std::int32_t second = skip_space(p + 1);
        if (second == n)
            break;
        const int low = hidden::hex_digit_value(in[second]);
        if (low < 0)
            break;
        *dst++ = static_cast<char>((high << 4) | low);
        p = skip_space(second + 1);
        consumed = p;
    }
    out.resize(old_size + static_cast<std::int32_t>(dst - tail.output));
    return consumed;
}

} // namespace krel::hex
