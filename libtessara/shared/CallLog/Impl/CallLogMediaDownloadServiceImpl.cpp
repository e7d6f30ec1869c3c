#include "shared/CallLog/Impl/CallLogMediaDownloadServiceImpl.h"

#include "shared/Account/AccountService.h"
#include "shared/Download/Downloader.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Net/NetworkService.h"

#include "krel_incident.h"

#include <memory>

namespace Rurezizer::CallLog {

namespace {

// One running download: the handle's release destroys it, and with it the downloader, which cancels
// the request without a callback and removes the temporary file. The result reaches the caller from a
// message of its own, so that a caller who lets go of the handle there does not destroy the
// downloader inside its own callback.
// The media are not kept in the download cache: they are the user's voicemail and recordings.
struct Fetch final {
    Fetch(krel::weak_ptr<Net::NetworkService> network, krel::weak_ptr<Filesystem::PathService> paths)
        : downloader(krel::weak_ptr<Downloader::CacheManager>(), std::move(network), std::move(paths)) {}

    Callbacks callbacks;
    krel::message::source delivery; // before the downloader, so that the downloader goes first
    Downloader::Base downloader;
};

} // namespace

void CallLogMediaDownloadServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CallLogMediaDownloadServiceImpl, CallLogMediaDownloadService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CallLogMediaDownloadServiceImpl>()); }));
}

CallLogMediaDownloadServiceImpl::CallLogMediaDownloadServiceImpl(krel::weak_ptr<Net::NetworkService> network,
                                                                 krel::weak_ptr<Filesystem::PathService> paths,
                                                                 krel::filesystem2::path folder)
    : _folder(std::move(folder)), _network(std::move(network)), _paths(std::move(paths)) {}

void CallLogMediaDownloadServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _network = resolver->resolve<Net::NetworkService>();
    _paths = resolver->resolve<Filesystem::PathService>();
}

krel::filesystem2::path CallLogMediaDownloadServiceImpl::mediaFolder() const {
    if (!_folder.empty())
        return _folder;
    if (const auto paths = _paths.lock())
        return paths->getCallLogMediaPath();
    return {};
}

Error CallLogMediaDownloadServiceImpl::errorOf(std::int32_t httpStatus) {
    if (httpStatus == 404)
        return Error::NotFound();
    if (httpStatus == 425)
        return Error::TooEarly();
    return Error::DownloadFailure();
}

// GCC 12 at -O1 with the sanitizers reads the moves of the account selector's empty alternatives,
// which the download's default "no account" never holds, as uses of uninitialised storage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
krel::handle2 CallLogMediaDownloadServiceImpl::fetchMedia(krel::string_ref url, MediaType type, std::uint64_t entryId,
                                                          krel::string_ref fileName, Callbacks callbacks) {
    const krel::filesystem2::path folder = mediaFolder();
    if (url.empty() || folder.empty() || !krel::filesystem2::is_valid_name(fileName) || fileName == "." ||
        fileName == "..") {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Call-log media request refused");
            s.add_field("Id", entryId);
            s.add_field("Recording", type == MediaType::CallRecording);
        }
        auto onResult = std::move(callbacks.onResult);
        _failures.post(krel::make_message([onResult = std::move(onResult)] {
            if (onResult)
                onResult(MediaResult(Error::Internal()));
        }));
        return {};
    }
    auto fetch = krel::make_shared<Fetch>(_network, _paths);
    fetch->callbacks = std::move(callbacks);
    const krel::filesystem2::path destination = folder / krel::string::format("%{}", entryId).view() / fileName;
    WebService::Definition definition;
    definition.url = krel::string(url);
    definition.method = WebService::Definition::Method::Get;
    Fetch* raw = fetch.get();
    const bool started = fetch->downloader.start(
        definition, destination,
        [raw](Downloader::Base& downloader, const Downloader::Response& response) {
            MediaResult result = MediaResult(Error::DownloadFailure());
            if (response.result == Downloader::Response::Result::Success) {
                FileInfo info;
                info.path = downloader.destination();
                result = MediaResult(std::move(info));
            } else if (response.result == Downloader::Response::Result::HttpError) {
                result = MediaResult(errorOf(response.httpStatus));
            }
            raw->delivery.post(krel::make_message([raw, result = std::move(result)] {
                // The callback may release the handle, which destroys `raw`: it is taken out first.
                auto onResult = std::move(raw->callbacks.onResult);
                raw->callbacks.onProgress = {};
                if (onResult)
                    onResult(result);
            }));
        },
        [raw](Downloader::Base&, long long received, long long total) {
            if (!raw->callbacks.onProgress)
                return;
            ProgressInfo progress;
            if (total <= 0) {
                progress.indeterminate = true;
            } else {
                const long long percent = received >= total ? 100 : received * 100 / total;
                progress.percentage = static_cast<std::uint8_t>(percent);
            }
            raw->callbacks.onProgress(progress);
        },
        nullptr, Account::AccountSelector(Account::DefaultAccountMarker{}));
    if (!started) {
        auto onResult = std::move(fetch->callbacks.onResult);
        _failures.post(krel::make_message([onResult = std::move(onResult)] {
            if (onResult)
                onResult(MediaResult(Error::DownloadFailure()));
        }));
        return {};
    }
    return krel::handle2(std::move(fetch));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace Rurezizer::CallLog
