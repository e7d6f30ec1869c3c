#include "krel_network_address.h"

#include "detail/krel_text_codec_support.h"

#include <charconv>

#include "krel_integer_text.h"

namespace krel {

namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Digits only, at least one, value at most `maximum`. Leading zeros are allowed and cannot
// overflow because the value is checked after every digit.
bool parse_plain_decimal(std::uint64_t& out, std::uint64_t maximum, array_const_ref<char> text) noexcept {
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > maximum)
            return false;
    }
    out = value;
    return true;
}

} // namespace

bool parse_decimal_uint32(std::uint32_t& out, array_const_ref<char> text) noexcept {
    std::uint64_t value = 0;
    if (!parse_plain_decimal(value, 0xFFFFFFFFu, text))
        return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

namespace network {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_decimal(string& out, std::uint32_t value) {
    char digits[10];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(result.ptr - digits)));
}

// Reads "a.b.c.d" of plain decimal numbers (no sign, no prefix) each at most 255, the whole text.
bool parse_dotted_quad(std::uint32_t& out, array_const_ref<char> text) noexcept {
    std::uint32_t value = 0;
    std::int32_t begin = 0;
    for (int part = 0; part < 4; ++part) {
        std::int32_t end = begin;
        while (end < text.size() && text[end] != '.')
            ++end;
        if ((part < 3) != (end < text.size()))
            return false;
        std::uint64_t byte = 0;
        if (!parse_plain_decimal(byte, 255, text.sub(begin, end - begin)))
            return false;
        value = (value << 8) | static_cast<std::uint32_t>(byte);
        begin = end + 1;
    }
    out = value;
    return true;
}

} // namespace

bool parse_port(std::uint16_t& out, array_const_ref<char> text) noexcept {
    std::uint16_t value = 0;
    if (!parse_port_or_zero(value, text) || value == 0)
        return false;
    out = value;
    return true;
}

bool parse_port_or_zero(std::uint16_t& out, array_const_ref<char> text) noexcept {
    std::uint64_t value = 0;
    if (!parse_plain_decimal(value, 65535, text))
        return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

void append_port(string& out, std::uint16_t port) {
    append_decimal(out, port);
}

address address::parse(array_const_ref<char> text, std::uint16_t default_port, bool strict) {
    address result;
    result.port = default_port;

    std::int32_t last_colon = -1;
    std::int32_t colons = 0;
    for (std::int32_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':') {
            last_colon = i;
            ++colons;
        }
    }
    if (last_colon > 0) {
        const bool bracketed = text[0] == '[' && text[last_colon - 1] == ']';
        if (bracketed || colons == 1) {
            std::uint16_t port = 0;
            if (parse_port_or_zero(port, text.sub(last_colon + 1)) && port != 0)
                result.port = port;
            text = text.sub(0, last_colon);
        }
    }

    array_const_ref<char> inner = text;
    if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']')
        inner = text.sub(1, text.size() - 2);

    if (parse_ipv4(result.ipv4, inner, strict))
        return result;
    if (parse_ipv6(result.ipv6, inner))
        return result;
    result.host.assign(inner);
    return result;
}

bool address::parse_ipv4(std::uint32_t& out, array_const_ref<char> text, bool strict) noexcept {
    std::uint64_t numbers[4] = {};
    int count = 0;
    array_const_ref<char> rest = text;
    for (;;) {
        std::uint64_t value = 0;
        if (!krel::parse_unsigned(value, 0, 0xFFFFFFFFu, rest, &rest))
            return false;
        numbers[count++] = value;
        if (rest.empty())
            break;
        if (rest[0] != '.' || count == 4)
            return false;
        rest = rest.sub(1);
    }

    std::uint32_t value = 0;
    switch (count) {
    case 4:
        for (int i = 0; i < 4; ++i) {
            if (numbers[i] > 255)
                return false;
            value = (value << 8) | static_cast<std::uint32_t>(numbers[i]);
        }
        break;
    case 3:
        if (strict || numbers[0] > 255 || numbers[1] > 255 || numbers[2] > 0xFFFF)
            return false;
        value = static_cast<std::uint32_t>(numbers[0] << 24 | numbers[1] << 16 | numbers[2]);
        break;
    case 2:
        if (strict || numbers[0] > 255 || numbers[1] > 0xFFFFFF)
            return false;
        value = static_cast<std::uint32_t>(numbers[0] << 24 | numbers[1]);
        break;
    default:
        if (strict)
            return false;
        value = static_cast<std::uint32_t>(numbers[0]);
        break;
    }
    out = value;
    return true;
}

