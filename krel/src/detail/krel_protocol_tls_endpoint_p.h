#pragma once

// What the TLS client and the TLS server do alike: handshake message framing, the data paths (network
// bytes down to the record layer, opened records up to the handshake transport, the alert logic or the
// owner, the owner's data out as application-data records, protected bytes out to the network), alerts,
// the disconnect check and the TLS 1.3 key update. `Endpoint` is client2 or server2; the few points where
// the two differ are arguments.

#include "krel_array.h"
#include "krel_error.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_handshake_messages_wire.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_pipe.h"
#include "krel_protocol_tls_prf.h"
#include "krel_protocol_tls_record3.h"
#include "krel_protocol_tls_security_parameters.h"
#include "krel_string.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace krel::protocol::tls::endpoint_detail {

inline constexpr std::int32_t max_record_payload = 0x4000;
inline constexpr std::int64_t max_early_application_bytes = 65536;

inline handshake::byte_view bytes_of(const string& s) noexcept {
    return handshake::byte_view(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline string_ref chars_of(handshake::byte_view v) noexcept {
    return string_ref(reinterpret_cast<const char*>(v.data()), v.size());
}

// The body of a handshake message of that type whose 24-bit length covers the rest exactly; false when
// it does not.
inline bool message_body(const handshake::flight_entry& e, std::uint8_t type, handshake::byte_view& body) {
    const handshake::byte_view b = bytes_of(e.bytes);
    if (e.content_type != content_type::handshake || b.size() < 4 || b[0] != type)
        return false;
    const std::int32_t length = b[1] << 16 | b[2] << 8 | b[3];
    if (length != b.size() - 4)
        return false;
    body = b.sub(4);
    return true;
}

// A whole handshake message: type, 24-bit length, body.
inline string handshake_message(std::uint8_t type, const string& body) {
    string out;
    out.reserve(body.size() + 4);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(body.size() >> 16));
    out.push_back(static_cast<char>(body.size() >> 8));
    out.push_back(static_cast<char>(body.size()));
    out.append(body.view());
    return out;
}

// Moves every chunk of `from` to the end of `to`; exchanges the queues whole when `to` is empty. True when
// anything moved.
inline bool move_chunks(chunk_pipe& from, chunk_pipe& to) {
    if (from.empty())
        return false;
    if (to.empty()) {
        to.entries.swap(from.entries);
        return true;
    }
    while (!from.empty())
        to.push(from.pop());
    return true;
}

inline bool is_aes_gcm(bulk_cipher_algorithm c) noexcept {
    return c == bulk_cipher_algorithm::aes_128_gcm || c == bulk_cipher_algorithm::aes_256_gcm;
}

// The debug record an endpoint writes as a failure ends its handshake or connection: `function` is the
// endpoint's set_state_error, `logged_at` the place it calls from, `state` the one it leaves, `where` and
// `note` the caller's account of the failure, which is an alert or an error code.
template <class Failure>
void log_state_error(const location& logged_at, string_ref function, string_ref state, const location& where,
                     const Failure& failure, string_ref note) {
    if (auto s = incident::log_debug(logged_at)) {
        s.message(function);
        s.add_field("State", state);
        s.add_formatted_field("Location", "%{}:%{}", string_ref(where.file ? where.file : ""), where.line);
        if constexpr (std::is_same_v<Failure, alert>)
            s.add_field("Alert", alert_description::to_string(failure.description).view());
        else
            s.add_field("Code", failure);
        s.add_field("Note", note);
    }
}

// Queues an alert record in the current write epoch.
template <class Endpoint> void queue_alert(Endpoint& e, alert value) {
    record r;
    r.epoch = e.write_epoch;
    r.content_type = content_type::alert;
    r.fragment.push_back(static_cast<char>(value.level));
    r.fragment.push_back(static_cast<char>(value.description));
    e.record_layer.upper_input.push(std::move(r));
}

// Lets the handshake transport and the record layer send what they hold.
template <class Endpoint> void flush_outgoing(Endpoint& e) {
    if (!e.transport.upper_input.empty())
        e.transport.upper_input.notify();
    if (!e.record_layer.upper_input.empty() || e.record_layer.upper_input.ended)
        e.record_layer.upper_input.notify();
}

// Once both of the owner's pipes have ended: disconnected from connected or inactive, a precondition
// error from any state that should not have let them end.
template <class Endpoint> void check_disconnected(Endpoint& e) {
    if (!e.upper_output || !e.lower_output || !e.upper_output->ended || !e.lower_output->ended)
        return;
    using state = typename Endpoint::state;
    switch (e.current_state()) {
    case state::connected:
    case state::inactive:
        e.set_state(state::disconnected);
        break;
    case state::error:
    case state::disconnected:
        break;
    default:
        e.set_state_error(generic_error::make(generic_error::precondition_violation), KREL_LOCATION,
                          "Disconnected condition in unexpected state.");
        break;
    }
}

// Hands `from` on to `*to` whole, with its end, and tells the endpoint and the reader when anything
// changed; nothing without a reader.
template <class Endpoint> void pass_through(Endpoint& e, chunk_pipe& from, chunk_pipe* to) {
    if (!to)
        return;
    const bool moved = move_chunks(from, *to);
    to->ended = from.ended;
    if (moved || to->ended) {
        e.check_disconnected();
        to->notify();
    }
}

// Network bytes: straight to the owner while inactive, to the record layer while `records_running`.
template <class Endpoint> void network_incoming(Endpoint& e, bool records_running) {
    if (e.current_state() == Endpoint::state::inactive) {
        pass_through(e, e.lower_input, e.upper_output);
        return;
    }
    if (!records_running)
        return;
    const bool moved = move_chunks(e.lower_input, e.record_layer.lower_input);
    e.record_layer.lower_input.ended = e.lower_input.ended;
    if (moved || e.lower_input.ended)
        e.record_layer.lower_input.notify();
}

// Opened records to the handshake transport, the alert logic or the owner. `early_data_fits(n)` counts n
// bytes of application data that arrive while a handshake runs and says whether the total may still be
// held; `log_missing_close_notify()` notes an incoming stream that ended without close_notify.
template <class Endpoint, class EarlyDataFits, class LogMissingCloseNotify>
void record_application_incoming(Endpoint& e, EarlyDataFits&& early_data_fits,
                                 LogMissingCloseNotify&& log_missing_close_notify) {
    const bool stream = e.transport_kind == transport_type::tls;
    auto output_size = [&]() -> std::int32_t {
        if (!e.upper_output)
            return 0;
        if (stream)
            return e.upper_output->empty() ? 0 : e.upper_output->entries.back().size();
        return e.upper_output->size();
    };
    const std::int32_t size_before = output_size();
    const std::int32_t handshake_records_before = e.transport.lower_input.size();
    bool handed_to_transport = false;

    while (!e.record_input.empty() && e.received_alert.is_none()) {
        record r = e.record_input.pop();
        switch (r.content_type) {
        case content_type::change_cipher_spec:
            if (e.transport_kind == transport_type::dtls && e.negotiated_version() >= tls_1_3)
                break;
            e.transport.lower_input.push(std::move(r));
            handed_to_transport = true;
            break;
        case content_type::handshake:
            e.transport.lower_input.push(std::move(r));
            handed_to_transport = true;
            break;
        case content_type::alert: {
            const handshake::byte_view b = bytes_of(r.fragment);
            if (b.size() != 2 || (b[0] != 1 && b[0] != 2)) {
                if (stream)
                    e.received_alert = alert::fatal(alert_description::internal_error);
                break;
            }
            const alert a(b[0], b[1]);
            if (a.level == static_cast<std::uint8_t>(alert_level::warning) &&
                a.description != alert_description::close_notify)
                break;
            e.received_alert = a;
            break;
        }
        case content_type::application_data: {
            if (e.handshake && !early_data_fits(r.fragment.size())) {
                e.set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION,
                                  "Too much application data buffered before the handshake completed.");
                return;
            }
            if (e.upper_output) {
                if (stream && !e.upper_output->empty())
                    e.upper_output->entries.back().append(r.fragment.view());
                else
                    e.upper_output->push(std::move(r.fragment));
            }
            if (e.current_state() == Endpoint::state::connected)
                e.transport.transport->application_data_received();
            break;
        }
        case 26: // ack
            if (e.transport_kind == transport_type::dtls && e.negotiated_version() >= tls_1_3) {
                e.transport.lower_input.push(std::move(r));
                handed_to_transport = true;
            }
            break;
        default:
            break;
        }
    }

    for (;;) {
        if (e.received_alert.is_none()) {
            if (!e.record_input.ended)
                break;
            log_missing_close_notify();
            if (e.tolerate_missing_close_notify) {
                e.received_alert = alert::warning(alert_description::close_notify);
                continue;
            }
            e.set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION,
                              "Incoming data finished without close notify alert.");
            return;
        }
        if (!(e.received_alert == alert::warning(alert_description::close_notify))) {
            e.set_state_error(e.received_alert.to_error(), KREL_LOCATION);
            return;
        }
        if (!e.record_input.empty()) {
            e.set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION,
                              "Unexpected incoming data after close notify alert.");
            return;
        }
        e.transport.lower_input.ended = e.record_input.ended;
        if (e.upper_output)
            e.upper_output->ended = e.record_input.ended;
        break;
    }

    if (handed_to_transport || e.transport.lower_input.size() != handshake_records_before ||
        e.transport.lower_input.ended) {
        e.transport.transport->version = e.negotiated_version();
        e.transport.lower_input.notify();
    }
    if (e.current_state() == Endpoint::state::connected && e.upper_output &&
        (output_size() != size_before || e.upper_output->ended)) {
        e.check_disconnected();
        e.upper_output->notify();
    }
}

