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

void append_bytes(string& out, array_const_ref<char> bytes) { out.append(bytes); }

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
                                 const response& head, std::int64_t length)
    : _sink(sink), _input(&input), _zlib(std::make_unique<zlib::inflater>()) {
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
        array<unsigned char> produced;
        (void)_zlib->process_into(produced, in);
        const std::int32_t used = offer - in.size();
        _output.data.append(array_const_ref<char>(reinterpret_cast<const char*>(produced.data()), produced.size()));
        _input->data.erase(0, used);
        _consumed += used;
        if (_remaining != unknown_length)
            _remaining -= used;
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
            if (end < 0) {
                if (rest.size() > max_line)
                    result = fail(error::make(error::protocol_violation), location::current(), "Chunk header too long.");
                else
                    result = more_input_needed; // wait
                break;
            }
            array_const_ref<char> size_text = rest.sub(0, end);
            for (std::int32_t i = 0; i < size_text.size(); ++i)
                if (size_text[i] == ';') {
                    size_text = size_text.sub(0, i);
                    break;
                }
            std::uint32_t size = 0;
            if (!parse_chunk_size(size_text, size)) {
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
            if (end < 0) {
                if (rest.size() > max_line)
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
