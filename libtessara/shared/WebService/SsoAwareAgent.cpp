#include "shared/WebService/SsoAwareAgent.h"

#include "krel_net_http_client.h"
#include "krel_time.h"
#include "krel_time_format.h"

namespace Rurezizer::WebService {

namespace http = krel::network::http;

namespace {

// The client owns its sink; the caller's sink is lent for the request.
class LentSink final : public krel::serializer {
public:
    explicit LentSink(krel::serializer& to) : _to(to) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override { return _to.write(bytes); }
    krel::optional<std::int64_t> remaining_size() override { return _to.remaining_size(); }

private:
    krel::serializer& _to;
};

} // namespace

SsoAwareAgent::SsoAwareAgent(krel::network::communicator2* network) : _network(network) {}

SsoAwareAgent::~SsoAwareAgent() = default;

void SsoAwareAgent::setDefinition(const Definition& definition,
                                  const krel::optional<Account::AccountSelector>& account) {
    _definition = definition;
    _account = account;
}

bool SsoAwareAgent::isRunning() const {
    return _running;
}

bool SsoAwareAgent::start(Finished done, krel::serializer* body, const ExtraHeaders* extraHeaders) {
    if (_network == nullptr)
        return false;
    http::client_options options;
    options.max_redirects = _definition.maxRedirects;
    options.inactivity_timeout_ms = _definition.inactivityTimeoutSeconds * 1000;
    options.credentials.user_name = _definition.userName;
    options.credentials.password = _definition.password;
    // Error bodies go to the sink too: the caller reports them as the error text.
    options.sink_any_status = true;
    options.on_download_progress = [this](std::int64_t received, std::int64_t total) {
        if (_progress)
            _progress(received, total);
    };

    http::header_list headers = _definition.headers;
    if (!_definition.contentType.empty())
        http::set_nocase(headers, "Content-Type", _definition.contentType);
    if (_ifModifiedSince != 0) {
        try {
            http::set_nocase(headers, "If-Modified-Since",
                             krel::time::format_rfc1123(krel::time::calendar_from_seconds64({_ifModifiedSince})));
        } catch (const krel::exception&) {
            // A time without a calendar form is not sent.
        }
    }
    if (!_ifNoneMatch.empty())
        http::set_nocase(headers, "If-None-Match", _ifNoneMatch);
    if (extraHeaders != nullptr) {
        for (const auto& h : *extraHeaders)
            http::set_nocase(headers, h.first, h.second);
    }

    // A client that may still be inside its completion is kept until the next start.
    if (_autoReset || !_client || _client->state() == http::client_state::busy ||
        _client->state() == http::client_state::error) {
        // A request still running there is abandoned without its completion.
        if (_client && _client->state() == http::client_state::busy)
            _client->set_options(options);
        _retired = std::move(_client);
        _client = std::make_unique<http::client>(*_network, nullptr, options, "Downloader");
    } else {
        _client->set_options(options);
    }

    http::request_body requestBody;
    requestBody.text = _definition.body;
    http::response_body responseBody;
    if (body != nullptr)
        responseBody.data_sink = std::make_unique<LentSink>(*body);
    _done = std::move(done);
    _running = _client->start(_definition.method, _definition.url, headers, requestBody, responseBody,
                              [this](http::client& c) { requestFinished(c); });
    return _running;
}

void SsoAwareAgent::requestFinished(http::client& client) {
    // Only the current client's request reports; an abandoned one has nobody left to tell.
    if (&client != _client.get())
        return;
    _running = false;
    if (_done) {
        // Moved out first: the completion may start the next request, which sets a new one.
        Finished done = std::move(_done);
        done(&client);
    }
}

} // namespace Rurezizer::WebService
