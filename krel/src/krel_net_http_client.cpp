/*
 * Passes each call on to whichever of two engines the handle owns, testing the legacy pointer
 * first and falling back to client2. A constructor builds one engine, set_options may swap it when
 * the handle was built over the factory, and the cookie jar and log prefix are kept here so that a
 * swapped-in engine can be given them. A request goes through start, which wraps the user's
 * callback in a message for the engine; the state, response and errors are then read from that
 * same engine.
 */
#include "krel_net_http_client.h"

#include <utility>

#include "krel_net_http_legacy.h"

namespace krel::network::http {

// This form leaves _factory null, so set_options cannot switch engines here and use_legacy has no
// effect.
client::client(shared_ptr<message::dispatcher> dispatcher, client2_connector& connector, cookies* jar,
               const client_options& options, array_const_ref<char> log_prefix)
    : _cookies(jar), _log_prefix(log_prefix),
      _engine(std::make_unique<client2>(std::move(dispatcher), connector, options, jar)) {}

client::client(communicator2& factory, cookies* jar, const client_options& options, array_const_ref<char> log_prefix)
    : _cookies(jar), _log_prefix(log_prefix), _factory(&factory) {
    if (options.use_legacy)
        _legacy = std::make_unique<legacy>(factory, jar, options, log_prefix);
    else
        _engine = std::make_unique<client2>(factory, options, jar);
}

client::~client() = default;

void client::set_options(const client_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Over the factory the flag may switch engines; the running request is abandoned either way.
    if (_factory && options.use_legacy != static_cast<bool>(_legacy)) {
        // Both pointers are cleared before the replacement is built. That keeps one engine
        // non-null, which the other methods rely on when they dereference _engine after finding
        // _legacy null.
        _engine.reset();
        _legacy.reset();
        if (options.use_legacy)
            _legacy = std::make_unique<legacy>(*_factory, _cookies, options, _log_prefix.view());
        else
            _engine = std::make_unique<client2>(*_factory, options, _cookies);
        return;
    }
    if (_legacy)
        _legacy->reset(options);
    else
        _engine->reset(options);
}

void client::set_cookies(cookies* jar) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The jar is remembered here as well as passed on, because set_options hands _cookies to a
    // newly built engine.
    _cookies = jar;
    if (_legacy)
        _legacy->set_cookies(jar);
    else
        _engine->set_cookies(jar);
}

client_state client::state() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _legacy ? _legacy->state() : _engine->state();
}

const response& client::get_response() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _legacy ? _legacy->get_response() : _engine->get_response();
}

const response& client::response_head() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _legacy ? _legacy->get_response() : _engine->response_head();
}

response_body& client::get_response_body() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _legacy ? _legacy->get_response_body() : _engine->get_response_body();
}

void client::append_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_legacy)
        _legacy->append_errors(out);
    else
        _engine->append_errors(out);
}

const url& client::get_url() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _legacy ? _legacy->get_url() : _engine->get_url();
}

bool client::start(array_const_ref<char> method, array_const_ref<char> url_text, const header_list& headers,
                   request_body& body, response_body& response_out, callback<void(client&)> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The completion is bound now and checked when it runs: an empty callback is a programming error
    // there, as it would be for any caller.
    auto message = make_message([this, done = std::move(done)] { done(*this); });
    if (_legacy)
        return _legacy->start(method, url_text, headers, body, response_out, std::move(message));
    return _engine->start(method, url_text, headers, body, response_out, std::move(message));
}

bool client::post(array_const_ref<char> url_text, request_body& body, callback<void(client&)> done,
                  const header_list& headers) {
    // A fresh body removes text left by an earlier post and has no sink. The answer is read
    // through get_response_body, not from _post_body, which merely serves as the argument for
    // start.
    _post_body = response_body();
    return start("POST", url_text, headers, body, _post_body, std::move(done));
}

} // namespace krel::network::http
