// The TLS server from TLS 1.3 on (RFC 8446; DTLS 1.3 of RFC 9147 takes the same path): the key share
// and the key schedule, the server's flight, the client's Certificate, CertificateVerify and Finished,
// and KeyUpdate in both directions.

#include "krel_protocol_tls_server2.h"

#include "detail/krel_protocol_tls_server2_p.h"
#include "krel_constant_time.h"
#include "krel_incident.h"

#include <memory>
#include <utility>

namespace krel::protocol::tls {

using namespace server2_detail;

// Takes a TLS 1.3 connection from the client's chosen key share to a checked client Finished. The
// key agreement runs as background work; its completion stores the handshake and master secrets
// and sends the server's flight. The client's answer is then read in order, with a
// CertificateVerify signature checked in a second background job. The steps share the handshake
// context, its transcript, the security parameters and the write epoch, so each key, signature or
// Finished must be computed when the transcript has reached the right message. Key updates are
// passed to the shared endpoint code.
void server2::start_key_share_1_3(const handshake::key_share_entry& client_share) {
    handshake_context& h = *handshake;
    // No pre-shared key goes in. The transcript hash taken next must already cover the
    // ClientHello, which handshake_client_hello records before it calls here.
    const secret early = early_secret(hash_of(parameters.hkdf), {});
    parameters[secret_selector::client_early_traffic] =
        derive_secret(label_context(), early.view(), "c e traffic", transcript_hash().view());
    // install_keys takes the secret out of parameters, so the secret has to be stored before this
    // call and can be wiped right after it.
    record_layer.install_keys(parameters);
    parameters[secret_selector::client_early_traffic].clear();

    // client_share refers into h.client_hello. The closure gets a copy of its own, so the
    // background work does not depend on how long that hello lives.
    handshake::key_share_entry share = client_share;
    const background_work_placement placement = placement_for(share.group);
    h.key_exchange_work = launch_key_agreement(
        KREL_LOCATION, state_message.get_dispatcher(), parameters,
        [share = std::move(share)](key_agreement_result& out) {
            return server_key_share_1_3(out.parameters, share, out.share);
        },
        placement);
    // The completion reaches this object through a plain this pointer and tests handshake first,
    // since the handshake may be gone by the time the notice arrives.
    h.key_exchange_work->notice() = krel::make_message([this] { key_share_complete_1_3(); });
}

void server2::key_share_complete_1_3() {
    if (!handshake)
        return;
    handshake_context& h = *handshake;
    // The lambda folds each failure into one alert, so that reporting and flushing stand in one
    // place. Work that is not done gives internal_error, a missing result gives handshake_failure,
    // and a failed agreement passes on its own description.
    const alert failed = [&]() -> alert {
        if (!h.key_exchange_work || !h.key_exchange_work->done())
            return alert::fatal(alert_description::internal_error);
        auto& context = *h.key_exchange_work->context();
        if (!context.result)
            return alert::fatal(alert_description::handshake_failure);
        if (!context.result->outcome.is_none())
            return alert::fatal(static_cast<alert_description::code>(context.result->outcome.description));
        const security_parameters& result = context.result->parameters;
        // Just these two secrets come back from the work's parameters; the other fields here keep
        // their values.
        parameters[secret_selector::handshake] = result[secret_selector::handshake];
        parameters.master_secret = result.master_secret;
        h.server_hello.extensions.key_share.present = true;
        h.server_hello.extensions.key_share.entries.clear();
        h.server_hello.extensions.key_share.entries.push_back(context.result->share);
        // result refers into this object, so the reset has to follow the last copy out of it. It
        // also drops the work's copy of the secrets.
        context.result.reset();
        return alert::none();
    }();
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        flush_outgoing();
        return;
    }
    send_server_flight_1_3();
    // send_server_flight_1_3 may have set an error state. The test keeps that state from being
    // overwritten.
    if (_state == state::waiting_for_client_hello)
        set_state(state::waiting_for_client_finished);
    flush_outgoing();
}

