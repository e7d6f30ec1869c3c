// A byte-driven parser of an HTTP/1.x response head: the status line and the header fields. Every
// "WWW-Authenticate" field is split into one entry per challenge. The status line must begin with
// "HTTP/1." and a digit, then a space and a three-digit status code (RFC 9112 section 4). At the end
// of the head the framing headers are checked (RFC 9112 section 6.3): a Transfer-Encoding other than
// "chunked" or "identity", a Content-Length that is not a whole decimal number up to 4294967295,
// Content-Length values that differ, or a Content-Length beside a Transfer-Encoding other than
// "identity" make the head ill-formed; framing_conflict() tells the last two apart. A response whose
// framing cannot be trusted leaves the connection unusable, so its callers close it.
//
// The head is taken from a peer, so its size is capped (max_head_bytes, 64 KiB unless set): a head
// that grows past the cap is ill-formed and head_too_long() says why. Folded field lines (a line that
// starts with a space or tab) continue the previous field's value, joined by one space (RFC 9112
// section 5.2), so a folded line can never turn into a field name of its own.
//
// Thread: the one that runs its client; no locks.
#pragma once

#include <cstdint>

#include "krel_net_http_headers.h"

namespace krel::network::http {

class response_parser {
public:
    enum state_type : std::int32_t {
        error = 0,
        complete = 1,
        version = 2,
        status_code = 3,
        reason_phrase = 4,
        status_line_end = 5,
        line_start = 6,
        field_name = 7,
        field_value = 8,
        field_line_end = 9,
        blank_line_end = 10,
        body = 11,
        chunked_body = 12,
    };

    static constexpr std::int32_t default_max_head_bytes = 64 * 1024;

    explicit response_parser(std::int32_t max_head_bytes = default_max_head_bytes) noexcept
        : _max_head_bytes(max_head_bytes) {}

    // Hands the bytes to the parser until the head ends or fails. Returns the number of bytes taken, or
    // -1 when the parser is in the error state afterwards (also when it was before: nothing is taken).
    std::int32_t feed(array_const_ref<char> bytes);

    // The head ended and its framing holds; false again once the parser is in the error state.
    bool head_complete() const noexcept { return _head_complete; }
    // The head failed because it grew past the cap.
    bool head_too_long() const noexcept { return _head_too_long; }
    // The head failed because its Content-Length values differ, or because it has a Content-Length
    // beside a Transfer-Encoding.
    bool framing_conflict() const noexcept { return _framing_conflict; }
    std::int32_t state() const noexcept { return _state; }
    // After the head: the body length from Content-Length, 0 when there is no body (or chunked), -1
    // when the body runs until the connection closes.
    std::int64_t remaining_length() const noexcept { return _remaining; }
    const response& get() const noexcept { return _response; }

    // Exchanges the record with out, then resets.
    void take(response& out);
    void reset();

private:
    void handle(char c);
    void end_of_field();
    void end_of_head();

    std::int32_t _state = version;
    string _field_name;
    string _field_value;
    bool _field_pending = false;
    bool _skip_fold_blanks = false;
    response _response;
    std::int64_t _remaining = 0;
    bool _head_complete = false;
    bool _head_too_long = false;
    bool _framing_conflict = false;
    std::int32_t _head_bytes = 0;
    std::int32_t _max_head_bytes;
};

} // namespace krel::network::http
