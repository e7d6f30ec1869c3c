/*
 * Takes a response head off the front of a receive buffer and turns its codings into a chain of
 * body decoders. read_head() finds the blank line, has _parser check the bytes, erases them and,
 * for a final head, calls build_stack(), which fills _stack from the wire side upwards. run() then
 * drives the stack from the bottom and progress() reports on it. Because build_stack() appends at
 * _count, reset() must come between one final head and the next.
 */
#include "krel_net_http_response_reader.h"

#include "krel_integer_text.h"
#include "krel_net_http_error.h"

namespace krel::network::http {

namespace {

// Gives the index of the first CR of the ending sequence, so the head is four bytes longer than
// the result: "HTTP/1.1 200 OK\r\n\r\n" gives 15 and a head of 19 bytes.
std::int32_t find_head_end(array_const_ref<char> text) noexcept {
    for (std::int32_t i = 0; i + 3 < text.size(); ++i)
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n')
            return i;
    return -1;
}

// Calls f for every comma-separated token of every header of that name, trimmed, empty ones skipped.
template <class F> void for_each_token(const header_list& headers, array_const_ref<char> name, F&& f) {
    for (std::int32_t i = find_key_nocase(headers, name); i < headers.size(); i = find_key_nocase(headers, name, i + 1)) {
        const array_const_ref<char> value = headers[i].second;
        std::int32_t begin = 0;
        // k runs one past the last index so that the end of the value closes the final token as a
        // comma would. For "gzip, chunked" the tokens close at k = 4 and k = 13.
        for (std::int32_t k = 0; k <= value.size(); ++k) {
            if (k < value.size() && value[k] != ',')
                continue;
            const array_const_ref<char> token = trimmed(value.sub(begin, k - begin));
            if (!token.empty())
                f(token);
            begin = k + 1;
        }
    }
}

bool is_compression(array_const_ref<char> token) noexcept {
    return equals_nocase(token, "deflate") || equals_nocase(token, "gzip") || equals_nocase(token, "x-gzip");
}

string joined_values(const header_list& headers, array_const_ref<char> name) {
    string out(name);
    out.append(array_const_ref<char>(": "));
    bool first = true;
    for (std::int32_t i = find_key_nocase(headers, name); i < headers.size(); i = find_key_nocase(headers, name, i + 1)) {
        if (!first)
            out.append(array_const_ref<char>(", "));
        out.append(headers[i].second.view());
        first = false;
    }
    return out;
}

} // namespace

response_reader::head_result response_reader::read_head(body_buffer& io, array_const_ref<char> method) {
    const std::int32_t end = find_head_end(io.data);
    // An end beyond max_head implies a buffer longer than max_head, so the size test below catches
    // that case too.
    if (end < 0 || end > max_head) {
        if (io.data.size() > max_head) {
            _sink->set_state_error(error::make(error::protocol_violation), location::current(),
                                   "HTTP response header too long.");
            return failed;
        }
        if (io.end_of_stream) {
            _sink->set_state_error(error::make(error::protocol_violation), location::current(),
                                   "Unexpected end of stream.");
            return failed;
        }
        return need_more;
    }
    _parser.reset();
    // end + 4 takes in the blank line that completes the head. At most max_head + 4 bytes get
    // here, the cap _parser was built with.
    const std::int32_t taken = _parser.feed(io.data.view().sub(0, end + 4));
    if (taken < 0 || !_parser.head_complete()) {
        _sink->set_state_error(error::make(error::protocol_violation), location::current(),
                               _parser.framing_conflict() ? "Ill-formed or conflicting Content-Length header value(s)."
                                                          : "Ill-formed HTTP response header.");
        return failed;
    }
    io.data.erase(0, end + 4);
    const string& status = _parser.get().status_code;
    if (!status.empty() && status[0] == '1') {
        // The status must be saved before the reset, since it refers into the parser's own record.
        _informational = status;
        _parser.reset();
        return informational;
    }
    return build_stack(io, method) ? final_head : failed;
}

bool response_reader::build_stack(body_buffer& io, array_const_ref<char> method) {
    const response& r = _parser.get();
    bool chunked = false, transfer_compressed = false, content_compressed = false, bad = false;
    // Tokens stand in the order the codings were applied, so chunked has to be last: "gzip,
    // chunked" passes this loop, while "chunked, gzip" or a second compression sets bad.
    for_each_token(r.headers, "Transfer-Encoding", [&](array_const_ref<char> token) {
        if (equals_nocase(token, "identity"))
            return;
        if (chunked) // nothing may follow chunked
            bad = true;
        else if (equals_nocase(token, "chunked"))
            chunked = true;
        else if (is_compression(token) && !transfer_compressed)
            transfer_compressed = true;
        else
            bad = true;
    });
    if (bad) {
        _sink->set_state_error(error::make(error::unsupported_transfer_encoding), location::current(),
                               joined_values(r.headers, "Transfer-Encoding"));
        return false;
    }
    for_each_token(r.headers, "Content-Encoding", [&](array_const_ref<char> token) {
        if (equals_nocase(token, "identity"))
            return;
        if (is_compression(token) && !content_compressed)
            content_compressed = true;
        else
            bad = true;
    });
    if (bad) {
        _sink->set_state_error(error::make(error::unsupported_transfer_encoding), location::current(),
                               joined_values(r.headers, "Content-Encoding"));
        return false;
    }
    std::int64_t length = body_decoder::unknown_length;
    if (!response_has_no_body(method, r.status_code)) {
        bool found = false;
        for (std::int32_t i = find_key_nocase(r.headers, "Content-Length"); i < r.headers.size();
             i = find_key_nocase(r.headers, "Content-Length", i + 1)) {
            std::uint64_t value = 0;
            array_const_ref<char> rest;
            const array_const_ref<char> text = r.headers[i].second;
            // Looks at the first character only, to refuse a sign or blank; the test of rest
            // refuses anything after the number. Repeated fields must agree: 12 and 12 pass, 12
            // and 13 do not.
            const bool digits_only = !text.empty() && text[0] >= '0' && text[0] <= '9';
            if (!digits_only || !parse_decimal_unsigned(value, 0, 0x7FFFFFFFFFFFFFFEULL, text, &rest) || !rest.empty() ||
                (found && static_cast<std::int64_t>(value) != length)) {
                _sink->set_state_error(error::make(error::protocol_violation), location::current(),
                                       "Ill-formed or conflicting Content-Length header value(s).");
                return false;
            }
            found = true;
            length = static_cast<std::int64_t>(value);
        }
    }
    // input is what the next decoder reads: the connection's buffer at first, then the output of
    // the decoder pushed last. The pushes below undo the codings from the outside in.
    body_buffer* input = &io;
    auto push = [&](std::unique_ptr<body_decoder> d) {
        input = &d->output();
        _stack[_count++] = std::move(d);
    };
    if (chunked)
        push(std::make_unique<decoder_chunked>(*_sink, *input, method, r));
    // Content-Length counts bytes on the wire, so a decoder that reads another decoder's output
    // gets unknown_length instead.
    if (transfer_compressed)
        push(std::make_unique<decoder_deflate>(*_sink, *input, method, r, chunked ? body_decoder::unknown_length : length,
                                               _max_inflated));
    if (content_compressed)
        push(std::make_unique<decoder_deflate>(*_sink, *input, method, r,
                                               chunked || transfer_compressed ? body_decoder::unknown_length : length,
                                               _max_inflated));
    if (_count == 0) {
        _close_delimited = length == body_decoder::unknown_length && !response_has_no_body(method, r.status_code);
        push(std::make_unique<decoder_identity>(*_sink, *input, method, r, length));
    }
    return true;
}

std::int32_t response_reader::run() {
    std::int32_t state = body_decoder::more_input_needed;
    for (std::int32_t i = 0; i < _count; ++i) {
        // state is still the result of the decoder below, which must have left something for this
        // one to work on.
        if (i > 0 && state != body_decoder::new_output_data && state != body_decoder::finished)
            break;
        state = _stack[i]->process();
        if (state == body_decoder::more_input_needed || state == body_decoder::failed)
            break;
    }
    return state;
}

pair<std::int64_t, std::int64_t> response_reader::progress() const noexcept {
    pair<std::int64_t, std::int64_t> current{0, -1};
    for (std::int32_t i = 0; i < _count; ++i) {
        const auto p = _stack[i]->progress();
        // A later pair replaces the current one unless that would lose a known total: (50, 200)
        // followed by (80, -1) stays (50, 200).
        if (current.second < 0 || p.second >= 0)
            current = p;
    }
    return current;
}

// _max_inflated is a setting and survives. The decoders go from the bottom up, so an upper one's
// destructor must not touch the buffer below it.
void response_reader::reset() {
    for (auto& d : _stack)
        d.reset();
    _count = 0;
    _close_delimited = false;
    _parser.reset();
    _informational.clear();
}

// "close" wins when both tokens are present, and the flags gather over all Connection fields.
bool connection_must_close(const response& r) noexcept {
    bool close = false, keep_alive = false;
    for_each_token(r.headers, "Connection", [&](array_const_ref<char> token) {
        close = close || equals_nocase(token, "close");
        keep_alive = keep_alive || equals_nocase(token, "keep-alive");
    });
    return close || (equals_nocase(r.version, "HTTP/1.0") && !keep_alive);
}

} // namespace krel::network::http
