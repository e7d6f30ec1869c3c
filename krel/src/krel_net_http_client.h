// The handle through which HTTP users issue requests. It owns one engine and forwards the engine
// contract: start a request, receive one completion call with this handle, then read the state, the
// response, the body and the errors. Over the socket factory the options' use_legacy flag chooses the
// legacy engine (krel_net_http_legacy.h) in place of client2; over a connector client2 serves every
// request.
//
// Thread: the dispatcher's; no locks. Destroying the handle cancels a running request without its
// completion.
#pragma once

#include <memory>

#include "krel_net_http_client2.h"
#include "krel_sequence_checker.h"

namespace krel::network::http {

class client {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // The engine over a basic request (krel_net_http_legacy.h).
    class legacy;

    client(shared_ptr<message::dispatcher> dispatcher, client2_connector& connector, cookies* jar,
           const client_options& options, array_const_ref<char> log_prefix);
    client(shared_ptr<message::dispatcher> dispatcher, client2_connector& connector, const client_options& options,
           array_const_ref<char> log_prefix)
        : client(std::move(dispatcher), connector, nullptr, options, log_prefix) {}
    // Over the socket factory, which must outlive the handle.
    client(communicator2& factory, cookies* jar, const client_options& options, array_const_ref<char> log_prefix);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Re-arms the engine with the options (a running request is abandoned); state Ready.
    void set_options(const client_options& options);
    void set_cookies(cookies* jar) noexcept;
    void set_log_prefix(array_const_ref<char> prefix) {
        KREL_ASSERT_SEQUENCE(_sequence);
        _log_prefix = prefix;
    }

    // Starts a request; `done` runs once, later, with this handle. False when refused (see
    // append_errors); `done` is then never called. The bodies are taken only when the request starts.
    bool start(array_const_ref<char> method, array_const_ref<char> url_text, const header_list& headers,
               request_body& body, response_body& response_out, callback<void(client&)> done);
    // POST whose answer is collected as text.
    bool post(array_const_ref<char> url_text, request_body& body, callback<void(client&)> done,
              const header_list& headers = {});

    client_state state() const noexcept;
    const response& get_response() const noexcept;
    // The head of the response still streaming, as client2::response_head; the legacy engine hands
    // out only the finished response.
    const response& response_head() const noexcept;
    response_body& get_response_body() noexcept;
    void append_errors(error_stack& out) const;
    const url& get_url() const noexcept;
    const string& log_prefix() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _log_prefix;
    }

private:
    cookies* _cookies;
    string _log_prefix;
    response_body _post_body; // the sink-less answer body of post
    // Exactly one of the two engines.
    std::unique_ptr<client2> _engine;
    std::unique_ptr<legacy> _legacy;
    communicator2* _factory = nullptr;
};

} // namespace krel::network::http
