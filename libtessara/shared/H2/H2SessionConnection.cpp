/*
 * Takes one request at a time down a chain of interceptors, through the cache or an HTTP exchange,
 * and back up to the caller's callback. Control goes from `assign` to `startChain`, down through
 * `proceed` to `exchange`, and returns through `onResponse` and `respond` to `deliver`, which
 * posts the callback and then `finish`. `_current` marks the position in the chain in both
 * directions, and `_busy` tells `finish` whether the client was cut off. `assign` has to run
 * before `startChain`, because it creates the waiting request and at least one entry. The free
 * functions at the top read the header values that decide how long the network connection stays
 * open.
 */
#include "shared/H2/H2SessionConnection.h"

#include <limits>

#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "krel_mime.h"
#include "krel_time.h"
#include "krel_time_format.h"

namespace Rurezizer::H2 {

namespace http = krel::network::http;

namespace {

std::int64_t nowUs() { return krel::time::now().value; }

// Writes into a sink the connection owns, so the caller's sink survives the client's reset.
class ForwardingSerializer final : public krel::serializer {
public:
    // Holds only a reference, so the target sink must stay alive for as long as the client may
    // write. `as_seekable` returns null whatever the target can do, so the client sees a sink that
    // can only be written forward.
    explicit ForwardingSerializer(krel::serializer& target) : _target(target) {}
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override { return _target.write(bytes); }
    krel::optional<std::int64_t> remaining_size() override { return _target.remaining_size(); }
    krel::seekable* as_seekable() override { return nullptr; }

private:
    krel::serializer& _target;
};

// `startExchange` uses this to decide whether the client needs `set_options`. Credentials count
// too, so a request with another user name or password does not run under the previous request's
// settings.
bool sameFields(const http::client_options& a, const http::client_options& b) {
    return a.max_redirects == b.max_redirects && a.redirect_302_to_get == b.redirect_302_to_get &&
           a.credentials.auth_methods == b.credentials.auth_methods &&
           a.credentials.user_name.view() == b.credentials.user_name.view() &&
           a.credentials.password.view() == b.credentials.password.view() &&
           a.receive_time_budget_ms == b.receive_time_budget_ms && a.max_body_bytes == b.max_body_bytes &&
           a.expect_100_continue == b.expect_100_continue && a.use_legacy == b.use_legacy &&
           a.sink_any_status == b.sink_any_status;
}

// Comma-separated tokens, trimmed; `each` returns false to stop.
template <class F> void forEachToken(krel::array_const_ref<char> value, F&& each) {
    std::int32_t start = 0;
    // The loop runs one step past the last character so that the final token is reported without a
    // comma after it. "keep-alive, X-Trace" gives "keep-alive" and "X-Trace"; an empty value gives
    // one empty token, which callbacks have to expect.
    for (std::int32_t i = 0; i <= value.size(); ++i)
        if (i == value.size() || value[i] == ',') {
            if (!each(krel::trim_left(krel::trim_right(value.sub(start, i - start)))))
                return;
            start = i + 1;
        }
}

// Both members are views into the parsed text, so a directive must not outlive the string it came
// from.
struct Directive {
    krel::array_const_ref<char> name;
    krel::array_const_ref<char> value;
};

// Directives split at "," outside double quotes (a backslash escapes inside them), each at its
// first "=". False when a directive has no name.
bool parseDirectives(krel::array_const_ref<char> text, krel::array<Directive>& out) {
    // "timeout=5, max=100" gives {timeout, 5} and {max, 100}. An empty text or a trailing comma
    // makes a piece without a name and so returns false; `out` then still holds the directives
    // found before it.
    std::int32_t start = 0;
    bool quoted = false;
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            const char c = text[i];
            if (quoted && c == '\\') {
                ++i;
                continue;
            }
            if (c == '"')
                quoted = !quoted;
            // Only a comma outside quotes ends a piece. The end of the text ends one in any case,
            // even inside an unclosed quote.
            if (quoted || c != ',')
                continue;
        }
        const auto piece = text.sub(start, i - start);
        start = i + 1;
        // Without a "=" this stops at the end of the piece: the whole piece becomes the name and
        // the value stays empty. Later "=" signs belong to the value.
        std::int32_t eq = 0;
        while (eq < piece.size() && piece[eq] != '=')
            ++eq;
        Directive d{krel::trim_left(krel::trim_right(piece.sub(0, eq))),
                    eq < piece.size() ? krel::trim_left(krel::trim_right(piece.sub(eq + 1))) : krel::array_const_ref<char>()};
        if (d.name.empty())
            return false;
        out.push_back(d);
    }
    return true;
}

