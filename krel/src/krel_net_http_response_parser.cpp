/*
 * Parses the head of an HTTP/1 response byte by byte and works out how the body after it is
 * delimited. feed drives handle, a state machine whose position survives between calls, so the
 * head may arrive in pieces of any size. Finished fields pass through end_of_field into the
 * response's headers, and the blank line calls end_of_head, which derives the body state and
 * remaining byte count from them. Those results must be read before take, which hands out the
 * response and resets the parser.
 */
#include "krel_net_http_response_parser.h"

#include "krel_net_http_auth_headers.h"

namespace krel::network::http {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A whole unsigned decimal number from 0 to 4294967295, an optional "+" in front.
bool parse_content_length(array_const_ref<char> text, std::int64_t& out) noexcept {
    std::int32_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    // Refuses both an empty text and a lone "+".
    if (i == text.size())
        return false;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i]))
            return false;
        value = value * 10 + (text[i] - '0');
        // Testing after each digit keeps value at or below 42949672959, far inside 64 bits,
        // however long the text is.
        if (value > 0xFFFFFFFFLL)
            return false;
    }
    out = value;
    return true;
}

} // namespace

std::int32_t response_parser::feed(array_const_ref<char> bytes) {
    std::int32_t taken = 0;
    // The loop stops right after the head's last byte: with a 120-byte head and 30 body bytes in
    // one buffer the result is 120, and the rest stays with the caller.
    while (taken < bytes.size() && _state >= version && !_head_complete) {
        // Tested before a byte is taken, so a head that ends exactly on the limit passes and one
        // that needs another byte fails. The count runs across calls and includes the status line.
        if (_head_bytes >= _max_head_bytes) {
            _head_too_long = true;
            _state = error;
            break;
        }
        ++_head_bytes;
        handle(bytes[taken++]);
    }
    if (_state == error) {
        // A head whose framing failed at its end (lengths that differ, a length beside a coding)
        // is no head: a caller that asks only whether it is complete must not go on to its body.
        _head_complete = false;
        // The error state lasts until reset, so later calls return -1 too.
        return -1;
    }
    return taken;
}

void response_parser::handle(char c) {
    switch (_state) {
    case version: {
        // "HTTP/1." and one digit, letter for letter: nothing else speaks this framing.
        static constexpr char prefix[] = "HTTP/1.";
        // The count of characters matched so far is the position: 0 to 6 must follow the prefix, 7
        // is the minor digit, and at 8 only a space is accepted. "HTTP/2" fails at position 5.
        const std::int32_t at = _response.version.size();
        if (at < 7 ? c == prefix[at] : at == 7 && is_digit(c))
            _response.version.push_back(c);
        else
            _state = c == ' ' && at == 8 ? status_code : error;
        return;
    }
    case status_code:
        // Exactly three digits are needed; a fourth reaches the last branch and is an error. The
        // line may end right after the code, so "HTTP/1.1 200" without a reason phrase is
        // accepted.
        if (is_digit(c) && _response.status_code.size() < 3)
            _response.status_code.push_back(c);
        else if (_response.status_code.size() != 3)
            _state = error;
        else
            _state = c == ' ' ? reason_phrase : c == '\r' ? status_line_end : c == '\n' ? line_start : error;
        return;
    case reason_phrase:
        if (c == '\r')
            _state = status_line_end;
        else if (c == '\n')
            _state = line_start;
        else
            _response.reason.push_back(c);
        return;
    case status_line_end:
        _state = c == '\n' ? line_start : error;
        return;
    // Only the first character of the next line shows whether a field is finished, since a blank
    // there continues it. The field therefore stays pending past its line end and is stored here,
    // which puts the last one into the headers before end_of_head reads them.
    case line_start:
        if ((c == ' ' || c == '\t') && _field_pending) {
            // An obsolete line folding: the value goes on after one space.
            _field_value.push_back(' ');
            _skip_fold_blanks = true;
            _state = field_value;
            return;
        }
        if (_field_pending)
            end_of_field();
        if (c == '\r') {
            _state = blank_line_end;
        } else if (c == '\n') {
            end_of_head();
        } else {
            _field_name.clear();
            _field_value.clear();
            _state = field_name;
            // This character already belongs to the name, so it is handled again in the new state;
            // the recursion goes one level deep.
            handle(c);
        }
        return;
    case field_name:
        if (c == ':')
            _state = field_value;
        else
            _field_name.push_back(c);
        return;
    case field_value:
        if (c == '\r') {
            _state = field_line_end;
        } else if (c == '\n') {
            _field_pending = true;
            _state = line_start;
        } else if (!(_skip_fold_blanks && (c == ' ' || c == '\t'))) {
            // The first other character ends the skipping: "a" continued by a line of three spaces
            // and "b" becomes "a b", and blanks after the "b" are kept.
            _skip_fold_blanks = false;
            _field_value.push_back(c);
        }
        return;
    case field_line_end:
        if (c == '\n') {
            _field_pending = true;
            _state = line_start;
        } else {
            _state = error;
        }
        return;
    case blank_line_end:
        if (c == '\n')
            end_of_head();
        else
            _state = error;
        return;
    default:
        return;
    }
}

