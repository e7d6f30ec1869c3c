#include "detail/format_text_codecs.h"

#include <bit>

#include "krel_convert.h"
#include "krel_encoding.h"
#include "krel_number_text.h"
#include "krel_utf.h"

namespace krel::hidden {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool passes_unescaped(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    for (const char* allowed = "-_.!~*'():@"; *allowed != '\0'; ++allowed) {
        if (c == static_cast<unsigned char>(*allowed)) {
            return true;
        }
    }
    return false;
}

} // namespace

void append_percent_encoded(string& out, array_const_ref<unsigned char> bytes) {
    if (static_cast<std::int64_t>(out.size()) + bytes.size() <= string::capacity_limit()) {
        out.reserve(out.size() + bytes.size());
    }
    for (unsigned char c : bytes) {
        if (passes_unescaped(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            const char escape[3] = {'%', number_digits[c >> 4], number_digits[c & 0xF]};
            out.append(array_const_ref<char>(escape, 3));
        }
    }
}

void append_percent_decoded(string& out, array_const_ref<char> text) {
    if (static_cast<std::int64_t>(out.size()) + text.size() <= string::capacity_limit()) {
        out.reserve(out.size() + text.size());
    }
    const char* p = text.data();
    const std::int32_t n = text.size();
    std::int32_t i = 0;
    while (i < n) {
        if (p[i] == '%' && i + 2 < n && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2])));
            i += 3;
        } else if (p[i] == '%' && i + 1 < n && hex_value(p[i + 1]) >= 0) {
            out.append(array_const_ref<char>(p + i, 2));
            i += 2;
        } else {
            out.push_back(p[i]);
            ++i;
        }
    }
}

void append_utf8_as_utf16(array<char16_t>& out, array_const_ref<char> text) {
    utf::utf16_pair_writer writer(out);
    utf::decoder cursor = utf::decoder::over<utf::utf8_form>(text);
    convert::hidden::utf8_to_wide(writer, cursor);
}

void append_utf16_as_utf8(string& out, array_const_ref<char16_t> text) {
    static_assert(std::endian::native == std::endian::little, "UTF-16 units are read as little-endian bytes");
    if (text.size() > 0x7FFFFFFF / 2) {
        throw_capacity_too_large(KREL_LOCATION);
    }
    const array_const_ref<char> bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    convert::append_converted(out, encoding::utf8, bytes, encoding::utf16le, utf::replacement_character);
}

} // namespace krel::hidden
