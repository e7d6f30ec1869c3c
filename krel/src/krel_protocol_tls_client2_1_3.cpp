// The TLS client's ClientHello and key shares, and the TLS 1.3 handshake (RFC 8446; DTLS 1.3 takes the
// same path): HelloRetryRequest, ServerHello and the key schedule, the encrypted server flight, and the
// client's Certificate, CertificateVerify and Finished.

#include "krel_protocol_tls_client2.h"

#include "detail/krel_protocol_tls_client2_p.h"
#include "krel_asn1_der.h"
#include "krel_bignum.h"
#include "krel_constant_time.h"
#include "krel_incident.h"
#include "krel_protocol_tls_client_checks.h"
#include "krel_protocol_tls_client_hello.h"

#include <cstring>
#include <utility>

namespace krel::protocol::tls {

using namespace client2_detail;

namespace {

// A linear search that answers false for an empty list. The hello handlers use it to hold a
// server's choice against what the ClientHello offered.
template <class T> bool contains(const array<T>& list, const T& value) noexcept {
    for (const T& v : list)
        if (v == value)
            return true;
    return false;
}

// Sorts raw signature scheme codes for read_certificate_request_1_3, for example true for 0x0804
// and false for 0x0403. A code that is in neither this list nor the ECDSA one adds no certificate
// type there, so a new RSA or ECDSA scheme has to be entered in its list to count.
bool is_rsa_scheme(std::uint16_t s) noexcept {
    switch (s) {
    case 0x0201:
    case 0x0401:
    case 0x0501:
    case 0x0601:
    case 0x0804:
    case 0x0805:
    case 0x0806:
    case 0x0809:
    case 0x080a:
    case 0x080b:
        return true;
    default:
        return false;
    }
}

bool is_ecdsa_scheme(std::uint16_t s) noexcept {
    switch (s) {
    case 0x0203:
    case 0x0403:
    case 0x0503:
    case 0x0603:
    case 0x081a:
    case 0x081b:
    case 0x081c:
        return true;
    default:
        return false;
    }
}

// Overwrites just the five algorithm choices; randoms and secrets in the parameters stay as they
// are. After a HelloRetryRequest it runs a second time for the ServerHello, with the same suite,
// since that handler refuses a different one.
void set_suite(security_parameters& p, cipher_suite suite, protocol_version version) {
    const cipher_suite_algorithms a = find_cipher_suite(suite, version);
    p.key_exchange = a.key_exchange;
    p.bulk_cipher = a.bulk_cipher;
    p.mac = a.mac;
    p.prf = a.prf;
    p.hkdf = a.hkdf;
}

} // namespace

// ---- ClientHello

void client2::fill_client_hello(const options& o) {
    // The offer is filled with views of the option lists, so the options must stay unchanged until
    // build_client_hello returns.
    client::hello_options offer;
    offer.transport = transport_kind;
    offer.min_version = o.min_version;
    offer.max_version = o.max_version;
    offer.cipher_suites = o.cipher_suites.view();
    offer.groups = o.groups.view();
    offer.signature_schemes = o.signature_schemes.view();
    offer.server_names = o.server_names.view();
    offer.srtp_profiles = o.srtp_profiles.view();
    offer.srtp_mki = o.srtp_mki.view();
    offer.application_protocols = o.application_protocols.view();
    // The client random must have been drawn before this point and hold at least as many bytes as
    // random_value, because the copy takes that many without looking at the source's length.
    handshake::random_value random;
    std::memcpy(random, parameters.client_random.data(), sizeof random);
    client::build_client_hello(offer, random, handshake->client_hello);
}

// Queues the hello without pushing it on to the network. The callers see to that:
// key_share_complete flushes, and the HelloVerifyRequest handler notifies the queue. The
// transcript is handed to the flight builder, so the stored ClientHello must be in its final form
// by now.
void client2::send_client_hello() {
    handshake_context& h = *handshake;
    transport.upper_input.push(
        client::client_hello_flight(h.client_hello, h.message_sequence, write_epoch, h.transcript));
}

// Answers a DTLS HelloVerifyRequest. The helper gets the stored ClientHello and the transcript to
// work on, and the same stored hello is then sent again; no new key share is made.
void client2::handshake_server_hello_verify_request(handshake::flight& f) {
    const alert failed =
        client::handle_hello_verify_request(f, handshake->client_hello, handshake->transcript);
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        return;
    }
    send_client_hello();
    if (!transport.upper_input.empty())
        transport.upper_input.notify();
}

