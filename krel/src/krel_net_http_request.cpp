/*
 * Turns a caller's request into the bytes of an HTTP/1.1 head and decides how a redirect changes
 * it, without touching a socket. check_start accepts or refuses the request and parses its URL;
 * prepare_request then completes URL and headers into a prepared_request, which the head writers
 * and plan_redirect take as input. next_body_chunk supplies the upload piece by piece, while its
 * caller keeps the count of bytes sent. A body source is read forward, so rewind has to run before
 * the same body is sent again.
 */
#include "krel_net_http_request.h"

#include <string>
#include <utility>

#include "krel_net_http_error.h"

namespace krel::network::http {

namespace {

// Makes an omitted port and a written default compare equal: https without a port and https with
// 443 both give 443. The result may refer to u.port, so u must outlive it.
array_const_ref<char> effective_port(const url& u) noexcept {
    if (!u.port.empty())
        return u.port;
    return equals_nocase(u.scheme, "https") ? array_const_ref<char>("443") : array_const_ref<char>("80");
}

} // namespace

void request_description::reset() { *this = request_description(); }

const char* client_state_name(std::int32_t state) noexcept {
    static const char* const names[] = {"Ready", "Busy", "Done", "Error"};
    // The range check guards the table lookup, so a new state needs its name at the matching index
    // and a higher bound here.
    return state >= 0 && state < 4 ? names[state] : "!!!";
}

bool request_body::rewind() {
    if (!data_source)
        return true;
    seekable* s = data_source->as_seekable();
    if (!s)
        return false;
    // The upload is the last size bytes of the source, so its start is counted from the end: with
    // 100 bytes and a size of 30, reading resumes at offset 70.
    s->seek_from_end(-size);
    return true;
}

optional<start_refusal> check_start(client_state state, bool has_completion, const request_body& body,
                                    array_const_ref<char> url_text, url& parsed) {
    const error_value refused = generic_error::make(generic_error::precondition_violation);
    if (state != client_state::ready && state != client_state::done)
        return start_refusal{refused, "Bad state."};
    if (!has_completion)
        return start_refusal{refused, "done.is_null()"};
    if (body.data_source && !body.data_source->as_seekable())
        return start_refusal{refused, "Seekable body source required."};
    // Parsing comes last, so the earlier refusals leave parsed untouched.
    if (!parsed.parse(url_text))
        return start_refusal{error::make(error::ill_formed_url), string(url_text)};
    return {};
}

bool next_body_chunk(request_body& body, std::int64_t sent, string& out) {
    const std::int64_t left = body.length() - sent;
    // Clamped to 0 through 4096: for a 10000-byte body, sent values of 0, 4096 and 8192 give 4096,
    // 4096 and 1808 bytes. At 10000 the piece is empty and the result still true, meaning nothing
    // is left.
    const std::int32_t n = static_cast<std::int32_t>(left < 4096 ? (left > 0 ? left : 0) : 4096);
    out.clear();
    if (n == 0)
        return true;
    if (!body.data_source) {
        out.append(body.text.view().sub(static_cast<std::int32_t>(sent), n));
        return true;
    }
    out.resize(n);
    // A read may bring fewer bytes than asked, so out shrinks to what arrived and the caller must
    // advance sent by that size. With a source, sent only limits the amount; the position is the
    // source's own.
    const std::int32_t r = body.data_source->read(array_ref<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), n));
    out.resize(r > 0 ? r : 0);
    return r >= 1;
}