// Returns the microseconds to keep the connection, given the response's "Connection" value. Zero
// means close; our own limit is the answer when the server agrees to keep-alive but names no
// usable time.
std::int64_t keepAliveFromHeaders(krel::array_const_ref<char> connection, const http::header_list& headers,
                                  std::int64_t keepAliveTimeout) {
    if (krel::equals_nocase(connection, "close"))
        return 0;
    bool keepAlive = false;
    forEachToken(connection, [&](krel::array_const_ref<char> token) {
        // The result is that of the last token looked at, so the search must stop at the first
        // match or a later token would turn it back to false.
        keepAlive = krel::equals_nocase(token, "keep-alive");
        return !keepAlive;
    });
    if (!keepAlive)
        return 0;
    const krel::string* directives = http::find_value_nocase(headers, "Keep-Alive");
    krel::array<Directive> list;
    // A "Keep-Alive" header that fails to parse counts as absent, so a partly filled list is not
    // used.
    if (!directives || !parseDirectives(*directives, list))
        return keepAliveTimeout;
    for (const Directive& d : list)
        if (d.name == krel::array_const_ref<char>("timeout")) {
            // The value must be a whole number of seconds with nothing after it; "5s" or "-1"
            // falls back to our limit. The range of 32 bits also keeps the later multiplication by
            // 1,000,000 well inside 64 bits.
            std::int64_t seconds = 0;
            krel::array_const_ref<char> rest;
            if (!d.value.empty() &&
                krel::parse_decimal_integer(seconds, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), d.value, &rest) &&
                rest.empty() && seconds >= 0) {
                // The server may shorten our idle time but not stretch it: an idle connection it asks
                // us to hold for days is a resource it would hold of ours.
                const std::int64_t asked = seconds * 1'000'000;
                // With a limit of 60,000,000, "timeout=5" gives 5,000,000 and "timeout=600" gives
                // 60,000,000.
                return keepAliveTimeout > 0 && asked > keepAliveTimeout ? keepAliveTimeout : asked;
            }
            return keepAliveTimeout;
        }
    return keepAliveTimeout;
}

} // namespace

// Passes the request down and the response up unchanged. It fills the chain when no factory
// produced an interceptor, so the code that starts at entry 0 needs no special case.
class Session::Connection::DummyInterceptor final : public Interceptors::Interceptor {
public:
    void intercept(krel::auto_ptr<Interceptors::RunningRequest> request, Interceptors::Chain* chain) override {
        chain->proceed(this, std::move(request),
                       Interceptors::Continuation([chain](const Interceptor* self, krel::auto_ptr<Response> r) {
                           chain->respond(self, std::move(r));
                       }));
    }
};

Session::Connection::Connection(krel::network::communicator2& network, const Options& options,
                                krel::message::source& sessionMessages, krel::callback<void()> onIdle)
    : _network(network),
      _options(options),
      _cache(options),
      _idleTimer(network.dispatcher()),
      _sessionMessages(sessionMessages),
      _messages(network.dispatcher()),
      _onIdle(std::move(onIdle)) {
    // The client is built from the same settings that are remembered here, so `startExchange` can
    // compare a first request with what the client really has.
    _settings = initialSettings();
    _client = std::make_unique<http::client>(network, nullptr, _settings, "");
}

Session::Connection::~Connection() {
    // The client goes first so that nothing it has posted can reach the members below.
    _client.reset();
    // Posted steps such as `restart` and `finish` capture this object and must not run once it is
    // gone.
    _messages.cancel_all();
    _idleTimer.reset();
}

