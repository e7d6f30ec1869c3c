// libFuzzer target: the HTTP cache headers the downloader reads. The first byte selects:
//  'R' Retry-After: the wait always lies within [0, cap]; a value of digits only is min(value, cap)
//      by a reference reading of the digits; a signed number is never a wait;
//  'C' Cache-Control: "no-cache"/"no-store" pieces and the last well-formed max-age agree with a
//      reference split of the same text;
//  'D' an HTTP date: a date that parses, written as RFC 1123 text and parsed again, is the same
//      second.
// Seeds: the tables of downloader_test.cpp.
#include "shared/Download/CacheHeaders.h"

#include "fuzz_support.h"

#include "krel_exception.h"
#include "krel_time.h"
#include "krel_time_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

bool digitsOnly(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    const char* space = " \t\r\n\v\f";
    const auto a = s.find_first_not_of(space);
    if (a == std::string_view::npos)
        return {};
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

void retryAfter(std::string_view text) {
    const std::int32_t caps[] = {0, 1, 7200, INT32_MAX, -5};
    for (std::int32_t cap : caps) {
        const auto got = Rurezizer::Downloader::parseRetryAfter(fuzz::chars(text), 1'000'000'000, cap);
        const std::int64_t top = cap < 0 ? 0 : cap;
        if (got)
            FUZZ_CHECK(*got >= 0 && *got <= top);
        const std::string_view t = trim(text);
        if (digitsOnly(t)) {
            FUZZ_CHECK(got);
            // Compare by length, then by digits, after leading zeros.
            std::string_view d = t.substr(std::min(t.find_first_not_of('0'), t.size()));
            const std::string capText = std::to_string(top);
            const bool above = d.size() != capText.size() ? d.size() > capText.size() : d > capText;
            FUZZ_CHECK(above ? *got == top : std::to_string(*got) == (d.empty() ? "0" : std::string(d)));
        } else if (!t.empty() && (t[0] == '-' || t[0] == '+') && digitsOnly(t.substr(1))) {
            FUZZ_CHECK(!got);
        }
    }
}

void cacheControl(std::string_view text) {
    const auto got = Rurezizer::Downloader::parseCacheControl(fuzz::chars(text));
    bool cacheable = true;
    std::optional<std::int64_t> maxAge;
    std::string piece;
    const auto take = [&] {
        const std::string_view p = trim(piece);
        if (p.substr(0, 8) == "no-cache" || p.substr(0, 8) == "no-store") {
            cacheable = false;
        } else if (p.substr(0, 7) == "max-age") {
            const auto eq = p.find('=');
            if (eq != std::string_view::npos && eq > 0 && p.find('=', eq + 1) == std::string_view::npos) {
                std::string_view v = p.substr(eq + 1);
                const bool negative = !v.empty() && v[0] == '-';
                if (!v.empty() && (v[0] == '-' || v[0] == '+'))
                    v.remove_prefix(1);
                if (digitsOnly(v))
                    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size() - 1));
                if (digitsOnly(v) && v.size() <= 12) {
                    const std::int64_t n = (negative ? -1 : 1) * std::stoll(std::string(v));
                    if (n >= INT32_MIN && n <= INT32_MAX)
                        maxAge = n;
                }
            }
        }
        piece.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ' ')
            take();
        else
            piece += c;
    }
    take();
    FUZZ_CHECK(got.cacheable == cacheable);
    FUZZ_CHECK(static_cast<bool>(got.maxAge) == maxAge.has_value());
    if (got.maxAge)
        FUZZ_CHECK(*got.maxAge == *maxAge);
}

void httpDate(std::string_view text) {
    const auto got = Rurezizer::Downloader::parseHttpDate(fuzz::chars(text));
    if (!got)
        return;
    krel::string again;
    try {
        again = krel::time::format_rfc1123(krel::time::calendar_from_seconds64({*got}));
    } catch (const krel::exception&) {
        return; // outside the calendar's years
    }
    const auto reread = Rurezizer::Downloader::parseHttpDate(again.view());
    FUZZ_CHECK(reread && *reread == *got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0]) {
    case 'R':
        retryAfter(text);
        break;
    case 'C':
        cacheControl(text);
        break;
    case 'D':
        httpDate(text);
        break;
    default:
        break;
    }
    return 0;
}
