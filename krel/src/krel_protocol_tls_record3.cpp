/*
 * Converts between content records on an upper pipe and protected TLS or DTLS bytes on a lower
 * pipe. Both directions keep a table of cipher states numbered by epoch, and an edge that marks
 * the newest epoch in use; installing keys appends an epoch, while the records passing through
 * move the edge. Streams are read strictly at the edge and wait when its keys are not there yet,
 * whereas datagrams name their own epoch and may be held for later keys. start must run before
 * keys are installed or data flows, and a failure stops both directions until reset.
 */
#include "krel_protocol_tls_record3.h"

#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_handshake_messages_wire.h"

#include <algorithm>
#include <utility>

namespace krel::protocol::tls::record3 {

namespace {

constexpr std::uint8_t change_cipher_spec_type = 20;
constexpr std::uint8_t alert_type = 21;
constexpr std::uint8_t handshake_type = 22;
constexpr std::uint8_t application_data_type = 23;

// Compared with the handshake type inside a fragment, not with the record's content type:
// finished_message and change_cipher_spec_type are both 20 but belong to different number spaces.
constexpr std::uint8_t server_hello_message = 2;
constexpr std::uint8_t finished_message = 20;
constexpr std::uint8_t key_update_message = 24;
constexpr std::uint8_t hello_retry_request_message = 6;

alert fatal(alert_description::code code) noexcept {
    return alert::fatal(code);
}

// Plain char may be signed, so a length byte such as 0xFF would become -1 in the shifts below;
// reading through unsigned char avoids that.
const unsigned char* bytes_of(const krel::string& s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The view borrows the string's storage, so it must not be used after the string is changed,
// swapped or destroyed.
byte_view view_of(const krel::string& s) noexcept {
    return byte_view(bytes_of(s), s.size());
}

// The ServerHello body of the record's first handshake message; false when it is not whole.
bool server_hello_body(const krel::string& fragment, transport_type transport, byte_view& body) {
    const byte_view f = view_of(fragment);
    // A TLS handshake header is type and 24-bit length, 4 bytes; DTLS adds a message sequence
    // number, a fragment offset and a fragment length, 12 bytes.
    const std::int32_t header = transport == transport_type::dtls ? 12 : 4;
    if (f.size() < header)
        return false;
    const std::uint32_t length = std::uint32_t{f[1]} << 16 | std::uint32_t{f[2]} << 8 | f[3];
    if (transport == transport_type::dtls) {
        const std::uint32_t offset = std::uint32_t{f[6]} << 16 | std::uint32_t{f[7]} << 8 | f[8];
        const std::uint32_t fragment_length = std::uint32_t{f[9]} << 16 | std::uint32_t{f[10]} << 8 | f[11];
        // Only a DTLS message carried in one piece passes: it must start at offset 0 and its
        // fragment must cover the full length.
        if (offset != 0 || fragment_length != length)
            return false;
    }
    // The subtraction cannot go negative after the size check above, so the cast keeps its value.
    // Further messages may follow the body in the same record.
    if (static_cast<std::uint32_t>(f.size() - header) < length)
        return false;
    body = f.sub(header, static_cast<std::int32_t>(length));
    return true;
}

} // namespace

// ---- epoch_table

template <typename State> void epoch_table<State>::append(std::unique_ptr<State> s) {
    // The new state gets epoch base_epoch + count, so states must be appended in epoch order with
    // no gap.
    if (count == max_states_per_direction)
        krel::throw_capacity_too_large(KREL_LOCATION);
    states[count++] = std::move(s);
}

// Epochs map to slots by their distance from base_epoch: with base 2 and count 2, epoch 3 is slot
// 1, while epochs 1 and 4 give null. The table keeps ownership.
template <typename State> State* epoch_table<State>::find(std::int32_t epoch) const noexcept {
    if (epoch < base_epoch || epoch >= base_epoch + count)
        return nullptr;
    return states[epoch - base_epoch].get();
}

// Drops states from the front until the edge is at most keep epochs past the base. With keep 0,
// base 0, count 3 and edge 2, epochs 0 and 1 go and base becomes 2. The last state stays even when
// the edge is already beyond it, which happens when the edge moves before its keys are installed;
// after_key_change then calls this again.
template <typename State> void epoch_table<State>::drop_old() {
    while (count > 1 && edge_epoch - base_epoch > keep) {
        for (std::int32_t i = 0; i + 1 < count; ++i)
            states[i] = std::move(states[i + 1]);
        states[--count].reset();
        ++base_epoch;
    }
}

template <typename State> void epoch_table<State>::clear() noexcept {
    for (auto& s : states)
        s.reset();
    count = 0;
    edge_epoch = 0;
    base_epoch = 0;
    keep = 0;
}

// The member templates are defined in this source file only, so both instantiations must be made
// here for other translation units to link.
template struct epoch_table<write_state>;
template struct epoch_table<read_state>;

// ---- layer

layer::layer(endpoint_role role_in, transport_type transport_in, const krel::message::source& owner)
    : role(role_in), transport(transport_in), state_message(owner.get_dispatcher()),
      reread_source(owner.get_dispatcher()) {
    // The two input pipes are entry points too.
    upper_input.on_data = krel::callback<void()>([this] {
        KREL_ASSERT_SEQUENCE(_sequence);
        write_records();
    });
    if (transport == transport_type::dtls)
        lower_input.on_data = krel::callback<void()>([this] {
            KREL_ASSERT_SEQUENCE(_sequence);
            read_datagrams();
        });
    else
        lower_input.on_data = krel::callback<void()>([this] {
            KREL_ASSERT_SEQUENCE(_sequence);
            read_stream();
        });
}

// Posted rereads capture this, so they are cancelled before the members go away.
layer::~layer() {
    reread_source.cancel_all();
    state_message.reset();
}

// TLS 1.3 and DTLS 1.3 records carry the 1.2 version in their header; older versions carry their
// own.
protocol_version layer::header_version() const noexcept {
    return std::min(record_version, tls_1_2);
}

// Datagrams can arrive late or be retransmitted, so DTLS keeps old epochs for a while: one behind
// the edge before 1.3, two from 1.3 on. At edge 3 with keep 2, epochs 1 to 3 remain. Streams
// arrive in order, so TLS leaves keep alone.
void layer::set_keep(protocol_version version) noexcept {
    if (transport != transport_type::dtls)
        return;
    const std::int32_t keep = version < tls_1_3 ? 1 : 2;
    write_table.keep = keep;
    read_table.keep = keep;
}

// Works only from idle, where the tables are empty, so the states made here become epoch 0 of both
// directions. Until version_fixed is set, record_version_in is the lowest version a client accepts
// and max_version_in the highest.
void layer::start(protocol_version record_version_in, protocol_version max_version_in) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (state != record3::state::idle)
        return;
    max_version = max_version_in;
    record_version = record_version_in;
    version_fixed = false;
    set_keep(max_version);
    write_table.append(
        std::make_unique<write_state>(transport, static_cast<std::uint16_t>(write_table.base_epoch)));
    read_table.append(
        std::make_unique<read_state>(transport, static_cast<std::uint16_t>(read_table.base_epoch)));
    set_state(record3::state::open);
}

// From here on, extract_record demands exactly the header version belonging to this version, and a
// client no longer picks the version from the ServerHello.
void layer::set_record_version(protocol_version version) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (state != record3::state::open)
        return;
    record_version = version;
    version_fixed = true;
    set_keep(version);
}

