// The TLS server below TLS 1.3 (RFC 5246, RFC 8422, RFC 6347): the signed ephemeral key, the server's
// flight, the client's Certificate, ClientKeyExchange and CertificateVerify, and its Finished. The
// client's Certificate is read here for both versions.

#include "krel_protocol_tls_server2.h"

#include "detail/krel_protocol_tls_server2_p.h"
#include "krel_asn1_der.h"
#include "krel_bignum.h"
#include "krel_dh.h"
#include "krel_incident.h"

#include <memory>
#include <utility>

namespace krel::protocol::tls {

using namespace server2_detail;

namespace {

// Copies by pointer and length, so zero bytes inside key material or a signature survive the
// change from unsigned char to char.
string string_of(array_const_ref<unsigned char> b) {
    return string(array_const_ref<char>(reinterpret_cast<const char*>(b.data()), b.size()));
}

// What the ephemeral-key work needs, copied.
struct ephemeral_input {
    protocol_version version;
    key_exchange_algorithm kind = key_exchange_algorithm::none;
    // Read for the elliptic-curve kinds; the finite-field branch works from min_dh_bits instead.
    named_group group = named_group{};
    // This default is replaced by the handshake's own option in generate_ephemeral_keys.
    std::int32_t min_dh_bits = 2048;
    // Carries both 32-byte randoms, the certificate to sign with and the schemes the peer offered,
    // so the signature can be made without reaching back into the handshake.
    server2::signing_input signing;
};

// Fills the key and its whole ServerKeyExchange message; false when the key or the signature cannot be
// made.
bool make_ephemeral_key(const ephemeral_input& in, server2::ephemeral_private_key& key) {
    handshake::server_key_exchange message;
    message.key_exchange = in.kind;
    string params;
    if (in.kind == key_exchange_algorithm::dhe_rsa) {
        public_key_cryptography::dh::key_pair pair;
        std::int32_t result = 0;
        if (public_key_cryptography::dh::generate_key_pair(result, pair, in.min_dh_bits) !=
            public_key_cryptography::dh::result_success)
            return false;
        message.dh.dh_p = string_of(pair.p.view());
        message.dh.dh_g = string_of(pair.g.view());
        message.dh.dh_Ys = string_of(pair.public_value.view());
        handshake::write(message.dh, params);
        // The group and public value are kept beside the private value because
        // handshake_client_key_exchange rebuilds a full key pair from them once the client's value
        // arrives.
        key.dh_p.assign(pair.p.view());
        key.dh_g.assign(pair.g.view());
        key.dh_Ys.assign(pair.public_value.view());
        key.private_value = std::move(pair.private_value);
    } else {
        handshake::key_share_entry entry;
        if (!make_key_share_ec(in.group, key.ec_key, entry).is_none())
            return false;
        message.ecdh.curve_params.curve_type = handshake::ec_parameters::named_curve_kind;
        message.ecdh.curve_params.named_curve = in.group;
        message.ecdh.public_point = std::move(entry.key_exchange);
        handshake::write(message.ecdh, params);
    }
    // The signed input is client random, server random, then the parameters exactly as sent, which
    // ties the key to this handshake. With a 65-byte uncompressed P-256 point, params is 1 + 2 + 1
    // + 65 = 69 bytes, so 133 bytes are signed. Swapping the randoms or serialising params
    // differently would make the client reject the signature.
    array<unsigned char> signed_bytes;
    signed_bytes.append(array_const_ref<unsigned char>(in.signing.client_random, 32));
    signed_bytes.append(array_const_ref<unsigned char>(in.signing.server_random, 32));
    signed_bytes.append(array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(params.data()),
                                                       params.size()));
    const signature made = sign_server_key_exchange(*in.signing.certificate, in.version,
                                                    in.signing.peer_schemes.view(), signed_bytes.view());
    // An empty signature is how signing reports failure, for instance to the caller that must then
    // leave its result unset.
    if (made.bytes.empty())
        return false;
    message.signed_params.version = in.version;
    message.signed_params.scheme = made.scheme;
    message.signed_params.signature = string_of(made.bytes.view());
    string body;
    handshake::write(message, body);
    // The handshake header is added here, so key.message is a complete message that
    // send_server_flight_1_2 can append as it stands.
    const string whole = handshake_message(static_cast<std::uint8_t>(handshake_type::server_key_exchange), body);
    key.message.clear();
    key.message.append(bytes_of(whole));
    return true;
}

} // namespace