void server2::send_server_flight_1_3() {
    handshake_context& h = *handshake;
    handshake::flight f;
    string body;
    handshake::write(h.server_hello, body);
    add_message(f, handshake_type::server_hello, body);
    // ServerHello leaves in epoch 0. Epoch 1 belongs to early data, so the write side goes
    // straight to 2 for the encrypted handshake messages; the increment after Finished makes it 3
    // for application data.
    write_epoch += 2;

    // The handshake traffic secrets cover the transcript through ServerHello, so this belongs
    // after that message and before EncryptedExtensions.
    endpoint_detail::install_handshake_traffic_keys_1_3(*this);

    // The compatibility change_cipher_spec goes to a TLS client that sent a session id. After a
    // HelloRetryRequest it has already gone out with that message, so first_client_hello
    // suppresses a second one. It stays in epoch 0 because it is sent unprotected.
    if (transport_kind == transport_type::tls && !h.first_client_hello && !h.client_hello->session_id.empty()) {
        handshake::flight_entry ccs;
        ccs.content_type = content_type::change_cipher_spec;
        ccs.epoch = 0;
        ccs.bytes.push_back(1);
        f.push(std::move(ccs));
        // A flight holds six entries; the rest of the server's messages go out as the next one.
        if (h.options.request_client_certificate) {
            // ServerHello, change_cipher_spec, EncryptedExtensions, CertificateRequest,
            // Certificate, CertificateVerify and Finished make seven entries, so two go now and
            // five later. Without the request, or without the change_cipher_spec, there are six
            // and one flight is enough.
            transport.upper_input.push(std::move(f));
            transport.upper_input.notify();
            f = handshake::flight();
        }
    }

    body.clear();
    h.encrypted_extensions.write_body(body);
    add_message(f, handshake_type::encrypted_extensions, body);

    if (h.options.request_client_certificate) {
        handshake::certificate_request_1_3 request;
        request.transport = transport_kind;
        // The client's CertificateVerify is later held to this same list.
        request.extensions.signature_algorithms.append(accepted_schemes());
        request.extensions.certificate_authorities = h.options.certificate_authorities;
        body.clear();
        handshake::write(request, body);
        add_message(f, handshake_type::certificate_request, body);
    }

    handshake::certificate_1_3 chain;
    chain.transport = transport_kind;
    h.private_certificate->certificate_entries(chain.entries);
    body.clear();
    handshake::write(chain, body);
    add_message(f, handshake_type::certificate, body);

    const array<signature_scheme> schemes = offered_schemes();
    // The signature covers the transcript through Certificate, so it must be made after that
    // message is added and before CertificateVerify is.
    const signature made = sign_certificate_verify_1_3(*h.private_certificate, schemes.view(),
                                                       transcript_hash().view(), server_certificate_verify_context);
    // Empty signature bytes mean that no scheme fitted. The rest of the flight is then dropped,
    // and the error state stops key_share_complete_1_3 from moving on.
    if (made.bytes.empty()) {
        set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION,
                        "No signature scheme in common with the client.");
        return;
    }
    handshake::certificate_verify_1_3 verify;
    verify.scheme = made.scheme;
    verify.signature.assign(chars_of(made.bytes.view()));
    body.clear();
    handshake::write(verify, body);
    add_message(f, handshake_type::certificate_verify, body);

    // The verify data covers everything through CertificateVerify, hence the computation before
    // Finished itself is added.
    const secret verify_data = compute_finished_1_3(h.transcript, parameters.hkdf, transport_kind,
                                                    parameters[secret_selector::server_handshake_traffic].view());
    handshake::finished finished;
    finished.verify_data.assign(chars_of(verify_data.view()));
    body.clear();
    handshake::write(finished, body);
    add_message(f, handshake_type::finished, body);
    ++write_epoch;

    // Application secrets cover the transcript through the server's Finished and nothing from the
    // client after it, so they are derived here rather than when the client answers.
    endpoint_detail::install_application_traffic_keys_1_3(*this);

    transport.upper_input.push(std::move(f));
}

