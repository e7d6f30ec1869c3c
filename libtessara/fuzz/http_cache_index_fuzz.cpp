// libFuzzer target: the plain text of the response cache's index. Properties:
//  - any text reads (or reads as no records) without a fault;
//  - every record taken is stored, has a non-empty cache key and a non-negative access time;
//  - the records written back and read again are the same records, and writing those gives the
//    same text again.
// Seeds: the index tables of h2_cache_storage_test.cpp.
#include "shared/H2/Caching/Storage.h"

#include "fuzz_support.h"

#include <cstdint>

namespace {

using Rurezizer::H2::Caching::Storage;

bool same(const Storage::Record& a, const Storage::Record& b) {
    if (!(a.id == b.id) || a.cacheKey.view() != b.cacheKey.view() || a.varyKey.view() != b.varyKey.view() ||
        a.lastAccessedAt != b.lastAccessedAt || a.version.view() != b.version.view() ||
        a.code.view() != b.code.view() || a.phrase.view() != b.phrase.view() || a.stored != b.stored ||
        a.headers.size() != b.headers.size())
        return false;
    for (std::int32_t i = 0; i < a.headers.size(); ++i)
        if (a.headers[i].first.view() != b.headers[i].first.view() ||
            a.headers[i].second.view() != b.headers[i].second.view())
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const auto records = Storage::parseIndex(fuzz::chars(data, size));
    for (const auto& r : records) {
        FUZZ_CHECK(r.stored);
        FUZZ_CHECK(!r.cacheKey.empty());
        FUZZ_CHECK(r.lastAccessedAt >= 0);
    }
    const krel::string text = Storage::formatIndex(records.view());
    const auto again = Storage::parseIndex(text.view());
    FUZZ_CHECK(again.size() == records.size());
    for (std::int32_t i = 0; i < records.size(); ++i)
        FUZZ_CHECK(same(records[i], again[i]));
    FUZZ_CHECK(Storage::formatIndex(again.view()).view() == text.view());
    return 0;
}
