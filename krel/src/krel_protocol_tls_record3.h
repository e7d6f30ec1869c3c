#pragma once

// The record layer of one TLS or DTLS connection, between the handshake transport above and the
// network side below, joined to both by pipes.
//
// Downward it takes records (epoch, content type, fragment) from upper_input, frames each with the
// header of its transport, protects it with the write state of its epoch and appends the protected
// bytes to lower_output as one chunk per record. Upward it takes byte chunks (TLS: pieces of a stream,
// records may straddle them; DTLS: whole datagrams, possibly holding several records) from lower_input,
// cuts them into records, checks the headers, opens each with the read state of its epoch and appends
// the plaintext records to upper_output.
//
// Epochs: 0 unprotected; TLS 1.2 and DTLS 1.2 use 1 after ChangeCipherSpec; TLS 1.3 and DTLS 1.3 use 1
// for early data, 2 for handshake traffic, 3 for application traffic and one more per KeyUpdate. The
// owner installs the states of the next epoch as soon as its keys exist; the layer decides at which
// record boundary reading moves on (TLS 1.3: the handshake messages that pass; TLS 1.2: the
// ChangeCipherSpec record; DTLS: the epoch in each record). Each installation adds the next epoch of
// its table; the client's read side and the server's write side of epoch 1 are placeholders that
// open or seal nothing, as neither uses early data.
//
// Refusals of received records: a record longer than its version allows, or a plaintext longer than
// 2^14 bytes, is record_overflow; application data is read only in an epoch of application traffic keys
// (TLS 1.3: 3 and later; earlier versions: 1), anything else is unexpected_message, as nothing vouches
// for who wrote it. DTLS 1.0 and 1.2 records whose sequence number the epoch's 64-record window has
// seen are dropped (RFC 6347 section 4.1.2.6), as DTLS 1.3 records are.
//
// TLS failures send a fatal alert (best effort), push an entry onto `errors` and move to `failed`;
// DTLS drops bad received records silently, except application data outside the application epochs,
// which fails the association as it does over TLS (the server skips the DTLS 1.3 early data it never
// accepts). Every state change posts the message that the owner keeps in `state_message`. Everything
// runs on the owner's message-loop thread.

#include "krel_error.h"
#include "krel_message.h"
#include "krel_protocol_tls_pipe.h"
#include "krel_protocol_tls_record3_encryptor.h"
#include "krel_sequence_checker.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace krel::protocol::tls {

// An entry of the record pipes above the record layer.
struct record {
    std::int32_t epoch = 0;
    // 20 change_cipher_spec, 21 alert, 22 handshake, 23 application_data; 255 while not yet known.
    std::uint8_t content_type = 255;
    krel::string fragment;
    // Records received under DTLS 1.3 keys: the full reconstructed sequence number; else 0.
    std::uint64_t record_number = 0;
};

using record_pipe = pipe<record>;

} // namespace krel::protocol::tls

namespace krel::protocol::tls::record3 {

enum class state : std::int32_t { idle = 0, open = 1, failed = 2 };

inline constexpr std::int32_t max_states_per_direction = 6;
// Header length + 2^14 + 2048 bounds every record, header length + 2^14 + 256 every record once TLS 1.3
// is in use; no opened plaintext is longer than 2^14.
inline constexpr std::int32_t max_fragment_with_expansion = 16384 + 2048;
inline constexpr std::int32_t max_fragment_with_expansion_1_3 = 16384 + 256;
inline constexpr std::int32_t max_plaintext_length = 16384;
inline constexpr std::int32_t max_held_bytes = 65536;
inline constexpr std::int32_t max_skipped_early_data = 4096;

// The states of one direction: the state at index i belongs to epoch base_epoch + i; a slot may be
// empty (an epoch whose records are never read or written).
template <typename State> struct epoch_table {
    std::int32_t edge_epoch = 0;
    std::int32_t base_epoch = 0;
    std::int32_t keep = 0;
    std::unique_ptr<State> states[max_states_per_direction];
    std::int32_t count = 0;

    // A seventh state raises "Requested capacity too large".
    void append(std::unique_ptr<State> s);
    // The state of the epoch, null when out of range or empty.
    State* find(std::int32_t epoch) const noexcept;
    // Destroys the oldest states while more than one is left and the edge is more than keep ahead.
    void drop_old();
    void clear() noexcept;
};

class layer {
    // Debug builds: the thread that first calls an entry point owns the layer (its endpoint's thread).
    // Declared first, so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    layer(endpoint_role role, transport_type transport, const krel::message::source& owner);
    layer(const layer&) = delete;
    layer& operator=(const layer&) = delete;
    ~layer();

    // Only when idle: sets the versions, installs the null states of both base epochs, moves to open.
    void start(protocol_version record_version, protocol_version max_version);
    // Only when open: fixes the negotiated version (the server, once it has chosen).
    void set_record_version(protocol_version version);

    void install_keys(const security_parameters& parameters);
    void install_read_keys(const security_parameters& parameters);
    void install_write_keys(const security_parameters& parameters);

    // The next sequence number of the epoch's write state (DTLS: epoch in the top 16 bits); 0 without.
    std::uint64_t write_sequence_number(std::int32_t epoch) const noexcept;
    // DTLS 1.3 write states: the next record number without the epoch bits; else 0.
    std::uint64_t next_record_number(std::int32_t epoch) const noexcept;

    // Cancels the pending state message and clears everything (idle).
    void reset();

    record_pipe* upper_output = nullptr;
    record_pipe upper_input;
    chunk_pipe lower_input;
    chunk_pipe* lower_output = nullptr;

    endpoint_role role;
    transport_type transport;
    protocol_version max_version{0, 0};
    protocol_version record_version{0, 0};
    bool version_fixed = false;
    record3::state state = record3::state::idle;
    krel::message::holder state_message;
    krel::error_stack errors;
    krel::string stream_buffer;
    epoch_table<write_state> write_table;
    epoch_table<read_state> read_table;
    std::int32_t skipped_early_data = 0;
    krel::message::source reread_source;
    std::deque<krel::string> held_records;
    std::int32_t held_bytes = 0;

private:
    void write_records();
    void read_stream();
    void read_datagrams();
    // Cuts the record that starts at offset and moves offset past it. No alert and an empty record:
    // wait for more bytes.
    alert extract_record(krel::string& input, std::int32_t& offset, krel::string& out,
                         std::int32_t& header_length);
    alert open_record(read_state& reader, krel::string& bytes, record& out);
    // True when the epoch carries application traffic keys: TLS 1.3 from epoch 3, earlier versions from
    // the epoch after the first ChangeCipherSpec.
    bool application_data_epoch(std::int32_t epoch) const noexcept;
    // The refusal of an opened record: record_overflow for a plaintext over 2^14 bytes,
    // unexpected_message for application data outside an application data epoch; else none.
    alert check_opened(const record& r) const noexcept;
    alert seal_record(write_state& writer, std::uint8_t content_type, const krel::string& fragment,
                      krel::string& out);
    void fail(alert value, const krel::location& where, krel::array_const_ref<char> note = {});
    void set_state(record3::state s);
    void after_key_change();
    void release_held_records();
    void post_reread();
    std::unique_ptr<read_state> make_read_state(std::int32_t epoch, const security_parameters& parameters);
    std::unique_ptr<write_state> make_write_state(std::int32_t epoch, const security_parameters& parameters);
    protocol_version header_version() const noexcept;
    void set_keep(protocol_version version) noexcept;
    std::int32_t unified_epoch(std::uint8_t low_bits) const noexcept;
};

} // namespace krel::protocol::tls::record3
