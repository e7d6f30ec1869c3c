// The HTTP client's options and the sending half of its client2 engine: the request head prepared
// from the options, the caller's headers, the cookie jar and the body size; its wire and log forms;
// and the plan of a redirect. Connections, timers and the engine's states stay with the engine.
//
// The log form masks credentials ("Authorization" values show their scheme word only, Cookie values
// are asterisks, URL passwords ":********").
//
// Plain values and functions; one thread at a time.
#pragma once

#include <cstdint>

#include "krel_callback.h"
#include "krel_error.h"
#include "krel_net_http_auth.h"
#include "krel_net_http_cookies.h"
#include "krel_net_http_headers.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_url.h"

#include <memory>

namespace krel::network::http {

// The per-connection part of the options. The stream-socket parameters of the communicator join it
// with the socket factory.
struct request_description {
    address local_address;
    address proxy_address;   // plain-http requests go through it when set and use_proxy is true
    bool use_proxy = true;
    bool proxy_fallback = false; // a failed proxy connection is tried once more directly
    header_list default_headers;
    callback<void(array_const_ref<char> host, std::uint16_t port)> on_connecting;
    callback<void(std::int64_t sent, std::int64_t total)> on_upload_progress;
    callback<void()> on_response_header;
    callback<void(std::int64_t received, std::int64_t total)> on_download_progress;
    std::int32_t inactivity_timeout_ms = 30000; // 0: none
    bool accept_compressed = true;

    // Back to the defaults above.
    void reset();
};

struct client_options : request_description {
    std::int32_t max_redirects = 0;
    bool redirect_302_to_get = true;
    client_credentials credentials;
    // Milliseconds of socket reading allowed in each 100-ms window (client2): a large download then
    // leaves the loop it shares with other work free for the rest of the window.
    std::int32_t receive_time_budget_ms = 50;
    // The most decoded body bytes one response may produce where the client holds them or inflates
    // them: a body collected as text (no sink), and any compressed body, sink or not, since a small
    // compressed body can inflate a thousandfold. Past it the request fails (HTTP 0 "Response body
    // too large."). 0: no limit.
    std::int64_t max_body_bytes = 64 * 1024 * 1024;
    bool expect_100_continue = true;
    bool use_legacy = false;
    bool sink_any_status = false;
};

// The engines' states.
enum class client_state : std::int32_t {
    ready = 0, // constructed or reset; start allowed
    busy = 1,  // a request is running
    done = 2,  // the last request ended with a final response; start allowed
    error = 3, // the last request failed; start refused until reset
};
// "Ready", "Busy", "Done", "Error", or "!!!".
const char* client_state_name(std::int32_t state) noexcept;

// What the caller uploads: the text, or `size` bytes of a source.
struct request_body {
    string text;
    std::unique_ptr<deserializer> data_source;
    std::int64_t size = 0; // read only with a source

    std::int64_t length() const noexcept { return data_source ? size : text.size(); }
    // Puts a source back `size` bytes before its end, for a repeated request; true without a source.
    bool rewind();
};

// Where the answer goes: into text, or written to the sink (text is then scratch space).
struct response_body {
    string text;
    std::unique_ptr<serializer> data_sink;
};

// Why start refuses a request: the first failing check of state, completion, a seekable source and
// the URL, in that order (GENERIC 2 "Bad state.", "done.is_null()", "Seekable body source
// required."; HTTP 1 with the URL text).
struct start_refusal {
    error_value error;
    string note;
};
optional<start_refusal> check_start(client_state state, bool has_completion, const request_body& body,
                                    array_const_ref<char> url_text, url& parsed);

// The next piece of the upload, at most 4096 bytes from `sent` on: one read of the source, or a copy
// of the text. False when a source gives nothing although bytes are still due.
[[nodiscard]] bool next_body_chunk(request_body& body, std::int64_t sent, string& out);

// A request head ready to be written.
struct prepared_request {
    url target;                // the URL with its defaults filled in
    string method;
    header_list headers;
    bool expect_continue = false;
};

// Fills in the URL's defaults (scheme "http", port 80 or 443, path "/") and builds the header list:
// the default headers, the caller's merged over them, "Authorization" removed when asked,
// "Accept-Encoding", "Host", "Cookie" from the jar (may be null), "Content-Length" (always) and
// "Expect: 100-continue" for a body when the options ask for it. False, with the note of the
// "Ill-Formed URL" error, for a URL without host or with a scheme other than http and https.
[[nodiscard]] bool prepare_request(prepared_request& out, string& error_note, const client_options& options,
                                   array_const_ref<char> method, const url& u, const header_list& caller_headers,
                                   std::int64_t body_size, bool drop_authorization, const cookies* jar);

// The request target: path ("/" when empty) and "?query", or the whole URL through a proxy.
string request_target(const url& u, bool via_proxy);

// "METHOD target HTTP/1.1\r\n", the headers, "\r\n".
void write_request_head(string& out, const prepared_request& r, bool via_proxy);
// The same for logs: the URL's log form and masked header values.
void write_request_head_for_log(string& out, const prepared_request& r, bool via_proxy);

// What to do with a 3xx answer.
struct redirect_plan {
    url target;               // resolved against the request's URL
    string method;            // GET after a 303 (or 302 with redirect_302_to_get) to a POST or PUT
    bool drop_body = false;   // and the Content-* headers with it
    bool other_origin = false; // scheme, host or effective port changed: credentials must not follow
};

// Whether the status is one of 301, 302, 303, 307 and 308.
bool is_redirect_status(array_const_ref<char> status) noexcept;
// The plan for a redirect to `location` from the prepared request's URL.
redirect_plan plan_redirect(const prepared_request& from, array_const_ref<char> status, array_const_ref<char> location,
                            const client_options& options);

} // namespace krel::network::http
