/*
 * Pulls a response body off a socket and undoes its codings while the caller reads.
 * create_transfer_decoder() picks an identity or chunked decoder and may wrap it in a deflate
 * decoder, which owns it and reads compressed bytes from it. A read() gives a byte count, a
 * negative value on failure, or 0, which is_eof() splits into the end of the body and nothing to
 * read yet. In the latter case the owner passes notify_can_read() a message, which is posted when
 * another read is worth trying. Failures collect in _errors, followed by those of the layers
 * below.
 */
#include "krel_net_http_transfer_decoders.h"

#include <algorithm>
#include <utility>

#include "krel_integer_text.h"
#include "krel_net_http_body_decoders.h"
#include "krel_net_http_error.h"
#include "krel_time.h"
#include "krel_zlib.h"

namespace krel::network::http {

namespace {

bool no_body(array_const_ref<char> method, const response& head) noexcept {
    return response_has_no_body(method, head.status_code);
}

const error_value subcomponent_failure = generic_error::make(generic_error::subcomponent_failure);
const error_value protocol_error = generic_error::make(generic_error::protocol_error);

// A coding header's value, or null; "identity" counts as none.
const string* coding(const response& head, array_const_ref<char> name) noexcept {
    const string* value = find_value_nocase(head.headers, name);
    return value && !equals_nocase(*value, "identity") ? value : nullptr;
}

} // namespace

// --- base ---

transfer_decoder::transfer_decoder(shared_ptr<message::dispatcher> dispatcher, array_const_ref<char> log_tag)
    : _log_tag(log_tag), _notify(std::move(dispatcher)) {}

transfer_decoder::~transfer_decoder() = default;

// Hook for set_error(): a decoder with further sources of errors overrides it, as the deflate
// decoder does for the inflater and the decoder it wraps.
void transfer_decoder::append_errors(error_stack&) const {}

// Pushes the decoder's own entry first and the causes after it, so the stack reads from the outer
// failure to the inner one. A non-empty _errors also serves as a lasting failure flag for the
// identity and deflate reads and for arm_socket().
void transfer_decoder::set_error(const error_value& e, const location& where, array_const_ref<char> note) {
    _errors.push(e, where, note);
    error_stack sub;
    append_errors(sub);
    _errors.append(sub.entries());
}

// Keeps one message at a time: a new one takes the place of the last. The stamp has to come first,
// while m still owns the message.
void transfer_decoder::hold(auto_ptr<message> m, const location& where) {
    if (m.get())
        m->stamp_origin(where);
    _notify = std::move(m);
}

void transfer_decoder::post_held() { _notify.post(); }

// Gives -1 when the length is absent or not a plain decimal number. "+12" fails the first-digit
// test and "12x" leaves a rest, so both are handled like a missing header. The upper limit is the
// largest value the signed result can hold.
std::int64_t transfer_content_length(array_const_ref<char> method, const response& head) {
    if (no_body(method, head))
        return 0;
    const string* text = find_value_nocase(head.headers, "Content-Length");
    std::uint64_t value = 0;
    array_const_ref<char> rest;
    if (!text || text->empty() || !((*text)[0] >= '0' && (*text)[0] <= '9') ||
        !parse_decimal_unsigned(value, 0, 0x7FFFFFFFFFFFFFFFULL, *text, &rest) || !rest.empty())
        return -1;
    return static_cast<std::int64_t>(value);
}

// --- identity ---

transfer_decoder_identity::transfer_decoder_identity(shared_ptr<message::dispatcher> dispatcher,
                                                     transfer_socket& socket, array_const_ref<char> method,
                                                     const response& head, array_const_ref<char> log_tag)
    : transfer_decoder(std::move(dispatcher), log_tag), _socket(&socket),
      _content_length(transfer_content_length(method, head)), _remaining(_content_length) {
    _log_tag.append(array_const_ref<char>("Identity"));
}

// Matters only for a body that ends with the connection (_remaining < 0): there a close without
// close_notify cannot be told from a truncated body. With a known length the byte count decides.
bool transfer_decoder_identity::cut() const {
    return _remaining < 0 && _socket->disconnected() && _socket->ended_without_close_notify();
}

bool transfer_decoder_identity::is_eof() const {
    return _remaining == 0 || (_remaining < 0 && _socket->disconnected() && !cut());
}

std::int32_t transfer_decoder_identity::read(array_ref<char> out) {
    if (!_errors.empty())
        return -1;
    if (is_eof())
        return 0;
    std::int32_t r = 0;
    // cut() is asked before and after the read. A close already known skips the read and leaves r
    // at 0; one found by the read changes the answer afterwards. Both end in the error below.
    if (!cut()) {
        // n is held to the rest of the body so that bytes beyond it stay in the socket: with 10
        // remaining and room for 64, 10 are asked for.
        std::int32_t n = out.size();
        if (_remaining >= 0 && _remaining < n)
            n = static_cast<std::int32_t>(_remaining);
        r = _socket->read(array_ref<char>(out.data(), n));
        if (r > 0 && _remaining >= 0)
            _remaining -= r;
        if (r < 0)
            set_error(subcomponent_failure, location::current(), "_comm.read()");
    }
    // The read that found the close is the one to fail, so the owner never sees this body complete.
    if (r == 0 && cut()) {
        set_error(error::make(error::protocol_violation), location::current(),
                  "Unexpected end of stream without TLS close_notify.");
        return -1;
    }
    return r;
}

// Shared by the decoders that sit directly on a socket. The message is held before the socket is
// armed, because the callback posts whatever is held when it runs. At the end of the body it is
// posted at once, as no more body bytes are due. The callback captures a bare this, so the decoder
// must outlive an armed wait.
bool transfer_decoder::arm_socket(transfer_socket& socket, auto_ptr<message> m) {
    if (!_errors.empty())
        return false;
    hold(std::move(m), location::current());
    if (is_eof()) {
        post_held();
        return true;
    }
    if (!socket.notify_can_read(callback<void()>([this] { post_held(); }))) {
        set_error(subcomponent_failure, location::current(), "_comm.notify_can_read()");
        return false;
    }
    return true;
}

bool transfer_decoder_identity::notify_can_read(auto_ptr<message> m) { return arm_socket(*_socket, std::move(m)); }

// --- chunked ---

transfer_decoder_chunked2::transfer_decoder_chunked2(shared_ptr<message::dispatcher> dispatcher,
                                                     transfer_socket& socket, array_const_ref<char> method,
                                                     const response& head, array_const_ref<char> log_tag)
    : transfer_decoder(std::move(dispatcher), log_tag), _socket(&socket),
      _state(no_body(method, head) ? eof : chunk_header) {
    _log_tag.append(array_const_ref<char>("Chunked2"));
}

// The names are indexed by the state's value, so their order must follow the enumeration and the
// bound 6 must match the table.
const char* transfer_decoder_chunked2::state_name(std::int32_t state) noexcept {
    static const char* const names[] = {"error", "chunk_header", "crlf_chunk_header", "chunk_body", "trailer", "eof"};
    return state >= 0 && state < 6 ? names[state] : "!!!";
}

// Sets _state besides _errors, because this decoder's read() goes by _state alone.
void transfer_decoder_chunked2::fail(const error_value& e, const location& where, array_const_ref<char> note) {
    _state = error_state;
    set_error(e, where, note);
}

// Grows _side by 64 bytes, reads into the new part and cuts off what was not filled, so 0 or a
// failure leaves _side as it was. A read may run past the line looked for into chunk data, which
// then waits in _side.
std::int32_t transfer_decoder_chunked2::read_more() {
    const std::int32_t old = _side.size();
    _side.resize(old + 64);
    const std::int32_t r = _socket->read(array_ref<char>(_side.data() + old, 64));
    _side.resize(old + (r > 0 ? r : 0));
    if (r < 0)
        fail(subcomponent_failure, location::current(), "_comm.read()");
    return r;
}

void transfer_decoder_chunked2::nothing_arrived() {
    // A closed connection before the zero-size chunk leaves the body incomplete, at a chunk boundary
    // as much as inside a chunk.
    if (_socket->disconnected())
        fail(subcomponent_failure, location::current(), "Unexpected end of stream.");
}

// Runs the states until out is full, the body ends or the socket has nothing. With
// "5\r\nhello\r\n0\r\n\r\n" arriving whole, the size line is erased, 5 bytes are copied, the CRLF
// is erased, the zero size leads to trailer, the empty line there leads to eof, and 5 is returned.
// A failure wins over bytes placed in the same call.
std::int32_t transfer_decoder_chunked2::read(array_ref<char> out) {
    if (_state == eof || out.empty())
        return 0;
    std::int32_t placed = 0;
    while (true) {
        const std::int32_t left = out.size() - placed;
        bool wait = false;
        switch (_state) {
        case error_state:
            return -1;
        case crlf_chunk_header:
            if (_side.size() >= 2) {
                if (_side[0] != '\r' || _side[1] != '\n') {
                    fail(error::make(error::protocol_violation), location::current(), "Ill-formed chunk.");
                    continue;
                }
                _side.erase(0, 2);
                _state = chunk_header;
                continue;
            }
            // With fewer than two bytes at hand, the code below fetches more. The state stays
            // crlf_chunk_header, which forces i to -1 so that no size line is looked for yet.
            [[fallthrough]];
        case chunk_header: {
            const std::int32_t i = _state == chunk_header ? find_crlf(_side) : -1;
            if (i >= 0) {
                std::uint32_t size = 0;
                if (!parse_chunk_line(_side.view().sub(0, i), size)) {
                    fail(error::make(error::protocol_violation), location::current(), "Ill-formed chunk size.");
                    continue;
                }
                _side.erase(0, i + 2);
                if (size > 0) {
                    _chunk_left = size;
                    _state = chunk_body;
                } else {
                    _state = trailer;
                }
                break;
            }
            // Tested only when no line end was found, so _side reaches at most max_line + 64 bytes
            // before an endless size line is refused.
            if (_side.size() > max_line) {
                fail(error::make(error::protocol_violation), location::current(), "Chunk header too long.");
                continue;
            }
            const std::int32_t r = read_more();
            // If nothing_arrived() fails the decoder, wait stays false and the loop goes round
            // once more to return -1.
            if (r == 0) {
                nothing_arrived();
                wait = _state != error_state;
            }
            break;
        }
        case chunk_body:
            if (!_side.empty()) {
                // Bytes in _side came before those still in the socket, so they must be used up
                // before the branch below reads into out directly.
                const std::int32_t n = std::min<std::int64_t>({_side.size(), _chunk_left, left});
                std::copy_n(_side.data(), n, out.data() + placed);
                _side.erase(0, n);
                placed += n;
                _chunk_left -= static_cast<std::uint32_t>(n);
            } else {
                // n is at least 1, since _chunk_left is not 0 in this state and a full out has
                // already returned. So r == 0 does mean that nothing arrived.
                const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(_chunk_left, left));
                const std::int32_t r = _socket->read(array_ref<char>(out.data() + placed, n));
                if (r > 0) {
                    placed += r;
                    _chunk_left -= static_cast<std::uint32_t>(r);
                } else if (r == 0) {
                    nothing_arrived();
                    wait = _state != error_state;
                } else {
                    fail(subcomponent_failure, location::current(), "_comm.read()");
                }
            }
            // A chunk that exactly fills out returns with its CRLF and the zero-size chunk
            // unhandled, so eof is reached only in a later read.
            if (_state == chunk_body && _chunk_left == 0)
                _state = crlf_chunk_header;
            break;
        // An empty line (i == 0) ends the body. Two bytes are kept below, not one, so that a field
        // cut before its "\n" does not look empty: "abc\r" leaves "c\r", and the "\n" that follows
        // gives i = 1.
        case trailer: {
            const std::int32_t i = find_crlf(_side);
            if (i == 0) {
                _side.erase(0, 2);
                _state = eof;
                break;
            }
            if (i > 0) {
                _side.erase(0, i + 2); // trailer fields are not used
                break;
            }
            // Only the last two bytes can begin a line end, so a long trailer line never piles up.
            if (_side.size() > 2)
                _side.erase(0, _side.size() - 2);
            const std::int32_t r = read_more();
            if (r == 0) {
                nothing_arrived();
                wait = _state != error_state;
            }
            break;
        }
        default: // eof
            return placed;
        }
        if (wait || _state == eof || (_state != error_state && placed == out.size()))
            return placed;
    }
}

