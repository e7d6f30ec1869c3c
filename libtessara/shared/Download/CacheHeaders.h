// What the downloader reads from HTTP response headers: the validators and expiry of a cache entry
// (ETag, Last-Modified, Expires), whether Cache-Control lets the answer be kept and for how long,
// and how long Retry-After asks a client to wait. Every value comes from a server and is taken as
// hostile: numbers are parsed strictly (ASCII digits, no locale), times are 64-bit, and a wait is
// bounded by the caller's cap.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Download/CacheManager.h"

namespace Rurezizer::Downloader {

// The whole text as a decimal number (an optional sign, then digits only) within [minimum, maximum].
[[nodiscard]] bool wholeDecimal(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                                krel::string_ref text) noexcept;

// An HTTP date (RFC 7231 section 7.1.1.1, the obsolete forms the core date parser knows, with the zone
// it names) as seconds since 1970 UTC; none when the text is not one.
krel::optional<std::int64_t> parseHttpDate(krel::string_ref text);

// Lays the validators of `headers` over the entry (names without regard to case): a non-zero
// Last-Modified, an ETag as received, an Expires date that parses.
void updateEntryFromHeaders(CacheEntry& entry, const HeaderList& headers);

struct CacheControl {
    bool cacheable = true;               // no piece starts with "no-cache" or "no-store"
    krel::optional<std::int64_t> maxAge; // "max-age=N" with N a whole decimal 32-bit number
};

// The value split at "," and " " (empty pieces dropped): "no-cache" and "no-store" match by prefix
// (so "no-cache=Set-Cookie" counts), "max-age" splits at "=" into exactly two parts. A later max-age
// replaces an earlier one.
CacheControl parseCacheControl(krel::string_ref value);

// The wait a Retry-After value asks for, in seconds, within [0, cap]: delay-seconds (digits only; a
// huge count is the cap, never wrapped), or an HTTP date counted from `now` (a past one is 0). None
// for any other text, a negative number included.
krel::optional<std::int32_t> parseRetryAfter(krel::string_ref value, std::int64_t now, std::int32_t cap);

} // namespace Rurezizer::Downloader
