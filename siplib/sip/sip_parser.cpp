#include "sip/sip_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "sip/sip_error.h"

namespace Sip {

void parsed_message_queue::push(parsed_message&& m) {
    if (_count == _ring.size()) {
        // Unroll the ring into a larger array so that the order survives growth.
        krel::array<parsed_message> grown;
        grown.reserve(std::max(4, _ring.size() * 2));
        for (std::int32_t i = 0; i < _count; ++i)
            grown.push_back(std::move(_ring[(_head + i) % _ring.size()]));
        grown.resize(grown.capacity());
        _ring = std::move(grown);
        _head = 0;
    }
    _ring[(_head + _count) % _ring.size()] = std::move(m);
    ++_count;
}

parsed_message parsed_message_queue::pop() {
    parsed_message m = std::move(_ring[_head]);
    _head = (_head + 1) % _ring.size();
    --_count;
    return m;
}

void parsed_message_queue::clear() {
    _ring = krel::array<parsed_message>();
    _head = 0;
    _count = 0;
}

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

std::int32_t find_char(text_ref t, std::int32_t from, char c) noexcept {
    if (from >= t.size())
        return -1;
    const void* hit = std::memchr(t.data() + from, c, static_cast<std::size_t>(t.size() - from));
    return hit ? static_cast<std::int32_t>(static_cast<const char*>(hit) - t.data()) : -1;
}

// Header lines that give the body length, long or compact ("l") form; the start line does not count.
std::int32_t content_length_lines(const krel::array<krel::string>& lines) noexcept {
    std::int32_t n = 0;
    for (std::int32_t i = 1; i < lines.size(); ++i) {
        const text_ref line = lines[i].view();
        const std::int32_t colon = find_char(line, 0, ':');
        if (colon >= 0 && find_header(trim(line.sub(0, colon))).node == std::string_view("Content-Length"))
            ++n;
    }
    return n;
}

} // namespace

void parser::reset() {
    _state = state::header;
    _have_current = false;
    _current = parsed_message();
    _body_length = 0;
    _header_bytes = 0;
    _errors = krel::error_stack();
}

void parser::fail(parsed_message_queue& queue, text_ref rest, const char* note) {
    _errors.push(sip_error::make(sip_error::protocol_violation), KREL_LOCATION, note);
    _state = state::failed;
    _current.body.assign(rest);
    _current.message = krel::auto_ptr<tree>();
    queue.push(std::move(_current));
    _current = parsed_message();
    _have_current = false;
}

namespace {

// The messages a thread parses live about as long as each other (until they are handled), so their
// nodes, lists and values share blocks instead of taking a hundred heap blocks each.
krel::xml::node_pool& message_pool() {
    thread_local krel::xml::node_pool pool;
    return pool;
}

} // namespace

void parser::finish(parsed_message_queue& queue) {
    const krel::xml::node_pool::scope pooled(message_pool());
    tree& root = *_current.message;
    child_add(root, known<"Body">()).data = krel::xml::value_text(_current.body.view());
    tree& via_list = const_cast<tree&>(child(child(root, "Headers"), "Via-List"));
    const std::int32_t top = via_list.find_node_index("Via");
    if (top >= 0) {
        tree& params = child_add(via_list.nodes[top], known<"Params">());
        krel::xml::attribute* received = params.attributes.find("received");
        if (received && received->value.size() >= 1 && received->value[0] == '[' &&
            received->value[received->value.size() - 1] == ']') {
            const text_ref v = received->value.view();
            received->value = krel::xml::value_text(v.sub(1, v.size() - 2));
        }
    }
    queue.push(std::move(_current));
    _current = parsed_message();
    _have_current = false;
    _state = state::header;
    _body_length = 0;
    _header_bytes = 0;
}