// Makes the key pair on a background worker, because key generation is slow, and returns at once.
// The ClientHello goes out later from key_share_complete, so a caller must not send it as well.
// The closure captures only the group and touches no member of the client.
void client2::launch_key_share(named_group group) {
    handshake->key_share_work = hidden::background_work_launcher<ephemeral_private_key>::launch(
        KREL_LOCATION, state_message.get_dispatcher(), [group](background_work_context<ephemeral_private_key>& context) {
            ephemeral_private_key key;
            key.group = group;
            handshake::key_share_entry entry;
            // Starts out as a failure, so a group that is neither an elliptic curve nor ML-KEM
            // falls through both branches and produces no result.
            alert made = alert::fatal(alert_description::internal_error);
            if (is_elliptic_curve_group(group))
                made = make_key_share_ec(group, key.ec_key, entry);
            else if (is_mlkem_group(group)) {
                key.mlkem_key = std::make_unique<public_key_cryptography::ml_kem::private_key>();
                made = make_key_share_mlkem(group, *key.mlkem_key, entry);
            }
            // Leaving without a result is how the worker reports failure; key_share_complete turns
            // the empty result into a handshake_failure alert.
            if (!made.is_none() || !context.wanted())
                return;
            // The public half travels with the private key, so that key_share_complete can build
            // the key share entry without computing anything again.
            key.public_share = std::move(entry.key_exchange);
            context.result.emplace(std::move(key));
        });
    handshake->key_share_work->notice() = krel::make_message([this] { key_share_complete(); });
}

// Runs from the work's notice, after launch_key_share has long returned. The handshake may have
// ended in between, hence the checks before anything is dereferenced, and each way out has to
// flush by itself, alerts included.
void client2::key_share_complete() {
    if (!handshake || !handshake->key_share_work || !handshake->key_share_work->done()) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    auto& context = *handshake->key_share_work->context();
    if (!context.result) {
        set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION);
        flush_outgoing();
        return;
    }
    // The private key is kept until handshake_server_hello_1_3 takes it for the key agreement. It
    // must belong to the share announced in the hello below.
    handshake->key_share = std::make_unique<ephemeral_private_key>(std::move(*context.result));
    context.result.reset();
    handshake::key_share_entry entry;
    entry.group = handshake->key_share->group;
    entry.key_exchange = handshake->key_share->public_share;
    // The new share replaces any earlier ones. After a HelloRetryRequest the second ClientHello
    // must carry just the one share for the group the server selected (RFC 8446 section 4.1.2).
    handshake->client_hello.extensions.key_share.entries.clear();
    handshake->client_hello.extensions.key_share.entries.push_back(std::move(entry));
    send_client_hello();
    flush_outgoing();
}

// ---- TLS 1.3, server's first messages

