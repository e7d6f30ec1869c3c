// The data paths of the TLS server: network bytes down to the record layer, opened records up to the
// handshake transport, the alert logic or the owner, the owner's data out as application-data records,
// protected bytes out to the network; the close in both directions and the handshake time-out.

#include "krel_protocol_tls_server2.h"

#include "detail/krel_protocol_tls_endpoint_p.h"
#include "detail/krel_protocol_tls_server2_p.h"
#include "krel_incident.h"

#include <utility>

namespace krel::protocol::tls {

using namespace server2_detail;
using namespace endpoint_detail;

namespace {

bool handshaking_or_connected(server2::state s) noexcept {
    return s == server2::state::waiting_for_client_hello || s == server2::state::waiting_for_client_finished ||
           s == server2::state::received_client_finished || s == server2::state::connected;
}

} // namespace

void server2::network_incoming() {
    endpoint_detail::network_incoming(*this, handshaking_or_connected(_state));
}

alert server2::screen_incoming_records() {
    const bool stream = transport_kind == transport_type::tls;
    // Application data is only ever sent under the traffic keys: epoch 1 on from TLS 1.2's
    // change_cipher_spec, epoch 3 on in TLS 1.3 (2 carries the handshake, 1 the early data we never
    // accept).
    const std::int32_t first_data_epoch = negotiated_version() >= tls_1_3 ? 3 : 1;
    for (const record& r : record_input.entries) {
        // RFC 8446 section 5.1 and RFC 5246 section 6.2.1: no plaintext beyond 2^14 bytes.
        if (r.fragment.size() > max_record_payload)
            return alert::fatal(alert_description::record_overflow);
        switch (r.content_type) {
        case content_type::alert: {
            const handshake::byte_view b = bytes_of(r.fragment);
            const bool ignored_warning = b.size() == 2 &&
                                         b[0] == static_cast<std::uint8_t>(alert_level::warning) &&
                                         b[1] != alert_description::close_notify;
            if (!ignored_warning)
                break;
            // A peer that sends nothing but warnings would hold the connection for as long as it likes.
            if (++warning_alerts_in_a_row > max_warning_alerts_in_a_row)
                return alert::fatal(alert_description::unexpected_message);
            continue;
        }
        case content_type::application_data:
            // Before the ClientHello nothing is keyed, and plaintext data must never reach the owner.
            if (_state == state::waiting_for_client_hello || r.epoch < first_data_epoch)
                return alert::fatal(alert_description::unexpected_message);
            break;
        case content_type::handshake:
        case content_type::change_cipher_spec:
            break;
        default:
            // RFC 8446 section 5: an unexpected record type ends the connection (heartbeat is never
            // negotiated). DTLS passes over such records instead (RFC 9147 section 4.5.2): one forged
            // datagram must not end an association.
            if (stream)
                return alert::fatal(alert_description::unexpected_message);
            break;
        }
        warning_alerts_in_a_row = 0;
    }
    return alert::none();
}

void server2::record_application_incoming() {
    if (!handshaking_or_connected(_state))
        return;
    if (const alert refused = screen_incoming_records(); !refused.is_none()) {
        record_input.entries.clear();
        set_state_error(refused, KREL_LOCATION);
        flush_outgoing();
        return;
    }
    // The count saturates so that a long stream cannot wrap it.
    auto early_data_fits = [this](std::int32_t n) {
        const std::int64_t held = static_cast<std::int64_t>(handshake->early_application_data) + n;
        handshake->early_application_data = static_cast<std::uint32_t>(held > 0x7FFFFFFF ? 0x7FFFFFFF : held);
        return held <= max_early_application_bytes;
    };
    auto log_missing_close_notify = [this] {
        if (auto s = incident::log_warning(KREL_LOCATION)) {
            s.message("krel::protocol::tls::server2::record_application_incoming\nIncoming stream finished "
                      "without close notify alert.");
            s.add_field("Tolerate Missing Close Notify Alert",
                        string_ref(tolerate_missing_close_notify ? "Yes" : "No"));
        }
    };
    endpoint_detail::record_application_incoming(*this, early_data_fits, log_missing_close_notify);
}

void server2::application_outgoing() {
    endpoint_detail::application_outgoing(*this);
}

void server2::record_outgoing() {
    endpoint_detail::record_outgoing(*this);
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
