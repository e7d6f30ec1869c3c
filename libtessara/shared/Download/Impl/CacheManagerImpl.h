// The download cache's implementation: the index as an array kept sorted by URL (byte order), looked
// up by binary search, written to cacheInfo.xml by `save`, which runs from the context callbacks'
// periodic notification. Nothing reads the file at start-up: `load` is there for a caller that wants
// the previous run's index.
//
// Index files are taken as hostile: an entry whose path does not lie inside the cache folder is
// dropped by `load`, and `update` deletes a replaced file only when it lies inside that folder.
//
// Registration (SDK module, ContextFree stage): under Downloader::CacheManager.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Download/CacheInfo.h"
#include "shared/Download/CacheManager.h"
#include "shared/Filesystem/PathService.h"

namespace Rurezizer::Downloader {

class CacheManagerImpl final : public CacheManager {
public:
    CacheManagerImpl();
    ~CacheManagerImpl() override;

    static void registerService(krel::service_collection& bundle);

    // CacheManager
    bool load() override;
    bool save() override;
    const CacheEntry* find(krel::string_ref url) override;
    void update(const CacheEntry& entry, krel::string_ref url) override;
    void remove(krel::string_ref url) override;
    krel::filesystem2::path newFilePath() override;

    // The entries in URL order.
    krel::array_const_ref<CacheItem> entries() const noexcept { return _entries.view(); }
    bool isDirty() const noexcept { return _dirty; }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // The index of the URL's entry, or where it would go (`found` tells which).
    std::int32_t lowerBound(krel::string_ref url, bool& found) const noexcept;
    void store(CacheEntry entry, krel::string_ref url);
    // Records a change of the index and waits for the next tick to save it.
    void markDirty();
    // Empty when the path service has gone.
    krel::filesystem2::path cacheFolder();
    krel::filesystem2::path indexPath();

    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::array<CacheItem> _entries;
    bool _dirty = false;
    krel::weak_ptr<ContextCallbacksService> _callbacks;
    // Last: the notification that saves must end before anything it reaches goes. Held only while
    // the index has changes to save.
    ContextCallbacksService::Handle _saveRegistration;
};

} // namespace Rurezizer::Downloader