void client2::handshake_server_hello_1_3(handshake::flight& f) {
    // Checks the ServerHello completely before it changes the parameters or the transcript, then
    // starts the key agreement in the background. The handshake goes on in
    // generate_final_security_parameters_complete_1_3.
    handshake_context& h = *handshake;
    if (f.size() != 1) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    auto hello = std::make_unique<handshake::server_hello>();
    hello->transport = transport_kind;
    handshake::byte_view body;
    if (!message_body(f[0], static_cast<std::uint8_t>(handshake_type::server_hello), body) ||
        !handshake::read(*hello, body)) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    // A HelloRetryRequest has the same message type as a ServerHello and is told apart only once
    // it is read. It has its own handler, so meeting one here means the message was dispatched
    // wrongly.
    if (hello->extensions.kind == handshake::extensions_kind::hello_retry_request) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    // RFC 8446 section 4.1.3, RFC 9147 section 5.3: the legacy field is always TLS 1.2 in the form of the
    // transport (a DTLS hello with the TLS code reads as no version).
    if (!(hello->legacy_version == tls_1_2)) {
        set_state_error(alert::fatal(alert_description::protocol_version), KREL_LOCATION);
        return;
    }
    // RFC 8446 section 4.1.4: the ServerHello keeps the suite and the version the HelloRetryRequest
    // named; the transcript was already hashed with that suite's hash.
    if (h.hello_retry_request && (!(hello->cipher_suite == h.hello_retry_request->cipher_suite) ||
                                  !(hello->extensions.supported_versions.versions.view() ==
                                    h.hello_retry_request->extensions.supported_versions.versions.view()))) {
        set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION,
                        "ServerHello differs from the HelloRetryRequest");
        return;
    }
    const handshake::client_hello& ch = h.client_hello;
    // The server must echo the session id, choose a suite from our list and leave compression at
    // zero; TLS 1.3 allows nothing else.
    if (!(hello->session_id.view() == ch.session_id.view()) ||
        !contains(ch.cipher_suites, hello->cipher_suite) || hello->compression_method != 0) {
        set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
        return;
    }
    if (hello->extensions.key_share.entries.size() != 1) {
        set_state_error(alert::fatal(alert_description::missing_extension), KREL_LOCATION);
        return;
    }
    const handshake::key_share_entry& server_share = hello->extensions.key_share.entries[0];
    // The server may only answer a share we sent. A group that was merely listed in
    // supported_groups has no private key here, and choosing it takes a HelloRetryRequest.
    bool shared = false;
    for (const handshake::key_share_entry& e : ch.extensions.key_share.entries)
        shared = shared || e.group == server_share.group;
    if (!shared) {
        set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
        return;
    }

    parameters.server_random.clear();
    parameters.server_random.append(array_const_ref<unsigned char>(hello->random, 32));
    set_suite(parameters, hello->cipher_suite, negotiated_version());
    parameters.compression_method = hello->compression_method;

    // There is no pre-shared key, so the early secret comes from an empty input. The suite must be
    // set first, since it decides the hash.
    const secret early = early_secret(hash_of(parameters.hkdf), {});
    // The transcript must still end with the ClientHello here, because RFC 8446 section 7.1
    // derives this secret without the ServerHello. Moving the transcript push below above this
    // line would change the key.
    parameters[secret_selector::client_early_traffic] =
        derive_secret(label_context(), early.view(), "c e traffic", transcript_hash().view());
    record_layer.install_keys(parameters);
    // The secret is wiped as soon as the record layer has been given its keys, and before the
    // parameters are copied into the worker's closure.
    parameters[secret_selector::client_early_traffic].clear();

    // The ServerHello has to be in the transcript before the work completes, because the handshake
    // traffic secrets are derived from the hash of ClientHello through ServerHello.
    transcript_message m;
    m.bytes.append(bytes_of(f[0].bytes));
    m.message_sequence = f[0].message_sequence;
    h.transcript.messages.push_back(std::move(m));

    // server_share refers into the hello that h.server_hello is about to own. The worker gets its
    // own copy, so it does not depend on the lifetime of the handshake context.
    handshake::key_share_entry share = server_share;
    h.server_hello = std::move(hello);
    // Ownership leaves the context, so the ephemeral key serves one agreement only. A shared_ptr
    // keeps the closure copyable, which a unique_ptr would not. If there was no key, the pointer
    // is null and the branches below test for that.
    std::shared_ptr<ephemeral_private_key> key(h.key_share.release());
    h.key_exchange_work = hidden::background_work_launcher<final_security_parameters>::launch(
        KREL_LOCATION, state_message.get_dispatcher(),
        [parameters = parameters, share = std::move(share), key,
         replacement = _key_agreement_replacement](background_work_context<final_security_parameters>& context) {
            // The worker changes only this copy of the parameters. The client's own are updated in
            // the completion method.
            final_security_parameters out;
            out.parameters = parameters;
            out.outcome = alert::none();
            // A replacement, when set, takes over the whole agreement whatever the group, and
            // neither needs nor sees our ephemeral key.
            if (replacement) {
                out.outcome = replacement(out.parameters, share);
            } else if (is_elliptic_curve_group(share.group) && key && key->group == share.group) {
                out.outcome = client_key_share_ec_1_3(out.parameters, share, key->ec_key);
            } else if (is_mlkem_group(share.group) && key && key->group == share.group && key->mlkem_key) {
                out.outcome = client_key_share_mlkem_1_3(out.parameters, share, *key->mlkem_key);
            } else {
                // No usable key for this group: the result stays empty and the completion reports
                // handshake_failure. An agreement that ran and failed instead leaves its own alert
                // in outcome.
                return;
            }
            context.result.emplace(std::move(out));
        });
    h.key_exchange_work->notice() =
        krel::make_message([this] { generate_final_security_parameters_complete_1_3(); });
}