// From 1.3 on each direction and epoch has its own traffic secret; earlier versions cut the keys
// of both directions from one key block. record_version must therefore be settled before keys are
// installed.
std::unique_ptr<read_state> layer::make_read_state(std::int32_t epoch,
                                                   const security_parameters& parameters) {
    const auto e = static_cast<std::uint16_t>(epoch);
    if (record_version >= tls_1_3)
        return read_state::from_traffic_secret(role, transport, record_version, e, parameters);
    return read_state::from_key_block(role, transport, record_version, e, parameters);
}

std::unique_ptr<write_state> layer::make_write_state(std::int32_t epoch,
                                                     const security_parameters& parameters) {
    const auto e = static_cast<std::uint16_t>(epoch);
    if (record_version >= tls_1_3)
        return write_state::from_traffic_secret(role, transport, record_version, e, parameters);
    return write_state::from_key_block(role, transport, record_version, e, parameters);
}

void layer::install_keys(const security_parameters& parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (record_version >= tls_1_3) {
        install_write_keys(parameters);
        install_read_keys(parameters);
        return;
    }
    if (state != record3::state::open)
        return;
    // One key block serves both directions, so both states share the number taken from the write
    // table and are appended together.
    const std::int32_t epoch = write_table.base_epoch + write_table.count;
    auto states = make_states_from_key_block(role, transport, record_version,
                                             static_cast<std::uint16_t>(epoch), parameters);
    write_table.append(std::move(states.first));
    read_table.append(std::move(states.second));
    after_key_change();
}

