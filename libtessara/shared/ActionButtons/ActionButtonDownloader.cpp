#include "shared/ActionButtons/ActionButtonDownloader.h"

#include <utility>

#include "krel_convert.h"
#include "krel_incident.h"
#include "krel_url.h"
#include "shared/Account/AccountService.h"
#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/DataSync/DataSyncStateService.h"
#include "shared/Download/Downloader.h"
#include "shared/Download/WebFileNames.h"
#include "shared/Filesystem/FileStorageService.h"
#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::ActionButtons {

namespace {

using DataSyncState = DataSync::DataSyncStateService::DataSyncState;

krel::string valueOf(const krel::xml::tree& item, const char* name) {
    const auto value = Mergeable::valueWithSource(item, krel::string_ref(name)).first;
    return value.has_value() ? krel::string(value.get_if()->view()) : krel::string();
}

} // namespace

ActionButtonDownloader::ActionButtonDownloader(Storage& storage, Dependencies dependencies)
    : _storage(storage), _dependencies(std::move(dependencies)) {
    if (const auto dataSync = _dependencies.dataSync.lock()) {
        DataSync::DataSyncStateService::DataSyncStateObserver observer;
        observer.onResumed = [this] { onDataSyncResumed(); };
        observer.onPaused = [this] { onDataSyncStopped(); };
        observer.onTerminated = [this] { onDataSyncStopped(); };
        add(dataSync->addObserver(std::move(observer)));
        // The observer hears transitions only: a storage made while the sync already runs would
        // otherwise wait for the next pause and resume.
        _syncAllowed = dataSync->state() == DataSyncState::Resumed();
    }
    wantTicks();
}

void ActionButtonDownloader::wantTicks() {
    if (_tick || !_syncAllowed)
        return;
    if (const auto callbacks = _dependencies.contextCallbacks.lock())
        _tick = callbacks->addContextNotificationCallback([this] { onTick(); });
}

void ActionButtonDownloader::itemsChanged() {
    wantTicks();
}

ActionButtonDownloader::~ActionButtonDownloader() {
    _downloader.reset();
    _tick = ContextCallbacksService::Handle();
}

void ActionButtonDownloader::onDataSyncResumed() {
    _syncAllowed = true;
    wantTicks();
}

void ActionButtonDownloader::onDataSyncStopped() {
    _syncAllowed = false;
    _busy = false;
    _downloader.reset();
    // The ticks do nothing until the data sync resumes.
    _tick.reset();
}

krel::string ActionButtonDownloader::extensionForPath(krel::array_const_ref<char> path) {
    return Downloader::fileExtensionForPath(path);
}

ActionButtonDownloader::Failure* ActionButtonDownloader::failureFor(krel::array_const_ref<char> url) noexcept {
    for (Failure& f : _failures)
        if (f.url.view() == url)
            return &f;
    return nullptr;
}

bool ActionButtonDownloader::mayTry(krel::array_const_ref<char> url) noexcept {
    const Failure* f = failureFor(url);
    return f == nullptr || (f->failures < maxAttempts && f->waitTicks == 0);
}

void ActionButtonDownloader::forgetVanishedUrls() {
    for (std::int32_t i = _failures.size() - 1; i >= 0; --i) {
        bool wanted = false;
        for (std::int32_t n = 0; n < _storage.itemCount() && !wanted; ++n)
            wanted = valueOf(_storage.itemAt(n).root(), "portraitUrl").view() == _failures[i].url.view();
        if (!wanted)
            _failures.erase(i, 1);
    }
}

void ActionButtonDownloader::onTick() {
    if (!_syncAllowed || _busy)
        return;
    // The records follow the items: a button removed or given another picture takes its record
    // along, so the list stays as short as the buttons.
    forgetVanishedUrls();
    for (Failure& f : _failures)
        if (f.waitTicks > 0)
            --f.waitTicks;
    for (std::int32_t i = 0; i < _storage.itemCount(); ++i) {
        const krel::xml::tree& root = _storage.itemAt(i).root();
        const krel::string url = valueOf(root, "portraitUrl");
        if (url.empty() || url.view() == valueOf(root, "downloadedPortraitUrl").view() || !mayTry(url.view()))
            continue;
        // A copy: the download writes into the storage, which may move or drop the item.
        const auto item = Mergeable::mergedTreeFromXml(root);
        download(*item);
        return;
    }
    // Nothing to fetch and no failure waiting out its delay: the ticks are let go until an item
    // changes, a transfer ends or the data sync resumes. The list holds this callback under a
    // reference of its own while it runs.
    for (const Failure& f : _failures)
        if (f.waitTicks > 0 && f.failures < maxAttempts)
            return;
    _tick.reset();
}