// Second half of handshake_server_hello_1_3, run from the work's notice. It takes over the secrets
// and switches to the handshake traffic keys.
void client2::generate_final_security_parameters_complete_1_3() {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::generate_final_security_parameters_complete_1_3");
        s.add_field("State", state_name(_state));
    }
    // Gathers every failure into one alert, so that setting the error state and flushing it happen
    // in a single place.
    const alert failed = [&]() -> alert {
        if (!handshake || !handshake->key_exchange_work || !handshake->key_exchange_work->done())
            return alert::fatal(alert_description::internal_error);
        auto& context = *handshake->key_exchange_work->context();
        if (!context.result)
            return alert::fatal(alert_description::handshake_failure);
        // Only the description of the worker's alert is kept; the alert is always raised as fatal.
        if (!context.result->outcome.is_none())
            return alert::fatal(static_cast<alert_description::code>(context.result->outcome.description));
        // Just the two secrets are copied back, because the rest of the worker's copy dates from
        // the launch and would overwrite later changes. The reference dies with the reset below
        // and must not be used after it.
        const security_parameters& result = context.result->parameters;
        parameters[secret_selector::handshake] = result[secret_selector::handshake];
        parameters.master_secret = result.master_secret;
        context.result.reset();
        return alert::none();
    }();
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        flush_outgoing();
        return;
    }
    endpoint_detail::install_handshake_traffic_keys_1_3(*this);
    // DTLS 1.3 reserves epoch 1 for early data, so writing goes from epoch 0 straight to 2 for the
    // handshake keys. send_client_flight_1_3 later steps from 2 to 3 for application data.
    write_epoch += 2;
}

// Checks the HelloRetryRequest, folds the first hello into the transcript's hash form and sends a
// changed ClientHello. The request stays in the context, because handshake_server_hello_1_3
// compares the ServerHello with it.
void client2::handshake_server_hello_retry_request_1_3(handshake::flight& f) {
    handshake_context& h = *handshake;
    h.hello_retry_request = std::make_unique<handshake::server_hello>();
    handshake::server_hello& hrr = *h.hello_retry_request;
    hrr.transport = transport_kind;
    if (f.size() != 1) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    // first_client_hello is set further down when a retry is accepted, so it also marks that one
    // has taken place. RFC 8446 section 4.1.4 allows a single HelloRetryRequest per connection.
    if (h.first_client_hello) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    handshake::byte_view body;
    if (!message_body(f[0], static_cast<std::uint8_t>(handshake_type::server_hello), body) ||
        !handshake::read(hrr, body)) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    if (hrr.extensions.kind != handshake::extensions_kind::hello_retry_request) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    if (!(hrr.legacy_version == tls_1_2)) {
        set_state_error(alert::fatal(alert_description::protocol_version), KREL_LOCATION);
        return;
    }
    handshake::client_hello& ch = h.client_hello;
    if (!contains(ch.cipher_suites, hrr.cipher_suite) || !(hrr.session_id.view() == ch.session_id.view()) ||
        hrr.compression_method != 0) {
        set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
        return;
    }
    // A retry need not select a group; it may ask only for a cookie to be returned. In that case
    // the shares already in the hello are sent again, so there must be at least one.
    const bool selects = hrr.extensions.key_share.present && !hrr.extensions.key_share.entries.empty();
    named_group selected{};
    if (!selects) {
        if (ch.extensions.key_share.entries.empty()) {
            set_state_error(alert::fatal(alert_description::missing_extension), KREL_LOCATION);
            return;
        }
    } else {
        selected = hrr.extensions.key_share.entries[0].group;
        bool already = false;
        for (const handshake::key_share_entry& e : ch.extensions.key_share.entries)
            already = already || e.group == selected;
        // The selected group must be one we support but sent no share for. If we offered groups A
        // and B with a share for A, selecting B is accepted, while A or an unlisted C is an
        // illegal_parameter.
        if (!contains(ch.extensions.supported_groups, selected) || already) {
            set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
            return;
        }
    }
    // The suite is set before make_message_hash below, which needs its hash: RFC 8446 section
    // 4.4.1 puts a hash of the first ClientHello in the place of the message itself.
    set_suite(parameters, hrr.cipher_suite, negotiated_version());
    transcript_message m;
    m.message_sequence = f[0].message_sequence;
    m.bytes.append(bytes_of(f[0].bytes));
    h.transcript.messages.push_back(std::move(m));
    make_message_hash(h.transcript, hash_of(parameters.hkdf));

    // Copied before the hello is changed: the copy is what the comparison below needs to see
    // whether the retry altered anything.
    h.first_client_hello = std::make_unique<handshake::client_hello>(ch);
    ch.extensions.cookie = hrr.extensions.cookie;
    if (selects) {
        // The second hello is sent from key_share_complete once the new key exists, so sending
        // here too would put out two.
        launch_key_share(selected);
        return;
    }
    // With no group selected, only the cookie can make a difference. A request that would lead to
    // an identical hello is refused, as RFC 8446 section 4.1.4 demands.
    if (ch == *h.first_client_hello) {
        set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION);
        return;
    }
    send_client_hello();
}

