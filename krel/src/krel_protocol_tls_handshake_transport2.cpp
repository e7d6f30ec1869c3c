#include "krel_protocol_tls_handshake_transport2.h"

#include "krel_exception.h"

#include <utility>

namespace krel::protocol::tls::handshake {

namespace transport2 {

namespace {

constexpr std::uint8_t hello_request = 0;
constexpr std::uint8_t server_hello = 2;
constexpr std::uint8_t encrypted_extensions = 8;
constexpr std::uint8_t certificate = 11;
constexpr std::uint8_t server_key_exchange = 12;
constexpr std::uint8_t certificate_request = 13;
constexpr std::uint8_t server_hello_done = 14;
constexpr std::uint8_t certificate_verify = 15;
constexpr std::uint8_t client_key_exchange = 16;
constexpr std::uint8_t finished = 20;

static_assert(hello_request == static_cast<std::uint8_t>(handshake_type::hello_request));
static_assert(finished == static_cast<std::uint8_t>(handshake_type::finished));

// Walks the waiting types: optional messages are skipped, and reaching the end of the list means the
// flight is not complete yet.
class type_walk {
public:
    explicit type_walk(array_const_ref<std::uint8_t> types) noexcept : _types(types) {}
    bool at_end() const noexcept { return _at >= _types.size(); }
    std::uint8_t next() const noexcept { return _types[_at]; }
    std::int32_t taken() const noexcept { return _at; }
    // Steps over the next type when it is `type`; false when the list has ended (before or after).
    bool skip_optional(std::uint8_t type) noexcept {
        if (at_end())
            return false;
        if (next() == type)
            ++_at;
        return !at_end();
    }
    void take() noexcept { ++_at; }

private:
    array_const_ref<std::uint8_t> _types;
    std::int32_t _at = 0;
};

layout messages(std::int32_t count) {
    layout out;
    for (std::int32_t i = 0; i < count; ++i)
        out.push(layout_entry::message);
    return out;
}

layout legacy_client_layout(array_const_ref<std::uint8_t> types, bool ccs) {
    if (types.empty())
        return {};
    if (types[0] == server_hello) {
        if (types.size() >= 2 && types[1] == finished) {
            // Abbreviated handshake: the change_cipher_spec sits between the two messages.
            if (!ccs)
                return {};
            layout out;
            out.push(layout_entry::message);
            out.push(layout_entry::change_cipher_spec);
            out.push(layout_entry::message);
            return out;
        }
        type_walk walk(types);
        walk.take();
        if (walk.at_end() || !walk.skip_optional(certificate) || !walk.skip_optional(server_key_exchange) ||
            !walk.skip_optional(certificate_request))
            return {};
        if (walk.next() == server_hello_done)
            return messages(walk.taken() + 1);
        return messages(1);
    }
    if (types[0] == finished) {
        if (!ccs)
            return {};
        layout out;
        out.push(layout_entry::change_cipher_spec);
        out.push(layout_entry::message);
        return out;
    }
    return messages(1);
}

layout legacy_server_layout(array_const_ref<std::uint8_t> types, bool ccs) {
    if (types.empty()) {
        layout out;
        if (ccs)
            out.push(layout_entry::change_cipher_spec);
        return out;
    }
    type_walk walk(types);
    if (!walk.skip_optional(certificate))
        return {};
    if (walk.next() != client_key_exchange)
        return messages(1);
    walk.take();
    if (!walk.at_end() && walk.next() == certificate_verify)
        walk.take();
    // The client's Finished comes after its change_cipher_spec and so forms a flight of its own.
    if (!ccs)
        return {};
    layout out = messages(walk.taken());
    out.push(layout_entry::change_cipher_spec);
    return out;
}

layout modern_client_layout(array_const_ref<std::uint8_t> types) {
    if (types.empty())
        return {};
    if (types[0] != encrypted_extensions)
        return messages(1);
    type_walk walk(types);
    walk.take();
    if (walk.at_end() || !walk.skip_optional(certificate_request) || !walk.skip_optional(certificate) ||
        !walk.skip_optional(certificate_verify))
        return {};
    if (walk.next() == finished)
        return messages(walk.taken() + 1);
    return messages(1);
}

layout modern_server_layout(array_const_ref<std::uint8_t> types) {
    type_walk walk(types);
    if (!walk.skip_optional(certificate) || !walk.skip_optional(certificate_verify))
        return {};
    if (walk.next() == finished)
        return messages(walk.taken() + 1);
    return messages(1);
}

std::uint32_t read_u24(const krel::string& bytes, std::int32_t at) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

} // namespace

void layout::push(layout_entry entry) {
    if (count == flight::max_entries)
        throw_capacity_too_large(KREL_LOCATION);
    entries[count++] = entry;
}

std::int32_t layout::messages() const noexcept {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < count; ++i)
        n += entries[i] == layout_entry::message ? 1 : 0;
    return n;
}

layout flight_layout(endpoint_role role, protocol_version version, array_const_ref<std::uint8_t> waiting_types,
                     bool change_cipher_spec_pending) {
    if (version == protocol_version{0, 0})
        return waiting_types.empty() ? layout{} : messages(1);
    if (version < tls_1_3) {
        return role == endpoint_role::client ? legacy_client_layout(waiting_types, change_cipher_spec_pending)
                                             : legacy_server_layout(waiting_types, change_cipher_spec_pending);
    }
    return role == endpoint_role::client ? modern_client_layout(waiting_types) : modern_server_layout(waiting_types);
}

abstract_transport::abstract_transport(handshake::layer& owner, endpoint_role endpoint) noexcept
    : layer(&owner), role(endpoint) {}

abstract_transport::~abstract_transport() = default;

// ---- tls_transport

tls_transport::tls_transport(handshake::layer& owner, endpoint_role endpoint) : abstract_transport(owner, endpoint) {
    layer->upper_input.on_data = krel::callback<void()>([this] { flight_queued(); });
    layer->lower_input.on_data = krel::callback<void()>([this] { records_received(); });
}

tls_transport::~tls_transport() = default;

void tls_transport::restart() {
    KREL_ASSERT_SEQUENCE(sequence());
    layer->upper_input.entries.clear();
    layer->lower_input.entries.clear();
    layer->failure = alert::none();
}

void tls_transport::application_data_received() {
    KREL_ASSERT_SEQUENCE(sequence());
}

void tls_transport::clear() {
    KREL_ASSERT_SEQUENCE(sequence());
    restart();
    message_assembler.count = 0;
    for (assembler_slot& slot : message_assembler.slots)
        slot = assembler_slot{};
    pending_change_cipher_spec = record{};
}

void tls_transport::flight_queued() {
    KREL_ASSERT_SEQUENCE(sequence());
    handshake::layer& owner = *layer;
    record_pipe& out = *owner.lower_output;
    const std::int32_t before = out.size();
    if (!owner.upper_input.empty()) {
        const flight& f = owner.upper_input.entries.back();
        record open;
        bool have_open = false;
        for (const flight_entry& e : f) {
            std::int32_t at = 0;
            // An empty entry still opens its record, so that nothing the endpoint queued is lost.
            do {
                if (have_open && (open.epoch != e.epoch || open.content_type != e.content_type ||
                                  open.fragment.size() == max_record_payload)) {
                    out.push(std::move(open));
                    have_open = false;
                }
                if (!have_open) {
                    open = record{};
                    open.epoch = e.epoch;
                    open.content_type = e.content_type;
                    have_open = true;
                }
                const std::int32_t n = std::min(e.bytes.size() - at, max_record_payload - open.fragment.size());
                open.fragment.append(e.bytes.view().sub(at, n));
                at += n;
            } while (at < e.bytes.size());
        }
        if (have_open)
            out.push(std::move(open));
        owner.upper_input.entries.clear();
    }
    // Only ever set: the endpoint may also end the record layer's input directly.
    if (owner.upper_input.ended)
        out.ended = true;
    if (out.size() != before || out.ended)
        out.on_data();
}

void tls_transport::records_received() {
    KREL_ASSERT_SEQUENCE(sequence());
    handshake::layer& owner = *layer;
    flight_pipe& up = *owner.upper_output;
    const std::int32_t before = up.size();
    while (!owner.lower_input.empty()) {
        record r = owner.lower_input.pop();
        if (!owner.failure.is_none())
            continue;
        if (r.content_type == content_type::handshake) {
            if (assemble(r))
                deliver_flights();
        } else if (r.content_type == content_type::change_cipher_spec) {
            pending_change_cipher_spec = std::move(r);
            deliver_flights();
        }
    }
    up.ended = owner.lower_input.ended || !owner.failure.is_none();
    if (up.size() != before || up.ended)
        up.on_data();
}

bool tls_transport::assemble(const record& r) {
    const std::int32_t length = r.fragment.size();
    std::int32_t at = 0;
    bool completed = false;
    while (at < length) {
        if (message_assembler.count == flight::max_entries) {
            // Six complete messages and still no flight: the peer's sequence is not one the rules
            // know. The first message goes up alone, as any unexpected message does, and the endpoint
            // judges it.
            deliver_flights();
            if (message_assembler.count == flight::max_entries)
                deliver(messages(1));
        }
        assembler_slot& slot = message_assembler.slots[message_assembler.count];
        if (slot.bytes.size() < 4) {
            if (slot.bytes.empty()) {
                slot.message_sequence = 0;
                slot.epoch = r.epoch;
                slot.content_type = r.content_type;
            }
            const std::int32_t n = std::min(4 - slot.bytes.size(), length - at);
            slot.bytes.append(r.fragment.view().sub(at, n));
            at += n;
            if (slot.bytes.size() < 4)
                break;
        }
        const std::uint32_t body = read_u24(slot.bytes, 1);
        if (body > static_cast<std::uint32_t>(max_message_length)) {
            refuse();
            return completed;
        }
        const std::int32_t total = static_cast<std::int32_t>(body) + 4;
        const std::int32_t n = std::min(total - slot.bytes.size(), length - at);
        slot.bytes.append(r.fragment.view().sub(at, n));
        at += n;
        if (slot.bytes.size() == total) {
            ++message_assembler.count;
            completed = true;
        }
    }
    return completed;
}

void tls_transport::refuse() {
    // illegal_parameter, as other stacks answer an excessive message size. Nothing was reserved for
    // the announced body; the header read so far is dropped.
    layer->failure = alert::fatal(alert_description::illegal_parameter);
    message_assembler.slots[message_assembler.count] = assembler_slot{};
}

void tls_transport::deliver_flights() {
    for (;;) {
        std::uint8_t types[flight::max_entries];
        for (std::int32_t i = 0; i < message_assembler.count; ++i)
            types[i] = peek_message_type(content_type::handshake, bytes_of(message_assembler.slots[i].bytes.view()),
                                         transport_type::tls);
        const layout shape = flight_layout(role, version, array_const_ref<std::uint8_t>(types, message_assembler.count),
                                           pending_change_cipher_spec.content_type != 255);
        if (shape.empty())
            return;
        deliver(shape);
    }
}

void tls_transport::deliver(const layout& shape) {
    flight f;
    std::int32_t taken = 0;
    for (std::int32_t i = 0; i < shape.size(); ++i) {
        flight_entry e;
        if (shape.entries[i] == layout_entry::message) {
            assembler_slot& slot = message_assembler.slots[taken++];
            e.message_sequence = slot.message_sequence;
            e.epoch = slot.epoch;
            e.content_type = slot.content_type;
            e.bytes = std::move(slot.bytes);
        } else {
            e.epoch = pending_change_cipher_spec.epoch;
            e.content_type = content_type::change_cipher_spec;
            e.bytes = std::move(pending_change_cipher_spec.fragment);
            pending_change_cipher_spec = record{};
        }
        f.push(std::move(e));
    }
    // The message in progress moves down with the complete ones.
    for (std::int32_t i = taken; i < flight::max_entries; ++i)
        message_assembler.slots[i - taken] = std::move(message_assembler.slots[i]);
    for (std::int32_t i = flight::max_entries - taken; i < flight::max_entries; ++i)
        message_assembler.slots[i] = assembler_slot{};
    message_assembler.count -= taken;
    layer->upper_output->push(std::move(f));
}

} // namespace transport2

// ---- layer

layer::layer(endpoint_role role, transport_type transport, krel::shared_ptr<krel::message::dispatcher> dispatcher) {
    if (transport == transport_type::dtls)
        this->transport = _storage.construct<transport2::dtls_transport>(*this, role, std::move(dispatcher));
    else
        this->transport = _storage.construct<transport2::tls_transport>(*this, role);
}

layer::~layer() {
    transport->~abstract_transport();
    transport = nullptr;
}

} // namespace krel::protocol::tls::handshake