// The epoch is not passed in but follows the newest one held: base 0 and count 1 give 1, base 2
// and count 1 give 3. Callers must therefore install in epoch order, including epoch 1 under TLS
// 1.3, or later keys land on the wrong number.
void layer::install_read_keys(const security_parameters& parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (state != record3::state::open)
        return;
    const std::int32_t epoch = read_table.base_epoch + read_table.count;
    if (record_version >= tls_1_3 && epoch == 0)
        return;
    read_table.append(make_read_state(epoch, parameters));
    after_key_change();
}

// Nothing waits for write keys, so no reread follows. A record queued for an epoch without a state
// makes write_records fail, so the keys must be in place before such a record is processed.
void layer::install_write_keys(const security_parameters& parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (state != record3::state::open)
        return;
    const std::int32_t epoch = write_table.base_epoch + write_table.count;
    if (record_version >= tls_1_3 && epoch == 0)
        return;
    write_table.append(make_write_state(epoch, parameters));
}

std::uint64_t layer::write_sequence_number(std::int32_t epoch) const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    const write_state* w = write_table.find(epoch);
    // Also 0 when the epoch is not installed yet or was already dropped, so 0 alone does not prove
    // that nothing was written.
    return w ? w->sequence : 0;
}

// Gives a number only for DTLS 1.3 epochs that are still held, cut to the low 48 bits of the
// counter; every other case yields 0.
std::uint64_t layer::next_record_number(std::int32_t epoch) const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    const write_state* w = write_table.find(epoch);
    if (!w || transport != transport_type::dtls || w->version < tls_1_3)
        return 0;
    return w->sequence & 0xFFFFFFFFFFFFull;
}

void layer::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    state_message.reset();
    set_state(record3::state::idle);
}

// Setting the current state again does nothing and posts nothing. Entering idle wipes queues,
// tables, versions and errors, so that start finds epoch 0 free again; entering failed leaves them
// in place, so the errors can still be read.
void layer::set_state(record3::state s) {
    if (s == state)
        return;
    state = s;
    if (s == record3::state::idle) {
        // A reread posted for the old connection must not run against the next one.
        reread_source.cancel_all();
        upper_input.entries.clear();
        lower_input.entries.clear();
        held_records.clear();
        held_bytes = 0;
        record_version = {0, 0};
        max_version = {0, 0};
        version_fixed = false;
        skipped_early_data = 0;
        errors = krel::error_stack();
        // Swapping with a fresh string gives up the buffer's memory, which clear need not do.
        krel::string().swap(stream_buffer);
        write_table.clear();
        read_table.clear();
    }
    state_message.post();
}

// Only the first failure counts. While the layer is open, an alert is sealed under the write edge
// epoch and sent before the state changes; if there is no such state or sealing fails, the alert
// is left out and the layer fails all the same.
void layer::fail(alert value, const krel::location& where, krel::array_const_ref<char> note) {
    if (state == record3::state::failed)
        return;
    if (state == record3::state::open && lower_output && !lower_output->ended) {
        if (write_state* w = write_table.find(write_table.edge_epoch)) {
            krel::string fragment;
            fragment.push_back(static_cast<char>(value.level));
            fragment.push_back(static_cast<char>(value.description));
            krel::string out;
            if (seal_record(*w, alert_type, fragment, out).is_none()) {
                lower_output->push(std::move(out));
                lower_output->notify();
            }
        }
    }
    errors.push(value.to_error(), where, note);
    set_state(record3::state::failed);
}

