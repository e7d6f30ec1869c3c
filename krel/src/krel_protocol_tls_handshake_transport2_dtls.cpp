// The DTLS handshake transport: fragmentation, reassembly, retransmission and acknowledgements
// (RFC 6347 section 4.2, RFC 9147 sections 5 and 7).
#include "krel_protocol_tls_handshake_transport2.h"

#include <cstring>
#include <utility>

namespace krel::protocol::tls::handshake::transport2 {

namespace {

constexpr std::uint8_t ack_content_type = 26;
constexpr std::int32_t fragment_header_length = 12;
// Below this much room a record is closed rather than given a fragment header with a few bytes.
constexpr std::int32_t least_room = 24;
// The fragment budget of a ClientHello: the first flight must reach servers that expect a whole hello
// in one datagram.
constexpr std::uint32_t client_hello_budget = 1200;
constexpr std::uint8_t client_hello = 1;
constexpr std::uint8_t hello_request = 0;

std::uint32_t u24(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

std::uint8_t message_type(const krel::string& bytes) noexcept {
    return bytes.empty() ? 255 : static_cast<std::uint8_t>(bytes[0]);
}

// Whether the body bytes of the slot that have already arrived, within [offset, offset + body size),
// equal the fragment's.
bool agrees_with_held_bytes(const reassembly_slot& slot, std::uint32_t offset, byte_view body) noexcept {
    const auto* held = reinterpret_cast<const std::uint8_t*>(slot.bytes.data()) + 4;
    const std::uint32_t end = offset + static_cast<std::uint32_t>(body.size());
    std::uint32_t at = offset;
    auto same = [&](std::uint32_t from, std::uint32_t to) {
        return from >= to || std::memcmp(held + from, body.data() + (from - offset), to - from) == 0;
    };
    for (const range_set::range& gap : slot.missing) {
        if (gap.end <= at)
            continue;
        if (gap.begin >= end)
            break;
        if (!same(at, gap.begin))
            return false;
        at = gap.end;
        if (at >= end)
            return true;
    }
    return same(at, end);
}

} // namespace

void reassembly_slot::reset() noexcept {
    message_sequence = 0;
    epoch = 0;
    content_type = 255;
    bytes = krel::string();
    missing.clear();
}

void reassembly_window::reset(std::uint32_t first, std::uint32_t end, bool expect_change_cipher_spec) noexcept {
    first_sequence = first;
    end_sequence = end;
    change_cipher_spec_expected = expect_change_cipher_spec;
    for (reassembly_slot& slot : slots)
        slot.reset();
    change_cipher_spec = record{};
}

dtls_transport::dtls_transport(handshake::layer& owner, endpoint_role endpoint,
                               krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : abstract_transport(owner, endpoint), retransmission_source(dispatcher), ack_source(dispatcher) {
    current_window.reset(0, flight::max_entries, true);
    previous_window.reset(0, 0, false);
    layer->upper_input.on_data = krel::callback<void()>([this] { flight_queued(); });
    layer->lower_input.on_data = krel::callback<void()>([this] { records_received(); });
}

dtls_transport::~dtls_transport() {
    retransmission_source.cancel_all();
    ack_source.cancel_all();
}

void dtls_transport::reset_all() {
    layer->upper_input.entries.clear();
    layer->lower_input.entries.clear();
    layer->failure = alert::none();
    retransmission_source.cancel_all();
    timeout = initial_timeout;
    ack_source.cancel_all();
    pending_acks.clear();
    ack_epoch = 0;
    sent_records.clear();
    current_window.reset(0, flight::max_entries, true);
    previous_window.reset(0, 0, false);
}

void dtls_transport::restart() {
    KREL_ASSERT_SEQUENCE(sequence());
    reset_all();
}

void dtls_transport::clear() {
    KREL_ASSERT_SEQUENCE(sequence());
    reset_all();
}

void dtls_transport::application_data_received() {
    KREL_ASSERT_SEQUENCE(sequence());
    if (sent_records.empty())
        return;
    sent_records.clear();
    retransmission_source.cancel_all();
}

// ---- sending

void dtls_transport::flight_queued() {
    KREL_ASSERT_SEQUENCE(sequence());
    flight_pipe& in = layer->upper_input;
    if (in.empty())
        return;
    sent_records.clear();
    pack_flight(in.entries.back());
    in.entries.clear();
    ack_source.cancel_all();
    pending_acks.clear();
    ack_epoch = 0;
    timeout = initial_timeout;
    send_records();
}

void dtls_transport::pack_flight(const flight& f) {
    if (f.empty())
        return;
    std::uint32_t budget = max_fragment_size;
    if (f[0].content_type == content_type::handshake && message_type(f[0].bytes) == client_hello &&
        budget < client_hello_budget)
        budget = client_hello_budget;
    // A record never carries more than one fragment header beyond its budget.
    budget = std::min<std::uint32_t>(budget, max_record_payload - fragment_header_length);
    const auto limit = static_cast<std::int32_t>(budget);

    record open;
    open.epoch = f[0].epoch;
    open.content_type = f[0].content_type;
    auto close = [&] {
        sent_records.push_back(sent_record{std::move(open), {}});
        const record& last = sent_records.back().entry;
        open = record{};
        open.epoch = last.epoch;
        open.content_type = last.content_type;
    };
    for (const flight_entry& e : f) {
        if (e.epoch != open.epoch || e.content_type != open.content_type) {
            close();
            open.epoch = e.epoch;
            open.content_type = e.content_type;
        }
        if (e.content_type != content_type::handshake) {
            open.fragment.append(e.bytes.view());
            continue;
        }
        // The entry's own TLS header gives type and total length; an entry too short to hold one is
        // the endpoint's mistake and goes out with zeros in place of the missing header bytes.
        std::uint8_t header[4] = {};
        std::memcpy(header, e.bytes.data(), static_cast<std::size_t>(std::min(e.bytes.size(), 4)));
        const std::int32_t body_length = std::max(e.bytes.size() - 4, 0);
        // An empty body still gets its one fragment.
        for (std::int32_t offset = 0;;) {
            const std::int32_t used = open.fragment.size();
            const std::int32_t room = std::max(limit, used) - used;
            if (used > 0 && room < least_room) {
                close();
                continue;
            }
            const std::int32_t n = std::min(std::max(room, fragment_header_length), body_length - offset);
            append_raw(open.fragment, byte_view(header, 4));
            append_u16(open.fragment, e.message_sequence);
            append_u24(open.fragment, static_cast<std::uint32_t>(offset));
            append_u24(open.fragment, static_cast<std::uint32_t>(n));
            open.fragment.append(e.bytes.view().sub(4 + offset, n));
            offset += n;
            if (offset >= body_length)
                break;
        }
    }
    sent_records.push_back(sent_record{std::move(open), {}});
}

void dtls_transport::send_records() {
    KREL_ASSERT_SEQUENCE(sequence());
    retransmission_source.cancel_all();
    retransmission_source.post_delayed(krel::make_message([this] { send_records(); }),
                                       static_cast<std::int32_t>(timeout));
    timeout = std::min(2 * timeout, max_timeout);

    record_pipe& out = *layer->lower_output;
    // Records still waiting below would be sent after ours anyway; a copy now would only queue twice.
    if (!out.empty())
        return;
    const bool numbered = version >= tls_1_3 && static_cast<bool>(layer->next_record_sequence);
    // The record layer numbers each epoch's records consecutively, so one question per epoch and
    // sending gives every record's number.
    std::vector<std::pair<std::int32_t, std::uint64_t>> next_numbers;
    for (sent_record& s : sent_records) {
        record copy;
        copy.epoch = s.entry.epoch;
        copy.content_type = s.entry.content_type;
        copy.fragment = s.entry.fragment;
        if (numbered) {
            auto known = std::find_if(next_numbers.begin(), next_numbers.end(),
                                      [&](const auto& n) { return n.first == copy.epoch; });
            if (known == next_numbers.end()) {
                next_numbers.emplace_back(copy.epoch, layer->next_record_sequence(copy.epoch));
                known = next_numbers.end() - 1;
            }
            copy.record_number = known->second++;
            if (static_cast<std::int32_t>(s.sequence_numbers.size()) == max_sendings_remembered)
                s.sequence_numbers.erase(s.sequence_numbers.begin());
            s.sequence_numbers.push_back(copy.record_number);
        }
        out.push(std::move(copy));
    }
    out.on_data();
}

// ---- receiving

void dtls_transport::records_received() {
    KREL_ASSERT_SEQUENCE(sequence());
    record_pipe& in = layer->lower_input;
    while (!in.empty()) {
        const record r = in.pop();
        switch (r.content_type) {
        case content_type::handshake:
            if (insert_fragments(current_window, r)) {
                note_record_number(r);
                deliver_from_current_window();
            } else if (insert_fragments(previous_window, r)) {
                note_record_number(r);
                check_previous_window();
            }
            break;
        case content_type::change_cipher_spec:
            if (current_window.change_cipher_spec_expected) {
                current_window.change_cipher_spec = r;
                deliver_from_current_window();
            } else if (previous_window.change_cipher_spec_expected) {
                previous_window.change_cipher_spec = r;
                check_previous_window();
            }
            break;
        case ack_content_type:
            process_ack(r);
            break;
        default:
            break;
        }
    }
}

bool dtls_transport::insert_fragments(reassembly_window& window, const record& r) {
    const byte_view data = bytes_of(r.fragment.view());
    std::int32_t at = 0;
    bool accepted = false;
    while (data.size() - at >= fragment_header_length) {
        const std::uint8_t* h = data.data() + at;
        const std::uint8_t type = h[0];
        const std::uint32_t length = u24(h + 1);
        const std::uint32_t sequence = std::uint32_t{h[4]} << 8 | h[5];
        const std::uint32_t offset = u24(h + 6);
        const std::uint32_t fragment_length = u24(h + 9);
        at += fragment_header_length;
        if (length > static_cast<std::uint32_t>(max_dtls_message_length) || offset > length ||
            fragment_length > length - offset || fragment_length > static_cast<std::uint32_t>(data.size() - at) ||
            sequence < window.first_sequence || sequence >= window.end_sequence)
            break;
        const byte_view body = data.sub(at, static_cast<std::int32_t>(fragment_length));
        at += static_cast<std::int32_t>(fragment_length);

        reassembly_slot& slot = window.slots[sequence - window.first_sequence];
        if (slot.empty()) {
            slot.message_sequence = sequence;
            slot.epoch = r.epoch;
            slot.content_type = r.content_type;
            slot.bytes.resize(4 + static_cast<std::int32_t>(length));
            slot.bytes[0] = static_cast<char>(type);
            slot.bytes[1] = static_cast<char>(length >> 16);
            slot.bytes[2] = static_cast<char>(length >> 8);
            slot.bytes[3] = static_cast<char>(length);
            slot.missing.add(0, length);
        } else if (message_type(slot.bytes) != type ||
                   static_cast<std::uint32_t>(slot.bytes.size() - 4) != length) {
            continue;
        }
        if (fragment_length > 0) {
            // Bytes already held are never overwritten by different ones: a fragment that disagrees
            // with what arrived before is refused, so no later fragment can change a message that
            // parts of the handshake may already have been judged on.
            if (!agrees_with_held_bytes(slot, offset, body))
                continue;
            std::memcpy(slot.bytes.data() + 4 + offset, body.data(), fragment_length);
            slot.missing.remove(offset, offset + fragment_length);
        }
        accepted = true;
    }
    return accepted;
}

void dtls_transport::note_record_number(const record& r) {
    if (!acknowledging())
        return;
    if (static_cast<std::int32_t>(pending_acks.size()) == max_pending_acks)
        pending_acks.erase(pending_acks.begin());
    pending_acks.push_back(record_number{static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.epoch)),
                                         r.record_number});
    ack_epoch = r.epoch;
}

layout dtls_transport::window_layout(const reassembly_window& window) const {
    std::uint8_t types[flight::max_entries];
    std::int32_t waiting = 0;
    for (const reassembly_slot& slot : window.slots) {
        if (!slot.complete())
            break;
        types[waiting++] = peek_message_type(content_type::handshake, bytes_of(slot.bytes.view()), transport_type::tls);
    }
    const bool ccs = window.change_cipher_spec.content_type == content_type::change_cipher_spec;
    if (ccs && role == endpoint_role::server && version != protocol_version{0, 0} && version < tls_1_3) {
        // Over a stream a change_cipher_spec with no message before it is the client's whole flight
        // (an abbreviated handshake). Datagrams get lost: the client's ClientKeyExchange may be
        // missing, and handing the change_cipher_spec up alone would end the handshake on one lost
        // record. It waits until the Finished that follows it is complete, which only an abbreviated
        // handshake sends right after it; both then go up as the flights they form over a stream.
        if (waiting == 0)
            return {};
        if (types[0] == static_cast<std::uint8_t>(handshake_type::finished)) {
            layout alone;
            alone.push(layout_entry::change_cipher_spec);
            return alone;
        }
    }
    return flight_layout(role, version, array_const_ref<std::uint8_t>(types, waiting), ccs);
}

flight dtls_transport::extract_flight(reassembly_window& window, const layout& shape) {
    flight f;
    std::int32_t taken = 0;
    for (std::int32_t i = 0; i < shape.size(); ++i) {
        flight_entry e;
        if (shape.entries[i] == layout_entry::message) {
            reassembly_slot& slot = window.slots[taken++];
            e.message_sequence = static_cast<std::uint16_t>(slot.message_sequence);
            e.epoch = slot.epoch;
            e.content_type = slot.content_type;
            e.bytes = std::move(slot.bytes);
        } else {
            e.epoch = window.change_cipher_spec.epoch;
            e.content_type = content_type::change_cipher_spec;
            e.bytes = std::move(window.change_cipher_spec.fragment);
            window.change_cipher_spec = record{};
            window.change_cipher_spec_expected = false;
        }
        f.push(std::move(e));
    }
    window.first_sequence += static_cast<std::uint32_t>(taken);
    window.end_sequence += static_cast<std::uint32_t>(taken);
    for (std::int32_t i = taken; i < flight::max_entries; ++i)
        window.slots[i - taken] = std::move(window.slots[i]);
    for (std::int32_t i = flight::max_entries - taken; i < flight::max_entries; ++i)
        window.slots[i].reset();
    return f;
}

void dtls_transport::deliver_from_current_window() {
    flight_pipe& up = *layer->upper_output;
    bool delivered = false;
    for (;;) {
        const layout shape = window_layout(current_window);
        if (shape.empty())
            break;
        const std::uint32_t first = current_window.first_sequence;
        const bool expected = current_window.change_cipher_spec_expected;
        flight f = extract_flight(current_window, shape);
        // A HelloRequest may come at any time and is not answered by a retransmission, so the
        // previous window keeps describing the flight our last one answered.
        const bool hello_request_alone = f.size() == 1 && f[0].content_type == content_type::handshake &&
                                         message_type(f[0].bytes) == hello_request;
        if (!hello_request_alone)
            previous_window.reset(first, current_window.first_sequence,
                                  expected && !current_window.change_cipher_spec_expected);
        up.push(std::move(f));
        delivered = true;
    }
    if (delivered) {
        // The peer's next flight shows that it has our last one.
        sent_records.clear();
        retransmission_source.cancel_all();
    }
    if (acknowledging() && !pending_acks.empty())
        schedule_ack();
    if (delivered)
        up.on_data();
}

void dtls_transport::check_previous_window() {
    if (window_layout(previous_window).empty())
        return;
    // The peer sent its previous flight again in full: it has not seen our answer. Collect the next
    // copy afresh, and answer now rather than at the next timer tick (RFC 6347 section 4.2.4).
    for (reassembly_slot& slot : previous_window.slots)
        slot.reset();
    previous_window.change_cipher_spec = record{};
    if (!sent_records.empty())
        send_records();
    else if (acknowledging() && !pending_acks.empty())
        schedule_ack();
}

// ---- acknowledgements

void dtls_transport::schedule_ack() {
    ack_source.cancel_all();
    ack_source.post_delayed(krel::make_message([this] { send_ack(); }), static_cast<std::int32_t>(ack_delay));
}

void dtls_transport::send_ack() {
    KREL_ASSERT_SEQUENCE(sequence());
    if (pending_acks.empty())
        return;
    record r;
    r.epoch = ack_epoch;
    r.content_type = ack_content_type;
    append_u16(r.fragment, static_cast<std::uint16_t>(pending_acks.size() * 16));
    for (const record_number& n : pending_acks)
        write(n, r.fragment);
    pending_acks.clear();
    record_pipe& out = *layer->lower_output;
    out.push(std::move(r));
    out.on_data();
}

void dtls_transport::process_ack(const record& r) {
    if (!acknowledging())
        return;
    const byte_view data = bytes_of(r.fragment.view());
    if (data.size() < 2)
        return;
    const std::int32_t length = data[0] << 8 | data[1];
    if (length != data.size() - 2 || length % 16 != 0)
        return;
    std::vector<record_number> numbers;
    byte_view rest = data.sub(2);
    while (!rest.empty()) {
        record_number n;
        if (!read(n, rest, rest))
            return;
        numbers.push_back(n);
    }
    bool removed = false;
    for (const record_number& n : numbers) {
        auto hit = std::find_if(sent_records.begin(), sent_records.end(), [&](const sent_record& s) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.entry.epoch)) == n.epoch &&
                   std::find(s.sequence_numbers.begin(), s.sequence_numbers.end(), n.sequence_number) !=
                       s.sequence_numbers.end();
        });
        if (hit != sent_records.end()) {
            sent_records.erase(hit);
            removed = true;
        }
    }
    if (!removed)
        return;
    if (sent_records.empty())
        retransmission_source.cancel_all();
    else
        timeout = initial_timeout;
}

} // namespace krel::protocol::tls::handshake::transport2
