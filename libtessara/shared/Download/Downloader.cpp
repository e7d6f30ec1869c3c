#include "shared/Download/Downloader.h"

#include <algorithm>
#include <mutex>

#include "krel_formatter.h"
#include "krel_encrypting_serializer.h"
#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_net_http_client.h"
#include "krel_random_fortuna.h"
#include "krel_random_string.h"
#include "krel_time.h"
#include "shared/Download/CacheHeaders.h"
#include "shared/Net/NetworkService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/WebService/RequestAgent.h"

namespace Rurezizer::Downloader {

namespace http = krel::network::http;
namespace fs = krel::filesystem2;

namespace {

// An error body becomes the response's text only up to this size: it is shown and logged, and a
// server may send anything.
constexpr std::int64_t maxErrorTextBytes = 64 * 1024;

std::uint32_t processDraw(std::uint32_t max) {
    static std::mutex lock;
    static krel::random::uniform::generator generator;
    std::lock_guard<std::mutex> guard(lock);
    return generator(max);
}

krel::string textOf(const fs::path& p) {
    return p.to_string();
}

bool isFile(const fs::path& p) {
    return !p.empty() && fs::get_kind(krel::string_ref(textOf(p))) == fs::kind::file;
}

} // namespace

Base::Base()
    : Base(SdkServiceHolder::get<CacheManager>(), SdkServiceHolder::get<Net::NetworkService>(),
           SdkServiceHolder::get<Filesystem::PathService>()) {}

Base::Base(krel::weak_ptr<CacheManager> cache, krel::weak_ptr<Net::NetworkService> network,
           krel::weak_ptr<Filesystem::PathService> paths)
    : _cache(std::move(cache)), _network(std::move(network)), _paths(std::move(paths)), _draw(&processDraw) {}

Base::~Base() {
    // The agent goes first: its request writes into this object until it is cancelled.
    _agent.reset();
    _cacheAnswer.cancel_all();
    _sink.reset();
    deleteTempFile();
}

krel::string Base::resultText(const Response& response) {
    switch (response.result) {
    case Response::Result::Unknown:
        return krel::string("Unknown");
    case Response::Result::Success:
        return krel::string::format("Success, http %{}", response.httpStatus);
    case Response::Result::NetworkError:
        return krel::string("Network Error");
    case Response::Result::HttpError:
        return krel::string::format("Http Error, http %{}", response.httpStatus);
    case Response::Result::SaveError:
        return krel::string("Save Error");
    }
    return krel::string("!!!");
}

fs::file_operation_result Base::copyFile(const fs::path& source, const fs::path& target, bool overwrite) {
    return fs::copy_file(krel::string_ref(textOf(source)), krel::string_ref(textOf(target)), overwrite);
}

bool Base::isRunning() const {
    return _agent && _agent->isRunning();
}

bool Base::deleteDestinationFile() {
    if (_destination.empty())
        return false;
    return fs::delete_file(krel::string_ref(textOf(_destination))) == fs::delete_result::success;
}

void Base::deleteTempFile() {
    if (!_tempPath.empty())
        (void)fs::delete_file(krel::string_ref(textOf(_tempPath)));
    _tempPath = fs::path();
}

bool Base::start(const WebService::Definition& definition, const fs::path& destination, Finished onFinished,
                 Progress onProgress, const ExtraHeaders* extraHeaders,
                 const krel::optional<Account::AccountSelector>& account) {
    if (destination.empty())
        return false;
    _onFinished = std::move(onFinished);
    _onProgress = std::move(onProgress);
    _destination = destination;
    _definition = definition;
    if (_destination.root().empty()) {
        if (auto paths = _paths.lock()) {
            fs::path rebased = paths->getPlatformDataPath();
            for (const krel::string& s : destination.segments())
                rebased.push_segment(s.view());
            _destination = std::move(rebased);
        }
    }
    // A download still under way is replaced: its partial file goes, and it will not report.
    _cacheAnswer.cancel_all();
    _sink.reset();
    deleteTempFile();
    _finished = false;
    _writeFailed = false;

    const krel::optional<CacheEntry> entry = cachedEntry();
    if (_useCache && _preferCache && entry && !entry->isExpired(krel::time::now_seconds64().value)) {
        Response answer = serveFileFromCache(*entry);
        if (answer.result == Response::Result::Success) {
            _cacheAnswer.post(krel::make_message([this, answer = std::move(answer)] { finish(answer); }));
            return true;
        }
    }

    if (!_agent) {
        auto network = _network.lock();
        if (network)
            _agent = network->makeWebServiceAgent(_definition, account);
        if (!_agent) {
            _finished = true;
            return false;
        }
    } else {
        _agent->setDefinition(_definition, account);
    }

    krel::string tag;
    std::int64_t since = 0;
    if (_useCache) {
        if (entry) {
            tag = entry->etag;
            since = entry->lastModified;
        } else {
            tag = ifNoneMatch;
            since = ifModifiedSince;
            if (since == 0 && isFile(_destination))
                since = fs::last_modified(_destination).value / 1'000'000;
        }
    }
    _agent->setIfNoneMatch(tag);
    _agent->setIfModifiedSince(since);
    _agent->setProgressCallback(
        [this](std::int64_t received, std::int64_t total) { onAgentProgress(received, total); });
    _agent->setSsoRefreshStatus(ssoRefreshStatus);
    _agent->setSsoTokenHeader(ssoTokenHeader);
    _agent->setAutoReset(agentAutoReset, agentAutoResetDelay);
    const bool started =
        _agent->start([this](http::client* client) { onRequestFinished(client); }, this, extraHeaders);
    if (!started)
        _finished = true;
    return started;
}

void Base::onAgentProgress(std::int64_t received, std::int64_t total) {
    if (_onProgress)
        _onProgress(*this, received, total);
}

krel::optional<CacheEntry> Base::cachedEntry() {
    auto cache = _cache.lock();
    if (!cache)
        return nullptr;
    const CacheEntry* found = cache->find(_definition.url);
    if (found == nullptr)
        return nullptr;
    if (!isFile(found->path) && !isFile(_destination)) {
        cache->remove(_definition.url);
        return nullptr;
    }
    return *found;
}

std::int32_t Base::write(krel::array_const_ref<unsigned char> bytes) {
    if (_finished)
        return 0;
    if (!_sink) {
        fs::path folder;
        if (auto paths = _paths.lock())
            folder = paths->getTempPath();
        fs::file::file_handle handle;
        if (!folder.empty()) {
            (void)fs::create_directories(folder);
            _tempPath = std::move(folder) / krel::generate_random_string(8).view();
            handle = fs::file::open(_tempPath, fs::file::create_always | fs::file::access_write);
        }
        if (!handle.valid()) {
            _tempPath = fs::path();
            finish(Response{Response::Result::SaveError, 0, {}, {}});
            return 0;
        }
        krel::serializer2 file =
            krel::serializer2::make<fs::file::serializer_<fs::file::file_handle>>(std::move(handle));
        if (encryptionKey) {
            _sink = std::make_unique<krel::serializer2>(
                krel::serializer2::make<krel::encrypting_serializer>(std::move(file), encryptionKey->view()));
        } else {
            _sink = std::make_unique<krel::serializer2>(std::move(file));
        }
    }
    try {
        const std::int32_t written = _sink->write(bytes);
        if (written != bytes.size())
            _writeFailed = true;
        return written;
    } catch (const krel::exception& e) {
        // A full disk, most likely; the download fails as a save error once the client gives up.
        _writeFailed = true;
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Downloader::Base::write");
            s.add_field("What", e.to_string());
        }
        return 0;
    }
}

