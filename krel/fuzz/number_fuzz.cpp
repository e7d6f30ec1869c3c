// libFuzzer target: the integer readers against std::from_chars, the decimal and hexadecimal writers
// against std::to_chars, and the JSON number readers of both models against strtod.
//
// Input: a selector byte (fuzz_seed_support.h) whose high four bits pick the bounds for the integer
// readers, then the text (for the base reader a base byte first; for the writers eight bytes of a value).
// The integer readers must give exactly the value and rest from_chars gives, or refuse exactly what
// from_chars refuses or what lies outside the bounds. A text that is one whole JSON number must read in
// both models as an integer equal to from_chars' when it has no fraction or exponent and fits 64 bits,
// and otherwise as the double strtod gives.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_integer_text.h"
#include "krel_json.h"
#include "krel_json2.h"
#include "krel_number_text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

struct bounds {
    std::int64_t minimum, maximum;
};
constexpr bounds signed_bounds[] = {
    {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
    {0, 255},
    {-100, 100},
    {1, 65535},
    {std::numeric_limits<std::int64_t>::min(), 0},
    {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
};
struct unsigned_bounds {
    std::uint64_t minimum, maximum;
};
constexpr unsigned_bounds unsigned_bound_set[] = {
    {0, std::numeric_limits<std::uint64_t>::max()},
    {0, 255},
    {1, 65535},
    {10, 10},
    {0, std::numeric_limits<std::uint32_t>::max()},
    {0x8000000000000000u, std::numeric_limits<std::uint64_t>::max()},
};

// What a reader of the library's grammar must give: from_chars after one optional sign, and for the
// prefix readers after the base prefix.
struct expected {
    bool ok = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    std::size_t consumed = 0;
};

expected model(std::string_view text, int base, bool prefixed) {
    expected e;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        e.negative = text[at] == '-';
        ++at;
    }
    if (prefixed) {
        base = 10;
        if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            if (at + 2 == text.size())
                return e; // "0x" alone
            base = 16;
            at += 2;
        } else if (at < text.size() && text[at] == '0') {
            base = 8;
        }
    }
    // from_chars takes a minus sign of its own: only a digit may start the magnitude here.
    if (at >= text.size() || text[at] == '-' || text[at] == '+')
        return e;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), e.magnitude, base);
    if (error != std::errc() || end == text.data() + at)
        return e;
    e.ok = true;
    e.consumed = static_cast<std::size_t>(end - text.data());
    return e;
}

