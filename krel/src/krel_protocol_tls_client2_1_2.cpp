// The TLS client below TLS 1.3: the server's hello flight, the key exchange, the client's flight and the
// server's Finished, run by the TLS 1.2 handshake functions over the handshake's 1.2 state.

#include "krel_protocol_tls_client2.h"

#include "krel_protocol_tls_client_handshake_1_2.h"

#include <utility>

namespace krel::protocol::tls {

// Builds a fresh TLS 1.2 state from the handshake context, lets it process the server's hello
// flight, then stops in received_server_hello_done. Nothing is sent on success: the owner judges
// the chain there, and the handshake goes on through continue_handshake_1_2.
void client2::handshake_server_flight_1_2(handshake::flight& f) {
    handshake_context& h = *handshake;
    h.tls12 = std::make_unique<client::handshake_state>();
    h.tls12->dispatcher = state_message.get_dispatcher();
    client::handshake_state& st = *h.tls12;
    st.transport = transport_kind;
    st.min_version = h.min_version;
    st.max_version = h.max_version;
    st.min_rsa_bits = h.min_rsa_bits;
    st.min_dh_bits = h.min_dh_bits;
    st.dh_prime_test_iterations = h.dh_prime_test_iterations;
    st.message_sequence = h.message_sequence;
    // From here the running transcript belongs to the 1.2 state, so later 1.2 messages must be
    // added there. The context gets a new empty one rather than keeping a moved-from object.
    st.transcript = std::move(h.transcript);
    h.transcript = tls::transcript();
    st.client_hello = h.client_hello;
    const alert failed = client::handshake_server_hello_1_2(st, parameters, f, negotiated_version());
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        return;
    }
    // The chain and the request summary are stored before the state change, because the owner
    // reads them on received_server_hello_done.
    h.server_chain = st.server_chain;
    if (st.certificate_request) {
        auto summary = std::make_unique<certificate_request_summary>();
        summary->version = negotiated_version();
        summary->certificate_types = st.certificate_request->certificate_types;
        summary->signature_schemes = st.certificate_request->signature_algorithms;
        summary->certificate_authorities = st.certificate_request->certificate_authorities;
        h.certificate_request = std::move(summary);
    }
    set_state(state::received_server_hello_done);
}

// Needs a key exchange left by the server's flight; without one the connection fails with
// internal_error.
void client2::continue_handshake_1_2() {
    client::handshake_state* st = handshake && handshake->tls12 ? handshake->tls12.get() : nullptr;
    if (!st || !st->key_exchange) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    // Taken over once, at this point: a certificate put into the context later does not reach the
    // 1.2 state.
    st->client_certificate = handshake->client_certificate;
    // Work that has already finished is completed within this call; otherwise its notice resumes
    // the handshake later.
    if (st->key_exchange->done())
        key_exchange_complete_1_2();
    else
        st->key_exchange->notice() = krel::make_message([this] { key_exchange_complete_1_2(); });
}

void client2::key_exchange_complete_1_2() {
    // This can run as a delayed message, so the handshake context is checked again before use.
    if (!handshake || !handshake->tls12)
        return;
    client::handshake_state& st = *handshake->tls12;
    bool signing = false;
    const alert failed = client::generate_final_security_parameters_complete(
        st, parameters, negotiated_version(), write_epoch, signing);
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        flush_outgoing();
        return;
    }
    // The record layer needs the keys before the client's flight is pushed, since the Finished in
    // it is protected with them.
    record_layer.install_keys(parameters);
    // With a client signature pending, the flight waits for its notice, as it cannot be completed
    // without the signature.
    if (signing)
        st.signature->notice() = krel::make_message([this] { send_client_flight_1_2(); });
    else
        send_client_flight_1_2();
}

void client2::send_client_flight_1_2() {
    if (!handshake || !handshake->tls12)
        return;
    client::handshake_state& st = *handshake->tls12;
    const alert failed = client::send_client_flight(st, parameters, negotiated_version(), write_epoch);
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        flush_outgoing();
        return;
    }
    // The flight is moved to the transport and replaced by an empty one; the flush is what lets it
    // leave.
    transport.upper_input.push(std::move(st.outgoing_flight));
    st.outgoing_flight = handshake::flight();
    flush_outgoing();
}

// A Finished that arrives with no 1.2 handshake under way is answered with unexpected_message.
void client2::handshake_server_finished_1_2(handshake::flight& f) {
    if (!handshake || !handshake->tls12) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    const alert failed = client::handshake_server_finished_1_2(*handshake->tls12, parameters, f);
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        return;
    }
    // Reaching connected destroys the handshake context and the 1.2 state with it, so nothing may
    // use them after this call.
    set_state(state::connected);
}

} // namespace krel::protocol::tls