// Builds a five-byte TLS-style header plus the fragment, for DTLS too, and lets the writer's seal
// turn it into the final record in place. The length is big-endian: a fragment of 300 bytes gives
// 01 2C in bytes 3 and 4. out is valid only when the returned alert is none.
alert layer::seal_record(write_state& writer, std::uint8_t content_type, const krel::string& fragment,
                         krel::string& out) {
    out.clear();
    // Room for what sealing adds, so that it does not copy the record to a larger block.
    out.reserve(fragment.size() + 5 + max_seal_expansion);
    out.resize(5);
    out[0] = static_cast<char>(content_type);
    handshake::write_version(out, 1, header_version(), transport);
    out[3] = static_cast<char>(fragment.size() >> 8);
    out[4] = static_cast<char>(fragment.size());
    out.append(fragment.view());
    return writer.seal(out);
}

// Seals queued records in order, each under the epoch it names. If the layer is not open or has no
// output, the records stay queued.
void layer::write_records() {
    if (state != record3::state::open || !lower_output)
        return;
    bool appended = false;
    while (!upper_input.empty() && state == record3::state::open) {
        record r = upper_input.pop();
        if (role == endpoint_role::server && read_table.edge_epoch == 0 && r.epoch == 0 &&
            r.content_type == handshake_type && record_version >= tls_1_3 &&
            handshake::peek_message_type(r.content_type, view_of(r.fragment), transport) ==
                server_hello_message) {
            // After a TLS 1.3 ServerHello the client answers under the handshake keys, so the
            // server's read edge jumps from 0 to 2, past the early data epoch. The keys may come
            // later: read_stream pauses until install_read_keys supplies them.
            read_table.edge_epoch = 2;
            read_table.drop_old();
        }
        write_state* w = write_table.find(r.epoch);
        if (!w) {
            fail(fatal(alert_description::internal_error), KREL_LOCATION,
                 "No write state for the record's epoch");
            break;
        }
        krel::string out;
        const alert a = seal_record(*w, r.content_type, r.fragment, out);
        if (!a.is_none()) {
            fail(a, KREL_LOCATION);
            break;
        }
        lower_output->push(std::move(out));
        appended = true;
        // The edge moves only once a record of the newer epoch has been sealed. Under TLS, with
        // keep 0, the older states go at once, so a later record for an older epoch would fail the
        // layer.
        if (r.epoch > write_table.edge_epoch) {
            write_table.edge_epoch = r.epoch;
            write_table.drop_old();
        }
    }
    // The end is passed on only when the queue is drained; records left behind by a failure hold
    // it back.
    const bool ending = upper_input.ended && upper_input.empty() && !lower_output->ended;
    if (ending)
        lower_output->ended = true;
    if (appended || ending)
        lower_output->notify();
}

// A DTLS 1.3 unified header carries just the low two bits of the epoch, so the held epoch nearest
// the edge that matches them is taken, the older one on equal distance. With epochs 2 and 3 held,
// bits 11 give 3, while bits 00 give -1 because epoch 4 has no keys yet.
std::int32_t layer::unified_epoch(std::uint8_t low_bits) const noexcept {
    std::int32_t best = -1;
    for (std::int32_t i = 0; i < read_table.count; ++i) {
        const std::int32_t e = read_table.base_epoch + i;
        if ((e & 3) != low_bits)
            continue;
        if (best < 0 || std::abs(e - read_table.edge_epoch) < std::abs(best - read_table.edge_epoch))
            best = e;
    }
    return best;
}

