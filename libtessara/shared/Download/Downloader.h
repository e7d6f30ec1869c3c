// Rurezizer::Downloader::Base downloads one resource, described by a web-service definition, into a
// destination file: the body streams into a temporary file (encrypted when a key is set) that is moved
// into place only after a complete 2xx answer, so the destination never holds a partial download.
// With the cache on it answers from a fresh cached copy without a request (preferCache), sends
// If-None-Match / If-Modified-Since from a cached entry, serves a 304 from the copy, and keeps
// cacheable answers in the download cache (CacheManager.h). After a failure `retryDelay` suggests
// when to try again.
//
// Completion: `onFinished` runs exactly once per started download, never inside `start` (a cache
// answer is posted to the message loop and cancelled when the downloader goes first). Destroying the
// downloader cancels everything without a callback and removes the temporary file.
//
// Hostile answers: Retry-After is clamped to [0, maxRetryDelay] (a negative value would have asked
// for an immediate retry, a huge one for a wait of decades); max-age and Expires are 64-bit times.
//
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array_map.h"
#include "krel_byte_buffer.h"
#include "krel_callback.h"
#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/Download/CacheManager.h"
#include "shared/Filesystem/PathService.h"
#include "shared/WebService/Definition.h"

namespace krel::network::http {
class client;
}
namespace Rurezizer::Net {
class NetworkService;
}
namespace Rurezizer::WebService {
class RequestAgent;
}

namespace Rurezizer::Downloader {

struct Response {
    enum class Result : std::int32_t {
        Unknown = 0,
        Success = 1,
        NetworkError = 2,
        HttpError = 3,
        SaveError = 4,
    };

    Result result = Result::Unknown;
    std::int32_t httpStatus = 0; // 0 when none applies
    HeaderList headers;          // the response's, or the cache entry's
    krel::string text;           // error text or error body; empty on success
};

class Base final : private krel::serializer {
public:
    using Finished = krel::callback<void(Base&, const Response&)>;
    using Progress = krel::callback<void(Base&, long long, long long)>;
    using ExtraHeaders = krel::array_map<krel::string, krel::string>;
    // A uniform draw from 0 to the bound, both included.
    using Draw = krel::callback<std::uint32_t(std::uint32_t)>;

    // The download cache, the network service and the path service from the SDK service holder.
    Base();
    // The same three given (a test's, or none): an expired cache disables caching, an expired network
    // service makes every start fail, an expired path service leaves relative destinations and
    // temporary files without a folder.
    Base(krel::weak_ptr<CacheManager> cache, krel::weak_ptr<Net::NetworkService> network,
         krel::weak_ptr<Filesystem::PathService> paths);
    ~Base() override;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    void setCacheOptions(bool useCache, bool preferCache) {
        _useCache = useCache;
        _preferCache = preferCache;
    }

    // False for an empty destination (nothing stored, no callback); true for an answer from the cache
    // (delivered later); otherwise whether the request started. A relative destination is taken under
    // the data folder.
    bool start(const WebService::Definition& definition, const krel::filesystem2::path& destination,
               Finished onFinished, Progress onProgress = {}, const ExtraHeaders* extraHeaders = nullptr,
               const krel::optional<Account::AccountSelector>& account = nullptr);
    bool isRunning() const;
    // Deletes the destination file; false when there is none or it cannot be deleted.
    bool deleteDestinationFile();

    static krel::string resultText(const Response& response);
    static krel::filesystem2::file_operation_result copyFile(const krel::filesystem2::path& source,
                                                             const krel::filesystem2::path& target,
                                                             bool overwrite);

    // Settings, read before each start.
    std::int64_t ifModifiedSince = 0; // sent when there is no cache entry
    krel::string ifNoneMatch;         // sent when there is no cache entry
    bool agentAutoReset = true;
    std::int32_t agentAutoResetDelay = 0;
    krel::string ssoRefreshStatus;
    krel::string ssoTokenHeader;
    std::int32_t maxRetryDelay = 7200;
    // When set, the downloaded file is written encrypted with it (AES-CTR, krel_encrypting_serializer.h).
    krel::optional<krel::sensitive_pod_buffer<unsigned char>> encryptionKey;

    // Results, read by callers after a download.
    std::int64_t lastModified() const noexcept { return _lastModified; }
    std::int32_t retryDelay() const noexcept { return _retryDelay; }
    std::int32_t failureCount() const noexcept { return _failureCount; }
    const krel::filesystem2::path& destination() const noexcept { return _destination; }

    // Replaces the random draw of the retry jitter (tests pin it).
    void setRetryDraw(Draw draw) { _draw = std::move(draw); }

private:
    // krel::serializer: the body sink of the agent.
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override;
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }

    void onRequestFinished(krel::network::http::client* client);
    void onAgentProgress(std::int64_t received, std::int64_t total);
    void finish(const Response& response);
    void updateRetryDelay(const Response& response);
    krel::optional<CacheEntry> cachedEntry();
    bool storeInCache(CacheEntry entry);
    Response serveFileFromCache(const CacheEntry& entry);
    void deleteTempFile();

    krel::weak_ptr<CacheManager> _cache;
    krel::weak_ptr<Net::NetworkService> _network;
    krel::weak_ptr<Filesystem::PathService> _paths;
    Finished _onFinished;
    Progress _onProgress;
    krel::filesystem2::path _destination;
    std::int64_t _lastModified = 0;
    bool _useCache = false;
    bool _preferCache = false;
    krel::filesystem2::path _tempPath;
    WebService::Definition _definition;
    std::int32_t _failureCount = 0;
    std::int32_t _retryDelay = 0;
    Draw _draw;
    // Set by finish, cleared by start: a download reports once, whatever the agent does afterwards.
    bool _finished = true;
    // The temporary file could not take the body: the download is a save error whatever the client says.
    bool _writeFailed = false;
    std::unique_ptr<krel::serializer2> _sink;
    // The posted cache answer; destroying the downloader cancels it.
    krel::message::source _cacheAnswer;
    // Destroyed first (by the destructor): its request writes into this object until it is cancelled.
    std::unique_ptr<WebService::RequestAgent> _agent;
};

} // namespace Rurezizer::Downloader
