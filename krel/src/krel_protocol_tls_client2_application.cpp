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

void client2::network_incoming() {
    endpoint_detail::network_incoming(*this, is_state_for_alerts(_state));
}

void client2::record_application_incoming() {
    if (!is_state_for_alerts(_state))
        return;
    // Data between HelloRequests shows a live connection rather than a flood of them.
    for (const record& r : record_input.entries)
        if (r.content_type == content_type::application_data)
            hello_requests_in_a_row = 0;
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
    endpoint_detail::read_key_update_1_3(*this, f, secret_selector::server_application_traffic);
}

void client2::initiate_key_update_1_3() {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::initiate_key_update_1_3");
        s.add_field("State", state_name(_state));
    }
    endpoint_detail::send_key_update_1_3(*this, secret_selector::client_application_traffic);
}

} // namespace krel::protocol::tls