// Starts making and signing the key as background work, and continues in
// generate_ephemeral_keys_complete when the work gives notice. The hello parameters, both randoms
// and the certificate must be settled before the call, since they are copied into the input here
// and later changes would not reach the signature.
void server2::generate_ephemeral_keys() {
    handshake_context& h = *handshake;
    ephemeral_input in;
    in.version = negotiated_version();
    in.kind = parameters.key_exchange;
    in.group = h.selected_group;
    in.min_dh_bits = static_cast<std::int32_t>(h.options.min_dh_modulus_bits);
    std::memcpy(in.signing.client_random, parameters.client_random.data(), 32);
    std::memcpy(in.signing.server_random, parameters.server_random.data(), 32);
    in.signing.certificate = h.private_certificate;
    in.signing.peer_schemes = offered_schemes();
    // Finite-field generation goes to the pool whatever the certificate is; for the curve kinds
    // the choice depends on both the group and the signing certificate, because the work includes
    // a signature as well as a key.
    const background_work_placement placement = in.kind == key_exchange_algorithm::dhe_rsa
                                                    ? background_work_placement::pool
                                                    : placement_for(in.group, *h.private_certificate);
    // The closure captures the input and not this, so the work itself touches no connection state.
    h.ephemeral_key_work = hidden::background_work_launcher<ephemeral_private_key>::launch(
        KREL_LOCATION, state_message.get_dispatcher(),
        [in = std::move(in)](background_work_context<ephemeral_private_key>& context) {
            ephemeral_private_key key;
            // A failed key and work that is no longer wanted both leave the result empty. The
            // completion handler reads that as failure, so no partly filled key is published.
            if (!make_ephemeral_key(in, key) || !context.wanted())
                return;
            context.result.emplace(std::move(key));
        },
        placement);
    h.ephemeral_key_work->notice() = krel::make_message([this] { generate_ephemeral_keys_complete(); });
}