bool parser::consume(parsed_message_queue& queue, text_ref bytes) {
    std::int32_t at = 0;
    while (at < bytes.size() && _state != state::failed) {
        if (!_have_current) {
            _current = parsed_message();
            // Typical messages carry a dozen or two header lines; one allocation up front saves the
            // array's step-by-step growth.
            _current.lines.reserve(24);
            _current.lines.push_back(krel::string());
            _have_current = true;
            _header_bytes = 0;
        }
        if (_state == state::header) {
            // Up to and including the next LF; a line ends only at CR LF, a lone LF stays in the line.
            const std::int32_t lf = find_char(bytes, at, '\n');
            const std::int32_t end = lf < 0 ? bytes.size() : lf + 1;
            krel::string& line = _current.lines.back();
            line.append(bytes.sub(at, end - at));
            _header_bytes += end - at;
            at = end;
            if (line.size() > _limits.line || _header_bytes > _limits.header_block) {
                fail(queue, bytes.sub(at), "Received oversized message.");
                break;
            }
            if (line.size() < 2 || line[line.size() - 1] != '\n' || line[line.size() - 2] != '\r')
                continue;
            line.erase_back(2);
            krel::array<krel::string>& lines = _current.lines;
            if (!line.empty() && is_space(line[0])) {
                if (lines.size() > 1) {
                    krel::string folded = std::move(lines.back());
                    lines.pop_back();
                    lines.back().append(folded.view());
                    if (lines.back().size() > _limits.line) {
                        fail(queue, bytes.sub(at), "Received oversized message.");
                        break;
                    }
                } else {
                    std::int32_t b = 0;
                    while (b < line.size() && is_space(line[b]))
                        ++b;
                    krel::string stripped(line.view().sub(b));
                    line = std::move(stripped);
                }
            }
            if (!lines.back().empty()) {
                lines.push_back(krel::string());
                continue;
            }
            if (lines.size() == 1) {
                // Empty lines before a start line (CR LF keep-alives on a stream) are not part of any
                // message, so they do not count against the header block.
                _header_bytes = 0;
                continue;
            }
            parse_header(_current);
            if (!_current.message) {
                fail(queue, bytes.sub(at), "Received ill-formed message.");
                break;
            }
            // On a stream the body length decides where the next message starts; with two lengths a
            // proxy on the way may have framed the stream by the other one, so nothing after this
            // header block can be trusted (RFC 4475 section 3.3.9). A datagram ends where it ends;
            // there the message check refuses the message instead.
            if (_framing == framing::stream && content_length_lines(_current.lines) > 1) {
                fail(queue, bytes.sub(at), "Received message with more than one Content-Length.");
                break;
            }
            const tree& length = child(child(*_current.message, "Headers"), "Content-Length");
            if (&length == &tree::null_tree()) {
                _body_length = _framing == framing::stream ? 0 : bytes.size() - at;
            } else {
                std::int64_t n = 0;
                krel::array_const_ref<char> rest;
                if (!krel::parse_decimal_integer(n, 0, 2147483647, length.data.view(), &rest) || !rest.empty()) {
                    fail(queue, bytes.sub(at), "Received ill-formed message.");
                    break;
                }
                _body_length = n;
            }
            if (_body_length > _limits.body) {
                fail(queue, bytes.sub(at), "Received oversized message.");
                break;
            }
            _state = state::body;
            if (_body_length == 0) {
                finish(queue);
                if (_framing == framing::datagram)
                    at = bytes.size();
            }
            continue;
        }
        // Body.
        const std::int64_t wanted = _body_length - _current.body.size();
        const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(wanted, bytes.size() - at));
        _current.body.append(bytes.sub(at, n));
        at += n;
        if (_current.body.size() == _body_length) {
            finish(queue);
            // Octets after a datagram's message are discarded (RFC 3261 section 18.3): they are not a
            // second message, whatever they look like.
            if (_framing == framing::datagram)
                at = bytes.size();
        }
    }
    // A body of 0 bytes completes without input.
    if (_state == state::body && _have_current && _current.body.size() == _body_length)
        finish(queue);
    return _state != state::failed;
}