// ---- TLS 1.3, the encrypted server flight

namespace {

using client::is_offered_group;
using client::is_offered_signature_scheme;

// Appends the whole message, header included. Signatures and Finished values cover only what
// precedes them, so the readers below call this after their check and the writers after their
// message is built.
void record_in_transcript(transcript& t, const handshake::flight_entry& e) {
    transcript_message m;
    m.message_sequence = e.message_sequence;
    m.bytes.append(bytes_of(e.bytes));
    t.messages.push_back(std::move(m));
}

} // namespace

// Reads the encrypted flight in its fixed order. Each reader that accepts a message records it and
// moves index on; the first alert stops the chain. With EncryptedExtensions, Certificate,
// CertificateVerify and Finished, index goes to 1, stays at 1 for the absent CertificateRequest,
// then reaches 2, 3 and 4, the size of the flight.
void client2::handshake_server_encrypted_extensions_1_3(handshake::flight& f) {
    std::int32_t index = 0;
    alert failed = read_encrypted_extensions(f, index);
    if (failed.is_none())
        failed = read_certificate_request_1_3(f, index);
    if (failed.is_none())
        failed = read_certificate_1_3(f, index);
    if (failed.is_none())
        failed = read_certificate_verify_1_3(f, index);
    if (failed.is_none())
        failed = read_finished_1_3(f, index);
    if (!failed.is_none()) {
        set_state_error(failed, KREL_LOCATION);
        return;
    }
    if (index != f.size()) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    // The extensions are judged after Finished has been verified, so the values compared here are
    // ones the peer has authenticated.
    const alert checked = check_server_extensions();
    if (!checked.is_none()) {
        set_state_error(checked, KREL_LOCATION);
        return;
    }
    set_state(state::received_server_hello_done);
}

alert client2::read_encrypted_extensions(const handshake::flight& f, std::int32_t& index) {
    if (index >= f.size() ||
        message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::encrypted_extensions))
        return alert::fatal(alert_description::internal_error);
    handshake::byte_view body;
    // The block is handed to the handshake context only when parsing has succeeded; a failed read
    // leaves the context as it was.
    auto block = std::make_unique<handshake::extensions>(handshake::extensions_kind::other);
    if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::encrypted_extensions), body) ||
        !handshake::read_encrypted_extensions(*block, transport_kind, body))
        return alert::fatal(alert_description::decode_error);
    handshake->encrypted_extensions = std::move(block);
    record_in_transcript(handshake->transcript, f[index]);
    ++index;
    return alert::none();
}

