#include "krel_net_http_body_decoders.h"

#include <algorithm>
#include <utility>

#include "krel_net_http_error.h"
#include "krel_zlib.h"

namespace krel::network::http {

std::int32_t find_crlf(array_const_ref<char> text) noexcept {
    for (std::int32_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\r' && text[i + 1] == '\n')
            return i;
    return -1;
}

static bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool parse_chunk_size(array_const_ref<char> text, std::uint32_t& out) noexcept {
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_hex_digit(c))
            return false;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFULL)
            return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

namespace {

bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    static constexpr char others[] = "!#$%&'*+-.^_`|~";
    for (std::size_t k = 0; k + 1 < sizeof others; ++k)
        if (c == others[k])
            return true;
    return false;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

} // namespace

bool parse_chunk_line(array_const_ref<char> line, std::uint32_t& size) noexcept {
    std::int32_t i = 0;
    while (i < line.size() && is_hex_digit(line[i]))
        ++i;
    if (!parse_chunk_size(line.sub(0, i), size))
        return false;
    const auto skip_blanks = [&] {
        while (i < line.size() && is_blank(line[i]))
            ++i;
    };
    const auto token = [&] {
        const std::int32_t begin = i;
        while (i < line.size() && is_tchar(line[i]))
            ++i;
        return i > begin;
    };
    while (i < line.size()) {
        skip_blanks();
        if (i == line.size() || line[i] != ';')
            return false;
        ++i;
        skip_blanks();
        if (!token())
            return false;
        const std::int32_t after_name = i;
        skip_blanks();
        if (i == line.size() || line[i] != '=') {
            i = after_name;
            continue;
        }
        ++i;
        skip_blanks();
        if (i < line.size() && line[i] == '"') {
            // quoted-string: qdtext or quoted-pair up to the closing quote; controls but HTAB refused.
            for (++i;; ++i) {
                if (i == line.size())
                    return false;
                const unsigned char c = static_cast<unsigned char>(line[i]);
                if (c == '"')
                    break;
                if (c == '\\') {
                    if (++i == line.size())
                        return false;
                    const unsigned char e = static_cast<unsigned char>(line[i]);
                    if (e < 0x20 ? e != '\t' : e == 0x7F)
                        return false;
                } else if (c < 0x20 ? c != '\t' : c == 0x7F) {
                    return false;
                }
            }
            ++i;
        } else if (!token()) {
            return false;
        }
    }
    return true;
}

namespace {

void append_bytes(string& out, array_const_ref<char> bytes) { out.append(bytes); }

// A line longer than max_line fails however its bytes arrive: at its line end, or as soon as the
// bytes waiting can no longer end within the limit (1024 bytes and a CR may still end in time).
bool line_too_long(array_const_ref<char> rest, std::int32_t end) noexcept {
    constexpr std::int32_t max_line = decoder_chunked::max_line;
    if (end >= 0)
        return end > max_line;
    return rest.size() > max_line + 1 || (rest.size() == max_line + 1 && rest[max_line] != '\r');
}

} // namespace

const char* body_decoder::state_name(std::int32_t state) noexcept {
    switch (state) {
    case more_input_needed:
        return "More Input Data Needed";
    case new_output_data:
        return "New Output Data";
    case finished:
        return "Finished";
    case failed:
        return "Error";
    default:
        return "!!!";
    }
}

bool response_has_no_body(array_const_ref<char> method, array_const_ref<char> status_code) noexcept {
    return equals_nocase(method, "HEAD") || (!status_code.empty() && status_code[0] == '1') ||
           status_code == array_const_ref<char>("204") || status_code == array_const_ref<char>("304");
}

// --- identity ---

decoder_identity::decoder_identity(decoder_error_sink& sink, body_buffer& input, array_const_ref<char> method,
                                   const response& head, std::int64_t length)
    : _sink(sink), _input(&input) {
    if (response_has_no_body(method, head.status_code))
        length = 0;
    _expected = _remaining = length;
    if (length == 0) {
        _state = finished;
        _output.end_of_stream = true;
    }
}

pair<std::int64_t, std::int64_t> decoder_identity::progress() const noexcept {
    return {_delivered, _expected == unknown_length ? -1 : _expected};
}

std::int32_t decoder_identity::process() {
    if (_state == finished || _state == failed)
        return _state;
    const std::int32_t before = _output.data.size();
    const std::int64_t n = _input->data.size();
    if (n > 0) {
        if (_remaining != unknown_length && _remaining < n) {
            const std::int32_t take = static_cast<std::int32_t>(_remaining);
            append_bytes(_output.data, _input->data.view().sub(0, take));
            _input->data.erase(0, take);
            _delivered += take;
            _remaining = 0;
        } else {
            _delivered += n;
            if (_remaining != unknown_length)
                _remaining -= n;
            if (_output.data.empty()) {
                std::swap(_output.data, _input->data);
            } else {
                append_bytes(_output.data, _input->data.view());
                _input->data.clear();
            }
        }
    }
    const bool ended = _remaining == unknown_length ? _input->end_of_stream : _remaining == 0;
    _output.end_of_stream = ended;
    if (ended)
        return _state = finished;
    if (_input->end_of_stream) {
        _sink.set_state_error(error::make(error::protocol_violation), location::current(),
                              "Unexpected end of stream.");
        return _state = failed;
    }
    return _state = _output.data.size() != before ? new_output_data : more_input_needed;
}

// --- deflate ---

decoder_deflate::decoder_deflate(decoder_error_sink& sink, body_buffer& input, array_const_ref<char> method,
                                 const response& head, std::int64_t length, std::int64_t max_output)
    : _sink(sink), _input(&input), _max_output(max_output), _zlib(std::make_unique<zlib::inflater>()) {
    if (response_has_no_body(method, head.status_code))
        length = 0;
    _expected = _remaining = length;
    if (length == 0) {
        _state = finished;
        _output.end_of_stream = true;
    }
}

decoder_deflate::~decoder_deflate() = default;

pair<std::int64_t, std::int64_t> decoder_deflate::progress() const noexcept {
    return {_consumed, _expected == unknown_length ? -1 : _expected};
}

std::int32_t decoder_deflate::fail(const error_value& e, const location& where, array_const_ref<char> note) {
    _sink.set_state_error(e, where, note);
    return _state = failed;
}

std::int32_t decoder_deflate::process() {
    if (_state == finished || _state == failed)
        return _state;
    const std::int32_t before = _output.data.size();
    const std::int32_t n = _input->data.size();
    if (n > 0 && _zlib->state() == zlib::inflater::ready) {
        // Only the bytes the announced length allows: a following response must never reach the inflater.
        const std::int32_t offer =
            _remaining == unknown_length ? n : static_cast<std::int32_t>(std::min<std::int64_t>(n, _remaining));
        array_const_ref<unsigned char> in(reinterpret_cast<const unsigned char*>(_input->data.data()), offer);
        // Output room in steps, so a stream that inflates without bound is stopped at the limit
        // instead of first filling memory.
        constexpr std::int32_t step = 64 * 1024;
        bool too_large = false;
        while (_zlib->state() == zlib::inflater::ready) {
            const std::int32_t old_size = _output.data.size();
            _output.data.resize(old_size + step);
            array_ref<unsigned char> room(reinterpret_cast<unsigned char*>(_output.data.data()) + old_size, step);
            (void)_zlib->process(room, in);
            const std::int32_t made = step - room.size();
            _output.data.resize(old_size + made);
            _inflated += made;
            if (_inflated > _max_output) {
                too_large = true;
                break;
            }
            // Room left over means the input is used up (or the stream ended).
            if (room.size() > 0)
                break;
        }
        const std::int32_t used = offer - in.size();
        _input->data.erase(0, used);
        _consumed += used;
        if (_remaining != unknown_length)
            _remaining -= used;
        if (too_large)
            return fail(error::make(error::protocol_violation), location::current(), body_too_large);
    }
    const char* bad_stream = "Bad deflate or gzip stream or incorrect Content-Length header value.";
    switch (_zlib->state()) {
    case zlib::inflater::failed:
        return fail(generic_error::make(generic_error::subcomponent_failure), location::current(), "_zlib.process()");
    case zlib::inflater::ready:
        if (_remaining == unknown_length || _input->data.size() < _remaining) {
            if (_input->end_of_stream)
                return fail(error::make(error::protocol_violation), location::current(), "Unexpected end of stream.");
            return _state = _output.data.size() != before ? new_output_data : more_input_needed;
        }
        return fail(error::make(error::protocol_violation), location::current(), bad_stream);
    default: // the stream ended
        if (_remaining == 0 || _remaining == unknown_length) {
            _output.end_of_stream = true;
            return _state = finished;
        }
        return fail(error::make(error::protocol_violation), location::current(), bad_stream);
    }
}

// --- chunked ---

decoder_chunked::decoder_chunked(decoder_error_sink& sink, body_buffer& input, array_const_ref<char> method,
                                 const response& head)
    : _sink(sink), _input(&input) {
    if (response_has_no_body(method, head.status_code)) {
        _parse = parse_finished;
        _state = finished;
        _output.end_of_stream = true;
    }
}

const char* decoder_chunked::parse_state_name(std::int32_t state) noexcept {
    static const char* const names[] = {"chunk_header", "crlf_chunk_header", "chunk_body",
                                        "trailer",      "finished",          "error"};
    return state >= 0 && state < 6 ? names[state] : "!!!";
}

std::int32_t decoder_chunked::fail(const error_value& e, const location& where, array_const_ref<char> note) {
    _parse = parse_error;
    _sink.set_state_error(e, where, note);
    return _state = failed;
}

void decoder_chunked::release_held() {
    _decoded += _held.size();
    append_bytes(_output.data, _held.view());
    _held.clear();
}

std::int32_t decoder_chunked::process() {
    if (_state == finished || _state == failed)
        return _state;
    const std::int32_t before = _output.data.size();
    string& input = _input->data;
    std::int32_t pos = 0;
    std::int32_t result = -1;
    while (result < 0) {
        const array_const_ref<char> rest = input.view().sub(pos);
        switch (_parse) {
        case chunk_header: {
            const std::int32_t end = find_crlf(rest);
            if (end < 0 || end > max_line) {
                if (line_too_long(rest, end))
                    result = fail(error::make(error::protocol_violation), location::current(), "Chunk header too long.");
                else
                    result = more_input_needed; // wait
                break;
            }
            std::uint32_t size = 0;
            if (!parse_chunk_line(rest.sub(0, end), size)) {
                result = fail(error::make(error::protocol_violation), location::current(), "Ill-formed chunk size.");
                break;
            }
            pos += end + 2;
            if (size > 0) {
                release_held();
                _chunk_left = size;
                _parse = chunk_body;
            } else {
                _parse = trailer;
            }
            break;
        }
        case chunk_body: {
            if (rest.empty()) {
                result = more_input_needed;
                break;
            }
            const std::int32_t take = static_cast<std::int32_t>(std::min<std::uint64_t>(rest.size(), _chunk_left));
            _chunk_left -= static_cast<std::uint32_t>(take);
            if (_chunk_left > 0) {
                append_bytes(_output.data, rest.sub(0, take));
                _decoded += take;
            } else {
                _held = rest.sub(0, take);
                _parse = crlf_chunk_header;
            }
            pos += take;
            break;
        }
        case crlf_chunk_header:
            if (rest.size() < 2) {
                result = more_input_needed;
                break;
            }
            if (rest[0] != '\r' || rest[1] != '\n') {
                result = fail(error::make(error::protocol_violation), location::current(), "Ill-formed chunk.");
                break;
            }
            pos += 2;
            _parse = chunk_header;
            break;
        case trailer: {
            const std::int32_t end = find_crlf(rest);
            if (end < 0 || end > max_line) {
                if (line_too_long(rest, end))
                    result = fail(error::make(error::protocol_violation), location::current(),
                                  "Chunk trailer line too long.");
                else
                    result = more_input_needed;
                break;
            }
            pos += end + 2;
            if (end == 0) {
                release_held();
                _output.end_of_stream = true;
                _parse = parse_finished;
                result = _state = finished;
            }
            break;
        }
        default:
            result = fail(generic_error::make(generic_error::precondition_violation), location::current(),
                          "Internal error.");
            break;
        }
    }
    input.erase(0, pos);
    if (_state == finished || _state == failed)
        return _state;
    // Waiting for input. An input that has ended here leaves the body incomplete, even at a chunk
    // boundary: without the zero-size chunk a cut connection looks the same.
    if (_input->end_of_stream)
        return fail(error::make(error::protocol_violation), location::current(), "Unexpected end of stream.");
    return _state = _output.data.size() != before ? new_output_data : more_input_needed;
}

} // namespace krel::network::http