bool transfer_decoder_chunked2::notify_can_read(auto_ptr<message> m) {
    const bool armed = arm_socket(*_socket, std::move(m));
    if (!armed)
        _state = error_state;
    return armed;
}

// --- deflate ---

transfer_decoder_deflate::transfer_decoder_deflate(shared_ptr<message::dispatcher> dispatcher,
                                                   std::unique_ptr<transfer_decoder> wrapped,
                                                   array_const_ref<char> method, const response& head,
                                                   array_const_ref<char> log_tag)
    : transfer_decoder(std::move(dispatcher), log_tag), _decoder(std::move(wrapped)),
      _content_length(transfer_content_length(method, head)), _remaining(_content_length),
      _zlib(std::make_unique<zlib::inflater>()) {
    _log_tag.append(array_const_ref<char>("Deflate"));
    // A constructor has no result to return, so the failure stays in _errors and makes read() give
    // -1.
    if (_zlib->state() == zlib::inflater::failed)
        set_error(subcomponent_failure, location::current(), "zlib");
}

// Defined where krel_zlib.h is included, since destroying the owned inflater needs its full type.
transfer_decoder_deflate::~transfer_decoder_deflate() = default;

// _remaining counts compressed bytes not yet taken from _decoder. With a known length, all of them
// must have been fetched and inflated; without one, the end of the compressed stream is enough.
bool transfer_decoder_deflate::is_eof() const {
    return _content_length == 0 ||
           (_zlib->state() == zlib::inflater::finished && (_remaining < 0 || (_remaining == 0 && _buffer.empty())));
}