void ActionButtonDownloader::giveUp(const Mergeable::MergedTree& item, krel::array_const_ref<char> url) {
    const auto copy = Mergeable::mergedTreeFromXml(item.root());
    Mergeable::mergeXml(*copy, krel::stable_array<char>("downloadedPortraitUrl"), krel::stable_array<char>(url),
                        Account::Sources::defaults(), Mergeable::Filter::AllAllowed());
    _storage.applyItem(*copy);
    _storage.save();
}

void ActionButtonDownloader::download(const Mergeable::MergedTree& item) {
    const krel::string url = valueOf(item.root(), "portraitUrl");
    krel::url parsed;
    // Only the web schemes: a provisioned "file:" or other URL must not make the client read local
    // files or talk to anything but a web server.
    if (!parsed.parse(url.view()) || !Downloader::isWebUrl(parsed)) {
        giveUp(item, url.view());
        return;
    }
    const auto files = _dependencies.files.lock();
    if (!files)
        return;
    const krel::string extension = extensionForPath(parsed.path.view());
    const krel::array<char16_t> wideName = files->newFileName();
    const krel::filesystem2::path destination = files->pathForFile(wideName, krel::convert::to_wide(extension.view()));
    krel::string fileName;
    krel::convert::append_utf16_as_utf8(fileName, wideName);
    if (!_downloader) {
        _downloader = _dependencies.makeDownloader ? _dependencies.makeDownloader() : std::make_unique<Downloader::Base>();
        _downloader->agentAutoReset = false;
        _downloader->agentAutoResetDelay = 10;
    }
    WebService::Definition definition;
    definition.url = url;
    const krel::xml::tree root = item.root();
    const bool started = _downloader->start(
        definition, destination, [this, url, root, extension, fileName](Downloader::Base&, const Downloader::Response& r) {
            onFinished(r, url, root, extension, fileName);
        });
    if (started) {
        _busy = true;
        return;
    }
    _downloader.reset();
    // A start that fails counts as a failed transfer, so that a URL the client refuses does not take
    // every tick.
    Downloader::Response refused;
    refused.result = Downloader::Response::Result::NetworkError;
    onFinished(refused, url, root, extension, fileName);
}

void ActionButtonDownloader::onFinished(const Downloader::Response& response, const krel::string& url,
                                        const krel::xml::tree& item, const krel::string& extension,
                                        const krel::string& fileName) {
    _busy = false;
    wantTicks();
    if (response.result != Downloader::Response::Result::Success) {
        Failure* f = failureFor(url.view());
        if (f == nullptr) {
            _failures.push_back(Failure{url, 0, 0});
            f = &_failures.back();
        }
        ++f->failures;
        f->waitTicks = f->failures < maxAttempts ? firstRetryTicks << (f->failures - 1) : 0;
        if (f->failures == maxAttempts)
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Action button picture given up after %{} failed downloads", maxAttempts);
                s.add_field("Result", Downloader::Base::resultText(response));
            }
        return;
    }
    for (std::int32_t i = 0; i < _failures.size(); ++i)
        if (_failures[i].url.view() == url.view()) {
            _failures.erase(i, 1);
            break;
        }
    // A button removed while its picture was on the way stays removed: applying the copy would add
    // it again.
    if (_storage.indexOfId(Mergeable::nodeId(item).view()) < 0)
        return;
    const auto merged = Mergeable::mergedTreeFromXml(item);
    const Mergeable::Source extProv = Account::Sources::extProv();
    const Mergeable::Source system = Account::Sources::system();
    const Mergeable::Filter::AllAllowed all;
    Mergeable::mergeXml(*merged, krel::stable_array<char>("portraitExt"), krel::stable_array<char>(extension), extProv, all);
    Mergeable::mergeXml(*merged, krel::stable_array<char>("portrait"), krel::stable_array<char>(fileName), extProv, all);
    Mergeable::mergeXml(*merged, krel::stable_array<char>("downloadedPortrait"), krel::stable_array<char>(fileName), system,
                        all);
    Mergeable::mergeXml(*merged, krel::stable_array<char>("downloadedPortraitUrl"), krel::stable_array<char>(url), system,
                        all);
    Mergeable::mergeXml(*merged, krel::stable_array<char>("downloadedPortraitExt"), krel::stable_array<char>(extension),
                        system, all);
    if (_storage.applyItem(*merged))
        _storage.save();
}

} // namespace Rurezizer::ActionButtons