http::client_options Session::Connection::initialSettings() {
    http::client_options o;
    // `startExchange` sets these three values again for each request, so a request with otherwise
    // default options matches `_settings` and leaves the client as it is.
    o.accept_compressed = true;
    o.use_legacy = false;
    o.sink_any_status = true;
    installClientCallbacks(o);
    return o;
}

// Callbacks are part of the options, so each set of options handed to the client has to pass
// through here first; one without them would silence progress and header reports.
void Session::Connection::installClientCallbacks(http::client_options& o) {
    o.on_upload_progress = [this](std::int64_t sent, std::int64_t total) { onUploadProgress(sent, total); };
    o.on_response_header = [this] { onHeaders(); };
    o.on_download_progress = [this](std::int64_t received, std::int64_t total) { onDownloadProgress(received, total); };
}

// Loads the request without running any interceptor; that is left to `startChain`.
void Session::Connection::assign(Assignment a) {
    _state = State::Assigned;
    // A fragment is not sent to servers. It is cleared before the address is copied to `_url` and
    // before the request is moved into `_waiting`, so both copies lack it.
    a.request.url.fragment.clear();
    _requestId = a.id;
    _label = std::move(a.label);
    krel::append_instance_tag(_label, "H2", reinterpret_cast<std::uintptr_t>(this));
    _client->set_log_prefix(_label);
    // Kept after a normal `finish`, so that an idle connection still shows which server its open
    // network connection leads to.
    _url = a.request.url;
    _cache.prepare(a.cacheStorage, _label);
    _timeout = a.timeout;
    _clientOptions = std::move(a.clientOptions);
    _headers = std::move(a.headers);
    removeHopByHopHeaders(_headers);
    _waiting = krel::auto_ptr<Interceptors::RunningRequest>(new Interceptors::RunningRequest());
    _waiting->request = std::move(a.request);
    _waiting->label = _label;
    _waiting->timing = std::move(a.timing);
    _waiting->cookieJar = a.cookies;
    _onResponse = std::move(a.callbacks.onResponse);
    _onUploadProgress = std::move(a.callbacks.onUploadProgress);
    _onDownloadProgress = std::move(a.callbacks.onDownloadProgress);
    // The order of the factories is the order in which interceptors see the request; responses
    // pass them in reverse. A factory may return nothing and is then left out.
    for (auto& factory : a.factories)
        if (auto interceptor = factory())
            _entries.push_back(Entry{std::move(interceptor), {}});
    if (_entries.empty())
        _entries.push_back(Entry{krel::auto_ptr<Interceptors::Interceptor>(new DummyInterceptor()), {}});
}

// Gives `_waiting` away, so it can run only once per `assign`.
void Session::Connection::startChain() {
    _state = State::Running;
    _waiting->timing.scheduled = nowUs();
    _current = 0;
    _entries[0].interceptor->intercept(std::move(_waiting), this);
}

void Session::Connection::proceed(const Interceptors::Interceptor*, krel::auto_ptr<Interceptors::RunningRequest> request,
                                  Interceptors::Continuation next) {
    // The continuation is filed under the interceptor at `_current`, not under the caller passed
    // in. With two entries, the first stores its own at 0 and the second is run at 1; when that
    // one proceeds, its continuation goes to 1 and the exchange begins.
    if (_current >= 0 && _current < _entries.size())
        _entries[_current].continuation = std::move(next);
    if (_current + 1 < _entries.size()) {
        ++_current;
        _entries[_current].interceptor->intercept(std::move(request), this);
        return;
    }
    exchange(std::move(request));
}

// Climbs one interceptor per call: the continuation it runs must call `respond` again to move the
// response further up. An interceptor that answers by itself at index 1 starts the climb at 0, so
// its own continuation is not involved.
void Session::Connection::respond(const Interceptors::Interceptor*, krel::auto_ptr<Response> response) {
    _state = State::Responding;
    while (_current > 0) {
        --_current;
        Entry& entry = _entries[_current];
        if (entry.continuation) {
            // Moved out before the call, so it runs once and the slot is free if the interceptor
            // proceeds again from inside it.
            Interceptors::Continuation next = std::move(entry.continuation);
            next(entry.interceptor.get(), std::move(response));
            return;
        }
        // An entry without a continuation never proceeded past itself; skip it on the way up.
    }
    _current = -1;
    deliver(std::move(response));
}

