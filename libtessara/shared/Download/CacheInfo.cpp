#include "shared/Download/CacheInfo.h"

#include "krel_formatter.h"
#include "krel_integer_text.h"

namespace Rurezizer::Downloader {

namespace {

std::int64_t numberAttribute(const krel::xml::tree& item, krel::string_ref name) {
    const krel::xml::attribute* a = item.attributes.find(name);
    if (a == nullptr)
        return 0;
    return krel::parse_llong_or_zero(a->value.view());
}

krel::stable_array<char> decimal(std::int64_t value) {
    return krel::stable_array<char>(krel::string::format("%{}", value));
}

} // namespace

krel::array<CacheItem> readCacheInfo(const krel::xml::tree& root) {
    krel::array<CacheItem> items;
    for (const krel::xml::tree& item : root.nodes) {
        if (item.name.view() != krel::string_ref("item"))
            continue;
        CacheItem made;
        made.first = krel::string(item.attributes.value_of("url").view());
        CacheEntry& e = made.second;
        e.expires = numberAttribute(item, "expires");
        e.lastModified = numberAttribute(item, "lm");
        e.ls = numberAttribute(item, "ls");
        e.maxAgeExpires = numberAttribute(item, "ia");
        e.etag = krel::string(item.attributes.value_of("etag").view());
        bool pathSeen = false;
        for (const krel::xml::tree& child : item.nodes) {
            if (child.name.view() == krel::string_ref("header")) {
                e.headers.emplace_back(krel::string(child.attributes.value_of("name").view()),
                                       krel::string(child.data.view()));
            } else if (!pathSeen && child.name.view() == krel::string_ref("path")) {
                pathSeen = true;
                e.path.assign(child.data.view());
            }
        }
        items.push_back(std::move(made));
    }
    return items;
}

krel::xml::tree writeCacheInfo(krel::array_const_ref<CacheItem> items) {
    krel::xml::tree root("items");
    for (const CacheItem& i : items) {
        const CacheEntry& e = i.second;
        krel::xml::tree& item = root.add_node("item");
        item.attributes.set("url", krel::stable_array<char>(i.first.view()));
        item.attributes.set("expires", decimal(e.expires));
        item.attributes.set("lm", decimal(e.lastModified));
        item.attributes.set("ls", decimal(e.ls));
        item.attributes.set("ia", decimal(e.maxAgeExpires));
        item.attributes.set("etag", krel::stable_array<char>(e.etag.view()));
        for (const auto& h : e.headers) {
            krel::xml::tree& header = item.add_node("header", krel::stable_array<char>(h.second.view()));
            header.attributes.set("name", krel::stable_array<char>(h.first.view()));
        }
        item.add_node("path", krel::stable_array<char>(e.path.to_string()));
    }
    return root;
}

bool isInsideFolder(const krel::filesystem2::path& file, const krel::filesystem2::path& folder) {
    if (file.root().empty() || folder.root().empty() || !file.same_root(folder))
        return false;
    if (file.segment_count() <= folder.segment_count() || !file.starts_with_segments(folder))
        return false;
    for (const krel::string& s : file.segments()) {
        if (s.empty() || s.view() == krel::string_ref(".") || s.view() == krel::string_ref(".."))
            return false;
    }
    return true;
}

} // namespace Rurezizer::Downloader