// The owner's data: straight to the network while inactive; once connected, cut into application-data
// records (after a TLS 1.3 key update when the AES-GCM keys reach their usage limit), and close_notify
// when the owner's stream ends.
template <class Endpoint> void application_outgoing(Endpoint& e) {
    if (e.current_state() == Endpoint::state::inactive) {
        pass_through(e, e.upper_input, e.lower_output);
        return;
    }
    if (e.current_state() != Endpoint::state::connected)
        return;
    if (e.negotiated_version() >= tls_1_3 && is_aes_gcm(e.parameters.bulk_cipher) && !e.upper_input.empty()) {
        std::uint64_t used = e.record_layer.write_sequence_number(e.write_epoch);
        if (e.transport_kind == transport_type::dtls)
            used &= 0xFFFFFFFFFFFFull;
        if (used >= e.key_usage_limit) {
            if (e.record_layer.write_table.count >= record3::max_states_per_direction) {
                e.set_state_error(alert::fatal(alert_description::general_error), KREL_LOCATION,
                                  "AEAD key-usage limit reached; closing connection.");
                e.record_layer.upper_input.notify();
                return;
            }
            e.initiate_key_update_1_3();
            e.flush_outgoing();
            if (e.current_state() != Endpoint::state::connected)
                return;
        }
    }
    bool queued = false;
    while (!e.upper_input.empty()) {
        string chunk = e.upper_input.pop();
        std::int32_t offset = 0;
        // The leading full records are copies; the last one takes the chunk's buffer over.
        while (chunk.size() - offset > max_record_payload) {
            record r;
            r.epoch = e.write_epoch;
            r.content_type = content_type::application_data;
            r.fragment.assign(chunk.view().sub(offset, max_record_payload));
            e.record_layer.upper_input.push(std::move(r));
            offset += max_record_payload;
        }
        if (offset > 0)
            chunk.erase(0, offset);
        record r;
        r.epoch = e.write_epoch;
        r.content_type = content_type::application_data;
        r.fragment.swap(chunk);
        e.record_layer.upper_input.push(std::move(r));
        queued = true;
    }
    bool ending = false;
    if (e.upper_input.ended && !e.record_layer.upper_input.ended) {
        e.send_alert(alert::warning(alert_description::close_notify));
        e.record_layer.upper_input.ended = true;
        ending = true;
    }
    if (queued || ending)
        e.record_layer.upper_input.notify();
}