void response_parser::end_of_field() {
    _field_pending = false;
    // Both views point into the field buffers, so the buffers may be cleared only after the header
    // is stored.
    const array_const_ref<char> name = trimmed(_field_name);
    const array_const_ref<char> value = trimmed(_field_value);
    if (equals_nocase(name, "WWW-Authenticate"))
        auth::split_challenges(name, value, _response.headers);
    else
        _response.headers.emplace_back(header{string(name), string(value)});
    _field_name.clear();
    _field_value.clear();
}

namespace {

// Every Content-Length field, each possibly a list of the same number ("5, 5", RFC 9110 section
// 8.6), must give one value: false when one does not read or two differ (conflict set).
bool content_length_of(const header_list& headers, bool& found, std::int64_t& out, bool& conflict) noexcept {
    found = false;
    for (std::int32_t i = find_key_nocase(headers, "Content-Length"); i < headers.size();
         i = find_key_nocase(headers, "Content-Length", i + 1)) {
        const array_const_ref<char> value = headers[i].second;
        std::int32_t begin = 0;
        // Runs one step past the text so that its end closes the last item as a comma would: "5,
        // 5" yields 5 at k = 1 and again at k = 4. An empty item, as after the comma in "5,", does
        // not parse and fails the head.
        for (std::int32_t k = 0; k <= value.size(); ++k) {
            if (k < value.size() && value[k] != ',')
                continue;
            std::int64_t n = 0;
            if (!parse_content_length(trimmed(value.sub(begin, k - begin)), n))
                return false;
            if (found && n != out) {
                conflict = true;
                return false;
            }
            found = true;
            out = n;
            begin = k + 1;
        }
    }
    return true;
}

} // namespace

void response_parser::end_of_head() {
    _head_complete = true;
    _state = body;
    const header_list& headers = _response.headers;
    bool has_length = false;
    std::int64_t length = 0;
    if (!content_length_of(headers, has_length, length, _framing_conflict)) {
        _state = error;
        return;
    }
    bool coded = false;
    // All Transfer-Encoding fields are looked at, so one value other than identity is enough,
    // wherever it stands.
    for (std::int32_t i = find_key_nocase(headers, "Transfer-Encoding"); i < headers.size();
         i = find_key_nocase(headers, "Transfer-Encoding", i + 1))
        coded = coded || !equals_nocase(trimmed(headers[i].second), "identity");
    if (coded && has_length) {
        // RFC 9112 section 6.3: such a response may be smuggling a second one; its framing is not
        // trusted either way.
        _framing_conflict = true;
        _state = error;
        return;
    }
    if (const string* coding = find_value_nocase(headers, "Transfer-Encoding")) {
        // Only chunked by itself is accepted; a list such as "gzip, chunked" matches neither name
        // and ends in error.
        if (equals_nocase(*coding, "chunked")) {
            _remaining = 0;
            _state = chunked_body;
            return;
        }
        if (!equals_nocase(*coding, "identity")) {
            _state = error;
            return;
        }
    }
    // A length of 0 completes the response at once; otherwise the state stays body, with the
    // number of bytes still due.
    if (has_length) {
        _remaining = length;
        if (_remaining == 0)
            _state = complete;
        return;
    }
    const string& status = _response.status_code;
    // Reached only without a declared length. These statuses then end with their head; falling
    // through would leave the response waiting for a body.
    if ((!status.empty() && status[0] == '1') || status.view() == array_const_ref<char>("204") ||
        status.view() == array_const_ref<char>("304")) {
        _remaining = 0;
        _state = complete;
        return;
    }
    // Marks a body of unknown length, which in HTTP/1.1 runs until the connection closes.
    _remaining = -1;
}

void response_parser::take(response& out) {
    // The old content of out lands in _response, where reset drops it.
    swap(_response, out);
    reset();
}

void response_parser::reset() {
    _response = response();
    _state = version;
    _field_name.clear();
    _field_value.clear();
    _field_pending = false;
    _skip_fold_blanks = false;
    _remaining = 0;
    _head_complete = false;
    _head_too_long = false;
    _framing_conflict = false;
    // The next response gets the full head limit again.
    _head_bytes = 0;
}

} // namespace krel::network::http