// The message is optional: when another type comes next, index stays put and the next reader looks
// at the same entry. The request itself is kept for the client's answer, and a summary of it in
// certificate_request.
alert client2::read_certificate_request_1_3(const handshake::flight& f, std::int32_t& index) {
    if (index >= f.size() ||
        message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::certificate_request))
        return alert::none();
    auto request = std::make_unique<handshake::certificate_request_1_3>();
    request->transport = transport_kind;
    handshake::byte_view body;
    if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::certificate_request), body) ||
        !handshake::read(*request, body))
        return alert::fatal(alert_description::decode_error);
    const array<signature_scheme>& schemes = request->extensions.signature_algorithms;
    // RFC 8446 section 4.3.2 makes signature_algorithms mandatory in this message.
    if (schemes.empty())
        return alert::fatal(alert_description::missing_extension);
    auto summary = std::make_unique<certificate_request_summary>();
    summary->version = negotiated_version();
    summary->signature_schemes = schemes;
    summary->certificate_authorities = request->extensions.certificate_authorities;
    // A TLS 1.3 request carries no certificate types, so they are derived from the schemes, in the
    // order in which the server first names each kind. With 0x0403, 0x0804, 0x0401 first_ecdsa is
    // 0 and first_rsa is 1, which gives the types 64, 1.
    std::int32_t first_rsa = -1, first_ecdsa = -1;
    for (std::int32_t i = 0; i < schemes.size(); ++i) {
        const auto code = static_cast<std::uint16_t>(schemes[i]);
        if (first_rsa < 0 && is_rsa_scheme(code))
            first_rsa = i;
        if (first_ecdsa < 0 && is_ecdsa_scheme(code))
            first_ecdsa = i;
    }
    if (first_rsa >= 0 && (first_ecdsa < 0 || first_rsa < first_ecdsa)) {
        summary->certificate_types.push_back(1);
        if (first_ecdsa >= 0)
            summary->certificate_types.push_back(64);
    } else if (first_ecdsa >= 0) {
        summary->certificate_types.push_back(64);
        if (first_rsa >= 0)
            summary->certificate_types.push_back(1);
    }
    handshake->certificate_request_1_3 = std::move(request);
    handshake->certificate_request = std::move(summary);
    record_in_transcript(handshake->transcript, f[index]);
    ++index;
    return alert::none();
}

alert client2::read_certificate_1_3(const handshake::flight& f, std::int32_t& index) {
    if (index >= f.size() || message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::certificate))
        return alert::none();
    handshake_context& h = *handshake;
    handshake::certificate_1_3 message;
    message.transport = transport_kind;
    handshake::byte_view body;
    if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::certificate), body) ||
        !handshake::read(message, body))
        return alert::fatal(alert_description::decode_error);
    if (message.entries.empty())
        return alert::fatal(alert_description::bad_certificate);
    // In the server's certificate message of the main handshake the context must be empty; only an
    // answer to a certificate request carries one.
    if (!message.certificate_request_context.empty())
        return alert::fatal(alert_description::illegal_parameter);
    auto leaf = std::make_unique<public_key_cryptography::x509::certificate>();
    const string& leaf_der = message.entries[0].cert_data;
    der::cursor content, rest;
    peer_public_key key;
    // The leaf has to be exactly one DER SEQUENCE. Bytes after it, a body that does not parse or a
    // key of an unusable kind all end in bad_certificate.
    if (!der::read_element(
            der::tag::sequence,
            der::cursor(reinterpret_cast<const unsigned char*>(leaf_der.data()), leaf_der.size()), content,
            rest) ||
        !rest.empty() || !leaf->parse_content(der::tag::sequence, content) || !key.from_certificate(*leaf))
        return alert::fatal(alert_description::bad_certificate);
    // Each kind of key has its own condition: RSA a minimum modulus size, an elliptic curve a
    // group we offered, ML-DSA a signature scheme we offered.
    if (key.rsa) {
        if (bignum::bit_length(key.rsa->modulus.view()) < h.min_rsa_bits)
            return alert::fatal(alert_description::insufficient_security);
    } else if (key.ec) {
        const optional<named_group> group = curve_to_named_group(key.ec->curve, negotiated_version());
        if (!group || !is_offered_group(h.client_hello, *group))
            return alert::fatal(alert_description::bad_certificate);
    } else if (key.mldsa) {
        const std::int32_t set = key.mldsa->set;
        const signature_scheme scheme =
            set == public_key_cryptography::ml_dsa::parameter_sets::ml_dsa_44   ? signature_scheme::mldsa44
            : set == public_key_cryptography::ml_dsa::parameter_sets::ml_dsa_65 ? signature_scheme::mldsa65
                                                                                : signature_scheme::mldsa87;
        if (!is_offered_signature_scheme(h.client_hello, scheme))
            return alert::fatal(alert_description::bad_certificate);
    } else {
        return alert::fatal(alert_description::internal_error);
    }
    // The context is changed only after all checks. server_key is what read_certificate_verify_1_3
    // uses next, and server_chain keeps the raw DER in the order sent, the leaf at index 0.
    h.server_certificate = std::move(leaf);
    h.server_key = std::move(key);
    h.server_chain.clear();
    for (const handshake::certificate_entry& e : message.entries)
        h.server_chain.push_back(e.cert_data);
    record_in_transcript(h.transcript, f[index]);
    ++index;
    return alert::none();
}