// Protected bytes from the record layer to the network.
template <class Endpoint> void record_outgoing(Endpoint& e) {
    pass_through(e, e.record_output, e.lower_output);
}

// TLS 1.3 key schedule: the handshake traffic secrets from the handshake secret and the transcript so
// far go to the record layer, and the handshake secret is wiped.
template <class Endpoint> void install_handshake_traffic_keys_1_3(Endpoint& e) {
    const secret th = e.transcript_hash();
    const secret& hs = e.parameters[secret_selector::handshake];
    e.parameters[secret_selector::client_handshake_traffic] =
        derive_secret(e.label_context(), hs.view(), "c hs traffic", th.view());
    e.parameters[secret_selector::server_handshake_traffic] =
        derive_secret(e.label_context(), hs.view(), "s hs traffic", th.view());
    e.record_layer.install_keys(e.parameters);
    e.parameters[secret_selector::handshake].clear();
}

// TLS 1.3 key schedule after the server's Finished: the application traffic and exporter secrets from
// the master secret go to the record layer; the master secret and the server's handshake traffic secret
// are wiped.
template <class Endpoint> void install_application_traffic_keys_1_3(Endpoint& e) {
    const secret th = e.transcript_hash();
    const array_const_ref<unsigned char> master = e.parameters.master_secret.view();
    e.parameters[secret_selector::client_application_traffic] =
        derive_secret(e.label_context(), master, "c ap traffic", th.view());
    e.parameters[secret_selector::server_application_traffic] =
        derive_secret(e.label_context(), master, "s ap traffic", th.view());
    e.parameters[secret_selector::exporter_master] =
        derive_secret(e.label_context(), master, "exp master", th.view());
    e.record_layer.install_keys(e.parameters);
    e.parameters[secret_selector::server_handshake_traffic].clear();
    e.parameters.master_secret.clear();
}

