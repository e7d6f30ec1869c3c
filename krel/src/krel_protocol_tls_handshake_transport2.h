#pragma once

// The handshake transport of one TLS or DTLS connection: it sits between the endpoint (client or
// server), which thinks in flights of handshake messages, and the record layer, which thinks in
// records. Outgoing flights become records; incoming handshake and change_cipher_spec records become
// complete flights, so the endpoint always sees a whole flight of the peer, or the first message alone
// when the peer's sequence is not one the flight rules know.
//
// `layer` holds the pipes and one transport, built in place: `tls_transport` over a byte stream, or
// `dtls_transport` over datagrams, which also fragments messages to a size budget, reassembles
// fragments that arrive out of order or twice, retransmits its last flight on a timer with back-off
// (RFC 6347 section 4.2.4, RFC 9147 section 5.8) and, in DTLS 1.3, acknowledges received handshake
// records and stops resending the records the peer acknowledges (RFC 9147 section 7).
//
// Limits on what the peer can make us hold: over TLS a message whose header announces a body longer
// than max_message_length is refused without allocating for it: the transport sets `layer::failure`
// to the fatal alert illegal_parameter, ends the endpoint's flight pipe and reads nothing more until
// restart() or clear(). Over DTLS bad input is dropped silently as DTLS does with bad records: a
// fragment of a message longer than max_dtls_message_length, a fragment whose bytes differ from bytes
// already received for the same message, and messages beyond the six that a window holds are refused;
// at most max_pending_acks record numbers wait for an ACK.
//
// Outgoing records carry at most max_record_payload bytes: a long TLS flight is cut over several
// records (a handshake message may span records), and a DTLS record holds at most the fragment budget
// plus one fragment header, the budget being capped so that this stays within max_record_payload.
//
// Threads: everything runs on the endpoint's thread, the thread of the dispatcher given to the layer.
// Pipe callbacks are invoked synchronously and may re-enter the endpoint; the DTLS timers are delayed
// messages of that dispatcher, so they never run during another call of the transport. Destroying the
// layer cancels the timers.

#include "krel_callback.h"
#include "krel_in_place_buffer.h"
#include "krel_message.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_record3.h"
#include "krel_range_set.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace krel::protocol::tls::handshake {

class layer;

namespace transport2 {

// The longest handshake message body accepted from the peer over TLS. Certificate chains are the
// largest messages in practice and stay far below it.
inline constexpr std::int32_t max_message_length = 256 * 1024;
// The longest message body a DTLS fragment may announce; the reassembly allocates it in full at the
// first fragment.
inline constexpr std::int32_t max_dtls_message_length = 65536;
// The longest record payload the transport hands down (2^14, RFC 5246 section 6.2.1, RFC 8446
// section 5.1): the record layer neither splits nor merges.
inline constexpr std::int32_t max_record_payload = 16384;
// Record numbers kept for the next ACK; when more arrive the oldest are dropped (the peer then
// resends those records and they are acknowledged later). 64 numbers keep the ACK within one
// datagram of the default budget.
inline constexpr std::int32_t max_pending_acks = 64;
// Record sequence numbers remembered per sent DTLS 1.3 record; older sendings of the same record
// are forgotten, so an ACK naming one of them no longer matches.
inline constexpr std::int32_t max_sendings_remembered = 32;

// One entry of a flight layout: take the next complete message, or the pending change_cipher_spec.
enum class layout_entry : std::uint8_t { message = 0, change_cipher_spec = 1 };

// The shape of the next flight to hand to the endpoint; empty while no complete flight waits.
struct layout {
    layout_entry entries[flight::max_entries] = {};
    std::int32_t count = 0;