// Sends a request through the whole chain again. It is posted because the caller may be running
// inside the client's completion callback, which should return before a new exchange starts;
// `finish` cancels the message if the request ends first.
void Session::Connection::restart(krel::auto_ptr<Interceptors::RunningRequest> request) {
    _state = State::Running;
    _current = 0;
    _messages.post(detail::moveOnlyMessage([this, r = std::move(request)]() mutable {
        _entries[0].interceptor->intercept(std::move(r), this);
    }));
}

void Session::Connection::onResponse(krel::auto_ptr<Response> response) {
    _state = State::Responding;
    // One past the last entry, so that `respond` steps down to the last interceptor first. With
    // two entries the order is 2, then 1, then 0, then `deliver`.
    _current = _entries.size();
    respond(nullptr, std::move(response));
}

// Used for answers found while the request is still on its way down: the interceptors' `intercept`
// calls return before their continuations run.
void Session::Connection::postResponse(krel::auto_ptr<Response> response) {
    _messages.post(detail::moveOnlyMessage(
        [this, r = std::move(response)]() mutable { onResponse(std::move(r)); }));
}

// Also drops the timing, and `onHeaders` takes an empty list of exchanges to mean that none is
// under way.
void Session::Connection::clearResponseHolder() {
    _responseCookies = nullptr;
    _externalSink = false;
    _sink.reset();
    _responseBody = http::response_body();
    _requestBody = http::request_body();
    _timing = Timing();
}

void Session::Connection::exchange(krel::auto_ptr<Interceptors::RunningRequest> running) {
    _state = State::Responding;
    _current = -1;
    Request& request = running->request;
    // The content type is the body's own: it replaces whatever "Content-Type" the caller set, so the
    // server never sees two that disagree.
    if (!request.contentType.type.empty() || !request.contentType.subtype.empty()) {
        krel::string text;
        request.contentType.append_to(text);
        http::set_nocase(request.headers, "Content-Type", text);
    }
    // Connection-wide headers only fill gaps: `find_key_nocase` gives the list's size when the
    // name is missing, and a header set by the request wins.
    for (const auto& h : _headers)
        if (http::find_key_nocase(request.headers, h.first) == request.headers.size())
            request.headers.push_back(h);
    if (_options.addDateHeader)
        http::set_nocase(request.headers, "Date", krel::time::format_rfc1123(krel::time::utc_now_calendar()));
    // Done after the merge so that the caller's own "Connection" or "Keep-Alive" cannot get
    // through; `startExchange` then adds the ones that match our keep-alive setting.
    removeHopByHopHeaders(request.headers);

    clearResponseHolder();
    // The cache answers with the request's own sink, or puts its copying sink in front of it.
    if (auto cached = _cache.lookup(*running)) {
        removeConnectionOptionHeaders(cached->headers);
        removeHopByHopHeaders(cached->headers);
        postResponse(std::move(cached));
        return;
    }
    // Read only after the cache lookup, which may have exchanged the sink.
    if (request.responseSink) {
        _sink = std::move(request.responseSink);
        _externalSink = true;
    }
    startExchange(std::move(running));
}

