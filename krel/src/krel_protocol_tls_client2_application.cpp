// The data paths of the TLS client: network bytes down to the record layer, opened records up to the
// handshake transport, the alert logic or the owner, the owner's data out as application-data records,
// protected bytes out to the network; the close in both directions and the TLS 1.3 key update.

#include "krel_protocol_tls_client2.h"

#include "detail/krel_protocol_tls_client2_p.h"
#include "detail/krel_protocol_tls_endpoint_p.h"
#include "krel_incident.h"

#include <utility>

namespace krel::protocol::tls {

using namespace client2_detail;
using namespace endpoint_detail;

namespace {

constexpr std::int32_t max_write_epoch = 2147483647;

// Replaces a TLS 1.3 application traffic secret by the next one (RFC 8446 section 7.2).
void next_traffic_secret(secret& s, expand_label_context context) {
    unsigned char next[64];
    const std::int32_t n = s.size();
    hkdf_expand_label(context, byte_span(next, n), s.view(), "traffic upd", {});
    s.clear();
    s.append(array_const_ref<unsigned char>(next, n));
    hidden::secure_zero(next, sizeof next);
}

} // namespace

void client2::network_incoming() {
    endpoint_detail::network_incoming(*this, is_state_for_alerts(_state));
}

void client2::record_application_incoming() {
    if (!is_state_for_alerts(_state))
        return;
    auto early_data_fits = [this](std::int32_t n) {
        handshake->early_application_bytes += n;
        return handshake->early_application_bytes <= max_early_application_bytes;
    };
    auto log_missing_close_notify = [this] {
        if (auto s = incident::log_debug(KREL_LOCATION)) {
            s.message("krel::protocol::tls::client2::record_application_incoming\nIncoming stream finished "
                      "without close notify alert.");
            s.add_field("Tolerate Missing Close Notify Alert",
                        string_ref(tolerate_missing_close_notify ? "Yes" : "No"));
        }
    };
    endpoint_detail::record_application_incoming(*this, early_data_fits, log_missing_close_notify);
}

void client2::application_outgoing() {
    endpoint_detail::application_outgoing(*this);
}

void client2::record_outgoing() {
    endpoint_detail::record_outgoing(*this);
}

void client2::handshake_server_key_update_1_3(handshake::flight& f) {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::handshake_server_key_update_1_3");
        s.add_field("State", state_name(_state));
    }
    if (f.size() != 1) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    handshake::byte_view body;
    handshake::key_update update;
    if (!message_body(f[0], static_cast<std::uint8_t>(handshake_type::key_update), body) ||
        !handshake::read(update, body)) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    if (update.request_update > handshake::key_update::update_requested) {
        set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
        return;
    }
    if (record_layer.write_table.count >= record3::max_states_per_direction ||
        record_layer.read_table.count >= record3::max_states_per_direction ||
        write_epoch >= max_write_epoch) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    next_traffic_secret(parameters[secret_selector::server_application_traffic], label_context());
    record_layer.install_read_keys(parameters);
    if (update.request_update == handshake::key_update::update_requested)
        initiate_key_update_1_3();
}

void client2::initiate_key_update_1_3() {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::initiate_key_update_1_3");
        s.add_field("State", state_name(_state));
    }
    next_traffic_secret(parameters[secret_selector::client_application_traffic], label_context());
    record_layer.install_write_keys(parameters);
    handshake::flight f;
    handshake::flight_entry e;
    e.message_sequence = 0;
    e.epoch = write_epoch;
    e.content_type = content_type::handshake;
    string body;
    handshake::write(handshake::key_update{}, body);
    e.bytes = handshake_message(static_cast<std::uint8_t>(handshake_type::key_update), body);
    f.push(std::move(e));
    transport.upper_input.push(std::move(f));
    transport.upper_input.notify();
    ++write_epoch;
}

} // namespace krel::protocol::tls
