#pragma once

// A minimal handshake transport for TLS over a stream: outgoing flights become records (consecutive
// entries of one epoch and content type joined), received handshake records are reassembled into
// messages and handed up as flights by the flight-boundary rules of each version. It has no DTLS
// fragmentation, retransmission or acknowledgement (the full transport replaces it), so a DTLS client
// built on it cannot complete a handshake.

// Marks this minimal form for the tests that need the full one.
#define KREL_TLS_MINIMAL_HANDSHAKE_TRANSPORT 1
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_record3.h"
#include <memory>

namespace krel::protocol::tls::handshake {
class layer;
namespace transport2 {
class abstract_transport {
public:
    abstract_transport(layer* l, endpoint_role r) : owner(l), role(r) {}
    virtual ~abstract_transport() = default;
    virtual void restart() = 0;
    virtual void application_data_received() = 0;
    virtual void clear() = 0;
    layer* owner;
    endpoint_role role;
    protocol_version version{0, 0};
    std::uint32_t max_fragment_size = 1200;
};
class tls_transport final : public abstract_transport {
public:
    tls_transport(layer* l, endpoint_role r);
    void restart() override;
    void application_data_received() override {}
    void clear() override;
    void flight_queued();
    void records_received();
    krel::array<flight_entry> slots;
    std::int32_t count = 0;
    record pending_ccs;
};
} // namespace transport2
class layer {
public:
    layer(endpoint_role role, transport_type transport, shared_ptr<message::dispatcher> dispatcher);
    ~layer();
    flight_pipe* upper_output = nullptr;
    flight_pipe upper_input;
    record_pipe lower_input;
    record_pipe* lower_output = nullptr;
    krel::callback<std::uint64_t(std::int32_t)> next_record_sequence;
    alert failure = alert::none();
    std::unique_ptr<transport2::abstract_transport> owned;
    transport2::abstract_transport* transport = nullptr;
};
} // namespace krel::protocol::tls::handshake
