#include "shared/Download/Impl/CacheManagerImpl.h"

#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_random_string.h"
#include "krel_time.h"

namespace Rurezizer::Downloader {

CacheManagerImpl::CacheManagerImpl() = default;

CacheManagerImpl::~CacheManagerImpl() {
    // The registration goes first so that no notification can reach a half-destroyed index.
    _saveRegistration.reset();
}

void CacheManagerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CacheManagerImpl, CacheManager>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CacheManagerImpl>()); }));
}

void CacheManagerImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
    _callbacks = resolver->resolve<ContextCallbacksService>();
}

void CacheManagerImpl::markDirty() {
    _dirty = true;
    // The index is saved at the next tick; a clean index does not keep the tick running.
    if (_saveRegistration)
        return;
    if (auto callbacks = _callbacks.lock())
        _saveRegistration = callbacks->addContextNotificationCallback([this] {
            if (save())
                _saveRegistration.reset();
        });
}

void CacheManagerImpl::services_started() {}

krel::filesystem2::path CacheManagerImpl::cacheFolder() {
    if (auto paths = _paths.lock())
        return paths->getCachePath();
    return {};
}

krel::filesystem2::path CacheManagerImpl::indexPath() {
    krel::filesystem2::path folder = cacheFolder();
    if (folder.empty())
        return folder;
    return std::move(folder) / "cacheInfo.xml";
}

std::int32_t CacheManagerImpl::lowerBound(krel::string_ref url, bool& found) const noexcept {
    std::int32_t low = 0;
    std::int32_t high = _entries.size();
    while (low < high) {
        const std::int32_t mid = low + (high - low) / 2;
        if (krel::compare(_entries[mid].first.view(), url) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    found = low < _entries.size() && _entries[low].first.view() == url;
    return low;
}

void CacheManagerImpl::store(CacheEntry entry, krel::string_ref url) {
    bool found = false;
    const std::int32_t at = lowerBound(url, found);
    if (found)
        _entries[at].second = std::move(entry);
    else
        _entries.insert(at, CacheItem(krel::string(url), std::move(entry)));
}

bool CacheManagerImpl::load() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::filesystem2::path file = indexPath();
    krel::string text;
    krel::xml::tree root;
    if (file.empty() || !krel::file_contents::load(krel::string_ref(file.to_string()), text) ||
        !root.parse_keeping_leaf_text(text.view())) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Cache failed to load\n");
        return false;
    }
    const krel::filesystem2::path folder = cacheFolder();
    for (CacheItem& item : readCacheInfo(root)) {
        if (!isInsideFolder(item.second.path, folder)) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Cache entry outside the cache folder ignored for %{}\n", item.first);
                s.add_field("Path", item.second.path);
            }
            continue;
        }
        store(std::move(item.second), item.first.view());
    }
    _dirty = false;
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Cache loaded %{} entries\n", _entries.size());
    return true;
}

bool CacheManagerImpl::save() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_dirty)
        return true;
    const krel::filesystem2::path file = indexPath();
    const krel::xml::tree root = writeCacheInfo(_entries.view());
    bool written = false;
    if (!file.empty()) {
        const krel::filesystem2::path folder = cacheFolder();
        (void)krel::filesystem2::create_directories(folder);
        written = root.save(krel::string_ref(file.to_string()));
    }
    if (!written) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Failed to save cache info to %{}\n", file);
        return false;
    }
    _dirty = false;
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Cache saved %{} entries\n", _entries.size());
    return true;
}

const CacheEntry* CacheManagerImpl::find(krel::string_ref url) {
    KREL_ASSERT_SEQUENCE(_sequence);
    bool found = false;
    const std::int32_t at = lowerBound(url, found);
    if (!found) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Cache miss for %{}\n", url);
        return nullptr;
    }
    const CacheEntry& e = _entries[at].second;
    const bool expired = e.isExpired(krel::time::now_seconds64().value);
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(expired ? "Cache expired for %{}\n" : "Cache hit for %{}\n", url);
    return &e;
}

void CacheManagerImpl::update(const CacheEntry& entry, krel::string_ref url) {
    KREL_ASSERT_SEQUENCE(_sequence);
    markDirty();
    bool found = false;
    const std::int32_t at = lowerBound(url, found);
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Cache entry updated for %{}", url);
    if (found) {
        const krel::filesystem2::path& old = _entries[at].second.path;
        // Only a file of our own folder is ever deleted, whatever the index says.
        if (!(old == entry.path) && !old.empty() && isInsideFolder(old, cacheFolder()))
            (void)krel::filesystem2::delete_file(krel::string_ref(old.to_string()));
        _entries[at].second = entry;
    } else {
        _entries.insert(at, CacheItem(krel::string(url), entry));
    }
}

void CacheManagerImpl::remove(krel::string_ref url) {
    KREL_ASSERT_SEQUENCE(_sequence);
    markDirty();
    bool found = false;
    const std::int32_t at = lowerBound(url, found);
    if (found)
        _entries.erase(at, 1);
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Cache removed for %{}", url);
}

krel::filesystem2::path CacheManagerImpl::newFilePath() {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::filesystem2::path folder = cacheFolder();
    if (folder.empty())
        return folder;
    return std::move(folder) / krel::generate_random_string(8).view();
}

} // namespace Rurezizer::Downloader
