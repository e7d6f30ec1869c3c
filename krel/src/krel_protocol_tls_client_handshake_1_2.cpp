/*
 * Runs the client side of a handshake below TLS 1.3, from the server's first flight to its
 * Finished. handshake_server_hello_1_2 parses the flight into handshake_state and
 * security_parameters and launches the key agreement in the background. Once that is done,
 * generate_final_security_parameters_complete takes the result, queues the client's Certificate
 * and ClientKeyExchange and may launch a signature. send_client_flight then adds
 * CertificateVerify, ChangeCipherSpec and Finished, and handshake_server_finished_1_2 checks the
 * reply. The steps share the transcript, which must hold the messages in handshake order because
 * the signature and both Finished values are computed from it.
 */
#include "krel_protocol_tls_client_handshake_1_2.h"

#include "krel_asn1_der.h"
#include "krel_location.h"
#include "krel_protocol_tls_client_checks.h"

#include <utility>

namespace krel::protocol::tls::client {

namespace {

using handshake::byte_view;

constexpr alert internal_error = alert::fatal(alert_description::internal_error);
constexpr alert decode_error = alert::fatal(alert_description::decode_error);
constexpr alert handshake_failure = alert::fatal(alert_description::handshake_failure);
constexpr alert illegal_parameter = alert::fatal(alert_description::illegal_parameter);
constexpr alert unexpected_message = alert::fatal(alert_description::unexpected_message);
constexpr alert bad_certificate = alert::fatal(alert_description::bad_certificate);
constexpr alert insufficient_security = alert::fatal(alert_description::insufficient_security);

byte_view view_of(const string& s) noexcept {
    return handshake::bytes_of(s.view());
}

array_const_ref<unsigned char> unsigned_view(const string& s) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The handshake type of a record, 255 when it is no handshake message.
std::uint8_t type_of(const handshake::flight_entry& entry) noexcept {
    // Emptiness is tested before byte 0 is read. A ChangeCipherSpec record also gives 255, so it
    // cannot pass for a handshake message with the same first byte.
    if (entry.content_type != content_type::handshake || entry.bytes.empty())
        return 255;
    return view_of(entry.bytes)[0];
}

// The body of a handshake record whose 24-bit length matches what follows the header.
bool body_of(const handshake::flight_entry& entry, byte_view& body) noexcept {
    const byte_view bytes = view_of(entry.bytes);
    if (bytes.size() < 4)
        return false;
    // The header is one type byte and three length bytes. The bytes 0E 00 00 00 give length 0
    // against 4 - 4 = 0 and so an empty body; one more byte behind them would fail. `body` is left
    // untouched on failure.
    const std::int32_t length = bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    if (length != bytes.size() - 4)
        return false;
    body = bytes.sub(4);
    return true;
}

void record_message(transcript& messages, std::uint16_t sequence, byte_view bytes) {
    transcript_message m;
    m.message_sequence = sequence;
    m.bytes.assign(bytes);
    messages.messages.push_back(std::move(m));
}

void record_message(transcript& messages, const handshake::flight_entry& entry) {
    record_message(messages, entry.message_sequence, view_of(entry.bytes));
}

// A sent message: the next sequence number, the write epoch, recorded and added to the flight.
void add_message(handshake_state& state, string message_bytes, std::int32_t epoch) {
    handshake::flight_entry entry;
    // The entry takes the counter's value before the increment: with the counter at 2 the message
    // gets 2 and the next one 3. The cast keeps the low 16 bits.
    entry.message_sequence = static_cast<std::uint16_t>(state.message_sequence++);
    entry.epoch = epoch;
    entry.content_type = content_type::handshake;
    entry.bytes = std::move(message_bytes);
    // Must come before the push, which moves the entry and its bytes away.
    record_message(state.transcript, entry);
    state.outgoing_flight.push(std::move(entry));
}

// Puts the four-byte handshake header in front of a body. A 12-byte Finished body becomes 16 bytes
// with a length field of 00 00 0C, the form that body_of takes apart.
string message_of(handshake_type type, const string& body) {
    string out;
    handshake::append_u8(out, static_cast<std::uint8_t>(type));
    handshake::append_u24(out, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

// Significant bits of an unsigned big-endian integer.
std::uint32_t bit_length(byte_view value) noexcept {
    // Leading zero bytes do not count, so padding cannot make a short modulus or prime look long.
    // For 00 01 00 01, i stops at 1, the bytes behind it give (4 - 1 - 1) * 8 = 16, and the top
    // byte 01 adds one: 17 bits.
    std::int32_t i = 0;
    while (i < value.size() && value[i] == 0)
        ++i;
    // An empty or all-zero value has no top byte to read; it counts as 0 bits.
    if (i == value.size())
        return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(value.size() - i - 1) * 8;
    for (std::uint8_t top = value[i]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

bool is_cbc(bulk_cipher_algorithm cipher) noexcept {
    return cipher == bulk_cipher_algorithm::des3_ede_cbc || cipher == bulk_cipher_algorithm::aes_128_cbc ||
           cipher == bulk_cipher_algorithm::aes_256_cbc;
}

bool is_ecdhe(key_exchange_algorithm kx) noexcept {
    return kx == key_exchange_algorithm::ecdhe_rsa || kx == key_exchange_algorithm::ecdhe_ecdsa;
}

// Parses into a fresh hello and checks it before anything is stored, so a refused hello leaves the
// parameters, the transcript and state.server_hello as they were.
alert read_server_hello(handshake_state& state, security_parameters& parameters,
                        const handshake::flight_entry& entry, protocol_version negotiated) {
    if (type_of(entry) != static_cast<std::uint8_t>(handshake_type::server_hello))
        return internal_error;
    byte_view body;
    auto hello = make_auto<handshake::server_hello>();
    hello->transport = state.transport;
    if (!body_of(entry, body) || !handshake::read(*hello, body))
        return decode_error;
    // A hello retry request belongs to TLS 1.3 and has no place in this handshake.
    if (hello->extensions.kind == handshake::extensions_kind::hello_retry_request)
        return internal_error;
    const alert checked = check_server_hello_1_2(state.client_hello, *hello, negotiated, state.max_version);
    if (!checked.is_none())
        return checked;
    // The lookup uses the negotiated version; check_server_hello_1_2 has already established that
    // the suite was offered and is usable at that version.
    const cipher_suite_algorithms suite = find_cipher_suite(hello->cipher_suite, negotiated);
    parameters.server_random.clear();
    parameters.server_random.append(array_const_ref<unsigned char>(hello->random, 32));
    parameters.key_exchange = suite.key_exchange;
    parameters.bulk_cipher = suite.bulk_cipher;
    parameters.mac = suite.mac;
    parameters.prf = suite.prf;
    parameters.hkdf = suite.hkdf;
    parameters.compression_method = hello->compression_method;
    // Three conditions must hold: a CBC suite, our offer and the server's answer. With an AEAD
    // suite the flag stays false even if both sides sent the extension, as RFC 7366 applies to
    // block ciphers in CBC mode.
    parameters.encrypt_then_mac = is_cbc(suite.bulk_cipher) &&
                                  state.client_hello.extensions.encrypt_then_mac &&
                                  hello->extensions.encrypt_then_mac;
    record_message(state.transcript, entry);
    state.server_hello = std::move(hello);
    return alert::none();
}

server_parameters& server_params_of(handshake_state& state) {
    // Created on first use and then shared: the certificate reader and the key exchange reader
    // fill the same object, so the second must not replace what the first stored.
    if (!state.server_params)
        state.server_params = make_auto<server_parameters>();
    return *state.server_params;
}

// Takes the first list entry as the server's own certificate and extracts its key. State is
// written only after the key has been accepted, so an error leaves no half-stored certificate.
alert read_certificate(handshake_state& state, const handshake::flight_entry& entry,
                       protocol_version negotiated) {
    byte_view body;
    handshake::certificate message;
    if (!body_of(entry, body) || !handshake::read(message, body))
        return decode_error;
    if (message.certificate_list.empty())
        return bad_certificate;
    auto leaf = make_auto<public_key_cryptography::x509::certificate>();
    der::cursor content, rest;
    const byte_view leaf_bytes = view_of(message.certificate_list[0]);
    // The entry must be exactly one DER SEQUENCE: `rest` holds what follows the element, and
    // trailing bytes are refused. parse_content receives the inside of the SEQUENCE, not its
    // header.
    if (!der::read_element(der::tag::sequence, der::cursor(leaf_bytes.data(), leaf_bytes.size()), content,
                           rest) ||
        !rest.empty() || !leaf->parse_content(der::tag::sequence, content))
        return bad_certificate;
    peer_public_key key;
    if (!key.from_certificate(*leaf))
        return bad_certificate;
    if (key.rsa) {
        // The limit counts significant bits. With a minimum of 2048, a 256-byte modulus starting
        // with 80 has 255 * 8 + 8 = 2048 bits and passes, while one starting with 7F has 2047 and
        // fails.
        if (bit_length(key.rsa->modulus.view()) < state.min_rsa_bits)
            return insufficient_security;
    } else if (key.ec) {
        // An EC key is bound to the offer instead of a size: its curve must be among the groups
        // this client sent.
        if (!is_offered_curve(state.client_hello, key.ec->curve, negotiated))
            return bad_certificate;
    } else {
        return internal_error;
    }
    record_message(state.transcript, entry);
    server_parameters& server = server_params_of(state);
    server.certificate_key = std::move(key);
    server.has_certificate_key = true;
    state.server_certificate = std::move(leaf);
    state.server_chain = std::move(message.certificate_list);
    return alert::none();
}

alert read_server_key_exchange(handshake_state& state, const handshake::flight_entry& entry,
                               key_exchange_algorithm kx, protocol_version negotiated) {
    byte_view body;
    handshake::server_key_exchange message;
    // The key exchange and version are set before the read because the body does not say whether
    // it holds DH or ECDH parameters, or whether a signature scheme field is present.
    message.key_exchange = kx;
    message.signed_params.version = negotiated;
    if (!body_of(entry, body) || !handshake::read(message, body))
        return decode_error;
    // The signature covers the parameters as the server wrote them; the reader above has accepted the
    // body, so reading the parameters alone again gives where they end.
    byte_view rest;
    if (kx == key_exchange_algorithm::dhe_rsa) {
        handshake::server_dh_params ignored;
        if (!handshake::read(ignored, body, rest))
            return decode_error;
    } else {
        handshake::server_ecdh_params ignored;
        if (!handshake::read(ignored, body, rest))
            return decode_error;
    }
    // Below TLS 1.2 the signature carries no scheme on the wire, so there is nothing to compare
    // with the offer.
    const bool scheme_offered =
        negotiated < tls_1_2 || is_offered_signature_scheme(state.client_hello, message.signed_params.scheme);
    public_key_cryptography::ecc::public_key ecdh_key;
    if (kx == key_exchange_algorithm::dhe_rsa) {
        if (!scheme_offered)
            return illegal_parameter;
        // The prime's size is judged on its significant bits. The scheme test comes first, so a
        // message failing both ends with illegal_parameter.
        if (bit_length(view_of(message.dh.dh_p)) < state.min_dh_bits)
            return insufficient_security;
    } else {
        const handshake::ec_parameters& curve = message.ecdh.curve_params;
        // The curve type is tested first, since named_curve has meaning only for that kind. The
        // last condition also does work: it decodes the server's point into ecdh_key, so it must
        // stay behind the offer checks.
        if (curve.curve_type != handshake::ec_parameters::named_curve_kind ||
            !is_offered_group(state.client_hello, curve.named_curve) || !scheme_offered ||
            !ec_public_key_from_server_params(message.ecdh, ecdh_key))
            return illegal_parameter;
    }
    record_message(state.transcript, entry);
    server_parameters& server = server_params_of(state);
    // Keeps the parameter bytes in front of the signature. For an uncompressed secp256r1 point
    // these are 1 + 2 + 1 + 65 = 69 bytes, which is body.size() - rest.size(). Using the received
    // bytes avoids depending on a re-encoding that matches the server's.
    server.signed_params.assign(
        array_const_ref<char>(reinterpret_cast<const char*>(body.data()), body.size() - rest.size()));
    server.key_exchange = std::move(message);
    server.has_key_exchange = true;
    server.ecdh_key = std::move(ecdh_key);
    return alert::none();
}

// The ClientKeyExchange message around the value the key agreement made.
void client_key_exchange_message(key_exchange_algorithm kx, array_const_ref<unsigned char> value,
                                 sensitive_pod_buffer<unsigned char>& out) {
    handshake::client_key_exchange message;
    message.exchange_keys.assign(
        array_const_ref<char>(reinterpret_cast<const char*>(value.data()), value.size()));
    string body;
    handshake::write(message, kx, body);
    string bytes = message_of(handshake_type::client_key_exchange, body);
    out.assign(unsigned_view(bytes));
    hidden::secure_zero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    hidden::secure_zero(body.data(), static_cast<std::size_t>(body.size()));
}

// The signed input is client random, server random, then the parameters, in that fixed order. With
// 32-byte randoms and 69 bytes of ECDHE parameters that makes 133 bytes. Both randoms must already
// be in `parameters`; they tie the signature to this handshake.
bool server_key_exchange_verifies(const server_parameters& server, const security_parameters& parameters) {
    array<unsigned char> signed_bytes;
    signed_bytes.append(parameters.client_random.view());
    signed_bytes.append(parameters.server_random.view());
    signed_bytes.append(unsigned_view(server.signed_params));
    return server.certificate_key.verify_server_key_exchange(server.key_exchange.signed_params,
                                                             signed_bytes.view());
}

} // namespace

// Must run before the server's flight is read: the later checks compare against the client_hello
// built here and use max_version for the downgrade test.
void prepare_handshake_state(handshake_state& state, const hello_options& options,
                             const handshake::random_value& client_random) {
    state.transport = options.transport;
    state.min_version = options.min_version;
    state.max_version = options.max_version;
    state.transcript.transport = options.transport;
    build_client_hello(options, client_random, state.client_hello);
}

// Walks the flight with one index in the order the protocol fixes: ServerHello, Certificate,
// ServerKeyExchange, CertificateRequest, ServerHelloDone. A message is recorded in the transcript
// as soon as it is accepted, so an error part way leaves the earlier messages recorded and the
// handshake has to end there.
alert read_server_flight_1_2(handshake_state& state, security_parameters& parameters,
                             const handshake::flight& flight, protocol_version negotiated_version) {
    if (flight.empty())
        return internal_error;
    std::int32_t next = 0;
    alert a = read_server_hello(state, parameters, flight[next++], negotiated_version);
    if (!a.is_none())
        return a;
    // Past the end it gives 255, which matches none of the types tested below, so those tests need
    // no bounds check of their own.
    auto next_type = [&] { return next < flight.size() ? type_of(flight[next]) : std::uint8_t(255); };

    // A missing Certificate is not an error at this point; make_key_exchange_input refuses it
    // later if the suite needs the server's key.
    if (next_type() == static_cast<std::uint8_t>(handshake_type::certificate)) {
        a = read_certificate(state, flight[next++], negotiated_version);
        if (!a.is_none())
            return a;
    }

    // Valid only after read_server_hello, which sets it from the chosen suite.
    const key_exchange_algorithm kx = parameters.key_exchange;
    const bool has_server_key_exchange =
        next_type() == static_cast<std::uint8_t>(handshake_type::server_key_exchange);
    if (kx == key_exchange_algorithm::dhe_rsa || is_ecdhe(kx)) {
        if (!has_server_key_exchange)
            return unexpected_message;
        a = read_server_key_exchange(state, flight[next++], kx, negotiated_version);
        if (!a.is_none())
            return a;
    } else if (has_server_key_exchange) {
        // An RSA suite takes its key from the certificate, so a ServerKeyExchange is out of place
        // there.
        return unexpected_message;
    }

    if (next_type() == static_cast<std::uint8_t>(handshake_type::certificate_request)) {
        const handshake::flight_entry& entry = flight[next++];
        byte_view body;
        auto request = make_auto<handshake::certificate_request>();
        // Set before the read because the layout depends on it: TLS 1.2 added the list of
        // signature algorithms to this message.
        request->version = negotiated_version;
        if (!body_of(entry, body) || !handshake::read(*request, body))
            return decode_error;
        record_message(state.transcript, entry);
        state.certificate_request = std::move(request);
    }

    // ServerHelloDone must be the last entry. In a flight of ServerHello, Certificate,
    // ServerKeyExchange and ServerHelloDone, next is 3 and the size 4. A message in the wrong
    // place stops the index early and fails here, and so does a flight that ends without
    // ServerHelloDone.
    if (next != flight.size() - 1 ||
        next_type() != static_cast<std::uint8_t>(handshake_type::server_hello_done))
        return internal_error;
    byte_view body;
    if (!body_of(flight[next], body) || !body.empty())
        return decode_error;
    record_message(state.transcript, flight[next]);

    // Runs last, so a malformed message earlier in the flight decides the alert first. The null
    // stands for EncryptedExtensions, which does not exist below TLS 1.3.
    return check_server_extensions(state.client_hello, state.server_hello.get(), nullptr, negotiated_version);
}

// Gathers what the background work needs into one object that does not refer back to the state.
// `needed` is false for a key exchange this file does not run; the caller then returns
// alert::none() without launching anything.
alert make_key_exchange_input(handshake_state& state, const security_parameters& parameters,
                              protocol_version negotiated_version, key_exchange_input& out, bool& needed) {
    const key_exchange_algorithm kx = parameters.key_exchange;
    needed = kx == key_exchange_algorithm::rsa || kx == key_exchange_algorithm::dhe_rsa || is_ecdhe(kx);
    if (!needed)
        return alert::none();
    const server_parameters* server = state.server_params.get();
    if (server == nullptr || !server->has_certificate_key)
        return handshake_failure;
    // RSA key transport encrypts to the certificate's key, so that key must be RSA. The other
    // kinds need the ServerKeyExchange parameters instead.
    if (kx == key_exchange_algorithm::rsa ? !server->certificate_key.rsa : !server->has_key_exchange)
        return handshake_failure;
    out.transport = state.transport;
    out.version = negotiated_version;
    // This is the version from the ClientHello, not the negotiated one: RFC 5246 puts the offered
    // version into the RSA premaster secret so that the server can detect a rollback.
    out.client_version = state.client_hello.legacy_version;
    out.dh_prime_test_iterations = state.dh_prime_test_iterations;
    // Ownership moves to the input, so state.server_params is null from here on and a second call
    // for the same flight ends in handshake_failure.
    out.server = std::move(state.server_params);
    return alert::none();
}

// There are two ways to fail. False means the server's signature did not verify, and the caller
// then delivers no result; true with an alert in result.outcome means the agreement itself failed.
// The parameters inside `result` are the ones worked on, so the caller's copy is not changed.
bool run_key_exchange(const key_exchange_input& input, key_agreement_result& result) {
    const server_parameters& server = *input.server;
    const key_exchange_algorithm kx = result.parameters.key_exchange;
    sensitive_pod_buffer<unsigned char> value;
    switch (kx) {
    case key_exchange_algorithm::rsa:
        result.outcome = client_key_exchange_rsa(input.transport, input.client_version, result.parameters,
                                                 *server.certificate_key.rsa, value);
        break;
    case key_exchange_algorithm::dhe_rsa:
        // The signature is checked before the server's DH value is used, so no agreement is
        // computed with parameters the certificate's key did not sign.
        if (!server_key_exchange_verifies(server, result.parameters))
            return false;
        result.outcome = client_key_exchange_dhe(result.parameters, server.key_exchange.dh,
                                                 input.dh_prime_test_iterations, value);
        break;
    case key_exchange_algorithm::ecdhe_rsa:
    case key_exchange_algorithm::ecdhe_ecdsa:
        if (!server_key_exchange_verifies(server, result.parameters))
            return false;
        result.outcome = client_key_exchange_ecdhe(result.parameters, server.ecdh_key, value);
        break;
    default:
        result.outcome = internal_error;
        return true;
    }
    // The message is built only on success; otherwise result.message stays as it was and the
    // outcome tells why.
    if (result.outcome.is_none())
        client_key_exchange_message(kx, value.view(), result.message);
    return true;
}

alert generate_final_security_parameters(handshake_state& state, const security_parameters& parameters,
                                         protocol_version negotiated_version) {
    key_exchange_input input;
    bool needed = false;
    const alert a = make_key_exchange_input(state, parameters, negotiated_version, input, needed);
    if (!a.is_none() || !needed)
        return a;
    // The lambda owns a copy of the parameters and the moved input, so the work does not read
    // handshake_state while the handshake continues. The result is collected from
    // state.key_exchange later.
    state.key_exchange = krel::hidden::background_work_launcher<key_agreement_result>::launch(
        KREL_LOCATION, state.dispatcher,
        [parameters, input = std::move(input)](background_work_context<key_agreement_result>& context) {
            key_agreement_result out;
            out.parameters = parameters;
            // A failed signature delivers nothing, as does a handshake that has gone meanwhile.
            if (run_key_exchange(input, out) && context.wanted())
                context.result.emplace(std::move(out));
        });
    return alert::none();
}

// alert::none() here means the flight was accepted and, where needed, the work was launched, not
// that keys exist. The caller has to wait for state.key_exchange before it calls
// generate_final_security_parameters_complete.
alert handshake_server_hello_1_2(handshake_state& state, security_parameters& parameters,
                                 const handshake::flight& flight, protocol_version negotiated_version) {
    const alert a = read_server_flight_1_2(state, parameters, flight, negotiated_version);
    if (!a.is_none())
        return a;
    return generate_final_security_parameters(state, parameters, negotiated_version);
}

alert generate_final_security_parameters_complete(handshake_state& state, security_parameters& parameters,
                                                  protocol_version negotiated_version,
                                                  std::int32_t write_epoch, bool& signing) {
    signing = false;
    // Calling before the work has finished, or when none was launched, is an error of the caller,
    // hence internal_error.
    if (!state.key_exchange || !state.key_exchange->done() || !state.key_exchange->context())
        return internal_error;
    const optional<key_agreement_result>& result = state.key_exchange->context()->result;
    // An empty result is how a failed ServerKeyExchange signature arrives here, so it becomes
    // handshake_failure.
    if (!result)
        return handshake_failure;
    if (!result->outcome.is_none())
        return result->outcome;
    // Replaces the whole structure with the worker's copy, so changes made to `parameters` after
    // the launch are lost.
    parameters = result->parameters;
    // A request is answered even without a client certificate: the list is then empty, which is
    // how TLS says there is none. This message has to precede ClientKeyExchange.
    if (state.certificate_request) {
        handshake::certificate message;
        if (state.client_certificate)
            message.certificate_list = state.client_certificate->chain;
        string body;
        handshake::write(message, body);
        add_message(state, message_of(handshake_type::certificate, body), write_epoch);
    }
    // result->message already has its handshake header from client_key_exchange_message, so it is
    // queued without message_of.
    add_message(state,
                string(array_const_ref<char>(reinterpret_cast<const char*>(result->message.data()),
                                             result->message.size())),
                write_epoch);
    if (state.certificate_request && state.client_certificate) {
        signature_work_input input;
        input.kind = signature_work_kind::certificate_verify;
        input.version = negotiated_version;
        input.peer_schemes = state.certificate_request->signature_algorithms;
        // Taken after ClientKeyExchange was added and before CertificateVerify exists, because the
        // signature covers the handshake messages up to this point. Adding a message between here
        // and CertificateVerify would make the server's check fail.
        input.handshake_messages = state.transcript;
        state.signature = launch_signature_work(state.client_certificate, std::move(input), state.dispatcher);
        // Tells the caller to wait for state.signature before calling send_client_flight.
        signing = true;
    }
    return alert::none();
}

// Completes the client's flight. state.signature is set only when a certificate was sent in reply
// to a request; without it the flight goes straight on to ChangeCipherSpec.
alert send_client_flight(handshake_state& state, const security_parameters& parameters,
                         protocol_version negotiated_version, std::int32_t& write_epoch) {
    if (state.signature) {
        // Left open by the protocol: a request whose schemes this key cannot serve leaves nothing valid
        // to send, and a Certificate without its CertificateVerify would only fail at the server.
        if (!state.signature->done() || !state.signature->context() || !state.signature->context()->result ||
            state.signature->context()->result->bytes.empty())
            return handshake_failure;
        const signature& made = *state.signature->context()->result;
        handshake::digitally_signed message;
        // The version is set before writing because the scheme is part of the encoding only from
        // TLS 1.2 on.
        message.version = negotiated_version;
        message.scheme = made.scheme;
        message.signature.assign(
            array_const_ref<char>(reinterpret_cast<const char*>(made.bytes.data()), made.bytes.size()));
        string body;
        handshake::write(message, body);
        add_message(state, message_of(handshake_type::certificate_verify, body), write_epoch);
    }
    // Not a handshake message, so it bypasses add_message: it takes no number from
    // state.message_sequence and stays out of the transcript.
    handshake::flight_entry change_cipher_spec;
    change_cipher_spec.message_sequence = 0;
    change_cipher_spec.epoch = write_epoch;
    change_cipher_spec.content_type = content_type::change_cipher_spec;
    handshake::append_u8(change_cipher_spec.bytes, 1);
    state.outgoing_flight.push(std::move(change_cipher_spec));
    // Falls between the two messages on purpose: starting at epoch 0, ChangeCipherSpec goes out
    // under 0 and Finished under 1, the first epoch with the new keys.
    ++write_epoch;

    unsigned char verify_data[12];
    // Computed before Finished is added, since the value covers the messages before it. The
    // add_message below then puts our Finished into the transcript, where the server's verify data
    // needs it.
    compute_finished(state.transcript, parameters, finished_label::client, byte_span(verify_data, 12));
    string body(array_const_ref<char>(reinterpret_cast<const char*>(verify_data), 12));
    hidden::secure_zero(verify_data, sizeof verify_data);
    add_message(state, message_of(handshake_type::finished, body), write_epoch);
    return alert::none();
}

// Call after send_client_flight, because the server's value also covers the client's Finished. The
// flight must be exactly ChangeCipherSpec followed by Finished; the size is tested first so that
// both indexes exist.
alert handshake_server_finished_1_2(handshake_state& state, const security_parameters& parameters,
                                    const handshake::flight& flight) {
    if (flight.size() != 2 || flight[0].content_type != content_type::change_cipher_spec ||
        type_of(flight[1]) != static_cast<std::uint8_t>(handshake_type::finished))
        return internal_error;
    byte_view body;
    if (!body_of(flight[1], body) || body.size() != 12)
        return decode_error;
    if (!verify_finished(state.transcript, parameters, finished_label::server,
                         krel::protocol::tls::byte_view(body.data(), body.size())))
        return alert::fatal(alert_description::decrypt_error);
    // Recorded only after it has verified: the server's value covers the transcript without this
    // message, so adding it earlier would make the comparison fail.
    record_message(state.transcript, flight[1]);
    return alert::none();
}

} // namespace krel::protocol::tls::client
