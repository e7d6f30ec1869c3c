// client2's connections made by the socket factory: each connection is one high-level stream socket of
// the factory (TCP, or TLS for https), so a request goes out under the factory's name look-ups,
// interface constraint, proxy, TLS options and certificate check.
//
// Threads: the factory's dispatcher thread, as client2 itself. The factory must outlive the connector
// and every connection it made.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_net_communicator2.h"
#include "krel_net_http_client2.h"
#include "krel_sequence_checker.h"

namespace krel::network::http {

class socket_factory_connector final : public client2_connector {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // `base` gives every socket's options but the protocol (TCP, or TLS for https); `local` is bound
    // when it has an address or a port.
    explicit socket_factory_connector(communicator2& factory, stream_socket_options base = {}, address local = {});

    std::unique_ptr<client2_connection> connect(const address& to, bool tls, body_buffer& io,
                                                callback<void()> data_received) override;

    // Connections made so far (diagnostics and tests).
    std::int32_t connection_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _connections;
    }

private:
    communicator2& _factory;
    stream_socket_options _base;
    address _local;
    std::int32_t _connections = 0;
};

} // namespace krel::network::http