void Session::Connection::startExchange(krel::auto_ptr<Interceptors::RunningRequest> running) {
    // The timer would call `set_options` on the client in the middle of the new exchange.
    _idleTimer.reset();
    Request& request = running->request;
    if (_options.keepAliveTimeout != 0) {
        request.headers.push_back({krel::string("Connection"), krel::string("keep-alive")});
        krel::string value;
        // The option is in microseconds and the header in whole seconds: 60,000,000 becomes
        // "timeout=60", and anything under a second becomes 0.
        krel::format(value, "timeout=%{}", static_cast<std::int32_t>(_options.keepAliveTimeout / 1'000'000));
        request.headers.push_back({krel::string("Keep-Alive"), std::move(value)});
    } else {
        request.headers.push_back({krel::string("Connection"), krel::string("close")});
    }

    // A field overrides the connection's value only when it differs from the library default. A
    // request that asks for exactly the default therefore keeps the connection's value.
    const http::client_options builtIn;
    const http::client_options& asked = request.settings.clientOptions;
    http::client_options next = _clientOptions;
    if (asked.max_redirects != builtIn.max_redirects)
        next.max_redirects = asked.max_redirects;
    if (asked.redirect_302_to_get != builtIn.redirect_302_to_get)
        next.redirect_302_to_get = asked.redirect_302_to_get;
    if (asked.receive_time_budget_ms != builtIn.receive_time_budget_ms)
        next.receive_time_budget_ms = asked.receive_time_budget_ms;
    if (asked.expect_100_continue != builtIn.expect_100_continue)
        next.expect_100_continue = asked.expect_100_continue;
    // User name and password are taken over together with the rest of the credentials, never mixed
    // with those of the connection.
    if (!asked.credentials.user_name.empty() || !asked.credentials.password.empty())
        next.credentials = asked.credentials;
    static_cast<http::request_description&>(next).reset();
    next.inactivity_timeout_ms = request.settings.timeout != 30000 ? request.settings.timeout : _timeout;
    next.accept_compressed = true;
    next.use_legacy = false;
    next.sink_any_status = true;
    // `_clientOptions` came from the session without these callbacks, so they are installed before
    // the options can reach the client.
    installClientCallbacks(next);
    // A client left in its error state refuses to start until it is re-armed.
    if (!sameFields(next, _settings) || _client->state() == http::client_state::error) {
        _client->set_options(next);
        _settings = std::move(next);
    }

    _client->set_cookies(running->cookieJar);
    _responseCookies = running->cookieJar;
    _timing = running->timing;
    // The new entry goes to the end of the list, where `onHeaders` and `onExchangeDone` fill in
    // the remaining times through `back()`.
    _timing.exchanges.push_back(Timing::Exchange{nowUs(), 0, 0});
    _busy = true;

    if (request.bodySource) {
        const auto size = request.bodySource->remaining_size();
        _requestBody.size = size ? *size : 0;
        _requestBody.data_source = std::move(request.bodySource);
    }
    if (_externalSink)
        _responseBody.data_sink = std::make_unique<ForwardingSerializer>(*_sink);
    krel::string urlText;
    krel::url::to_string(urlText, request.url);
    const bool started = _client->start(krel::array_const_ref<char>(Request::methodName(request.method)), urlText,
                                        request.headers, _requestBody, _responseBody,
                                        krel::callback<void(http::client&)>([this](http::client&) { onExchangeDone(); }));
    if (!started) {
        // No completion is awaited after a refused start, so the error response is made here. It
        // still climbs the chain, and the interceptors see it like any other failure.
        _busy = false;
        krel::auto_ptr<Response> response(new Response());
        response->label = _label;
        response->timing = _timing;
        _client->append_errors(response->errors);
        postResponse(std::move(response));
    }
}

namespace {
// The caller may release the request from inside its own progress callback, which clears the
// connection's copy: the callback runs from a local and goes back only while its request lasts.
void report(Callbacks::ProgressCallback& slot, const std::int32_t& requestId, std::int64_t transferred,
            std::int64_t total) {
    Callbacks::ProgressCallback running = std::move(slot);
    const std::int32_t id = requestId;
    // A negative total means that the size is unknown, and the callback then gets an empty value
    // in place of the numbers.
    running(total < 0 ? krel::optional<Callbacks::Progress>()
                      : krel::optional<Callbacks::Progress>(Callbacks::Progress{transferred, total}));
    // `requestId` refers to the connection's live field. If request 7 is released inside the
    // callback, `finish` sets the field to 0, the comparison fails and the callback is dropped
    // with the local.
    if (requestId == id && !slot)
        slot = std::move(running);
}
} // namespace

void Session::Connection::onUploadProgress(std::int64_t transferred, std::int64_t total) {
    if (_onUploadProgress)
        report(_onUploadProgress, _requestId, transferred, total);
}

