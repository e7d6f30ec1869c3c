#include "shared/WebService/RequestAgent.h"

#include <algorithm>

#include "krel_mime.h"
#include "krel_net_http_client.h"
#include "krel_time.h"
#include "krel_time_format.h"

namespace Rurezizer::WebService {

namespace http = krel::network::http;

namespace {

constexpr std::int32_t maxRedirects = 5;

// GET when the definition names no method.
krel::string_ref methodText(Definition::Method method) {
    switch (method) {
    case Definition::Method::Post:
        return "POST";
    case Definition::Method::Put:
        return "PUT";
    case Definition::Method::Head:
        return "HEAD";
    case Definition::Method::Delete:
        return "DELETE";
    case Definition::Method::Patch:
        return "PATCH";
    case Definition::Method::None:
    case Definition::Method::Get:
        break;
    }
    return "GET";
}

// The definition's headers, one "Name: value" a line; lines without a name are left out.
http::header_list headersOf(krel::string_ref text) {
    http::header_list out;
    std::int32_t start = 0;
    while (start <= text.size()) {
        std::int32_t end = start;
        while (end < text.size() && text[end] != '\n')
            ++end;
        const krel::string_ref line = krel::trim_right(text.sub(start, end - start));
        std::int32_t colon = 0;
        while (colon < line.size() && line[colon] != ':')
            ++colon;
        const krel::string_ref name = krel::trim_left(krel::trim_right(line.sub(0, colon)));
        if (colon < line.size() && !name.empty())
            out.emplace_back(krel::string(name), krel::string(krel::trim_left(line.sub(colon + 1))));
        start = end + 1;
    }
    return out;
}

} // namespace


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

RequestAgent::RequestAgent(krel::network::communicator2* network) : _network(network) {}

RequestAgent::~RequestAgent() = default;

void RequestAgent::setDefinition(const Definition& definition,
                                  const krel::optional<Account::AccountSelector>& account) {
    _definition = definition;
    _account = account;
}

bool RequestAgent::isRunning() const {
    return _running;
}

bool RequestAgent::start(Finished done, krel::serializer* body, const ExtraHeaders* extraHeaders) {
    if (_network == nullptr)
        return false;
    http::client_options options;
    options.max_redirects = maxRedirects;
    // No time-out of the definition's own: half a minute without a byte ends the request.
    // Seconds, at most a day, so the milliseconds never overflow.
    const std::uint32_t seconds = _definition.timeout > 0 ? std::min<std::uint32_t>(_definition.timeout, 86400) : 30;
    options.inactivity_timeout_ms = static_cast<std::int32_t>(seconds) * 1000;
    options.credentials.user_name = _definition.authUsername;
    options.credentials.password = _definition.authPassword;
    // Error bodies go to the sink too: the caller reports them as the error text.
    options.sink_any_status = true;
    options.on_download_progress = [this](std::int64_t received, std::int64_t total) {
        if (_progress)
            _progress(received, total);
    };

    http::header_list headers = headersOf(_definition.customHeaders);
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
    requestBody.text = _definition.postData;
    http::response_body responseBody;
    if (body != nullptr)
        responseBody.data_sink = std::make_unique<LentSink>(*body);
    _done = std::move(done);
    const krel::string method(methodText(_definition.method));
    _running = _client->start(method, _definition.url, headers, requestBody, responseBody,
                              [this](http::client& c) { requestFinished(c); });
    return _running;
}

void RequestAgent::requestFinished(http::client& client) {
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