// Continues the handshake after the key work. Work that is absent or not done is an internal
// error, while finished work without a result means the key or signature could not be made and
// ends in handshake_failure. Each path flushes, since this runs from a notice and has to push out
// its own alert or flight.
void server2::generate_ephemeral_keys_complete() {
    if (!handshake || !handshake->ephemeral_key_work || !handshake->ephemeral_key_work->done()) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    if (!handshake->ephemeral_key_work->context()->result) {
        set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    send_server_flight_1_2();
    // The state advances only from waiting_for_client_hello, so a different state, such as an
    // error set meanwhile, is not overwritten.
    if (_state == state::waiting_for_client_hello)
        set_state(state::waiting_for_client_finished);
    flush_outgoing();
}

// Builds ServerHello, Certificate, the optional ServerKeyExchange and CertificateRequest, and
// ServerHelloDone as one flight. TLS fixes this order, and the transcript has to follow it too, or
// the signatures and Finished values computed over it would not match the client's.
void server2::send_server_flight_1_2() {
    handshake_context& h = *handshake;
    handshake::flight f;
    string body;
    handshake::write(h.server_hello, body);
    add_message(f, handshake_type::server_hello, body);

    handshake::certificate chain;
    chain.certificate_list = h.private_certificate->chain;
    body.clear();
    handshake::write(chain, body);
    add_message(f, handshake_type::certificate, body);

    // Without a finished ephemeral key the message is left out, as static RSA key exchange has no
    // ServerKeyExchange.
    if (h.ephemeral_key_work && h.ephemeral_key_work->context() && h.ephemeral_key_work->context()->result) {
        const array<std::uint8_t>& m = h.ephemeral_key_work->context()->result->message;
        // The entry is built by hand because the stored bytes already include their handshake
        // header, whereas add_message takes a bare body. Sequence number and epoch are given here
        // rather than in the background work, so the numbering follows the order of the flight.
        handshake::flight_entry e;
        e.message_sequence = static_cast<std::uint16_t>(h.message_sequence++);
        e.epoch = write_epoch;
        e.content_type = content_type::handshake;
        e.bytes.append(chars_of(m.view()));
        record_in_transcript(h.transcript, e);
        f.push(std::move(e));
    }

    if (h.options.request_client_certificate) {
        handshake::certificate_request request;
        request.version = negotiated_version();
        request.certificate_types.append(certificate_types_1_2());
        request.signature_algorithms.append(accepted_schemes());
        request.certificate_authorities = h.options.certificate_authorities;
        body.clear();
        handshake::write(request, body);
        add_message(f, handshake_type::certificate_request, body);
    }
    // ServerHelloDone has an empty body; it tells the client that the server's flight is complete
    // and its own turn has come.
    add_message(f, handshake_type::server_hello_done, string());
    transport.upper_input.push(std::move(f));
}

// Parses the message for the negotiated version, checks the leaf's key against the local limits,
// and stores chain, leaf and key in the handshake. Nothing is stored or added to the transcript
// unless the checks pass. An empty chain also succeeds: client_chain is then set but empty,
// client_key is left untouched, and the caller must look at the chain before using the key.
alert server2::read_client_certificate(const handshake::flight_entry& e) {
    handshake_context& h = *handshake;
    const bool modern = !(negotiated_version() < tls_1_3);
    handshake::byte_view body;
    if (!message_body(e, static_cast<std::uint8_t>(handshake_type::certificate), body))
        return alert::fatal(alert_description::decode_error);
    auto chain = std::make_unique<array<string>>();
    if (modern) {
        handshake::certificate_1_3 message;
        message.transport = transport_kind;
        if (!handshake::read(message, body))
            return alert::fatal(alert_description::decode_error);
        // Only the certificate bytes are carried over from the TLS 1.3 entries, so both versions
        // share the code below.
        for (const handshake::certificate_entry& c : message.entries)
            chain->push_back(c.cert_data);
    } else {
        handshake::certificate message;
        if (!handshake::read(message, body))
            return alert::fatal(alert_description::decode_error);
        *chain = std::move(message.certificate_list);
    }
    // A client without a suitable certificate answers with an empty list, which is legal and skips
    // the leaf checks.
    if (!chain->empty()) {
        const string& leaf_der = (*chain)[0];
        auto leaf = auto_ptr<public_key_cryptography::x509::certificate>(
            new public_key_cryptography::x509::certificate());
        auto key = auto_ptr<peer_public_key>(new peer_public_key());
        der::cursor content, rest;
        // The leaf must be exactly one DER SEQUENCE. The rest check refuses bytes left over behind
        // it, and the key must be extractable from the parsed certificate.
        if (!der::read_element(
                der::tag::sequence,
                der::cursor(reinterpret_cast<const unsigned char*>(leaf_der.data()), leaf_der.size()), content,
                rest) ||
            !rest.empty() || !leaf->parse_content(der::tag::sequence, content) || !key->from_certificate(*leaf))
            return alert::fatal(alert_description::bad_certificate);
        if (key->rsa) {
            // The true bit length of the modulus counts, not its byte size: with a minimum of
            // 2048, a 256-byte modulus whose top bit is clear has 2047 bits or fewer and is
            // refused.
            if (bignum::bit_length(key->rsa->modulus.view()) < h.options.min_rsa_modulus_bits)
                return alert::fatal(alert_description::insufficient_security);
        } else if (key->ec) {
            // The curve has to map to a named group for this version, be an elliptic-curve group,
            // and be among the groups enabled in the options. A well-formed key on a curve that is
            // not enabled is therefore refused.
            const optional<named_group> group = curve_to_named_group(key->ec->curve, negotiated_version());
            if (!group || !is_elliptic_curve_group(*group) || !contains(h.options.groups, *group))
                return alert::fatal(alert_description::bad_certificate);
        } else if (key->mldsa && modern) {
            // ML-DSA keys get here only in TLS 1.3. The parameter set is turned into its signature
            // scheme, so the key is held to the same accepted list as signatures.
            const std::int32_t set = key->mldsa->set;
            const signature_scheme scheme =
                set == public_key_cryptography::ml_dsa::parameter_sets::ml_dsa_44   ? signature_scheme::mldsa44
                : set == public_key_cryptography::ml_dsa::parameter_sets::ml_dsa_65 ? signature_scheme::mldsa65
                                                                                    : signature_scheme::mldsa87;
            if (!contains(accepted_schemes(), scheme))
                return alert::fatal(alert_description::bad_certificate);
        } else {
            return alert::fatal(alert_description::internal_error);
        }
        h.client_certificate = std::move(leaf);
        h.client_key = std::move(key);
    }
    // Set even for an empty list, which lets the caller tell that a Certificate message was read.
    h.client_chain = auto_ptr<array<string>>(chain.release());
    record_in_transcript(h.transcript, e);
    return alert::none();
}

// Walks the client's flight with index: Certificate if requested, ClientKeyExchange,
// CertificateVerify if a non-empty chain was sent, and ChangeCipherSpec last. It starts the
// background work on the way and decides at the end which completion runs first. The flight must
// not be empty, as f[0] is read at once.
void server2::handshake_client_key_exchange_flight(handshake::flight& f) {
    handshake_context& h = *handshake;
    // Key exchange work already in place means a ClientKeyExchange was handled before. A second
    // one is refused, since the first may have moved the ephemeral private key away.
    if (h.key_exchange_work) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    std::int32_t index = 0;
    const bool requested = h.options.request_client_certificate;
    const bool has_certificate = message_type(f[0]) == static_cast<std::uint8_t>(handshake_type::certificate);
    // Both mismatches are errors: a Certificate nobody asked for, and a request left unanswered. A
    // client with nothing to offer must still send the message with an empty list.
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
    if (index >= f.size() ||
        message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::client_key_exchange)) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    handshake_client_key_exchange(f[index]);
    // handshake_client_key_exchange returns nothing, so its failure shows only as a changed state.
    // Going on would overlay the error it has set.
    if (_state != state::waiting_for_client_finished)
        return;
    ++index;

    const bool verify_present =
        index < f.size() && message_type(f[index]) == static_cast<std::uint8_t>(handshake_type::certificate_verify);
    const bool certificate_sent = h.client_chain && !h.client_chain->empty();
    // CertificateVerify must be present exactly when the client sent a non-empty chain. A chain
    // without it gives no proof of holding the private key, and the message without a chain has no
    // key to check it with, so h.client_key can be dereferenced below.
    if (verify_present != (requested && certificate_sent)) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    if (verify_present) {
        handshake::digitally_signed verify;
        // The version is set before reading because the layout depends on it: the signature scheme
        // field exists from TLS 1.2 on.
        verify.version = negotiated_version();
        handshake::byte_view body;
        if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::certificate_verify), body) ||
            !handshake::read_certificate_verify(verify, body)) {
            set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
            return;
        }
        // Before TLS 1.2 the message names no scheme, so there is nothing to compare with the
        // accepted list.
        if (!(negotiated_version() < tls_1_2) && !contains(accepted_schemes(), verify.scheme)) {
            set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
            return;
        }
        // The signature covers every message before the CertificateVerify.
        auto key = std::make_shared<peer_public_key>(*h.client_key);
        // The transcript is captured here, after ClientKeyExchange was recorded and before the
        // CertificateVerify is. Moving the recording below above this launch would put the
        // signature into the data it signs. The copied key lets the work run without reading the
        // handshake.
        h.certificate_verify_work = hidden::background_work_launcher<bool>::launch(
            KREL_LOCATION, state_message.get_dispatcher(),
            [key, verify = std::move(verify), messages = h.transcript](background_work_context<bool>& context) {
                const bool valid = key->verify_certificate_verify(verify, messages);
                if (context.wanted())
                    context.result.emplace(valid);
            });
        record_in_transcript(h.transcript, f[index]);
        ++index;
    }
    // After the steps above index must stand on the last entry. With a client certificate the
    // flight has four entries and index has gone 0, 1, 2, 3; without one it has two and index is
    // 1. If ChangeCipherSpec is missing, index equals f.size(), so the first test fails the flight
    // before f[index] is read.
    if (index != f.size() - 1 || f[index].content_type != content_type::change_cipher_spec) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    // With a client signature to check, the key exchange gets no notice yet, so its keys cannot be
    // installed before the signature has been accepted. certificate_verify_complete_1_2 attaches
    // that notice later.
    if (h.certificate_verify_work)
        h.certificate_verify_work->notice() = krel::make_message([this] { certificate_verify_complete_1_2(); });
    else
        h.key_exchange_work->notice() = krel::make_message([this] { key_exchange_complete_1_2(); });
}