// Cuts one record from input at offset. No alert with an empty out means that the record is not
// complete yet; callers must check for that. Length and version are checked as soon as the header
// is there, before the body has arrived.
alert layer::extract_record(krel::string& input, std::int32_t& offset, krel::string& out,
                            std::int32_t& header_length) {
    out.clear();
    const unsigned char* b = bytes_of(input) + offset;
    const std::int32_t available = input.size() - offset;
    std::int32_t total = 0;
    bool plain = true;
    if (transport == transport_type::tls) {
        header_length = 5;
        if (available < 5)
            return alert::none();
        // The first byte of a unified header is 001 followed by flags: 0x08 for a two-byte
        // sequence number, 0x04 for a length field. 0x2F sets both, so the header is 1 + 2 + 2 = 5
        // bytes and its low bits name epoch 3.
        total = 5 + (b[3] << 8 | b[4]);
    } else if (max_version >= tls_1_3 && available > 0 && (b[0] & 0xE0) == 0x20) {
        plain = false;
        if (b[0] & 0x10) // connection IDs are never negotiated here
            return alert::none();
        header_length = 1 + ((b[0] & 0x08) ? 2 : 1) + ((b[0] & 0x04) ? 2 : 0);
        if (available < header_length)
            return alert::none();
        if (b[0] & 0x04)
            total = header_length + (b[header_length - 2] << 8 | b[header_length - 1]);
        else
            total = available;
    } else {
        header_length = 13;
        if (available < 13)
            return alert::none();
        total = 13 + (b[11] << 8 | b[12]);
    }
    // RFC 5246 section 6.2.3 bounds a protected record at 2^14 + 2048 bytes, RFC 8446 section 5.2 at
    // 2^14 + 256 once TLS 1.3 is in use; the header alone tells.
    const std::int32_t limit =
        record_version >= tls_1_3 ? max_fragment_with_expansion_1_3 : max_fragment_with_expansion;
    if (total > header_length + limit)
        return fatal(alert_description::record_overflow);
    if (plain) {
        handshake::wire_reader reader(byte_view(b + 1, 2));
        protocol_version v;
        if (!reader.read_version(v, transport) || v == unknown_version)
            return fatal(alert_description::protocol_version);
        // Before the version is settled anything up to max_version passes; afterwards it must
        // match exactly, which under TLS 1.3 means 1.2 in the header.
        if (version_fixed ? !(v == header_version()) : v > max_version)
            return fatal(alert_description::protocol_version);
    }
    if (available < total)
        return alert::none();
    // offset stays 0 here, but input is now empty, so the caller's next call finds no bytes and
    // stops.
    if (offset == 0 && total == input.size()) {
        // The whole buffer is the record: it moves, and the buffer is left empty.
        out.swap(input);
        input.clear();
        return alert::none();
    }
    out.assign(krel::array_const_ref<char>(input.data() + offset, total));
    offset += total;
    return alert::none();
}

// Opens the record in place and splits it into type and fragment. On a client whose version is
// still open, the first ServerHello or HelloRetryRequest also settles record_version, so this can
// change the rules for the rest of the read loop.
alert layer::open_record(read_state& reader, krel::string& bytes, record& out) {
    protocol_version out_header_version{0, 0};
    // The header version is read before opening, because opening rewrites the bytes. A unified
    // header has no version field, so 0.0 stays.
    if (bytes.size() >= 3 && !(transport == transport_type::dtls && max_version >= tls_1_3 &&
                               (bytes_of(bytes)[0] & 0xE0) == 0x20)) {
        handshake::wire_reader r(byte_view(bytes_of(bytes) + 1, 2));
        (void)r.read_version(out_header_version, transport);
    }
    const alert a = reader.open(bytes);
    if (!a.is_none())
        return a;
    out.record_number = reader.cipher->last_record_number();
    out.content_type = bytes_of(bytes)[0];
    // Whatever header came in, an opened record starts with five header bytes whose first is the
    // real content type, which under 1.3 was hidden inside the protection.
    bytes.erase(0, 5);
    out.fragment.swap(bytes);
    if (role != endpoint_role::client || version_fixed)
        return alert::none();
    const std::uint8_t first =
        handshake::peek_message_type(out.content_type, view_of(out.fragment), transport);
    if (first != server_hello_message && first != hello_retry_request_message)
        return alert::none();
    version_fixed = true;
    bool have = false;
    protocol_version v{0, 0};
    if (max_version < tls_1_3) {
        if (out_header_version <= tls_1_2) {
            v = out_header_version;
            have = true;
        }
    } else {
        byte_view body;
        handshake::server_hello hello;
        hello.transport = transport;
        // The whole message must lie in this one record; a partial or malformed one ends in
        // decode_error.
        if (!server_hello_body(out.fragment, transport, body) || !handshake::read(hello, body))
            return fatal(alert_description::decode_error);
        bool has_supported_versions = false;
        for (const std::uint16_t t : hello.extensions.received_order)
            has_supported_versions = has_supported_versions || t == 43;
        // Extension 43 is supported_versions, which a 1.3 server uses to name its choice, since
        // the header still says 1.2. If present, it must name 1.3 or later; if absent, the header
        // version counts, except for a HelloRetryRequest, which exists only from 1.3 on.
        if (has_supported_versions) {
            if (!hello.extensions.supported_versions.versions.empty() &&
                hello.extensions.supported_versions.versions[0] >= tls_1_3) {
                v = hello.extensions.supported_versions.versions[0];
                have = true;
            }
        } else if (out_header_version <= tls_1_2 && first != hello_retry_request_message) {
            v = out_header_version;
            have = true;
        }
    }
    // The choice must lie between the version given to start and the maximum. With a range of 1.2
    // to 1.3, a header of 1.1 is refused.
    if (!have || v < record_version || v > max_version)
        return fatal(alert_description::protocol_version);
    record_version = v;
    return alert::none();
}

