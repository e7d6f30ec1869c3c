// The request agent: runs the request of a web-service definition through the core HTTP client on the
// network service's socket factory and hands the finished client to a completion callback, with the
// answer body streamed into the caller's sink. Conditional headers are added only when set
// (If-Modified-Since for a non-zero time, If-None-Match for a non-empty tag).
//
// It stands in for the web-service agents (Agent.h), which do not run requests yet, where a request
// must run now (the downloader). As far as built here: the single-sign-on settings (the status that renews the token and the header
// that carries it) are kept for the sign-on service, which does not exist yet, and change nothing.
//
// Thread: the main thread (the socket factory's dispatcher); no lock. Destroying the agent cancels a
// running request without its completion; the completion never runs inside start.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/WebService/Definition.h"

namespace krel::network {
class communicator2;
namespace http {
class client;
}
} // namespace krel::network

namespace Rurezizer::WebService {

class RequestAgent {
public:
    using Finished = krel::callback<void(krel::network::http::client*)>;
    using Progress = krel::callback<void(std::int64_t received, std::int64_t total)>;
    using ExtraHeaders = krel::array_map<krel::string, krel::string>;

    // Over the socket factory, which must outlive the agent; null makes an agent whose start fails.
    explicit RequestAgent(krel::network::communicator2* network);
    ~RequestAgent();
    RequestAgent(const RequestAgent&) = delete;
    RequestAgent& operator=(const RequestAgent&) = delete;

    void setDefinition(const Definition& definition, const krel::optional<Account::AccountSelector>& account);

    // Starts the definition's request; `done` runs once, later, with the client (state, response,
    // errors). `body` receives the answer body of any status and must outlive the request. False when
    // the request cannot start; `done` is then never called. A request still running is abandoned.
    bool start(Finished done, krel::serializer* body, const ExtraHeaders* extraHeaders);
    bool isRunning() const;

    void setIfModifiedSince(std::int64_t secondsSince1970) { _ifModifiedSince = secondsSince1970; }
    void setIfNoneMatch(krel::string_ref tag) { _ifNoneMatch = krel::string(tag); }
    void setProgressCallback(Progress progress) { _progress = std::move(progress); }
    // With reset, the HTTP client is dropped after each request, so the next one connects afresh
    // (the delay is kept for the sign-on service; the client goes when the request ends).
    void setAutoReset(bool reset, std::int32_t delaySeconds) {
        _autoReset = reset;
        _autoResetDelaySeconds = delaySeconds;
    }
    void setSsoRefreshStatus(krel::string_ref status) { _ssoRefreshStatus = krel::string(status); }
    void setSsoTokenHeader(krel::string_ref header) { _ssoTokenHeader = krel::string(header); }

private:
    void requestFinished(krel::network::http::client& client);

    krel::network::communicator2* _network;
    Definition _definition;
    krel::optional<Account::AccountSelector> _account;
    std::int64_t _ifModifiedSince = 0;
    krel::string _ifNoneMatch;
    Progress _progress;
    bool _autoReset = true;
    std::int32_t _autoResetDelaySeconds = 0;
    krel::string _ssoRefreshStatus;
    krel::string _ssoTokenHeader;
    Finished _done;
    bool _running = false;
    std::unique_ptr<krel::network::http::client> _client;
    // A client whose request has ended is kept until the completion returns, then dropped.
    std::unique_ptr<krel::network::http::client> _retired;
};

} // namespace Rurezizer::WebService