// Extracts the client's key exchange value, records the message, and launches the agreement that
// fits the negotiated kind. The work writes to its result; the connection's own parameters change
// only in key_exchange_complete_1_2. Errors are reported through the state alone.
void server2::handshake_client_key_exchange(const handshake::flight_entry& e) {
    handshake_context& h = *handshake;
    handshake::byte_view body;
    if (!message_body(e, static_cast<std::uint8_t>(handshake_type::client_key_exchange), body)) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    const key_exchange_algorithm kind = parameters.key_exchange;
    string exchange;
    if (kind == key_exchange_algorithm::rsa) {
        // The encrypted secret has a two-byte big-endian length that must cover exactly the rest.
        // For a 2048-bit key the body is 258 bytes starting 01 00, and 1 << 8 | 0 = 256 = 258 - 2.
        // The size test comes first so that both bytes exist.
        if (body.size() < 2 || (body[0] << 8 | body[1]) != body.size() - 2) {
            set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
            return;
        }
        exchange.assign(chars_of(body.sub(2)));
    } else if (kind == key_exchange_algorithm::dhe_rsa || kind == key_exchange_algorithm::ecdhe_rsa ||
               kind == key_exchange_algorithm::ecdhe_ecdsa) {
        handshake::client_key_exchange message;
        handshake::byte_view rest;
        // Leftover bytes and an empty public value are refused here, before the transcript or any
        // key work is touched.
        if (!handshake::read(message, kind, body, rest) || !rest.empty() || message.exchange_keys.empty()) {
            set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
            return;
        }
        exchange = std::move(message.exchange_keys);
    } else {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    // Recorded before control returns to the flight handler, since a CertificateVerify that
    // follows also signs this message.
    record_in_transcript(h.transcript, e);

    const array_const_ref<unsigned char> peer_bytes(reinterpret_cast<const unsigned char*>(exchange.data()),
                                                    exchange.size());
    array<unsigned char> peer_value;
    peer_value.append(peer_bytes);
    const transport_type transport_in = transport_kind;
    if (kind == key_exchange_algorithm::rsa) {
        // The version the client offered, not the negotiated one: an RSA premaster secret carries
        // the version from the ClientHello. After negotiating down from 1.2 to 1.1, comparing with
        // 1.1 would not match a correct client.
        const protocol_version client_version = h.client_hello->legacy_version;
        h.key_exchange_work = launch_key_agreement(
            KREL_LOCATION, state_message.get_dispatcher(), parameters,
            [certificate = h.private_certificate, client_version, transport_in,
             peer_value = std::move(peer_value)](key_agreement_result& out) {
                return server_process_key_exchange_rsa(transport_in, client_version, out.parameters,
                                                       peer_value.view(), certificate->rsa_key);
            });
        return;
    }
    auto& key_context = h.ephemeral_key_work ? h.ephemeral_key_work->context()
                                             : shared_ptr<background_work_context<ephemeral_private_key>>();
    // Both ephemeral kinds need the private key behind the ServerKeyExchange already sent; without
    // it no agreement is possible.
    if (!key_context || !key_context->result) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    ephemeral_private_key& made = *key_context->result;
    if (kind == key_exchange_algorithm::dhe_rsa) {
        auto pair = std::make_shared<public_key_cryptography::dh::key_pair>();
        pair->p.assign(made.dh_p.view());
        pair->g.assign(made.dh_g.view());
        pair->public_value.assign(made.dh_Ys.view());
        // The private value is moved, not copied, so the stored result cannot serve a second
        // agreement. The closure shares ownership of the pair, which keeps it alive while the work
        // runs.
        pair->private_value = std::move(made.private_value);
        h.key_exchange_work = launch_key_agreement(
            KREL_LOCATION, state_message.get_dispatcher(), parameters,
            [pair, peer_value = std::move(peer_value)](key_agreement_result& out) {
                return server_process_key_exchange_dhe(out.parameters, peer_value.view(), *pair);
            });
        return;
    }
    // The curve key is likewise moved out of the stored result and is good for one agreement.
    auto ec_key = std::make_shared<public_key_cryptography::ecc::private_key>(std::move(made.ec_key));
    h.key_exchange_work = launch_key_agreement(
        KREL_LOCATION, state_message.get_dispatcher(), parameters,
        [ec_key, peer_value = std::move(peer_value)](key_agreement_result& out) {
            return server_process_key_exchange_ecdhe(out.parameters, peer_value.view(), *ec_key);
        },
        placement_for(h.selected_group));
}

// Runs when the client's signature has been checked and lets the key exchange result through only
// if it was valid. The handshake may be gone by the time the notice arrives, in which case there
// is nothing left to do.
void server2::certificate_verify_complete_1_2() {
    if (!handshake)
        return;
    handshake_context& h = *handshake;
    if (!h.certificate_verify_work || !h.certificate_verify_work->done()) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    const auto& context = h.certificate_verify_work->context();
    // A missing result and a result of false are different cases, one without a verdict and one
    // with a bad signature; both end the handshake.
    if (!context->result || !*context->result) {
        set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    if (!h.key_exchange_work) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    h.key_exchange_work->notice() = krel::make_message([this] { key_exchange_complete_1_2(); });
    // The key agreement ran alongside the signature check and may have finished before its notice
    // was attached, so the notice is posted by hand here. Without this the handshake would wait
    // for a completion that has already passed.
    if (h.key_exchange_work->done())
        h.key_exchange_work->notice().post();
}

// Final step of the key exchange, reached directly or through certificate_verify_complete_1_2:
// takes the agreed parameters over from the work and gives them to the record layer.
void server2::key_exchange_complete_1_2() {
    if (!handshake)
        return;
    handshake_context& h = *handshake;
    // The checks are gathered in a lambda so that their failures share one path that sets the
    // error and flushes. An alert reported by the agreement itself is passed on with its own
    // description.
    const alert failed = [&]() -> alert {
        if (!h.key_exchange_work || !h.key_exchange_work->done())
            return alert::fatal(alert_description::internal_error);
        auto& context = *h.key_exchange_work->context();
        if (!context.result)
            return alert::fatal(alert_description::handshake_failure);
        if (!context.result->outcome.is_none())
            return alert::fatal(static_cast<alert_description::code>(context.result->outcome.description));
        // The connection's parameters are replaced in one step after success, so a failed
        // agreement leaves them as they were. The reset then drops the work's result, which held a
        // second copy of the secrets.
        parameters = context.result->parameters;
        context.result.reset();
        return alert::none();
    }();
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        flush_outgoing();
        return;
    }
    // Must follow the assignment above, or the record layer would be given parameters without the
    // agreed secrets.
    record_layer.install_keys(parameters);
    flush_outgoing();
}

// Checks the client's Finished against the transcript and, if it matches, moves the state on. The
// flight must hold that single message.
void server2::handshake_client_finished_1_2(handshake::flight& f) {
    handshake_context& h = *handshake;
    if (f.size() != 1) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    handshake::byte_view body;
    // Below TLS 1.3 the verify data is 12 bytes for these cipher suites, so another length is a
    // decoding error rather than a failed check.
    if (!message_body(f[0], static_cast<std::uint8_t>(handshake_type::finished), body) || body.size() != 12) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    // The master secret is tested first, so a Finished cannot be accepted while no key exchange
    // has produced one.
    if (parameters.master_secret.empty() ||
        !verify_finished(h.transcript, parameters, finished_label::client,
                         byte_view(body.data(), body.size()))) {
        set_state_error(alert::fatal(alert_description::decrypt_error), KREL_LOCATION);
        return;
    }
    // Recorded after the check, because the client computed its value over the messages before
    // this one, while the server's own Finished in a full handshake has to cover it as well.
    record_in_transcript(h.transcript, f[0]);
    set_state(state::received_client_finished);
}

} // namespace krel::protocol::tls