// TLS 1.3 uses epoch 1 for early data, 2 for the handshake and 3 onward for application data;
// earlier versions protect application data from epoch 1.
bool layer::application_data_epoch(std::int32_t epoch) const noexcept {
    return record_version >= tls_1_3 ? epoch >= 3 : epoch >= 1;
}

alert layer::check_opened(const record& r) const noexcept {
    // RFC 5246 section 6.2.1, RFC 8446 section 5.1 and 5.4: no plaintext is longer than 2^14 bytes,
    // whatever the ciphertext allowed.
    if (r.fragment.size() > max_plaintext_length)
        return fatal(alert_description::record_overflow);
    // Application data is the peer's only when it came under the keys of a finished handshake: before
    // them nothing proves who wrote it, and a record put in front of the handshake would otherwise reach
    // the owner as if the verified peer had sent it.
    if (r.content_type == application_data_type && !application_data_epoch(r.epoch))
        return fatal(alert_description::unexpected_message);
    return alert::none();
}

// Posts instead of reading at once, so that the caller installing keys returns before new records
// reach the owner. The output is checked when the message runs, as it may have ended meanwhile.
void layer::post_reread() {
    reread_source.post(krel::make_message([this] {
        if (upper_output && !upper_output->ended)
            lower_input.notify();
    }));
}

void layer::after_key_change() {
    // True when the newest read state is the one the edge was waiting for: a client that has read
    // the ServerHello has edge 2, and installing epoch 2 makes 0 + 3 - 1 == 2. Older epochs can go
    // now, and the paused stream resumes.
    if (read_table.count > 0 && read_table.base_epoch + read_table.count - 1 == read_table.edge_epoch) {
        read_table.drop_old();
        if (transport == transport_type::tls)
            post_reread();
    }
    if (transport == transport_type::dtls && !held_records.empty())
        release_held_records();
}

// Held records go in front of the waiting datagrams, which keeps their order of arrival. Those
// whose keys are still missing are simply held again, counted afresh from zero.
void layer::release_held_records() {
    for (auto& datagram : lower_input.entries)
        held_records.push_back(std::move(datagram));
    lower_input.entries.swap(held_records);
    held_records.clear();
    held_bytes = 0;
    post_reread();
}

