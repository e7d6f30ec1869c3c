// The download cache: for each downloaded URL, where a private copy of the file lives and what the
// server said about its freshness, so that the downloader (Downloader.h) can answer from the copy,
// send a conditional request, or serve a 304 from it. The index lives in memory and is written to
// cacheInfo.xml (CacheInfo.h) in the path service's cache folder; the copies lie beside it under
// random names.
//
// Times are 64-bit seconds since 1970 UTC: a max-age added to the current time, or an Expires date
// after 2038, must not wrap.
//
// Thread: the main thread (the core message loop); no lock. A pointer from find stays valid only
// until the next change of the cache.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Downloader {

// The response headers kept with an entry, in arrival order.
using HeaderList = krel::array<krel::pair<krel::string, krel::string>>;

struct CacheEntry {
    std::int64_t expires = 0;       // the Expires time; 0 when none
    std::int64_t lastModified = 0;  // the Last-Modified time; 0 when none
    std::int64_t ls = 0;            // carried through loading and saving; nothing sets it
    std::int64_t maxAgeExpires = 0; // time of storing plus Cache-Control max-age; 0 when none
    krel::string etag;              // as received, quotes included
    HeaderList headers;
    krel::filesystem2::path path; // the cached copy

    // maxAgeExpires when set, else expires.
    std::int64_t expiryTime() const noexcept { return maxAgeExpires != 0 ? maxAgeExpires : expires; }
    // An expiry equal to `now` is still fresh; an entry without any expiry never is.
    bool isExpired(std::int64_t now) const noexcept { return expiryTime() < now; }

    friend bool operator==(const CacheEntry& a, const CacheEntry& b) noexcept {
        if (a.expires != b.expires || a.lastModified != b.lastModified || a.ls != b.ls ||
            a.maxAgeExpires != b.maxAgeExpires || a.etag.view() != b.etag.view() || !(a.path == b.path) ||
            a.headers.size() != b.headers.size())
            return false;
        for (std::int32_t i = 0; i < a.headers.size(); ++i) {
            if (a.headers[i].first.view() != b.headers[i].first.view() ||
                a.headers[i].second.view() != b.headers[i].second.view())
                return false;
        }
        return true;
    }
};

class CacheManager : public virtual krel::service_base {
public:
    ~CacheManager() override = default;

    // Merges the entries of cacheInfo.xml into the index (a later item of the same URL replaces an
    // earlier one). False, with the index unchanged, when the file cannot be read or parsed.
    virtual bool load() = 0;
    // Writes the index when it changed since the last successful save or load; true when there was
    // nothing to write or the write succeeded.
    virtual bool save() = 0;
    // The entry of the URL (exactly as given), or null; an expired entry is returned too.
    virtual const CacheEntry* find(krel::string_ref url) = 0;
    // Stores the entry under the URL; when it replaces an entry naming another file inside the cache
    // folder, that file is deleted.
    virtual void update(const CacheEntry& entry, krel::string_ref url) = 0;
    // Forgets the URL's entry; the cached file stays.
    virtual void remove(krel::string_ref url) = 0;
    // A fresh path in the cache folder (8 random characters); the file is not created. Empty when the
    // path service has gone.
    virtual krel::filesystem2::path newFilePath() = 0;
};

} // namespace Rurezizer::Downloader