void Session::Connection::onDownloadProgress(std::int64_t transferred, std::int64_t total) {
    // The client hands out the response head only when the exchange ends, so an empty status here
    // is the final response still streaming; a known redirect status is skipped.
    const krel::string& code = _client->get_response().status_code;
    if (_onDownloadProgress && !isRedirectStatus(code))
        report(_onDownloadProgress, _requestId, transferred, total);
}

void Session::Connection::onHeaders() {
    // The finished response is handed out only at the end; the body streams under this head.
    const http::response& r = _client->response_head();
    // Heads of redirects are passed over, so the recorded time and the head given to the cache
    // belong to the final response.
    if (isRedirectStatus(r.status_code) || _timing.exchanges.empty())
        return;
    _timing.exchanges.back().headersAt = nowUs();
    // A copy is stripped, since `onExchangeDone` still needs the "Connection" and "Keep-Alive"
    // fields of the client's own head.
    http::header_list headers = r.headers;
    removeConnectionOptionHeaders(headers);
    removeHopByHopHeaders(headers);
    _cache.onResponseHead(StatusLine{r.version, r.status_code, r.reason}, headers);
}

void Session::Connection::onExchangeDone() {
    // Cleared before the response climbs, so that the later `finish` sees a completed exchange and
    // keeps the network connection.
    _busy = false;
    if (!_timing.exchanges.empty())
        _timing.exchanges.back().end = nowUs();
    krel::auto_ptr<Response> response(new Response());
    response->label = _label;
    response->timing = _timing;
    const bool failed = _client->state() == http::client_state::error;
    if (failed) {
        _client->append_errors(response->errors);
        // A failed client refuses every later start; re-arming it also drops its connection.
        _client->set_options(_settings);
        // After a failure the caller's sink is destroyed here and not handed back with the
        // response.
        _sink.reset();
    } else {
        const http::response& r = _client->get_response();
        response->statusLine = StatusLine{r.version, r.status_code, r.reason};
        response->headers = r.headers;
        response->cookieJar = _responseCookies;
        if (_externalSink) {
            response->body.sunk = 1;
            // Ownership returns to the caller through the response. The sink object itself does
            // not move, so the forwarding serializer's reference stays valid until the body is
            // cleared below.
            response->body.sink = std::move(_sink);
        } else {
            const krel::string& text = _client->get_response_body().text;
            response->body.bytes = krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
                reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        }
    }
    // The response has taken its timing, cookies and sink by now; clearing earlier would lose
    // them.
    clearResponseHolder();
    // Has to come before the headers are stripped, because the keep-alive time is read from
    // "Connection" and "Keep-Alive". A failed exchange gets 0.
    armIdleTimer(failed ? 0 : keepAliveFor(*response, _options.keepAliveTimeout));
    removeConnectionOptionHeaders(response->headers);
    removeHopByHopHeaders(response->headers);
    _cache.onResponseDone(*response);
    onResponse(std::move(response));
}

// Closing works by setting the same settings again, which drops the open network connection. A
// time of 0 still goes through the message loop, so the client is not reset from inside its own
// callback.
void Session::Connection::armIdleTimer(std::int64_t us) {
    _idleTimer.reset();
    _idleTimer = krel::make_message([this] { _client->set_options(_settings); });
    _idleTimer.post_delayed(us);
}

void Session::Connection::deliver(krel::auto_ptr<Response> response) {
    response->timing.finish = nowUs();
    // The callback and the response travel inside a message of the session, so they no longer
    // depend on this connection, and `finish` can clear it without losing the answer.
    if (_onResponse)
        _sessionMessages.post(detail::moveOnlyMessage(
            [callback = std::move(_onResponse), r = std::move(response)]() mutable { callback(std::move(r)); }));
    // Posted because an interceptor's continuation may still be on the stack, and `finish`
    // destroys the interceptors.
    _messages.post(krel::make_message([this] { finish(); }));
}