    bool empty() const noexcept { return count == 0; }
    std::int32_t size() const noexcept { return count; }
    // A seventh entry raises "Requested capacity too large".
    void push(layout_entry entry);
    // Message entries only.
    std::int32_t messages() const noexcept;
};

// The flight rules shared by both transports. `waiting_types` are the handshake types of the complete
// messages that wait, in order (at most 6; a HelloRetryRequest reads as 6), and the pending
// change_cipher_spec is whether one has been received and not yet handed up. Version {0,0} (not yet
// known) hands up each message alone. Below TLS 1.3 the client gets the server's hello flight up to
// ServerHelloDone, or ServerHello, change_cipher_spec and Finished of an abbreviated handshake; the
// server gets the client's messages up to ClientKeyExchange or CertificateVerify together with the
// change_cipher_spec, and Finished on its own. From TLS 1.3 on the client gets EncryptedExtensions up
// to Finished in one flight and the server the client's Certificate, CertificateVerify and Finished.
// Any other first message is a flight of its own.
layout flight_layout(endpoint_role role, protocol_version version, array_const_ref<std::uint8_t> waiting_types,
                     bool change_cipher_spec_pending);

// The base of both transports; every call from the layer and the endpoint goes through it.
class abstract_transport {
    // Debug builds: the thread that first calls an entry point owns the transport (its endpoint's
    // thread). Declared first, so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    abstract_transport(handshake::layer& owner, endpoint_role endpoint) noexcept;
    virtual ~abstract_transport();
    abstract_transport(const abstract_transport&) = delete;
    abstract_transport& operator=(const abstract_transport&) = delete;

    // A handshake starts: forget everything queued.
    virtual void restart() = 0;
    // The endpoint received application data in the established state.
    virtual void application_data_received() = 0;
    // The endpoint returns to its initial state: forget everything, also partly assembled messages.
    virtual void clear() = 0;

    handshake::layer* layer;
    // Which side this endpoint plays; it decides which flights the peer sends.
    endpoint_role role;
    // The negotiated version ({0,0} until known; DTLS versions in their TLS form). The endpoint writes
    // it from the record layer before it hands records up.
    protocol_version version{0, 0};
    // DTLS only: the handshake bytes one record may carry besides its fragment headers.
    std::uint32_t max_fragment_size = 1200;

protected:
    // What each entry point of the transports asserts.
    const krel::sequence_checker& sequence() const noexcept { return _sequence; }
};

// One message being assembled from a TLS stream (content type 255 while the slot is empty).
struct assembler_slot {
    std::uint16_t message_sequence = 0;
    std::int32_t epoch = 0;
    std::uint8_t content_type = 255;
    krel::string bytes;
};

class tls_transport final : public abstract_transport {
public:
    tls_transport(handshake::layer& owner, endpoint_role endpoint);
    ~tls_transport() override;

    // Empties the layer's two input pipes.
    void restart() override;
    // Nothing to do over TLS.
    void application_data_received() override;
    // restart(), and drops the messages being assembled and the pending change_cipher_spec.
    void clear() override;

    // The on_data of the layer's upper_input: packs the last queued flight into records, drops the
    // flights queued before it.
    void flight_queued();
    // The on_data of the layer's lower_input: assembles messages from handshake records and hands up
    // every flight that is complete.
    void records_received();

    // The complete messages that wait (count of them), then the message in progress.
    struct assembler {
        std::int32_t count = 0;
        assembler_slot slots[flight::max_entries];
    };
    assembler message_assembler;
    // The last change_cipher_spec record received, until a flight takes it (content type 255 = none).
    record pending_change_cipher_spec;

private:
    // True when at least one message was completed.
    bool assemble(const record& r);
    void deliver_flights();
    void deliver(const layout& shape);
    void refuse();
};

// One message being reassembled from DTLS fragments.
struct reassembly_slot {
    std::uint32_t message_sequence = 0;
    std::int32_t epoch = 0;
    // Of the record that brought the first fragment; 255 while the slot is empty.
    std::uint8_t content_type = 255;
    // The 4-byte TLS handshake header and the whole body, zero where nothing has arrived.
    krel::string bytes;
    // The body byte ranges still missing.
    krel::range_set missing;

    bool empty() const noexcept { return content_type == 255 && missing.empty(); }
    bool complete() const noexcept { return content_type != 255 && missing.empty(); }
    void reset() noexcept;
};

// The messages of one peer flight, by message sequence number in [first_sequence, end_sequence).
struct reassembly_window {
    std::uint32_t first_sequence = 0;
    std::uint32_t end_sequence = 0;
    // Current window: a change_cipher_spec may still come. Previous window: the last delivered flight
    // held one.
    bool change_cipher_spec_expected = false;
    reassembly_slot slots[flight::max_entries];
    record change_cipher_spec;