// With no state for the read edge, bytes stay in lower_input untouched until after_key_change
// triggers a reread.
void layer::read_stream() {
    if (state != record3::state::open || !upper_output || upper_output->ended ||
        !read_table.find(read_table.edge_epoch))
        return;
    while (!lower_input.empty()) {
        krel::string chunk = lower_input.pop();
        // Taking over the chunk saves a copy, but only when it does not replace a larger buffer
        // with a smaller one.
        if (stream_buffer.empty() && chunk.capacity() >= stream_buffer.capacity())
            stream_buffer.swap(chunk);
        else
            stream_buffer.append(chunk.view());
    }
    bool delivered = false;
    // Counts bytes of records that a TLS 1.3 server skips as early data; false once over the limit.
    auto skip_early_data = [&](std::int32_t length) {
        // The sum is capped at the limit, so it cannot overflow, and reaching the limit exactly
        // already fails.
        skipped_early_data += std::min(length, max_skipped_early_data - skipped_early_data);
        if (skipped_early_data < max_skipped_early_data)
            return true;
        fail(fatal(alert_description::unexpected_message), KREL_LOCATION, "Too much early data");
        return false;
    };
    // Records are cut at an offset and the buffer compacted once, so a chunk of many small records
    // costs no more than its size.
    std::int32_t consumed = 0;
    while (state == record3::state::open) {
        // Looked up anew each round, since the previous record may have moved the edge. If the new
        // epoch has no keys yet, the remaining bytes wait in stream_buffer.
        read_state* reader = read_table.find(read_table.edge_epoch);
        if (!reader)
            break;
        krel::string bytes;
        std::int32_t header_length = 0;
        const alert extracted = extract_record(stream_buffer, consumed, bytes, header_length);
        if (!extracted.is_none()) {
            fail(extracted, KREL_LOCATION);
            break;
        }
        if (bytes.empty())
            break;
        const std::uint8_t raw_type = bytes_of(bytes)[0];
        const std::int32_t fragment_length = bytes.size() - 5;
        const bool modern = record_version >= tls_1_3;
        if (modern && raw_type == change_cipher_spec_type) {
            // TLS 1.3 peers may send a dummy change_cipher_spec for middlebox compatibility; the
            // one-byte form 01 is dropped without touching the epoch.
            if (fragment_length == 1 && bytes_of(bytes)[5] == 0x01)
                continue;
            fail(fatal(alert_description::unexpected_message), KREL_LOCATION, "Bad change_cipher_spec");
            break;
        }
        // Under TLS 1.3 keys every handshake record is protected: one in the clear is no record the
        // peer could have sent in its place (a ClientHello nobody asked for, say), not data to skip
        // as unread early data. DTLS keeps its old-epoch records, which may be retransmissions.
        if (modern && transport == transport_type::tls && read_table.edge_epoch != 0 && raw_type == handshake_type) {
            fail(fatal(alert_description::unexpected_message), KREL_LOCATION,
                 "Handshake record in the clear under the handshake or traffic keys");
            break;
        }
        // Only once the version is chosen can a ClientHello have offered early data; before it the
        // record is read, and refused, as any other.
        if (modern && role == endpoint_role::server && version_fixed && read_table.edge_epoch == 0 &&
            raw_type == application_data_type) {
            // Still in epoch 0 there are no keys to open it with, so the record is only counted
            // and dropped.
            if (!skip_early_data(fragment_length))
                break;
            continue;
        }
        record r;
        r.epoch = read_table.edge_epoch;
        const alert opened = open_record(*reader, bytes, r);
        if (!opened.is_none()) {
            // A server that refused 0-RTT cannot tell early data from a forged record here.
            if (modern && role == endpoint_role::server && read_table.edge_epoch == 2) {
                if (!skip_early_data(fragment_length))
                    break;
                continue;
            }
            fail(opened, KREL_LOCATION);
            break;
        }
        const alert refused = check_opened(r);
        if (!refused.is_none()) {
            fail(refused, KREL_LOCATION,
                 refused.description == alert_description::record_overflow
                     ? "Plaintext longer than 2^14 bytes"
                     : "Application data outside the application traffic keys");
            break;
        }
        // Reads record_version again instead of using modern: opening a ServerHello may just have
        // raised the version to 1.3, and that same record must move the edge.
        if (record_version >= tls_1_3) {
            const std::int32_t edge = read_table.edge_epoch;
            const byte_view fragment = view_of(r.fragment);
            if (r.content_type == change_cipher_spec_type) {
                fail(fatal(alert_description::unexpected_message), KREL_LOCATION,
                     "Protected change_cipher_spec");
                break;
            }
            // The edge goes from 0 straight to 2, so a stream record in epoch 1 means the internal
            // order is broken.
            if (edge == 1) {
                fail(fatal(alert_description::internal_error), KREL_LOCATION,
                     "Record read in the early data epoch");
                break;
            }
            std::int32_t next = edge;
            if (edge == 0) {
                if (role == endpoint_role::client &&
                    handshake::peek_message_type(r.content_type, fragment, transport) == server_hello_message)
                    next = 2;
            } else if (edge == 2) {
                // One record may hold several handshake messages with Finished at the end, so the
                // last type decides. The server's own step from 0 to 2 happens in write_records.
                if (handshake::peek_last_message_type(r.content_type, fragment, transport) ==
                    finished_message)
                    next = 3;
            } else if (handshake::peek_message_type(r.content_type, fragment, transport) ==
                       key_update_message) {
                // The peer's next record uses the next generation of keys, so edge 3 becomes 4 and
                // reading pauses until that epoch is installed.
                next = edge + 1;
            }
            if (next != edge) {
                read_table.edge_epoch = next;
                read_table.drop_old();
            }
        } else if (r.content_type == change_cipher_spec_type && read_table.edge_epoch == 0) {
            read_table.edge_epoch = 1;
            read_table.drop_old();
        }
        upper_output->push(std::move(r));
        delivered = true;
    }
    // Covers both endings: all bytes cut out by offset, or the whole buffer moved into the last
    // record and left empty.
    if (consumed >= stream_buffer.size())
        stream_buffer.clear();
    else if (consumed > 0)
        stream_buffer.erase(0, consumed);
    bool ending = false;
    // An end of input is judged only when the edge has keys; otherwise the leftover bytes may be
    // whole records still waiting. With keys present, leftover bytes are a truncated record.
    if (state == record3::state::open && lower_input.ended && read_table.find(read_table.edge_epoch)) {
        if (!stream_buffer.empty())
            fail(fatal(alert_description::decode_error), KREL_LOCATION, "Unexpected end of stream");
        else if (!upper_output->ended)
            ending = upper_output->ended = true;
    }
    // One notification covers the whole batch, and also records delivered before a failure further
    // on.
    if (delivered || ending)
        upper_output->notify();
}

