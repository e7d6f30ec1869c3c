#include "krel_net_http_client.h"

#include <utility>

namespace krel::network::http {

client::client(shared_ptr<message::dispatcher> dispatcher, client2_connector& connector, cookies* jar,
               const client_options& options, array_const_ref<char> log_prefix)
    : _cookies(jar), _log_prefix(log_prefix),
      _engine(std::make_unique<client2>(std::move(dispatcher), connector, options, jar)) {}

void client::set_options(const client_options& options) { _engine->reset(options); }

void client::set_cookies(cookies* jar) noexcept {
    _cookies = jar;
    _engine->set_cookies(jar);
}

bool client::start(array_const_ref<char> method, array_const_ref<char> url_text, const header_list& headers,
                   request_body& body, response_body& response_out, callback<void(client&)> done) {
    // The completion is bound now and checked when it runs: an empty callback is a programming error
    // there, as it would be for any caller.
    auto message = make_message([this, done = std::move(done)] { done(*this); });
    return _engine->start(method, url_text, headers, body, response_out, std::move(message));
}

bool client::post(array_const_ref<char> url_text, request_body& body, callback<void(client&)> done,
                  const header_list& headers) {
    _post_body = response_body();
    return start("POST", url_text, headers, body, _post_body, std::move(done));
}

} // namespace krel::network::http