// The largest write epoch; a key update that would pass it fails instead.
inline constexpr std::int32_t max_write_epoch = 2147483647;

// Replaces a TLS 1.3 application traffic secret by the next one (RFC 8446 section 7.2).
inline void next_traffic_secret(secret& s, expand_label_context context) {
    unsigned char next[64];
    const std::int32_t n = s.size();
    hkdf_expand_label(context, byte_span(next, n), s.view(), "traffic upd", {});
    s.clear();
    s.append(array_const_ref<unsigned char>(next, n));
    hidden::secure_zero(next, sizeof next);
}

// The peer's KeyUpdate: the read keys move on to the next `peer_traffic` secret, and the own keys too
// when the peer asks for it.
template <class Endpoint>
void read_key_update_1_3(Endpoint& e, handshake::flight& f, secret_selector peer_traffic) {
    if (f.size() != 1) {
        e.set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    handshake::byte_view body;
    handshake::key_update update;
    if (!message_body(f[0], static_cast<std::uint8_t>(handshake_type::key_update), body) ||
        !handshake::read(update, body)) {
        e.set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    if (update.request_update > handshake::key_update::update_requested) {
        e.set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
        return;
    }
    if (e.record_layer.write_table.count >= record3::max_states_per_direction ||
        e.record_layer.read_table.count >= record3::max_states_per_direction ||
        e.write_epoch >= max_write_epoch) {
        e.set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    next_traffic_secret(e.parameters[peer_traffic], e.label_context());
    e.record_layer.install_read_keys(e.parameters);
    if (update.request_update == handshake::key_update::update_requested)
        e.initiate_key_update_1_3();
}

// The own KeyUpdate: the write keys move on to the next `own_traffic` secret and the message goes out
// under the old epoch.
template <class Endpoint> void send_key_update_1_3(Endpoint& e, secret_selector own_traffic) {
    next_traffic_secret(e.parameters[own_traffic], e.label_context());
    e.record_layer.install_write_keys(e.parameters);
    handshake::flight f;
    handshake::flight_entry entry;
    entry.message_sequence = 0;
    entry.epoch = e.write_epoch;
    entry.content_type = content_type::handshake;
    string body;
    handshake::write(handshake::key_update{}, body);
    entry.bytes = handshake_message(static_cast<std::uint8_t>(handshake_type::key_update), body);
    f.push(std::move(entry));
    e.transport.upper_input.push(std::move(f));
    e.transport.upper_input.notify();
    ++e.write_epoch;
}

} // namespace krel::protocol::tls::endpoint_detail