bool address::parse_ipv6(ipv6_address& out, array_const_ref<char> text) noexcept {
    const std::int32_t n = text.size();
    if (n < 2)
        return false;
    if (text[0] == ':' && text[1] != ':')
        return false;

    std::uint16_t groups[8] = {};
    int count = 0;   // groups read so far, the IPv4 tail counting as two
    int gap_at = -1; // index in `groups` where "::" stood
    std::int32_t i = 0;
    if (text[0] == ':') {
        gap_at = 0;
        i = 2;
    }

    while (i < n) {
        std::int32_t end = i;
        while (end < n && text[end] != ':' && text[end] != '.')
            ++end;

        if (end < n && text[end] == '.') {
            // The dotted tail must be the rest of the text.
            std::uint32_t v4 = 0;
            if (count > 6 || !parse_dotted_quad(v4, text.sub(i)))
                return false;
            groups[count++] = static_cast<std::uint16_t>(v4 >> 16);
            groups[count++] = static_cast<std::uint16_t>(v4);
            i = n;
            break;
        }

        if (end == i || count == 8)
            return false;
        std::uint32_t value = 0;
        for (std::int32_t k = i; k < end; ++k) {
            const int digit = krel::hidden::hex_digit_value(text[k]);
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<std::uint32_t>(digit);
            if (value > 0xFFFF)
                return false;
        }
        groups[count++] = static_cast<std::uint16_t>(value);

        if (end == n) {
            i = n;
            break;
        }
        // text[end] is ':'.
        if (end + 1 < n && text[end + 1] == ':') {
            if (gap_at >= 0)
                return false;
            gap_at = count;
            i = end + 2;
        } else {
            i = end + 1;
            if (i == n)
                return false; // a single trailing ":"
        }
    }

    if (gap_at < 0 ? count != 8 : count >= 8)
        return false;

    ipv6_address value = {};
    if (gap_at < 0) {
        for (int k = 0; k < 8; ++k)
            value[k] = groups[k];
    } else {
        for (int k = 0; k < gap_at; ++k)
            value[k] = groups[k];
        const int after = count - gap_at;
        for (int k = 0; k < after; ++k)
            value[8 - after + k] = groups[gap_at + k];
    }
    out = value;
    return true;
}

ipv4_text address::ipv4_to_string(std::uint32_t value) noexcept {
    char buffer[16];
    char* p = buffer;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Digit by digit: at most 3 for each of the 4 octets and 3 dots, which the optimiser can
        // see fits (it cannot tell that to_chars never fails here).
        const std::uint32_t octet = (value >> shift) & 0xFF;
        if (octet >= 100)
            *p++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            *p++ = static_cast<char>('0' + octet / 10 % 10);
        *p++ = static_cast<char>('0' + octet % 10);
        if (shift != 0)
            *p++ = '.';
    }
    return ipv4_text(array_const_ref<char>(buffer, static_cast<std::int32_t>(p - buffer)));
}

