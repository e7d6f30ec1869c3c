// Rurezizer::ActionButtons::ActionButtonDownloader: fetches the pictures that action buttons name in
// "portraitUrl" into the SDK's file storage and records the file in the button's item:
//   "portrait", "portraitExt"                                  ("extProv", 20)
//   "downloadedPortrait", "downloadedPortraitUrl", "downloadedPortraitExt"   ("system", 100)
// The file is <file storage folder>/<10 random characters>.<extension>.
//
// While the data sync runs, each of the SDK context's periodic ticks (every 5 s) with no transfer
// under way picks the first item whose "portraitUrl" is set and differs from its
// "downloadedPortraitUrl" and fetches it; the end of a transfer frees the next tick. Pausing or ending
// the data sync abandons a transfer.
//
// Outside input:
//   - only http and https URLs are fetched; any other URL, and one that does not parse, is recorded as
//     "downloadedPortraitUrl" ("default", 0) and never fetched;
//   - the extension is the text after the last "." of the URL's path when it is 1 to 8 ASCII letters
//     and digits, else "jpg" (a path may hold "/", ".." or anything else after its last dot);
//   - a failed transfer is tried again after 2, 4, 8, 16 and 32 ticks (10 s to 160 s), and after the
//     sixth failure no more in this run; an item waiting out its delay does not hold back the items
//     after it.
//
// Made and owned by the storage (ActionButtonsStorage.h), which it writes back into.
//
// Thread: the SDK context's (the core message loop); data-sync callbacks, ticks and completions all
// arrive there. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Context/ContextCallbacksService.h"

namespace Rurezizer::DataSync {
class DataSyncStateService;
}
namespace Rurezizer::Filesystem {
class FileStorageService;
}
namespace Rurezizer::Downloader {
class Base;
struct Response;
} // namespace Rurezizer::Downloader
namespace Rurezizer::Mergeable {
class MergedTree;
}

namespace Rurezizer::ActionButtons {

class Storage;

class ActionButtonDownloader : public krel::enable_handle2_disposer {
public:
    // Failed transfers of one URL before it is given up for this run.
    static constexpr std::int32_t maxAttempts = 6;
    // Ticks waited after the first failure; each further failure doubles it.
    static constexpr std::int32_t firstRetryTicks = 2;

    struct Dependencies {
        krel::weak_ptr<DataSync::DataSyncStateService> dataSync;
        krel::weak_ptr<ContextCallbacksService> contextCallbacks;
        krel::weak_ptr<Filesystem::FileStorageService> files;
        // A new downloader for the transfers; empty: one over the SDK's services.
        krel::callback<std::unique_ptr<Downloader::Base>()> makeDownloader;
    };

    // Subscribes to the data-sync states and to the context's periodic ticks. The data sync counts as
    // running when its service already says Resumed.
    ActionButtonDownloader(Storage& storage, Dependencies dependencies);
    ~ActionButtonDownloader() override;
    ActionButtonDownloader(const ActionButtonDownloader&) = delete;
    ActionButtonDownloader& operator=(const ActionButtonDownloader&) = delete;

    void onDataSyncResumed();
    void onDataSyncStopped();
    void onTick();
    // The storage's items changed: the next tick looks for a picture to fetch.
    void itemsChanged();
    // Whether the downloader waits for the context's ticks (only while it may have work).
    bool wantsTicks() const noexcept { return static_cast<bool>(_tick); }

    bool syncAllowed() const noexcept { return _syncAllowed; }
    bool transferUnderWay() const noexcept { return _busy; }

    // The extension a URL path gives its file (see the header's text).
    static krel::string extensionForPath(krel::array_const_ref<char> path);

private:
    struct Failure {
        krel::string url;
        std::int32_t failures = 0;
        std::int32_t waitTicks = 0;
    };

    void download(const Mergeable::MergedTree& item);
    void giveUp(const Mergeable::MergedTree& item, krel::array_const_ref<char> url);
    void onFinished(const Downloader::Response& response, const krel::string& url, const krel::xml::tree& item,
                    const krel::string& extension, const krel::string& fileName);
    Failure* failureFor(krel::array_const_ref<char> url) noexcept;
    // Whether the URL may be tried on this tick.
    bool mayTry(krel::array_const_ref<char> url) noexcept;
    void forgetVanishedUrls();
    void wantTicks();

    Storage& _storage;
    Dependencies _dependencies;
    bool _syncAllowed = false;
    bool _busy = false;
    krel::array<Failure> _failures;
    ContextCallbacksService::Handle _tick;
    // Destroyed first: its completion refers to this object.
    std::unique_ptr<Downloader::Base> _downloader;
};

} // namespace Rurezizer::ActionButtons