// Walks the flight with index: Finished alone if no certificate was requested, Certificate and
// Finished if the client has none to show, or Certificate, CertificateVerify and Finished. The
// flight must hold at least one message.
void server2::handshake_client_final_flight_1_3(handshake::flight& f) {
    handshake_context& h = *handshake;
    std::int32_t index = 0;
    const bool requested = h.options.request_client_certificate;
    const bool has_certificate =
        message_type(f[0]) == static_cast<std::uint8_t>(handshake_type::certificate);
    // Wrong in both directions: an unrequested Certificate, and a requested one left out. A client
    // without a certificate still has to send an empty chain.
    if (has_certificate != requested) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    if (has_certificate) {
        const alert read = read_client_certificate(f[0]);
        if (!read.is_none()) {
            set_state_error(read, KREL_LOCATION);
            return;
        }
        ++index;
    }
    const bool verify_present = index < f.size() && message_type(f[index]) ==
                                                        static_cast<std::uint8_t>(handshake_type::certificate_verify);
    const bool certificate_sent = h.client_chain && !h.client_chain->empty();
    // A signature is due exactly when a non-empty chain was sent; a missing one and a surplus one
    // are both refused.
    if (verify_present != (requested && certificate_sent)) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    if (verify_present) {
        handshake::certificate_verify_1_3 verify;
        handshake::byte_view body;
        if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::certificate_verify), body) ||
            !handshake::read(verify, body)) {
            set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
            return;
        }
        if (!contains(accepted_schemes(), verify.scheme)) {
            set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
            return;
        }
        auto key = std::make_shared<peer_public_key>(*h.client_key);
        // The hash is captured while the closure is built, before CertificateVerify is recorded
        // below, because the signature does not cover its own message. The key is a copy shared
        // with the closure.
        h.certificate_verify_work = hidden::background_work_launcher<bool>::launch(
            KREL_LOCATION, state_message.get_dispatcher(),
            [key, verify = std::move(verify), hash = transcript_hash()](background_work_context<bool>& context) {
                const bool valid = key->verify_certificate_verify_1_3(verify, hash.view(),
                                                                     client_certificate_verify_context);
                // Unwanted work leaves the result empty, which the completion treats like a bad
                // signature.
                if (context.wanted())
                    context.result.emplace(valid);
            });
        record_in_transcript(h.transcript, f[index]);
        ++index;
    }
    if (index >= f.size() || message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::finished)) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    handshake::byte_view body;
    if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::finished), body) ||
        body.size() != hash::digest_size(hash_of(parameters.hkdf))) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    // Computed before the client's Finished is recorded, since the value covers just the messages
    // ahead of it. The length test above ensures that equal sizes are compared, 32 bytes with
    // SHA-256 for example.
    const secret expected = compute_finished_1_3(h.transcript, parameters.hkdf, transport_kind,
                                                 parameters[secret_selector::client_handshake_traffic].view());
    if (!constant_time_equal(expected.view(), body)) {
        set_state_error(alert::fatal(alert_description::decrypt_error), KREL_LOCATION);
        return;
    }
    parameters[secret_selector::client_handshake_traffic].clear();
    record_in_transcript(h.transcript, f[index]);
    ++index;
    // Finished must be the last message; anything behind it is refused.
    if (index != f.size()) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    if (!h.certificate_verify_work) {
        set_state(state::received_client_finished);
        return;
    }
    // The notice is attached only once Finished has been checked, so a good signature alone cannot
    // move the state on. Until it fires the state stays as it is.
    h.certificate_verify_work->notice() = krel::make_message([this] { certificate_verify_complete_1_3(); });
}

// Second half of the client's final flight: only a finished job with a true result reaches
// received_client_finished. The handshake may have been dropped while the job ran, in which case
// there is nothing left to do.
void server2::certificate_verify_complete_1_3() {
    if (!handshake)
        return;
    handshake_context& h = *handshake;
    if (!h.certificate_verify_work || !h.certificate_verify_work->done()) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
    } else if (!h.certificate_verify_work->context()->result || !*h.certificate_verify_work->context()->result) {
        set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION);
    } else {
        set_state(state::received_client_finished);
    }
    flush_outgoing();
}

// ---- key update

void server2::handshake_client_key_update_1_3(handshake::flight& f) {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::server2::handshake_client_key_update_1_3");
        s.add_field("State", state_name(_state));
    }
    // The client's sending secret is the one this side reads with, so the client's update moves
    // that one; our own update below moves the server's secret. Each direction advances by itself.
    endpoint_detail::read_key_update_1_3(*this, f, secret_selector::client_application_traffic);
}

void server2::initiate_key_update_1_3() {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::server2::initiate_key_update_1_3");
        s.add_field("State", state_name(_state));
    }
    endpoint_detail::send_key_update_1_3(*this, secret_selector::server_application_traffic);
}

} // namespace krel::protocol::tls