void Base::onRequestFinished(http::client* client) {
    if (_finished)
        return;
    _sink.reset();
    if (_writeFailed) {
        finish(Response{Response::Result::SaveError, 0, {}, {}});
        return;
    }
    if (client == nullptr || client->state() != http::client_state::done) {
        Response r{Response::Result::NetworkError, 0, {}, {}};
        if (client != nullptr) {
            krel::error_stack errors;
            client->append_errors(errors);
            errors.to_string(r.text);
        }
        finish(r);
        return;
    }
    const http::response& answer = client->get_response();
    const HeaderList& headers = answer.headers;
    _lastModified = 0;
    if (const krel::string* lm = http::find_value_nocase(headers, "Last-Modified")) {
        if (auto t = parseHttpDate(lm->view()))
            _lastModified = *t;
    }
    std::int64_t status = 0;
    if (!wholeDecimal(status, INT32_MIN, INT32_MAX, answer.status_code.view()))
        status = 0;
    const auto code = static_cast<std::int32_t>(status);

    if (code == 304) {
        const krel::optional<CacheEntry> entry = cachedEntry();
        if (!entry) {
            finish(Response{Response::Result::Success, 304, headers, {}});
            return;
        }
        CacheEntry refreshed = *entry;
        updateEntryFromHeaders(refreshed, headers);
        const Response served = serveFileFromCache(refreshed);
        if (auto cache = _cache.lock()) {
            if (served.result == Response::Result::Success) {
                cache->update(refreshed, _definition.url);
            } else {
                if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                    s.message("Downloader::Base::onRequestFinished");
                    s.add_field("Reason", krel::string::format("Couldn't find a file associated with cache entry, "
                                                               "removing it for url %{}\n.",
                                                               _definition.url));
                }
                cache->remove(_definition.url);
            }
        }
        finish(served);
        return;
    }

    if (code >= 200 && code <= 299) {
        if (_tempPath.empty()) {
            finish(Response{Response::Result::HttpError, code, headers, {}});
            return;
        }
        CacheEntry entry;
        entry.headers = headers;
        updateEntryFromHeaders(entry, headers);
        if (entry.lastModified != 0)
            (void)fs::set_last_modified(_tempPath, krel::time::unix_timestamp64{entry.lastModified});
        (void)storeInCache(entry);
        (void)fs::create_parent_directories(_destination);
        const bool moved = fs::move_file(krel::string_ref(textOf(_tempPath)),
                                         krel::string_ref(textOf(_destination)),
                                         true) == fs::file_operation_result::success;
        if (moved) {
            _tempPath = fs::path();
            // A move between file systems is a copy, which takes a new modification time.
            if (entry.lastModified != 0)
                (void)fs::set_last_modified(_destination, krel::time::unix_timestamp64{entry.lastModified});
            finish(Response{Response::Result::Success, code, headers, {}});
        } else {
            finish(Response{Response::Result::SaveError, 0, headers, {}});
        }
        return;
    }

    krel::error_stack errors;
    client->append_errors(errors);
    Response failed{Response::Result::HttpError, code, headers, {}};
    errors.to_string(failed.text);
    finish(failed);
}

