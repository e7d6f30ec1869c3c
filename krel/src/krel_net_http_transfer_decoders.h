// The response-body decoders of the HTTP basic request: pull-style readers over the request's
// connection. Identity reads a body of known length or one that ends when the server closes;
// chunked2 reads the chunked transfer coding; deflate inflates a zlib or gzip body read from the
// decoder it wraps, at most 2048 compressed bytes at a time and for at most 50 ms per read, so one
// large body cannot hold the message loop.
//
// A chunked body whose connection closes before the final zero-size chunk fails ("Unexpected end of
// stream."): a cut connection must not pass for a complete body. For the same reason a body that only
// the close ends (no length, not chunked) fails when a TLS connection closes without close_notify
// ("Unexpected end of stream without TLS close_notify.", RFC 8446 section 6.1); over plain TCP the
// close is all there is, and bodies with a length or chunks are judged by their own framing.
//
// Notifications are posted messages: notify_can_read keeps the caller's message and posts it when a
// read can make progress (data, end of body, or a failure). Destroying a decoder cancels what it
// posted. Thread: the connection's message loop; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_http_headers.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::zlib {
class inflater;
}

namespace krel::network::http {

// What the decoders need of the request's connection.
class transfer_socket {
public:
    virtual ~transfer_socket() = default;
    // Bytes read (> 0), 0 when nothing is available now, -1 on failure.
    virtual std::int32_t read(array_ref<char> out) = 0;
    // The peer closed the connection (or it was closed).
    virtual bool disconnected() const = 0;
    // Once disconnected: the peer's data ended over TLS without a close_notify alert, so an end that
    // only the close marks may be a cut. False for plain TCP.
    virtual bool ended_without_close_notify() const { return false; }
    // Calls `ready` once, later, when data can be read or the connection's state changes; false when
    // it cannot arm.
    virtual bool notify_can_read(callback<void()> ready) = 0;
    // Drops a pending `ready` unrun (its decoder is going away).
    virtual void cancel_can_read() = 0;
};

class transfer_decoder {
public:
    transfer_decoder(shared_ptr<message::dispatcher> dispatcher, array_const_ref<char> log_tag);
    virtual ~transfer_decoder();
    transfer_decoder(const transfer_decoder&) = delete;
    transfer_decoder& operator=(const transfer_decoder&) = delete;

    // Keeps the message and posts it when the decoder can be read; false (message dropped) after a
    // failure or when the source cannot arm.
    virtual bool notify_can_read(auto_ptr<message> m) = 0;
    // Bytes decoded into out; 0 when nothing is available now or the body has ended; -1 on failure.
    virtual std::int32_t read(array_ref<char> out) = 0;
    // The announced body length, -1 when unknown.
    virtual std::int64_t size() const = 0;
    virtual bool is_eof() const = 0;
    // The errors of sub-components.
    virtual void append_errors(error_stack& out) const;

    const error_stack& errors() const noexcept { return _errors; }
    const string& log_tag() const noexcept { return _log_tag; }

protected:
    void set_error(const error_value& e, const location& where, array_const_ref<char> note);
    // Keeps m (stamped with where it came from) for post_held.
    void hold(auto_ptr<message> m, const location& where);
    void post_held();
    // Keeps m and posts it at the end of the body, else when the socket can be read.
    bool arm_socket(transfer_socket& socket, auto_ptr<message> m);

    string _log_tag;
    error_stack _errors;
    message::holder _notify;
};

class transfer_decoder_identity final : public transfer_decoder {
public:
    transfer_decoder_identity(shared_ptr<message::dispatcher> dispatcher, transfer_socket& socket,
                              array_const_ref<char> method, const response& head, array_const_ref<char> log_tag);
    ~transfer_decoder_identity() override { _socket->cancel_can_read(); }
    bool notify_can_read(auto_ptr<message> m) override;
    std::int32_t read(array_ref<char> out) override;
    std::int64_t size() const override { return _content_length >= 0 ? _content_length : -1; }
    bool is_eof() const override;

private:
    // A close-delimited body whose TLS connection closed without close_notify.
    bool cut() const;

    transfer_socket* _socket;
    std::int64_t _content_length;
    std::int64_t _remaining;
};

class transfer_decoder_chunked2 final : public transfer_decoder {
public:
    enum state_type : std::int32_t {
        error_state = 0,
        chunk_header = 1,
        crlf_chunk_header = 2,
        chunk_body = 3,
        trailer = 4,
        eof = 5,
    };
    static constexpr std::int32_t max_line = 1024;

    transfer_decoder_chunked2(shared_ptr<message::dispatcher> dispatcher, transfer_socket& socket,
                              array_const_ref<char> method, const response& head, array_const_ref<char> log_tag);
    ~transfer_decoder_chunked2() override { _socket->cancel_can_read(); }
    bool notify_can_read(auto_ptr<message> m) override;
    std::int32_t read(array_ref<char> out) override;
    std::int64_t size() const override { return -1; }
    bool is_eof() const override { return _state == eof; }
    std::int32_t state() const noexcept { return _state; }
    // The side buffer's size, for tests of its bound.
    std::int32_t buffered() const noexcept { return _side.size(); }

    static const char* state_name(std::int32_t state) noexcept;

private:
    // Reads up to 64 bytes into the side buffer: > 0, 0 (nothing now) or -1 (failed, recorded).
    std::int32_t read_more();
    // Nothing arrived: false to stop for now; sets the error state when the connection is gone.
    void nothing_arrived();
    void fail(const error_value& e, const location& where, array_const_ref<char> note);

    transfer_socket* _socket;
    std::int32_t _state;
    string _side;
    std::uint32_t _chunk_left = 0;
};

class transfer_decoder_deflate final : public transfer_decoder {
public:
    static constexpr std::int32_t max_buffer = 2048;
    static constexpr std::int64_t time_slice_ms = 50;

    transfer_decoder_deflate(shared_ptr<message::dispatcher> dispatcher, std::unique_ptr<transfer_decoder> wrapped,
                             array_const_ref<char> method, const response& head, array_const_ref<char> log_tag);
    ~transfer_decoder_deflate() override;
    bool notify_can_read(auto_ptr<message> m) override;
    std::int32_t read(array_ref<char> out) override;
    std::int64_t size() const override { return _content_length >= 0 ? _content_length : -1; }
    bool is_eof() const override;
    void append_errors(error_stack& out) const override;

private:
    std::unique_ptr<transfer_decoder> _decoder;
    std::int64_t _content_length;
    std::int64_t _remaining;
    std::unique_ptr<zlib::inflater> _zlib;
    string _buffer;
    bool _needs_input = true;
};

// The content length the decoders use: 0 when the response has no body, else the first whole decimal
// Content-Length, else -1.
std::int64_t transfer_content_length(array_const_ref<char> method, const response& head);

// Chooses and builds the decoder for a response head, or records HTTP code 2 ("Unsupported Transfer
// Encoding", noting the coding headers) in errors and returns null.
std::unique_ptr<transfer_decoder> create_transfer_decoder(shared_ptr<message::dispatcher> dispatcher,
                                                          transfer_socket& socket, array_const_ref<char> method,
                                                          const response& head, array_const_ref<char> log_tag,
                                                          error_stack& errors);

} // namespace krel::network::http