void Session::Connection::finish() {
    _requestId = 0;
    _timeout = 30000;
    _clientOptions = http::client_options();
    _headers.clear();
    _waiting.reset();
    _onResponse = {};
    _onUploadProgress = {};
    _onDownloadProgress = {};
    clearResponseHolder();
    _current = -1;
    // Interceptors may hold state that refers to the request; they go with it, the last first.
    while (!_entries.empty())
        _entries.erase_back(1);
    // Removes a pending restart, response or second `finish` of this request, which would
    // otherwise act on the next one.
    _messages.cancel_all();
    // The usual way out: no exchange is open, so the client, its network connection, the idle
    // timer and `_url` are left for the next request.
    if (!_busy && _client->state() != http::client_state::busy) {
        _state = State::Idle;
        // Comes last, with the state already Idle and the request's fields cleared, so that the
        // connection can be given a new request from inside the call.
        _onIdle();
        return;
    }
    // Cut off mid-exchange: only a reset client is sure never to report into the next request.
    _busy = false;
    _settings = http::client_options();
    _settings.accept_compressed = false;
    // `startExchange` always asks for true here, so the next comparison in `sameFields` fails and
    // the full settings are applied again.
    _settings.sink_any_status = false;
    installClientCallbacks(_settings);
    // The network connection is dropped below, so this connection must no longer look like one
    // that is open to that server.
    _url = krel::url();
    _idleTimer.reset();
    _client->set_options(_settings);
    _state = State::Idle;
    _onIdle();
}

// These fields concern a single network hop and say nothing to the other end. Where both cleanups
// are used, this one comes second, because it deletes the "Connection" field that names the
// others.
void Session::Connection::removeHopByHopHeaders(http::header_list& headers) {
    for (const char* name : {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer", "Upgrade",
                             "Proxy-Authorization", "Proxy-Authenticate"})
        http::remove_all_nocase(headers, krel::array_const_ref<char>(name));
}

void Session::Connection::removeConnectionOptionHeaders(http::header_list& headers) {
    // The option list may be spread over several "Connection" fields (servers add their own
    // "keep-alive" beside a configured one): every field counts.
    krel::array<krel::string> tokens;
    // "Connection: keep-alive, X-Trace" removes the fields "Keep-Alive" and "X-Trace". The names
    // are copied first and removed after the loop, since removal changes the list being walked and
    // frees the text the tokens point into.
    for (const auto& h : headers)
        if (krel::equals_nocase(h.first, "Connection"))
            forEachToken(h.second, [&](krel::array_const_ref<char> token) {
                // "close" is an option and not a field name, and "Connection" itself is left for
                // `removeHopByHopHeaders`.
                if (!token.empty() && !krel::equals_nocase(token, "close") && !krel::equals_nocase(token, "Connection"))
                    tokens.push_back(krel::string(token));
                return true;
            });
    for (const auto& token : tokens)
        http::remove_all_nocase(headers, token);
}

// Without a "Connection" field the version decides: with a limit of 60,000,000, HTTP/1.1 gives
// 60,000,000 and HTTP/1.0 gives 0. Errors and other version texts give 0.
std::int64_t Session::Connection::keepAliveFor(const Response& response, std::int64_t keepAliveTimeout) {
    if (!response.errors.empty())
        return 0;
    const krel::string* connection = http::find_value_nocase(response.headers, "Connection");
    const auto& version = response.statusLine.version;
    if (version.view() == krel::array_const_ref<char>("HTTP/1.0"))
        return connection ? keepAliveFromHeaders(*connection, response.headers, keepAliveTimeout) : 0;
    if (version.view() == krel::array_const_ref<char>("HTTP/1.1"))
        return connection ? keepAliveFromHeaders(*connection, response.headers, keepAliveTimeout) : keepAliveTimeout;
    return 0;
}

// Codes such as "300" and "304" are not in the list and count as final responses, and so does an
// empty code, which `onDownloadProgress` relies on.
bool Session::Connection::isRedirectStatus(krel::array_const_ref<char> code) noexcept {
    for (const char* redirect : {"301", "302", "303", "307", "308"})
        if (code == krel::array_const_ref<char>(redirect))
            return true;
    return false;
}

} // namespace Rurezizer::H2
