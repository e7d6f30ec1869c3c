// libFuzzer target: cacheInfo.xml, the download cache's index. Properties:
//  - any text parses (or is refused) and reads into entries without a fault;
//  - the entries written back and read again are the same entries, in the same order, and writing
//    those gives the same document again;
//  - a path the folder test accepts lies under the folder and climbs nowhere.
// Seeds: the index tables of download_cache_test.cpp.
#include "shared/Download/CacheInfo.h"

#include "fuzz_support.h"
#include "krel_serializer.h"

#include <cstdint>
#include <string>

namespace {

using Rurezizer::Downloader::CacheItem;

class Text final : public krel::serializer {
public:
    std::string bytes;
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> b) override {
        bytes.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
        return b.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
};

std::string written(krel::array_const_ref<CacheItem> items) {
    Text out;
    FUZZ_CHECK(Rurezizer::Downloader::writeCacheInfo(items).write(out));
    return out.bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::xml::tree root;
    if (!root.parse_keeping_leaf_text(fuzz::chars(data, size)))
        return 0;
    const krel::array<CacheItem> items = Rurezizer::Downloader::readCacheInfo(root);
    const std::string text = written(items.view());

    krel::xml::tree again;
    FUZZ_CHECK(again.parse_keeping_leaf_text(fuzz::chars(text)));
    const krel::array<CacheItem> reread = Rurezizer::Downloader::readCacheInfo(again);
    FUZZ_CHECK(reread.size() == items.size());
    for (std::int32_t i = 0; i < items.size(); ++i) {
        FUZZ_CHECK(reread[i].first.view() == items[i].first.view());
        FUZZ_CHECK(reread[i].second == items[i].second);
    }
    FUZZ_CHECK(written(reread.view()) == text);

    const krel::filesystem2::path folder(krel::string_ref("/cache/store"));
    for (const CacheItem& i : items) {
        if (!Rurezizer::Downloader::isInsideFolder(i.second.path, folder))
            continue;
        FUZZ_CHECK(i.second.path.starts_with_segments(folder));
        for (const krel::string& s : i.second.path.segments())
            FUZZ_CHECK(s.view() != krel::string_ref("..") && !s.empty());
    }
    return 0;
}
