// cacheInfo.xml, the download cache's index: reading a parsed document into entries and building the
// document back. Plain functions; any thread.
//
//   <items>
//     <item url="..." expires="..." lm="..." ls="..." ia="..." etag="...">
//       <header name="...">value</header> ...
//       <path>/folder/of/the/cache/abcdEFGH</path>
//     </item> ...
//   </items>
//
// Reading is tolerant: the root's name is not checked, children other than "item" are skipped, a
// missing text is empty and a number that is not wholly decimal (or does not fit 64 bits) reads as 0.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Download/CacheManager.h"

namespace Rurezizer::Downloader {

using CacheItem = krel::pair<krel::string, CacheEntry>; // URL and entry

// The items of the document, in document order (duplicate URLs kept; the caller decides).
krel::array<CacheItem> readCacheInfo(const krel::xml::tree& root);

// The document of the items, in the given order.
krel::xml::tree writeCacheInfo(krel::array_const_ref<CacheItem> items);

// Whether `file` names something strictly inside `folder` (both rooted, no "." or ".." segment in
// the file's path): an index read from the disk may not name files elsewhere.
bool isInsideFolder(const krel::filesystem2::path& file, const krel::filesystem2::path& folder);

} // namespace Rurezizer::Downloader
