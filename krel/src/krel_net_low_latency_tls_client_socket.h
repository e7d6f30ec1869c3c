// A TLS client connection over a connected low-latency stream socket, itself a low-latency stream
// socket: its owner reads and writes plain application bytes and watches the usual stream flags while
// the TLS client engine encrypts, decrypts and runs the handshake underneath.
//
// Threads: the owner's thread only touches a small shared state under a lock (flags, the decrypted
// bytes ready for reading, the plain bytes written and not yet taken). The engine, its queues, the
// lower socket's callback and the certificate hand-off live in `background`, which is made, driven and
// destroyed on the socket-group thread of the lower socket. Construction and destruction block the
// calling thread until that thread has done its part; they must not be called on it for a socket of
// another group.
//
// The server's certificate is always judged before the handshake goes on: by the external verifier
// when one is given (run on `verifier_dispatcher`, or at once on the socket thread), else against the
// certificate store when one is given, else against the system CA bundle. Only engine options that
// turn checking off explicitly (a logged choice) let an unchecked server through. A rejected server
// gets the fatal alert that names the cause (certificate_refusal_alert: unknown_ca, certificate_expired,
// unsupported_certificate, else bad_certificate) and the socket fails with that alert and the cause's
// text (x509::failure_text). The identity checked is the name dialled
// (the lower socket's remote address), which also becomes the only server name sent.
//
// Writes before the handshake has completed return would_block. Destroying the socket closes the lower
// socket without a close_notify; a graceful close is finish_write, then waiting for write_finished.
#pragma once

#include <cstdint>

#include "krel_callback.h"
#include "krel_guid.h"
#include "krel_message.h"
#include "krel_net_certificate_async_operation.h"
#include "krel_net_low_latency_socket.h"
#include "krel_protocol_tls_client2.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_shared_ptr.h"

namespace krel::public_key_cryptography {
struct guarded_certificate_store;
}

namespace krel::network::low_latency::tls {

namespace socket_flags {
// The engine reported the end of the peer's data and all of it has reached the read buffer.
inline constexpr std::uint32_t end_of_stream_pending = 0x80000000;
// Set with the end of the peer's data when that end came with a close_notify alert. Without it the
// stream may have been cut short, which a reader whose data ends only with the stream (a
// close-delimited HTTP body) must not take for a complete message.
inline constexpr std::uint32_t close_notify_received = 0x40000000;
} // namespace socket_flags

class client_stream_socket {
public:
    struct options {
        // Offered when the server asks for a certificate and the verifier chose none.
        shared_ptr<const protocol::tls::private_certificate> client_certificate;
        // Anchors for the built-in chain check and the client certificates by server name; empty: the
        // system CA bundle, and no client certificate but `client_certificate`.
        shared_ptr<public_key_cryptography::guarded_certificate_store> certificate_store;
        // Passed to the built-in chain check (check_server_certificate).
        std::uint16_t certificate_check_flags = 0x0101;
        // The external verifier; it must complete (or drop, which rejects) every operation it gets.
        callback<void(certificate_async_operation)> certificate_verifier;
        // Where the verifier runs; empty: at once on the socket thread.
        shared_ptr<message::dispatcher> verifier_dispatcher;
    };

    // The identifier query() answers with this object.
    static constexpr guid type_id{0x6b1f0c31, 0x53a2, 0x4d8e, {0x9a, 0x11, 0x3c, 0x70, 0x2e, 0x5d, 0x08, 0x51}};

    class background;

    // `lower` must be connected. The engine starts at once unless the lower socket has already failed
    // (then the flags show error). Throws krel::general_exception "!lower.is_null()" for a null lower
    // socket and "_background.is_null()" when the socket thread could not build its part.
    client_stream_socket(stream_socket lower, const protocol::tls::client2::options& engine_options,
                         const options& socket_options);
    ~client_stream_socket();
    client_stream_socket(const client_stream_socket&) = delete;
    client_stream_socket& operator=(const client_stream_socket&) = delete;

    // The stream-socket operations (any thread but as the header says).
    void* query(const guid& id);
    stream_socket_flags flags();
    stream_read_result read(array_ref<std::uint8_t> buffer);
    // Takes at most the free room of the write buffer (at least 2048 bytes); `finished` after
    // finish_write.
    stream_write_result write(array_const_ref<std::uint8_t> data);
    stream_socket_flags finish_write();
    stream_socket_flags set_flags_changed_callback(flags_changed_callback&& callback);
    void set_would_block(std::uint32_t mask);
    low_latency::endpoints endpoints();
    // The lower socket's errors, which include the engine's once the TLS connection failed.
    void get_errors(error_stack& out);
    void fail(error_stack&& errors);
    void post_flags_changed();
    void construct_object(background_object::holder& holder);
    void add_traffic_meter(const weak_ptr<traffic_meter>& meter);
    void remove_traffic_meter(const weak_ptr<traffic_meter>& meter);

private:
    background& bg() const noexcept;

    background_object::owner<background> _background;
};

// The socket as a stream_socket value (same arguments and exceptions as the constructor).
stream_socket make_client_stream_socket(stream_socket lower, const protocol::tls::client2::options& engine_options,
                                        const client_stream_socket::options& socket_options);

} // namespace krel::network::low_latency::tls