void layer::read_datagrams() {
    if (state != record3::state::open || !upper_output || upper_output->ended)
        return;
    bool delivered = false;
    while (!lower_input.empty() && state == record3::state::open) {
        krel::string datagram = lower_input.pop();
        std::int32_t offset = 0;
        for (;;) {
            krel::string bytes;
            std::int32_t header_length = 0;
            // A bad header makes the rest of this datagram unreadable, as the next record's start
            // is unknown; it is dropped without failing the association.
            if (!extract_record(datagram, offset, bytes, header_length).is_none() || bytes.empty())
                break;
            const unsigned char* b = bytes_of(bytes);
            // Unified headers are at most 5 bytes long, so a length of 13 identifies the classic
            // header, which carries the full epoch in bytes 3 and 4.
            const bool unified = header_length != 13;
            const std::int32_t epoch = unified ? unified_epoch(b[0] & 3) : (b[3] << 8 | b[4]);
            read_state* reader = epoch >= 0 ? read_table.find(epoch) : nullptr;
            if (!reader) {
                // Records that overtook their keys are held within a byte budget and retried by
                // release_held_records. With base 0 and count 1, a classic record of epoch 1 is
                // held; one older than the base is dropped, as is anything beyond the budget.
                const bool later = unified || epoch >= read_table.base_epoch + read_table.count;
                if (later && bytes.size() <= max_held_bytes - held_bytes) {
                    held_bytes += bytes.size();
                    held_records.push_back(std::move(bytes));
                }
                continue;
            }
            record r;
            r.epoch = epoch;
            // A record that does not open is dropped silently, as on a datagram transport anyone
            // can inject or corrupt one; failing here would let a single bad packet end the
            // association.
            if (!open_record(*reader, bytes, r).is_none())
                continue;
            const alert refused = check_opened(r);
            if (!refused.is_none()) {
                // Early data that a DTLS 1.3 server never accepts is skipped (RFC 8446 section 4.2.10);
                // an overlong plaintext is dropped as other bad records are. Application data before
                // the application keys cannot be a reordered record of this association: it ends it.
                const bool early_data =
                    role == endpoint_role::server && record_version >= tls_1_3 && epoch == 1;
                if (early_data || refused.description != alert_description::unexpected_message)
                    continue;
                fail(refused, KREL_LOCATION, "Application data outside the application traffic keys");
                break;
            }
            // Here a successfully opened record of a newer epoch moves the edge, not a message
            // type as in read_stream, because order is not guaranteed. Late records of older
            // epochs are still read while keep retains their state, and do not move the edge back.
            if (epoch > read_table.edge_epoch) {
                read_table.edge_epoch = epoch;
                read_table.drop_old();
            }
            upper_output->push(std::move(r));
            delivered = true;
        }
    }
    bool ending = false;
    if (lower_input.ended && !upper_output->ended)
        ending = upper_output->ended = true;
    if (delivered || ending)
        upper_output->notify();
}

} // namespace krel::protocol::tls::record3