alert client2::read_certificate_verify_1_3(const handshake::flight& f, std::int32_t& index) {
    if (index >= f.size() ||
        message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::certificate_verify))
        return alert::fatal(alert_description::unexpected_message);
    handshake::certificate_verify_1_3 verify;
    handshake::byte_view body;
    if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::certificate_verify), body) ||
        !handshake::read(verify, body))
        return alert::fatal(alert_description::decode_error);
    if (!is_offered_signature_scheme(handshake->client_hello, verify.scheme))
        return alert::fatal(alert_description::illegal_parameter);
    // The hash must be taken before this message is recorded, because the signature covers the
    // transcript up to and including Certificate. The context string keeps a server's signature
    // from passing as a client's.
    const secret h = transcript_hash();
    if (!handshake->server_key.verify_certificate_verify_1_3(verify, h.view(),
                                                             server_certificate_verify_context))
        return alert::fatal(alert_description::decrypt_error);
    record_in_transcript(handshake->transcript, f[index]);
    ++index;
    return alert::none();
}

alert client2::read_finished_1_3(const handshake::flight& f, std::int32_t& index) {
    if (index >= f.size() || message_type(f[index]) != static_cast<std::uint8_t>(handshake_type::finished))
        return alert::fatal(alert_description::unexpected_message);
    handshake::byte_view body;
    // Finished is exactly one digest long, for example 32 bytes with SHA-256 and 48 with SHA-384.
    // Any other length is a decode_error before the comparison starts.
    const std::int32_t length = hash::digest_size(hash_of(parameters.hkdf));
    if (!message_body(f[index], static_cast<std::uint8_t>(handshake_type::finished), body) ||
        body.size() != length)
        return alert::fatal(alert_description::decode_error);
    // Computed over the transcript without this Finished, keyed from the server's handshake
    // traffic secret. The comparison takes constant time, so its duration does not tell how many
    // bytes matched.
    const secret expected =
        compute_finished_1_3(handshake->transcript, parameters.hkdf, transport_kind,
                             parameters[secret_selector::server_handshake_traffic].view());
    if (!constant_time_equal(expected.view(), body))
        return alert::fatal(alert_description::decrypt_error);
    // Recorded before the keys are installed, because the application traffic secrets are derived
    // from the transcript through the server's Finished.
    record_in_transcript(handshake->transcript, f[index]);
    ++index;
    endpoint_detail::install_application_traffic_keys_1_3(*this);
    return alert::none();
}

alert client2::check_server_extensions() const {
    // The server's answers are spread over ServerHello and EncryptedExtensions, so both are
    // checked against the one ClientHello.
    return client::check_server_extensions(handshake->client_hello, handshake->server_hello.get(),
                                           handshake->encrypted_extensions.get(), negotiated_version());
}

// ---- TLS 1.3, the client's flight

void client2::handshake_client_finished_1_3() {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::handshake_client_finished_1_3");
        s.add_field("State", state_name(_state));
    }
    handshake_context& h = *handshake;
    // The dummy change_cipher_spec of RFC 8446 appendix D.4, for middleboxes that expect the older
    // handshake. It goes first in the flight, unencrypted in epoch 0, and is not recorded in the
    // transcript, as it is no handshake message. DTLS does not send it.
    if (transport_kind == transport_type::tls && !h.client_hello.session_id.empty()) {
        handshake::flight_entry ccs;
        ccs.message_sequence = 0;
        ccs.epoch = 0;
        ccs.content_type = content_type::change_cipher_spec;
        ccs.bytes.push_back(1);
        h.outgoing_flight.push(std::move(ccs));
    }
    // A request is answered even without a certificate; the message then has an empty list.
    // Without a certificate there is nothing to sign, so the flight goes straight on to Finished.
    if (h.certificate_request_1_3)
        write_certificate();
    if (!h.certificate_request_1_3 || !h.client_certificate) {
        send_client_flight_1_3();
        return;
    }
    signature_work_input input;
    input.kind = signature_work_kind::certificate_verify_1_3;
    input.version = tls_1_3;
    input.peer_schemes = h.certificate_request_1_3->extensions.signature_algorithms;
    // write_certificate has already recorded the client's Certificate, so the signed hash covers
    // it, as CertificateVerify requires. Hashing before that call would give a signature the
    // server rejects.
    const secret th = transcript_hash();
    input.signed_bytes.append(th.view());
    input.context = string_ref(client_certificate_verify_context);
    h.signature_work =
        launch_signature_work(h.client_certificate, std::move(input), state_message.get_dispatcher());
    // Signing runs in the background; CertificateVerify and Finished are added when it is done.
    // Until then outgoing_flight holds the messages written so far.
    h.signature_work->notice() = krel::make_message([this] { send_client_flight_1_3(); });
}