void transfer_decoder_deflate::append_errors(error_stack& out) const {
    _zlib->append_errors(out);
    if (_decoder)
        out.append(_decoder->errors().entries());
}

// Alternates between inflating _buffer into out and refilling _buffer from _decoder.
std::int32_t transfer_decoder_deflate::read(array_ref<char> out) {
    if (!_errors.empty())
        return -1;
    if (is_eof() || out.empty())
        return 0;
    const std::int64_t start = time::performance_counter();
    std::int32_t produced = 0;
    while (true) {
        if (!_buffer.empty()) {
            array_ref<unsigned char> room(reinterpret_cast<unsigned char*>(out.data() + produced), out.size() - produced);
            array_const_ref<unsigned char> input(reinterpret_cast<const unsigned char*>(_buffer.data()), _buffer.size());
            const std::int32_t room_before = room.size();
            // process() moves both views past what it used, so the shrinkage of room and input
            // gives the bytes produced and consumed.
            const std::int32_t state = _zlib->process(room, input);
            if (state == zlib::inflater::failed) {
                set_error(subcomponent_failure, location::current(), "_zlib.process()");
                return -1;
            }
            produced += room_before - room.size();
            const std::int32_t consumed = _buffer.size() - input.size();
            _buffer.erase(0, consumed);
            if (consumed > 0 && _remaining >= 0) {
                const bool ended = state == zlib::inflater::finished;
                // The end of the stream and the last announced byte must coincide. With 100
                // announced and a stream ending after 90, ended is true while bytes are left, and
                // the body is refused.
                if (ended != (_remaining == 0 && _buffer.empty())) {
                    set_error(protocol_error, location::current(), "Inconsistent Content-Length header.");
                    return -1;
                }
            }
            if (consumed > 0 && is_eof())
                return produced;
            // Multiplying first keeps the milliseconds: 50,000 ticks at a frequency of 10,000,000
            // give 5, where dividing first would give 0.
            const std::int64_t elapsed_ms =
                (time::performance_counter() - start) * 1000 / time::performance_frequency;
            if (produced == out.size() || elapsed_ms >= time_slice_ms) {
                // Tells notify_can_read() whether compressed input is still at hand or must come
                // from below.
                _needs_input = _buffer.empty();
                return produced;
            }
            if (consumed == 0 && state == zlib::inflater::finished) {
                // The stream ended but compressed bytes are left over the announced length.
                set_error(protocol_error, location::current(), "Inconsistent Content-Length header.");
                return -1;
            }
        }
        // Refills stop at max_buffer, so a buffer still full here means the inflater took nothing
        // from it and more input cannot be added.
        if (_buffer.size() >= max_buffer) {
            set_error(protocol_error, location::current(), "Unacceptable intermediate buffer size.");
            return -1;
        }
        if (_remaining == 0) {
            // Every announced byte was read but the stream goes on.
            set_error(protocol_error, location::current(), "Premature end of data.");
            return -1;
        }
        // want is at least 1, and capping it at _remaining keeps that count from falling below 0,
        // which would mean an unknown length.
        std::int32_t want = max_buffer - _buffer.size();
        if (_remaining > 0 && _remaining < want)
            want = static_cast<std::int32_t>(_remaining);
        const std::int32_t old = _buffer.size();
        _buffer.resize(old + want);
        const std::int32_t r = _decoder->read(array_ref<char>(_buffer.data() + old, want));
        _buffer.resize(old + (r > 0 ? r : 0));
        if (r < 0) {
            set_error(subcomponent_failure, location::current(), "_decoder.read()");
            return -1;
        }
        // An end of the lower decoder is too early here, since a complete body would have returned
        // above. A pause hands over what was inflated so far, perhaps 0 bytes.
        if (r == 0) {
            if (_decoder->is_eof()) {
                set_error(protocol_error, location::current(), "Premature end of data.");
                return -1;
            }
            _needs_input = true;
            return produced;
        }
        if (_remaining > 0)
            _remaining -= r;
    }
}