void parser::parse_header(parsed_message& message) {
    const krel::xml::node_pool::scope pooled(message_pool());
    const krel::array<krel::string>& lines = message.lines;
    const text_ref first = lines.empty() ? text_ref() : lines[0].view();
    const bool response = first.size() >= 3 && first[0] == 'S' && first[1] == 'I' && first[2] == 'P';
    krel::auto_ptr<tree> root(new tree(response ? known<"Response">().shared() : known<"Request">().shared()));
    // A lone CR or LF stays inside a line (only CR LF ends one), but other stacks end the line there: a
    // start line or header line carrying one means two different things to two readers, so it is refused
    // rather than stored and echoed (RFC 3261 section 7 ends every line with CR LF).
    const auto has_line_break = [](text_ref t) noexcept {
        return find_char(t, 0, '\n') >= 0 || find_char(t, 0, '\r') >= 0;
    };
    const bool ok =
        !has_line_break(first) && (response ? parse_status_line(*root, first) : parse_request_line(*root, first));
    if (!ok) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            if (response) {
                s.message("krel::network::sip::layer::message::parser::parse_header\nFailed to parse status line.");
                s.add_field("Status Line", first);
            } else {
                s.message("krel::network::sip::layer::message::parser::parse_header\nFailed to parse request line.");
                s.add_field("Request Line", first);
            }
        }
        message.message = krel::auto_ptr<tree>();
        return;
    }
    tree& headers = child_add(*root, known<"Headers">());
    // Most lines make one node, so one list block of that size spares the list its steps of growth.
    headers.nodes.reserve(lines.size());
    for (std::int32_t i = 1; i < lines.size(); ++i) {
        const text_ref line = lines[i].view();
        const std::int32_t colon = find_char(line, 0, ':');
        if (colon < 0 || has_line_break(line))
            continue;
        const text_ref name = trim(line.sub(0, colon));
        const text_ref value = trim(line.sub(colon + 1));
        const header_row& row = find_header(name);
        // A known header's parser gets the table's own spelling (equal but for case), which makes its
        // own look-up of the name a comparison of addresses.
        if (!row.parser(headers, row.name.empty() ? name : text_ref(row.name), value)) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::sip::layer::message::parser::parse_header\nFailed to parse header.");
                krel::string masked;
                mask_credentials(masked, line);
                s.add_field("Header", masked.view());
            }
        }
    }
    message.message = std::move(root);
}

bool parser::parse_request_line(tree& root, text_ref line) {
    const std::int32_t a = find_char(line, 0, ' ');
    if (a < 0)
        return false;
    const std::int32_t b = find_char(line, a + 1, ' ');
    if (b < 0)
        return false;
    set_attribute(root, known<"method">(), line.sub(0, a));
    set_attribute(root, known<"uri">(), line.sub(a + 1, b - a - 1));
    set_attribute(root, known<"version">(), line.sub(b + 1));
    return true;
}

bool parser::parse_status_line(tree& root, text_ref line) {
    if (line.size() < 4 || line[0] != 'S' || line[1] != 'I' || line[2] != 'P' || line[3] != '/')
        return false;
    const std::int32_t a = find_char(line, 0, ' ');
    if (a < 0 || a + 4 >= line.size() + 0 || line.size() < a + 5)
        return false;
    if (!is_digit(line[a + 1]) || !is_digit(line[a + 2]) || !is_digit(line[a + 3]) || line[a + 4] != ' ')
        return false;
    set_attribute(root, known<"version">(), line.sub(0, a));
    set_attribute(root, known<"code">(), line.sub(a + 1, 3));
    const text_ref phrase = line.sub(a + 5);
    krel::string decoded;
    decoded.reserve(phrase.size());
    for (std::int32_t i = 0; i < phrase.size(); ++i) {
        if (phrase[i] == '%' && i + 2 < phrase.size() && hex_value(phrase[i + 1]) >= 0 && hex_value(phrase[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(phrase[i + 1]) * 16 + hex_value(phrase[i + 2])));
            i += 2;
        } else {
            decoded.push_back(phrase[i]);
        }
    }
    set_attribute(root, known<"phrase">(), decoded.view());
    return true;
}

} // namespace Sip
