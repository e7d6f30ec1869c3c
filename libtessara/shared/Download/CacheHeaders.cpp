#include "shared/Download/CacheHeaders.h"

#include <algorithm>

#include "krel_exception.h"
#include "krel_integer_text.h"
#include "krel_net_http_headers.h"
#include "krel_time.h"
#include "krel_time_format.h"

namespace Rurezizer::Downloader {

namespace http = krel::network::http;

bool wholeDecimal(std::int64_t& out, std::int64_t minimum, std::int64_t maximum, krel::string_ref text) noexcept {
    krel::string_ref rest;
    std::int64_t value = 0;
    if (!krel::parse_decimal_integer(value, minimum, maximum, text, &rest) || !rest.empty())
        return false;
    out = value;
    return true;
}

krel::optional<std::int64_t> parseHttpDate(krel::string_ref text) {
    krel::time::parts p;
    int zoneMinutes = 0;
    if (!krel::time::parse_rfc1123(text, p, zoneMinutes))
        return nullptr;
    try {
        // The zone is local time's offset from UTC: "+0100" is an hour ahead of it.
        return krel::time::seconds64_from_calendar(p).value - std::int64_t(zoneMinutes) * 60;
    } catch (const krel::exception&) {
        return nullptr;
    }
}

void updateEntryFromHeaders(CacheEntry& entry, const HeaderList& headers) {
    if (const krel::string* v = http::find_value_nocase(headers, "Last-Modified")) {
        if (auto t = parseHttpDate(v->view()); t && *t != 0)
            entry.lastModified = *t;
    }
    if (const krel::string* v = http::find_value_nocase(headers, "ETag"))
        entry.etag = *v;
    if (const krel::string* v = http::find_value_nocase(headers, "Expires")) {
        if (auto t = parseHttpDate(v->view()))
            entry.expires = *t;
    }
}

CacheControl parseCacheControl(krel::string_ref value) {
    CacheControl out;
    std::int32_t at = 0;
    while (at < value.size()) {
        std::int32_t end = at;
        while (end < value.size() && value[end] != ',' && value[end] != ' ')
            ++end;
        const krel::string_ref piece = http::trimmed(value.sub(at, end - at));
        at = end + 1;
        if (piece.empty())
            continue;
        if (piece.size() >= 8 && (piece.sub(0, 8) == krel::string_ref("no-cache") ||
                                  piece.sub(0, 8) == krel::string_ref("no-store"))) {
            out.cacheable = false;
        } else if (piece.size() >= 7 && piece.sub(0, 7) == krel::string_ref("max-age")) {
            std::int32_t equals = -1;
            std::int32_t count = 0;
            for (std::int32_t i = 0; i < piece.size(); ++i) {
                if (piece[i] == '=') {
                    ++count;
                    equals = i;
                }
            }
            std::int64_t seconds = 0;
            // Exactly two parts: one "=" with text on both sides.
            if (count == 1 && equals > 0 && equals + 1 < piece.size() &&
                wholeDecimal(seconds, INT32_MIN, INT32_MAX, piece.sub(equals + 1)))
                out.maxAge = seconds;
        }
    }
    return out;
}

krel::optional<std::int32_t> parseRetryAfter(krel::string_ref value, std::int64_t now, std::int32_t cap) {
    const krel::string_ref text = http::trimmed(value);
    const std::int64_t top = std::max<std::int64_t>(cap, 0);
    if (text.empty())
        return nullptr;
    // delay-seconds is 1*DIGIT (RFC 9110 section 10.2.3): a sign makes it no delay at all, and taking
    // a negative one as "now" would have a client retry in a loop. Any count of digits is a number of
    // seconds, only a huge one past the cap.
    bool digits = true;
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        std::int64_t seconds = 0;
        if (!wholeDecimal(seconds, 0, INT64_MAX, text))
            return static_cast<std::int32_t>(top);
        return static_cast<std::int32_t>(std::min(seconds, top));
    }
    if (auto at = parseHttpDate(text)) {
        const std::int64_t wait = *at > now ? *at - now : 0;
        return static_cast<std::int32_t>(std::min(wait, top));
    }
    return nullptr;
}

} // namespace Rurezizer::Downloader
