// One connection of a session: carries one request at a time through its interceptor chain, asks
// the response cache, then runs the exchange on its own HTTP client, whose network connection stays
// open for the keep-alive time. It is the chain its interceptors call.
//
// Settings are applied to the client only when the option fields change, since applying them drops
// the open network connection. A request that ends early (cancelled) resets the client, so nothing
// of it can call back. Thread: the session's.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_message.h"
#include "krel_net_http_client.h"
#include "shared/H2/Caching/Cache.h"
#include "shared/H2/H2Session.h"

namespace Rurezizer::H2 {

namespace detail {
// A message over a move-only callable (responses and one-shot callbacks travel inside).
template <class F> class MoveOnlyMessage final : public krel::message {
public:
    explicit MoveOnlyMessage(F f) : _f(std::move(f)) {}
    void run() override { _f(); }

private:
    F _f;
};
template <class F> krel::auto_ptr<krel::message> moveOnlyMessage(F f) {
    return krel::auto_ptr<krel::message>(new MoveOnlyMessage<F>(std::move(f)));
}
} // namespace detail

class Session::Connection final : public Interceptors::Chain {
public:
    enum class State : std::int32_t { Idle = 0, Assigned = 1, Running = 2, Responding = 3 };

    struct Assignment {
        std::int32_t id = 0;
        krel::string label;
        krel::network::http::cookies* cookies = nullptr;
        Caching::Storage* cacheStorage = nullptr;
        std::int32_t timeout = 30000;
        krel::network::http::client_options clientOptions;
        krel::network::http::header_list headers;
        krel::array<Interceptors::InterceptorFactory> factories;
        Request request;
        Callbacks callbacks;
        Timing timing;
    };

    Connection(krel::network::communicator2& network, const Options& options, krel::message::source& sessionMessages,
               krel::callback<void()> onIdle);
    ~Connection() override;

    void assign(Assignment a);
    // The queue step: runs the first interceptor.
    void startChain();
    // Drops the request unanswered (cancellation) or after delivery.
    void finish();

    State state() const noexcept { return _state; }
    std::int32_t requestId() const noexcept { return _requestId; }
    const krel::url& url() const noexcept { return _url; }

    void proceed(const Interceptors::Interceptor* caller, krel::auto_ptr<Interceptors::RunningRequest> request,
                 Interceptors::Continuation next) override;
    void respond(const Interceptors::Interceptor* caller, krel::auto_ptr<Response> response) override;
    void restart(krel::auto_ptr<Interceptors::RunningRequest> request) override;

    // Header rules of the exchange, shared with the tests.
    static void removeHopByHopHeaders(krel::network::http::header_list& headers);
    static void removeConnectionOptionHeaders(krel::network::http::header_list& headers);
    // Microseconds the network connection may stay open after this response.
    static std::int64_t keepAliveFor(const Response& response, std::int64_t keepAliveTimeout);
    static bool isRedirectStatus(krel::array_const_ref<char> code) noexcept;

private:
    struct Entry {
        krel::auto_ptr<Interceptors::Interceptor> interceptor;
        Interceptors::Continuation continuation;
    };
    class DummyInterceptor;

    void exchange(krel::auto_ptr<Interceptors::RunningRequest> request);
    void startExchange(krel::auto_ptr<Interceptors::RunningRequest> request);
    void onResponse(krel::auto_ptr<Response> response);
    void deliver(krel::auto_ptr<Response> response);
    void onUploadProgress(std::int64_t transferred, std::int64_t total);
    void onDownloadProgress(std::int64_t transferred, std::int64_t total);
    void onHeaders();
    void onExchangeDone();
    void armIdleTimer(std::int64_t us);
    void postResponse(krel::auto_ptr<Response> response);
    void clearResponseHolder();
    krel::network::http::client_options initialSettings();
    void installClientCallbacks(krel::network::http::client_options& o);

    State _state = State::Idle;
    std::int32_t _requestId = 0;
    krel::string _label;
    krel::network::communicator2& _network;
    bool _busy = false;
    Options _options;
    std::int32_t _timeout = 30000;
    krel::network::http::client_options _clientOptions;
    krel::network::http::header_list _headers;
    krel::auto_ptr<Interceptors::RunningRequest> _waiting;
    krel::one_shot_callback<void(krel::auto_ptr<Response>)> _onResponse;
    Callbacks::ProgressCallback _onUploadProgress;
    Callbacks::ProgressCallback _onDownloadProgress;
    krel::network::http::cookies* _responseCookies = nullptr;
    bool _externalSink = false;
    std::unique_ptr<krel::serializer> _sink;
    krel::network::http::request_body _requestBody;
    krel::network::http::response_body _responseBody;
    Timing _timing;
    std::int32_t _current = -1; // index into _entries; -1: no interceptor runs
    krel::array<Entry> _entries;
    Caching::Cache _cache;
    krel::network::http::client_options _settings;
    krel::url _url;
    krel::message::holder _idleTimer;
    krel::message::source& _sessionMessages;
    krel::message::source _messages;
    krel::callback<void()> _onIdle;
    // Declared last: destroyed first, abandoning any exchange before the state it reports into.
    std::unique_ptr<krel::network::http::client> _client;
};

} // namespace Rurezizer::H2
