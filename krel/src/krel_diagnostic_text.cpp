#include "krel_diagnostic_text.h"

#include <cmath>

namespace krel {

namespace {

bool is_printable(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r';
}

constexpr char upper_hex[] = "0123456789ABCDEF";

} // namespace

array_const_ref<char> path_file_name(array_const_ref<char> path) noexcept {
    std::int32_t start = path.size();
    while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\')
        --start;
    return path.sub(start);
}

bool looks_binary(array_const_ref<char> text) noexcept {
    const std::int64_t n = text.size();
    std::int64_t c = 0;
    for (char ch : text)
        if (!is_printable(ch))
            ++c;
    // c / n > 0.75 without a division (n is 0 only when the first test holds already).
    return n - c < 4 || 4 * c > 3 * n;
}

string make_printable(array_const_ref<char> text) {
    string out;
    if (looks_binary(text)) {
        std::int32_t digits = 0;
        for (char ch : text) {
            if (digits == 64) {
                out.push_back('\n');
                digits = 0;
            }
            const auto b = static_cast<unsigned char>(ch);
            out.push_back(upper_hex[b >> 4]);
            out.push_back(upper_hex[b & 0xF]);
            digits += 2;
        }
        return out;
    }
    for (char ch : text) {
        if (is_printable(ch)) {
            out.push_back(ch);
            continue;
        }
        const auto b = static_cast<unsigned char>(ch);
        const char escaped[4] = {'<', upper_hex[b >> 4], upper_hex[b & 0xF], '>'};
        out.append(array_const_ref<char>(escaped, 4));
    }
    return out;
}

string make_printable(string text) {
    bool all_printable = true;
    for (char ch : text)
        all_printable = all_printable && is_printable(ch);
    if (all_printable && !looks_binary(text))
        return text;
    return make_printable(text.view());
}

namespace math {

std::int32_t euclidean_div(std::int32_t a, std::int32_t b) noexcept {
    pair<std::int32_t, std::int32_t> result{};
    return euclidean_divmod(a, b, result).first;
}

pair<std::int32_t, std::int32_t>& euclidean_divmod(std::int32_t a, std::int32_t b,
                                                   pair<std::int32_t, std::int32_t>& out) noexcept {
    // 64-bit intermediates: INT32_MIN / -1 must not trap.
    const std::int64_t wide_a = a, wide_b = b;
    std::int64_t q = wide_a / wide_b;
    std::int64_t r = wide_a % wide_b;
    if (r < 0) {
        // Truncation went towards zero; step one further so the remainder turns positive.
        if (wide_b > 0) {
            --q;
            r += wide_b;
        } else {
            ++q;
            r -= wide_b;
        }
    }
    out.first = static_cast<std::int32_t>(q);
    out.second = static_cast<std::int32_t>(r);
    return out;
}

double bessel_i0(double x) noexcept {
    const long double ax = std::fabs(static_cast<long double>(x));
    if (std::isnan(x))
        return x;
    if (std::isinf(x))
        return HUGE_VAL;
    if (ax < 30) {
        // The power series sum((x^2/4)^k / (k!)^2): every term is positive, so nothing cancels, and
        // the 64-bit mantissa of long double keeps the rounding of ~70 terms below one double ulp.
        const long double y = ax * ax / 4;
        long double term = 1, sum = 1;
        for (int k = 1; k < 200; ++k) {
            term *= y / (static_cast<long double>(k) * k);
            sum += term;
            if (term < sum * 1e-21L)
                break;
        }
        return static_cast<double>(sum);
    }
    // Hankel's expansion e^x / sqrt(2 pi x) * sum(((2k-1)!!)^2 / (k! (8x)^k)). Its error is of order
    // e^(-2x), far below a double ulp from 30 on; the terms shrink until k is about 2x.
    long double term = 1, sum = 1;
    for (int k = 1; k < 60; ++k) {
        const long double odd = 2.0L * k - 1;
        term *= odd * odd / (8.0L * k * ax);
        sum += term;
        if (term < sum * 1e-21L)
            break;
    }
    constexpr long double two_pi = 6.283185307179586476925286766559L;
    return static_cast<double>(std::exp(ax) / std::sqrt(two_pi * ax) * sum);
}

} // namespace math
} // namespace krel