ipv6_text address::ipv6_to_string(const ipv6_address& value) noexcept {
    // The longest run of zero groups; the first wins a tie and a single zero group is not shortened
    // (RFC 5952 section 4.2).
    int best_start = -1, best_length = 0;
    for (int k = 0; k < 8;) {
        if (value[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && value[end] == 0)
            ++end;
        if (end - k > best_length) {
            best_start = k;
            best_length = end - k;
        }
        k = end;
    }
    if (best_length < 2)
        best_start = -1;

    char buffer[48];
    char* p = buffer;
    for (int k = 0; k < 8; ++k) {
        if (k == best_start) {
            *p++ = ':';
            if (k + best_length == 8)
                *p++ = ':';
            k += best_length - 1;
            continue;
        }
        if (k != 0)
            *p++ = ':';
        // Embedded IPv4 forms of RFC 4291 section 2.5.5 (RFC 5952 section 5).
        if (k == 6 && best_start == 0 && (best_length == 6 || (best_length == 5 && value[5] == 0xFFFF))) {
            const ipv4_text tail = ipv4_to_string(static_cast<std::uint32_t>(value[6]) << 16 | value[7]);
            for (char c : tail)
                *p++ = c;
            break;
        }
        const std::uint16_t group = value[k];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (group >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                *p++ = hex_digits[digit];
                started = true;
            }
        }
    }
    return ipv6_text(array_const_ref<char>(buffer, static_cast<std::int32_t>(p - buffer)));
}

ipv6_text address::ipv6_to_full_string(const ipv6_address& value) noexcept {
    static constexpr char upper_digits[] = "0123456789ABCDEF";
    char buffer[40];
    char* p = buffer;
    for (int k = 0; k < 8; ++k) {
        if (k != 0)
            *p++ = ':';
        const std::uint16_t group = value[k];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (group >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                *p++ = upper_digits[digit];
                started = true;
            }
        }
    }
    return ipv6_text(array_const_ref<char>(buffer, static_cast<std::int32_t>(p - buffer)));
}

string address::ip_to_string(const address& value, array_const_ref<char> default_text) {
    if (value.has_ipv6())
        return string(ipv6_to_full_string(value.ipv6).view());
    if (value.ipv4 != 0)
        return string(ipv4_to_string(value.ipv4).view());
    return string(default_text);
}

string address::host_to_string(const address& value, array_const_ref<char> default_text) {
    if (!value.host.empty())
        return value.host;
    return ip_to_string(value, default_text);
}

string address::ip_to_bracketed_string(const address& value, array_const_ref<char> default_text) {
    if (value.has_ipv6()) {
        string out("[");
        out.append(ipv6_to_full_string(value.ipv6).view());
        out.append("]");
        return out;
    }
    return ip_to_string(value, default_text);
}

int address::compare_ipv6(const ipv6_address& x, const ipv6_address& y) noexcept {
    for (std::size_t k = 0; k < 8; ++k)
        if (x[k] != y[k])
            return x[k] < y[k] ? -1 : 1;
    return 0;
}

void address::append_ipv4(string& out, std::uint32_t value) {
    out.append(ipv4_to_string(value).view());
}

void address::append_ipv6(string& out, const ipv6_address& value) {
    out.append(ipv6_to_string(value).view());
}

bool address::has_ipv6() const noexcept {
    for (std::uint16_t group : ipv6)
        if (group != 0)
            return true;
    return false;
}

void address::append_to(string& out) const {
    bool written = false;
    if (!host.empty()) {
        out.append(host.view());
        written = true;
    }
    if (ipv4 != 0) {
        if (written)
            out.push_back('/');
        append_ipv4(out, ipv4);
        written = true;
    }
    if (has_ipv6()) {
        if (written)
            out.push_back('/');
        out.push_back('[');
        append_ipv6(out, ipv6);
        out.push_back(']');
        written = true;
    }
    if (!written)
        out.append("(unspecified)");
    if (port != 0) {
        out.push_back(':');
        append_port(out, port);
    }
}

void address::append_host(string& out) const {
    if (!host.empty()) {
        out.append(host.view());
    } else if (has_ipv6()) {
        out.push_back('[');
        append_ipv6(out, ipv6);
        out.push_back(']');
    } else {
        append_ipv4(out, ipv4);
    }
}

void address::append_host_port(string& out) const {
    append_host(out);
    if (port != 0) {
        out.push_back(':');
        append_port(out, port);
    }
}

void format_value(string& out, const address& value, array_const_ref<char>) {
    value.append_to(out);
}

} // namespace network
} // namespace krel
