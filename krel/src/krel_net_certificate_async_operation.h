// One server-certificate verification, handed from a TLS client socket to whoever decides whether the
// server is trusted, and the answer back.
//
// The socket (on its socket-group thread) makes the record and keeps a pending_certificate_operation
// on it; the verifier receives a certificate_async_operation by value and must eventually call
// complete(trusted, client certificate). Dropping the operation without completing it rejects the
// server, so a verifier cannot lose a request. complete may be called on any thread: it posts a
// delivery message to the socket's thread, where the socket continues or fails its handshake. A
// socket that has gone by then has released its pending handle, and the delivery does nothing.
//
// Threads: the verifier reads and writes the record only before complete; the socket reads it only in
// the delivery, after complete. `owner` is touched on the socket's thread only.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_net_low_latency_socket.h"
#include "krel_pem.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_x509_verification.h"

namespace krel::public_key_cryptography {
class certificate_store;
struct guarded_certificate_store;
} // namespace krel::public_key_cryptography

namespace krel::network {

class pending_certificate_operation;

class certificate_async_operation {
public:
    struct info {
        // The TLS socket's addresses; the remote one carries the name that was dialled.
        low_latency::endpoints endpoints;
        // The server's certificates, DER, leaf first as the server sent them.
        shared_ptr<const array<string>> chain;
        // Where the answer is delivered (the socket-group thread), and its thread-safe posting side.
        shared_ptr<message::dispatcher> completion_dispatcher;
        shared_ptr<message::dispatcher::multi_thread_context> completion_context;
        callback<void(shared_ptr<info>)> completion;
        bool client_certificate_requested = false;
        // Chosen by the verifier: certificate and key blocks; empty for none.
        shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate;
        bool trusted = false;
        // Why the verifier refused the server (refuse); none when it gave no cause. The socket's alert
        // and error text follow it (certificate_refusal_alert, failure_text).
        public_key_cryptography::x509::certificate_failure failure =
            public_key_cryptography::x509::certificate_failure::none;
        // The socket's handle while it waits for this answer; null once it let go.
        pending_certificate_operation* owner = nullptr;
        // The chain as byte ranges, made on first request.
        array<array_const_ref<std::uint8_t>> certificate_views;
    };

    certificate_async_operation() noexcept = default;
    explicit certificate_async_operation(shared_ptr<info> record) noexcept : _info(std::move(record)) {}
    certificate_async_operation(certificate_async_operation&& other) noexcept = default;
    certificate_async_operation& operator=(certificate_async_operation&& other) noexcept;
    certificate_async_operation(const certificate_async_operation&) = delete;
    certificate_async_operation& operator=(const certificate_async_operation&) = delete;
    // An operation never completed rejects the server.
    ~certificate_async_operation();

    bool is_null() const noexcept { return !_info; }
    // The record; the operation must not be null.
    const info& get_info() const noexcept { return *_info; }

    // The chain as read-only byte ranges into the record (rebuilt when the chain's length changed).
    array_const_ref<array_const_ref<std::uint8_t>> certificates();

    // Stores the verdict and the client certificate (may be empty) and posts the delivery to the
    // socket's thread; the operation becomes null. Nothing happens on a null operation.
    void complete(bool trusted, shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate);
    // complete(false, {}) with the cause of the refusal, which the socket tells the server in its alert.
    void refuse(public_key_cryptography::x509::certificate_failure cause);

private:
    shared_ptr<info> _info;
};

// The socket's side: holds the record while the socket waits and points the record back at itself.
// Releasing it (or destroying it) detaches the record, so a late answer reaches nobody. Socket thread
// only; not movable, since the record points at it.
class pending_certificate_operation {
public:
    pending_certificate_operation() noexcept = default;
    pending_certificate_operation(const pending_certificate_operation&) = delete;
    pending_certificate_operation& operator=(const pending_certificate_operation&) = delete;
    ~pending_certificate_operation() { release(); }

    void assign(shared_ptr<certificate_async_operation::info> record) noexcept;
    void release() noexcept;
    bool empty() const noexcept { return !_info; }

private:
    shared_ptr<certificate_async_operation::info> _info;
};

// The built-in chain check of a server certificate against a store: the store's "Trusted Certificates"
// and "Trusted TLS Server Certificates" lists are the anchors, its certificates supply missing issuers,
// and the remote address is the identity the leaf must name (the name dialled; an IP address only when
// an IP address was dialled). `check_flags`: a non-zero low byte asks for strict validation (server
// authentication usage, strict wildcards); SHA-1 signatures are refused whatever the flags say. Takes
// the store's lock for the whole check. The verdict gives the cause of a refusal: malformed for an
// empty chain, unknown_issuer for a missing store or one without trusted lists.
[[nodiscard]] public_key_cryptography::x509::peer_chain_verdict
check_server_chain(const certificate_async_operation::info& record,
                   public_key_cryptography::guarded_certificate_store* store, std::uint16_t check_flags);
// check_server_chain(...).trusted().
[[nodiscard]] bool check_server_certificate(const certificate_async_operation::info& record,
                                            public_key_cryptography::guarded_certificate_store* store,
                                            std::uint16_t check_flags);

// The validation policy the 16-bit check flags stand for (see check_server_certificate).
public_key_cryptography::x509::validation_policy validation_policy_of(std::uint16_t check_flags) noexcept;

} // namespace krel::network
