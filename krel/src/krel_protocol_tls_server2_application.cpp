// The data paths of the TLS server: network bytes down to the record layer, opened records up to the
// handshake transport, the alert logic or the owner, the owner's data out as application-data records,
// protected bytes out to the network; the close in both directions and the handshake time-out.

#include "krel_protocol_tls_server2.h"

#include "detail/krel_protocol_tls_server2_p.h"
#include "krel_incident.h"

#include <utility>

namespace krel::protocol::tls {

using namespace server2_detail;

namespace {

constexpr std::int32_t max_record_payload = 0x4000;
constexpr std::int64_t max_early_application_bytes = 65536;

// Moves every chunk of `from` to the end of `to`; exchanges the queues whole when `to` is empty. True when
// anything moved.
bool move_chunks(chunk_pipe& from, chunk_pipe& to) {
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

bool handshaking_or_connected(server2::state s) noexcept {
    return s == server2::state::waiting_for_client_hello || s == server2::state::waiting_for_client_finished ||
           s == server2::state::received_client_finished || s == server2::state::connected;
}

bool is_aes_gcm(bulk_cipher_algorithm c) noexcept {
    return c == bulk_cipher_algorithm::aes_128_gcm || c == bulk_cipher_algorithm::aes_256_gcm;
}

} // namespace

void server2::network_incoming() {
    if (_state == state::inactive) {
        if (!upper_output)
            return;
        const bool moved = move_chunks(lower_input, *upper_output);
        upper_output->ended = lower_input.ended;
        if (moved || upper_output->ended) {
            check_disconnected();
            upper_output->notify();
        }
        return;
    }
    if (!handshaking_or_connected(_state))
        return;
    const bool moved = move_chunks(lower_input, record_layer.lower_input);
    record_layer.lower_input.ended = lower_input.ended;
    if (moved || lower_input.ended)
        record_layer.lower_input.notify();
}

void server2::record_application_incoming() {
    if (!handshaking_or_connected(_state))
        return;
    const bool stream = transport_kind == transport_type::tls;
    auto output_size = [&]() -> std::int32_t {
        if (!upper_output)
            return 0;
        if (stream)
            return upper_output->empty() ? 0 : upper_output->entries.back().size();
        return upper_output->size();
    };
    const std::int32_t size_before = output_size();
    const std::int32_t handshake_records_before = transport.lower_input.size();
    bool handed_to_transport = false;

    while (!record_input.empty() && received_alert.is_none()) {
        record r = record_input.pop();
        switch (r.content_type) {
        case content_type::change_cipher_spec:
            if (transport_kind == transport_type::dtls && negotiated_version() >= tls_1_3)
                break;
            transport.lower_input.push(std::move(r));
            handed_to_transport = true;
            break;
        case content_type::handshake:
            transport.lower_input.push(std::move(r));
            handed_to_transport = true;
            break;
        case content_type::alert: {
            const handshake::byte_view b = bytes_of(r.fragment);
            if (b.size() != 2 || (b[0] != 1 && b[0] != 2)) {
                if (stream)
                    received_alert = alert::fatal(alert_description::internal_error);
                break;
            }
            const alert a(b[0], b[1]);
            if (a.level == static_cast<std::uint8_t>(alert_level::warning) &&
                a.description != alert_description::close_notify)
                break;
            received_alert = a;
            break;
        }
        case content_type::application_data: {
            if (handshake) {
                const std::int64_t held = static_cast<std::int64_t>(handshake->early_application_data) +
                                          r.fragment.size();
                handshake->early_application_data =
                    static_cast<std::uint32_t>(held > 0x7FFFFFFF ? 0x7FFFFFFF : held);
                if (held > max_early_application_bytes) {
                    set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION,
                                    "Too much application data buffered before the handshake completed.");
                    return;
                }
            }
            if (upper_output) {
                if (stream && !upper_output->empty())
                    upper_output->entries.back().append(r.fragment.view());
                else
                    upper_output->push(std::move(r.fragment));
            }
            if (_state == state::connected)
                transport.transport->application_data_received();
            break;
        }
        case 26: // ack
            if (transport_kind == transport_type::dtls && negotiated_version() >= tls_1_3) {
                transport.lower_input.push(std::move(r));
                handed_to_transport = true;
            }
            break;
        default:
            break;
        }
    }