// Needs certificate_request_1_3 to be set, because the request's context is echoed so that the
// server can match the answer to it.
void client2::write_certificate() {
    handshake_context& h = *handshake;
    handshake::certificate_1_3 message;
    message.transport = transport_kind;
    message.certificate_request_context = h.certificate_request_1_3->certificate_request_context;
    if (h.client_certificate)
        h.client_certificate->certificate_entries(message.entries);
    string body;
    handshake::write(message, body);
    handshake::flight_entry e;
    e.message_sequence = h.message_sequence++;
    e.epoch = write_epoch;
    e.content_type = content_type::handshake;
    e.bytes = handshake_message(static_cast<std::uint8_t>(handshake_type::certificate), body);
    // Recorded before the push, which moves the bytes out of the entry.
    record_in_transcript(h.transcript, e);
    h.outgoing_flight.push(std::move(e));
}

// Called directly when nothing has to be signed, otherwise from the notice of the signature work.
// By then the handshake may be gone, in which case there is nothing left to send.
void client2::send_client_flight_1_3() {
    if (!handshake)
        return;
    handshake_context& h = *handshake;
    if (h.signature_work) {
        const auto& context = h.signature_work->context();
        // Once a certificate has been written, the flight cannot go on without its signature, so
        // an unfinished, missing or empty result ends the handshake.
        if (!h.signature_work->done() || !context || !context->result || context->result->bytes.empty()) {
            set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION,
                            "No signature for the client certificate");
            flush_outgoing();
            return;
        }
        handshake::certificate_verify_1_3 verify;
        verify.scheme = context->result->scheme;
        verify.signature.assign(
            chars_of(handshake::byte_view(context->result->bytes.data(), context->result->bytes.size())));
        string body;
        handshake::write(verify, body);
        handshake::flight_entry e;
        e.message_sequence = h.message_sequence++;
        e.epoch = write_epoch;
        e.content_type = content_type::handshake;
        e.bytes = handshake_message(static_cast<std::uint8_t>(handshake_type::certificate_verify), body);
        record_in_transcript(h.transcript, e);
        h.outgoing_flight.push(std::move(e));
    }
    // Computed after CertificateVerify has been recorded, if there is one, since Finished covers
    // every handshake message before it. The key comes from the client's handshake traffic secret.
    const secret verify_data =
        compute_finished_1_3(h.transcript, parameters.hkdf, transport_kind,
                             parameters[secret_selector::client_handshake_traffic].view());
    handshake::finished finished;
    finished.verify_data.assign(chars_of(verify_data.view()));
    string body;
    handshake::write(finished, body);
    handshake::flight_entry e;
    e.message_sequence = h.message_sequence++;
    e.epoch = write_epoch;
    e.content_type = content_type::handshake;
    e.bytes = handshake_message(static_cast<std::uint8_t>(handshake_type::finished), body);
    record_in_transcript(h.transcript, e);
    h.outgoing_flight.push(std::move(e));
    // Finished was stamped with the handshake epoch above; what is written from now on belongs to
    // the application keys. Stepping earlier would put Finished in the wrong epoch.
    ++write_epoch;
    // The Finished value above was the last thing computed from this secret here, so it is not
    // kept for the life of the connection.
    parameters[secret_selector::client_handshake_traffic].clear();

    transport.upper_input.push(std::move(h.outgoing_flight));
    // A moved-from flight has no dependable content, so a fresh one takes its place.
    h.outgoing_flight = handshake::flight();
    flush_outgoing();
    set_state(state::connected);
}

} // namespace krel::protocol::tls