    // Empties every slot and sets the range and the flag.
    void reset(std::uint32_t first, std::uint32_t end, bool expect_change_cipher_spec) noexcept;
};

// A record of the last flight sent, with the DTLS 1.3 record sequence numbers it has been sent under.
struct sent_record {
    record entry;
    std::vector<std::uint64_t> sequence_numbers;
};

class dtls_transport final : public abstract_transport {
public:
    dtls_transport(handshake::layer& owner, endpoint_role endpoint,
                   krel::shared_ptr<krel::message::dispatcher> dispatcher);
    ~dtls_transport() override;

    // restart() and clear() both return to the state after construction: pipes emptied, timers
    // cancelled, the flight kept for retransmission and the windows emptied.
    void restart() override;
    // The peer evidently has our last flight: stop retransmitting it.
    void application_data_received() override;
    void clear() override;

    // The on_data of the layer's upper_input: fragments the last queued flight into records, keeps
    // them for retransmission and sends them.
    void flight_queued();
    // The on_data of the layer's lower_input: reassembles fragments, hands up complete flights,
    // answers a full retransmission of the peer's previous flight and reads ACKs.
    void records_received();
    // Sends the kept records when the record layer's pipe is empty and re-arms the retransmission
    // timer, doubling its interval up to max_timeout. Also the timer's callback.
    void send_records();
    // Sends one ACK record with the record numbers noted so far. Also the ACK timer's callback.
    void send_ack();

    krel::message::source retransmission_source;
    std::uint32_t initial_timeout = 500;
    std::uint32_t max_timeout = 2000;
    std::uint32_t timeout = 500;
    krel::message::source ack_source;
    std::uint32_t ack_delay = 250;
    std::vector<record_number> pending_acks;
    std::int32_t ack_epoch = 0;
    std::vector<sent_record> sent_records;
    reassembly_window previous_window;
    reassembly_window current_window;

private:
    void reset_all();
    void pack_flight(const flight& f);
    // True when at least one fragment of the record was accepted.
    bool insert_fragments(reassembly_window& window, const record& r);
    void note_record_number(const record& r);
    layout window_layout(const reassembly_window& window) const;
    flight extract_flight(reassembly_window& window, const layout& shape);
    void deliver_from_current_window();
    void check_previous_window();
    void schedule_ack();
    void process_ack(const record& r);
    bool acknowledging() const noexcept { return version >= tls_1_3; }
};

} // namespace transport2

// One per endpoint. The endpoint points upper_output at its incoming-flight pipe and lower_output at
// the record layer's input pipe after construction, and binds next_record_sequence to the record
// layer's next_record_number (only DTLS 1.3 asks it). The endpoint sends a flight by appending it to
// upper_input and calling that pipe's on_data; the records are in the record layer's pipe when the
// call returns. The record layer hands up change_cipher_spec, handshake and ack records through
// lower_input.
class layer {
public:
    // Transport type dtls builds a dtls_transport on the dispatcher; any other a tls_transport. An
    // empty dispatcher means the process's default message loop.
    layer(endpoint_role role, transport_type transport, krel::shared_ptr<krel::message::dispatcher> dispatcher);
    ~layer();
    layer(const layer&) = delete;
    layer& operator=(const layer&) = delete;

    flight_pipe* upper_output = nullptr;
    flight_pipe upper_input;
    record_pipe lower_input;
    record_pipe* lower_output = nullptr;
    krel::callback<std::uint64_t(std::int32_t)> next_record_sequence;
    // The fatal alert the endpoint is to send after the transport refused the peer's input (a TLS
    // message over max_message_length); alert::none() otherwise. When it is set the transport has
    // also ended upper_output and called its on_data. restart() and clear() reset it.
    alert failure = alert::none();

private:
    static constexpr std::size_t storage_size = std::max(sizeof(transport2::tls_transport),
                                                         sizeof(transport2::dtls_transport));
    static constexpr std::size_t storage_alignment = std::max(alignof(transport2::tls_transport),
                                                              alignof(transport2::dtls_transport));
    in_place_buffer<storage_size, storage_alignment> _storage;

public:
    // The transport built in _storage; every call goes through it.
    transport2::abstract_transport* transport = nullptr;
};

} // namespace krel::protocol::tls::handshake