bool Base::storeInCache(CacheEntry entry) {
    auto cache = _cache.lock();
    if (!cache)
        return false;
    if (const krel::string* control = http::find_value_nocase(entry.headers, "Cache-Control")) {
        const CacheControl c = parseCacheControl(control->view());
        if (!c.cacheable)
            return false;
        if (c.maxAge)
            entry.maxAgeExpires = krel::time::now_seconds64().value + *c.maxAge;
    }
    if (!_useCache)
        return false;
    entry.path = cache->newFilePath();
    if (entry.path.empty())
        return false;
    (void)fs::create_parent_directories(entry.path);
    if (copyFile(_tempPath, entry.path, true) == fs::file_operation_result::success) {
        cache->update(entry, _definition.url);
        return true;
    }
    (void)fs::delete_file(krel::string_ref(textOf(entry.path)));
    return false;
}

Response Base::serveFileFromCache(const CacheEntry& entry) {
    if (isFile(_destination))
        return Response{Response::Result::Success, 304, entry.headers, {}};
    const bool copied = !_destination.empty() &&
                        fs::create_parent_directories(_destination) == fs::create_directories_result::success &&
                        copyFile(entry.path, _destination, true) == fs::file_operation_result::success;
    if (!copied) {
        if (!isFile(_destination)) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Downloader::Response Base::serveFileFromCache");
                s.add_field("Reason", krel::string::format("Destination file does not exist %{}\n", _destination));
            }
        }
        if (!isFile(entry.path)) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Downloader::Response Base::serveFileFromCache");
                s.add_field("Reason", krel::string::format("Cannot find cache file %{}\n", entry.path));
            }
        }
        return Response{Response::Result::SaveError, 0, {}, {}};
    }
    if (entry.lastModified != 0)
        (void)fs::set_last_modified(_destination, krel::time::unix_timestamp64{entry.lastModified});
    return Response{Response::Result::Success, 200, entry.headers, {}};
}

void Base::finish(const Response& response) {
    _finished = true;
    _sink.reset();
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Downloader: download finished");
        s.add_field("retcode", resultText(response));
    }
    Response r = response;
    // An encrypted error body would read as noise; it is left out.
    if (r.result != Response::Result::Success && !_tempPath.empty() && !encryptionKey) {
        const fs::size_result size = fs::file_size(krel::string_ref(textOf(_tempPath)));
        krel::string body;
        if (size.code == fs::size_result::success && size.size <= maxErrorTextBytes &&
            krel::file_contents::load(krel::string_ref(textOf(_tempPath)), body))
            r.text = std::move(body);
    }
    deleteTempFile();
    updateRetryDelay(r);
    if (_onFinished) {
        // Moved out: the callback may start the next download (replacing it) or destroy this object,
        // so nothing here touches a member after the call.
        Finished callback = std::move(_onFinished);
        callback(*this, r);
    }
}

void Base::updateRetryDelay(const Response& response) {
    if (response.result == Response::Result::Success) {
        _failureCount = 0;
        _retryDelay = 0;
        return;
    }
    const std::int32_t n = std::min(_failureCount, 16);
    if (_failureCount < INT32_MAX)
        ++_failureCount;
    const bool httpFailure = response.httpStatus >= 400 && response.httpStatus <= 599;
    const std::int64_t cap = std::max(maxRetryDelay, 0);
    const std::int64_t base = std::int64_t(httpFailure ? 300 : 15) << n;
    std::int64_t d = std::min(base, cap);
    const std::int64_t r = _draw ? std::min<std::uint32_t>(_draw(100), 100) : 0;
    d = d + (r * d) / 1000;
    _retryDelay = static_cast<std::int32_t>(std::min(d, cap));
    if (httpFailure) {
        if (const krel::string* v = http::find_value_nocase(response.headers, "Retry-After")) {
            if (auto wait = parseRetryAfter(v->view(), krel::time::now_seconds64().value, maxRetryDelay)) {
                _retryDelay = *wait;
                _failureCount = 0;
            }
        }
    }
}

} // namespace Rurezizer::Downloader