bool prepare_request(prepared_request& out, string& error_note, const client_options& options,
                     array_const_ref<char> method, const url& u, const header_list& caller_headers,
                     std::int64_t body_size, bool drop_authorization, const cookies* jar) {
    // The defaults go into a copy, and out is assigned only after the last check, so a false
    // return leaves it unchanged.
    url target = u;
    if (target.host.empty()) {
        error_note = "Missing host part.";
        return false;
    }
    if (target.scheme.empty())
        target.scheme = "http";
    if (equals_nocase(target.scheme, "http")) {
        if (target.port.empty())
            target.port = "80";
    } else if (equals_nocase(target.scheme, "https")) {
        if (target.port.empty())
            target.port = "443";
    } else {
        error_note = "Unsupported scheme.";
        return false;
    }
    if (target.path.empty())
        target.path = "/";

    header_list headers = options.default_headers;
    merge_nocase(headers, caller_headers);
    // Removed after the merge, so that a value from the default headers goes as well as one from
    // the caller.
    if (drop_authorization)
        remove_all_nocase(headers, "Authorization");
    if (options.accept_compressed)
        set_nocase(headers, "Accept-Encoding", "gzip, deflate");
    string host(target.host);
    const bool https = equals_nocase(target.scheme, "https");
    // Host carries the port unless it is the default of this very scheme: http on 80 sends the
    // bare host, http on 443 adds ":443".
    if (!((https && target.port.view() == array_const_ref<char>("443")) ||
          (!https && target.port.view() == array_const_ref<char>("80")))) {
        host.push_back(':');
        host.append(target.port.view());
    }
    set_nocase(headers, "Host", host);
    if (jar) {
        string cookie;
        // The jar is asked with the completed target, so a URL without a path is looked up as "/".
        // An empty answer leaves a Cookie header from the caller in place.
        jar->cookie_header(cookie, target.scheme, target.host, target.path);
        if (!cookie.empty())
            set_nocase(headers, "Cookie", cookie);
    }
    const std::string length = std::to_string(body_size);
    set_nocase(headers, "Content-Length", std::string_view(length));
    const bool expect = body_size > 0 && options.expect_100_continue;
    if (expect)
        set_nocase(headers, "Expect", "100-continue");

    out.target = std::move(target);
    out.method = method;
    out.headers = std::move(headers);
    out.expect_continue = expect;
    return true;
}

string request_target(const url& u, bool via_proxy) {
    string out;
    if (via_proxy)
        return std::move(url::to_string(out, u));
    out.append(u.path.empty() ? array_const_ref<char>("/") : u.path.view());
    if (!u.query_text.empty()) {
        out.push_back('?');
        out.append(u.query_text.view());
    }
    return out;
}

namespace {

void write_head(string& out, const prepared_request& r, array_const_ref<char> target, bool masked) {
    out.append(r.method.view());
    out.push_back(' ');
    out.append(target);
    out.append(array_const_ref<char>(" HTTP/1.1\r\n"));
    if (masked)
        write_masked(out, r.headers, "\r\n");
    else
        write_text(out, r.headers, "\r\n");
    // This empty line ends the head; without it the peer would go on waiting for header lines.
    out.append(array_const_ref<char>("\r\n"));
}

} // namespace

void write_request_head(string& out, const prepared_request& r, bool via_proxy) {
    write_head(out, r, request_target(r.target, via_proxy), false);
}

void write_request_head_for_log(string& out, const prepared_request& r, bool via_proxy) {
    string target;
    if (via_proxy) {
        url::to_log_string(target, r.target);
    } else {
        // A URL holding only path and query gives the log the same short target as the wire, yet
        // still passes through to_log_string.
        url path_only;
        path_only.path = r.target.path.empty() ? string("/") : r.target.path;
        path_only.query_text = r.target.query_text;
        url::to_log_string(target, path_only);
    }
    write_head(out, r, target, true);
}

bool is_redirect_status(array_const_ref<char> status) noexcept {
    // The list is exact, not a test for a leading 3: 300 and 304 give false.
    for (const char* s : {"301", "302", "303", "307", "308"})
        if (status == array_const_ref<char>(s))
            return true;
    return false;
}

redirect_plan plan_redirect(const prepared_request& from, array_const_ref<char> status, array_const_ref<char> location,
                            const client_options& options) {
    redirect_plan plan;
    plan.target.assign(url::split(location));
    // Resolved before the origin comparison, because a relative location such as "/login" has no
    // scheme or host of its own and would look like another origin.
    plan.target.resolve(from.target);
    plan.other_origin = !equals_nocase(plan.target.scheme, from.target.scheme) ||
                        !equals_nocase(plan.target.host, from.target.host) ||
                        effective_port(plan.target) != effective_port(from.target);
    const bool post_or_put = equals_nocase(from.method, "POST") || equals_nocase(from.method, "PUT");
    // A POST answered with 303 becomes a GET without its body. 301, 307 and 308 repeat method and
    // body, and a DELETE keeps its method even after 303.
    const bool to_get = post_or_put && (status == array_const_ref<char>("303") ||
                                        (status == array_const_ref<char>("302") && options.redirect_302_to_get));
    plan.method = to_get ? string("GET") : from.method;
    plan.drop_body = to_get;
    return plan;
}

} // namespace krel::network::http