void check_signed(std::string_view text, int base, bool prefixed, bounds b, int reader) {
    const expected e = model(text, base, prefixed);
    bool ok = e.ok;
    std::int64_t value = 0;
    if (ok) {
        if (e.negative) {
            ok = e.magnitude <= (std::uint64_t{1} << 63);
            value = static_cast<std::int64_t>(0 - e.magnitude);
        } else {
            ok = e.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            value = static_cast<std::int64_t>(e.magnitude);
        }
        ok = ok && value >= b.minimum && value <= b.maximum;
    }

    std::int64_t got = 0x5a5a;
    krel::array_const_ref<char> rest;
    bool read = false;
    switch (reader) {
    case 0:
        read = krel::parse_decimal_integer(got, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    case 1:
        read = krel::parse_hex_integer(got, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    case 2:
        read = krel::parse_integer(got, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    default:
        read = krel::parse_integer_in_base(got, base, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    }
    FUZZ_CHECK(read == ok);
    if (!ok) {
        FUZZ_CHECK(got == 0x5a5a);
        return;
    }
    FUZZ_CHECK(got == value);
    FUZZ_CHECK(rest.data() == text.data() + e.consumed);
    FUZZ_CHECK(rest.size() == static_cast<std::int32_t>(text.size() - e.consumed));

    // The wide readers read the same text widened.
    if (reader == 0 || reader == 3) {
        std::u16string wide(text.begin(), text.end());
        for (std::size_t i = 0; i < text.size(); ++i)
            wide[i] = static_cast<unsigned char>(text[i]);
        const krel::array_const_ref<char16_t> wide_text(wide.data(), static_cast<std::int32_t>(wide.size()));
        std::int64_t wide_got = 0;
        krel::array_const_ref<char16_t> wide_rest;
        const bool wide_read =
            reader == 0
                ? krel::parse_decimal_integer_wide(wide_got, b.minimum, b.maximum, wide_text, &wide_rest)
                : krel::parse_integer_in_base_wide(wide_got, base, b.minimum, b.maximum, wide_text, &wide_rest);
        FUZZ_CHECK(wide_read && wide_got == value);
        FUZZ_CHECK(wide_rest.size() == rest.size());
    }
}

void check_unsigned(std::string_view text, bool prefixed, int base, unsigned_bounds b, int reader) {
    const expected e = model(text, base, prefixed);
    bool ok = e.ok;
    if (ok) {
        if (e.negative)
            ok = e.magnitude == 0 && b.minimum == 0;
        else
            ok = e.magnitude >= b.minimum && e.magnitude <= b.maximum;
    }
    std::uint64_t got = 0x5a5a;
    krel::array_const_ref<char> rest;
    bool read = false;
    switch (reader) {
    case 0:
        read = krel::parse_decimal_unsigned(got, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    case 1:
        read = krel::parse_hex_unsigned(got, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    default:
        read = krel::parse_unsigned(got, b.minimum, b.maximum, fuzz::chars(text), &rest);
        break;
    }
    FUZZ_CHECK(read == ok);
    if (!ok) {
        FUZZ_CHECK(got == 0x5a5a);
        return;
    }
    FUZZ_CHECK(got == e.magnitude);
    FUZZ_CHECK(rest.data() == text.data() + e.consumed);
}

// RFC 8259's number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view t, bool& integral) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    integral = true;
    if (i < t.size() && t[i] == '.') {
        ++i;
        integral = false;
        if (!digits())
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        integral = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

void check_json_number(std::string_view text) {
    bool integral = false;
    if (!is_json_number(text, integral))
        return;
    std::int64_t integer = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
    const bool fits = integral && error == std::errc() && end == text.data() + text.size();
    if (integral && !fits)
        return; // an integer beyond 64 bits is refused by design
    const std::string terminated(text);
    const double number = std::strtod(terminated.c_str(), nullptr);

    krel::json2::object second;
    krel::array_const_ref<char> rest;
    FUZZ_CHECK(krel::json2::object::parse(second, fuzz::chars(text), &rest));
    FUZZ_CHECK(rest.empty());
    if (fits) {
        FUZZ_CHECK(second.is_int() && *second.get_if<std::int64_t>() == integer);
    } else {
        FUZZ_CHECK(second.is_double());
        const double got = *second.get_if<double>();
        FUZZ_CHECK(got == number && std::signbit(got) == std::signbit(number));
    }

    krel::json::object first;
    FUZZ_CHECK(krel::json::object::parse(first, fuzz::chars(text)));
    if (fits) {
        FUZZ_CHECK(first.get_kind() == krel::json::int_kind && first.to_int() == integer);
    } else {
        FUZZ_CHECK(first.get_kind() == krel::json::double_kind);
        FUZZ_CHECK(first.to_double() == number && std::signbit(first.to_double()) == std::signbit(number));
    }
}

template <class Buffer> std::string_view text_of(const Buffer& buffer) {
    return std::string_view(buffer.data(), static_cast<std::size_t>(buffer.size()));
}

void check_writers(const std::uint8_t* data, std::size_t size) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    char expected_text[32];

    auto expect = [&](auto value, int base, std::string_view got) {
        const auto [end, error] = std::to_chars(expected_text, expected_text + sizeof expected_text, value, base);
        std::string want(expected_text, end);
        for (char& c : want)
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
        FUZZ_CHECK(got == want);
    };
    {
        krel::decimal_text t;
        krel::append_int64(t, static_cast<std::int64_t>(raw));
        expect(static_cast<std::int64_t>(raw), 10, text_of(t));
    }
    {
        krel::decimal_text t;
        krel::append_int(t, static_cast<std::int32_t>(raw));
        expect(static_cast<std::int32_t>(raw), 10, text_of(t));
    }
    {
        krel::decimal_text t;
        krel::append_uint64(t, raw);
        expect(raw, 10, text_of(t));
    }
    {
        krel::decimal_text t;
        krel::append_uint(t, static_cast<std::uint32_t>(raw));
        expect(static_cast<std::uint32_t>(raw), 10, text_of(t));
    }
    {
        krel::hex_text t;
        krel::append_hex64(t, raw);
        expect(raw, 16, text_of(t));
    }
    {
        krel::hex_text t;
        krel::append_hex(t, static_cast<std::uint32_t>(raw));
        expect(static_cast<std::uint32_t>(raw), 16, text_of(t));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096)
        return -1;
    const unsigned selector = data[0] & 0x0F;
    const unsigned bound_index = data[0] >> 4;
    const bounds sb = signed_bounds[bound_index % std::size(signed_bounds)];
    const unsigned_bounds ub = unsigned_bound_set[bound_index % std::size(unsigned_bound_set)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % fuzz_seed::number_selectors) {
    case fuzz_seed::number_decimal:
        check_signed(text, 10, false, sb, 0);
        break;
    case fuzz_seed::number_hex:
        check_signed(text, 16, false, sb, 1);
        break;
    case fuzz_seed::number_prefixed:
        check_signed(text, 10, true, sb, 2);
        break;
    case fuzz_seed::number_decimal_unsigned:
        check_unsigned(text, false, 10, ub, 0);
        break;
    case fuzz_seed::number_hex_unsigned:
        check_unsigned(text, false, 16, ub, 1);
        break;
    case fuzz_seed::number_prefixed_unsigned:
        check_unsigned(text, true, 10, ub, 2);
        break;
    case fuzz_seed::number_in_base:
        if (!text.empty())
            check_signed(text.substr(1), 2 + static_cast<unsigned char>(text[0]) % 15, false, sb, 3);
        break;
    case fuzz_seed::number_json:
        check_json_number(text);
        break;
    case fuzz_seed::number_writers:
        check_writers(data + 1, size - 1);
        break;
    }
    return 0;
}