    for (;;) {
        if (received_alert.is_none()) {
            if (!record_input.ended)
                break;
            if (auto s = incident::log_warning(KREL_LOCATION)) {
                s.message(
                    "krel::protocol::tls::server2::record_application_incoming\nIncoming stream finished "
                    "without close notify alert.");
                s.add_field("Tolerate Missing Close Notify Alert",
                            string_ref(tolerate_missing_close_notify ? "Yes" : "No"));
            }
            if (tolerate_missing_close_notify) {
                received_alert = alert::warning(alert_description::close_notify);
                continue;
            }
            set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION,
                            "Incoming data finished without close notify alert.");
            return;
        }
        if (!(received_alert == alert::warning(alert_description::close_notify))) {
            set_state_error(received_alert.to_error(), KREL_LOCATION);
            return;
        }
        if (!record_input.empty()) {
            set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION,
                            "Unexpected incoming data after close notify alert.");
            return;
        }
        transport.lower_input.ended = record_input.ended;
        if (upper_output)
            upper_output->ended = record_input.ended;
        break;
    }

    if (handed_to_transport || transport.lower_input.size() != handshake_records_before ||
        transport.lower_input.ended) {
        transport.transport->version = negotiated_version();
        transport.lower_input.notify();
    }
    if (_state == state::connected && upper_output && (output_size() != size_before || upper_output->ended)) {
        check_disconnected();
        upper_output->notify();
    }
}

void server2::application_outgoing() {
    if (_state == state::inactive) {
        if (!lower_output)
            return;
        const bool moved = move_chunks(upper_input, *lower_output);
        lower_output->ended = upper_input.ended;
        if (moved || lower_output->ended) {
            check_disconnected();
            lower_output->notify();
        }
        return;
    }
    if (_state != state::connected)
        return;
    if (negotiated_version() >= tls_1_3 && is_aes_gcm(parameters.bulk_cipher) && !upper_input.empty()) {
        std::uint64_t used = record_layer.write_sequence_number(write_epoch);
        if (transport_kind == transport_type::dtls)
            used &= 0xFFFFFFFFFFFFull;
        if (used >= key_usage_limit) {
            if (record_layer.write_table.count >= record3::max_states_per_direction) {
                set_state_error(alert::fatal(alert_description::general_error), KREL_LOCATION,
                                "AEAD key-usage limit reached; closing connection.");
                record_layer.upper_input.notify();
                return;
            }
            initiate_key_update_1_3();
            flush_outgoing();
            if (_state != state::connected)
                return;
        }
    }
    bool queued = false;
    while (!upper_input.empty()) {
        string chunk = upper_input.pop();
        std::int32_t offset = 0;
        // The leading full records are copies; the last one takes the chunk's buffer over.
        while (chunk.size() - offset > max_record_payload) {
            record r;
            r.epoch = write_epoch;
            r.content_type = content_type::application_data;
            r.fragment.assign(chunk.view().sub(offset, max_record_payload));
            record_layer.upper_input.push(std::move(r));
            offset += max_record_payload;
        }
        if (offset > 0)
            chunk.erase(0, offset);
        record r;
        r.epoch = write_epoch;
        r.content_type = content_type::application_data;
        r.fragment.swap(chunk);
        record_layer.upper_input.push(std::move(r));
        queued = true;
    }
    bool ending = false;
    if (upper_input.ended && !record_layer.upper_input.ended) {
        send_alert(alert::warning(alert_description::close_notify));
        record_layer.upper_input.ended = true;
        ending = true;
    }
    if (queued || ending)
        record_layer.upper_input.notify();
}

void server2::record_outgoing() {
    if (!lower_output)
        return;
    const bool moved = move_chunks(record_output, *lower_output);
    lower_output->ended = record_output.ended;
    if (moved || lower_output->ended) {
        check_disconnected();
        lower_output->notify();
    }
}

void server2::handshake_timed_out() {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::server2::handshake_timed_out\nThe client took too long to respond.");
        s.add_formatted_field("Max Time to Wait for Client Response", "%{}",
                              handshake ? handshake->options.max_wait_for_client_ms : 0u);
    }
    send_alert(alert::warning(alert_description::user_canceled));
    send_alert(alert::warning(alert_description::close_notify));
    set_state_error(alert_description::make(alert_description::user_canceled), KREL_LOCATION,
                    "The client took too long to respond.");
    flush_outgoing();
}

} // namespace krel::protocol::tls