bool transfer_decoder_deflate::notify_can_read(auto_ptr<message> m) {
    if (!_errors.empty())
        return false;
    hold(std::move(m), location::current());
    // Input left in _buffer was already taken from the lower decoder, which might not signal again
    // for it, so the message is posted at once.
    if (is_eof() || !_needs_input) {
        post_held();
        return true;
    }
    if (!_decoder->notify_can_read(make_message([this] { post_held(); }))) {
        set_error(subcomponent_failure, location::current(), "_decoder->notify_can_read()");
        return false;
    }
    return true;
}

// --- choice ---

std::unique_ptr<transfer_decoder> create_transfer_decoder(shared_ptr<message::dispatcher> dispatcher,
                                                          transfer_socket& socket, array_const_ref<char> method,
                                                          const response& head, array_const_ref<char> log_tag,
                                                          error_stack& errors) {
    // Values are compared as a whole, so a list such as "gzip, chunked" matches no decoder and the
    // result is null with an entry in errors.
    const string* transfer = coding(head, "Transfer-Encoding");
    const string* content = coding(head, "Content-Encoding");
    // dispatcher is passed on without a move below, because a deflate decoder needs it as well as
    // the decoder it wraps.
    std::unique_ptr<transfer_decoder> decoder;
    if (!transfer)
        decoder = std::make_unique<transfer_decoder_identity>(dispatcher, socket, method, head, log_tag);
    else if (equals_nocase(*transfer, "chunked"))
        decoder = std::make_unique<transfer_decoder_chunked2>(dispatcher, socket, method, head, log_tag);
    if (decoder && content) {
        if (equals_nocase(*content, "deflate") || equals_nocase(*content, "gzip"))
            decoder = std::make_unique<transfer_decoder_deflate>(dispatcher, std::move(decoder), method, head, log_tag);
        else
            decoder.reset();
    }
    // The note names both codings when both are present, even if only one is unsupported.
    if (!decoder) {
        string note;
        if (transfer) {
            note.append(array_const_ref<char>("Transfer-Encoding: "));
            note.append(transfer->view());
        }
        if (transfer && content)
            note.append(array_const_ref<char>("; "));
        if (content) {
            note.append(array_const_ref<char>("Content-Encoding: "));
            note.append(content->view());
        }
        errors.push(error::make(error::unsupported_transfer_encoding), location::current(), note);
    }
    return decoder;
}

} // namespace krel::network::http
