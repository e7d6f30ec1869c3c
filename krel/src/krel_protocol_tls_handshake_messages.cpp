/*
 * Converts between handshake message structs and their TLS or DTLS wire bytes, and does the same
 * for the DTLS 1.3 unified record header. The write functions for messages append a body without
 * its handshake header to a string, and the read functions parse such a body through a
 * wire_reader. A body does not tell its own transport, protocol version or key exchange, so the
 * caller sets these in the message, or passes them, before reading. Reads check everything first
 * and store last, so a failed read leaves the caller's message as it was. Two peek functions work
 * on record fragments, headers included, to tell message types without parsing bodies.
 */
#include "krel_protocol_tls_handshake_messages.h"

#include <utility>

#include "krel_random_fortuna.h"

namespace krel::protocol::tls {

// Must agree field for field with write_unified_header, which fills exactly this many bytes. A
// 4-byte connection id with a 16-bit sequence and a length gives 1 + 4 + 2 + 2 = 9.
std::int32_t unified_header_size(const dtls_unified_header& header) noexcept {
    return 1 + header.connection_id.size() + (header.sequence_16 ? 2 : 1) + (header.length_present ? 2 : 0);
}

// The buffer needs room for unified_header_size(header) bytes. The connection id goes out without
// a length of its own, so the reader has to know that length beforehand.
void write_unified_header(const dtls_unified_header& header, array_ref<std::uint8_t> buffer) noexcept {
    // The top three bits are 001 and the low two carry the epoch. Epoch bits 2 with an id, a
    // 16-bit sequence and a length give 0x22 | 0x10 | 0x08 | 0x04 = 0x3E.
    std::uint8_t first = 0x20 | static_cast<std::uint8_t>(header.epoch_bits & 0x03);
    if (!header.connection_id.empty())
        first |= 0x10;
    if (header.sequence_16)
        first |= 0x08;
    if (header.length_present)
        first |= 0x04;
    std::int32_t at = 0;
    buffer[at++] = first;
    for (const char c : header.connection_id)
        buffer[at++] = static_cast<std::uint8_t>(c);
    // With an 8-bit sequence only the low byte below is written, so sequence 0x0123 goes out as
    // 0x23.
    if (header.sequence_16)
        buffer[at++] = static_cast<std::uint8_t>(header.sequence >> 8);
    buffer[at++] = static_cast<std::uint8_t>(header.sequence);
    if (header.length_present) {
        buffer[at++] = static_cast<std::uint8_t>(header.length >> 8);
        buffer[at++] = static_cast<std::uint8_t>(header.length);
    }
}

// Parses a header at the start of input and sets rest to the bytes behind it. The length field is
// handed on as read and is not compared with the size of rest. When the length bit is clear,
// length keeps its default and length_present tells the caller so.
bool read_unified_header(dtls_unified_header& header, handshake::byte_view input,
                         std::int32_t connection_id_length, handshake::byte_view& rest) {
    handshake::wire_reader reader(input);
    std::uint8_t first = 0;
    if (!reader.read_u8(first) || (first & 0xE0) != 0x20)
        return false;
    dtls_unified_header parsed;
    parsed.sequence_16 = (first & 0x08) != 0;
    parsed.length_present = (first & 0x04) != 0;
    parsed.epoch_bits = first & 0x03;
    if ((first & 0x10) != 0) {
        handshake::byte_view id;
        // The wire gives only a flag for the id, so its size comes from the caller. A negative
        // connection_id_length means that no id is expected, and a header that carries one is then
        // refused.
        if (connection_id_length < 0 || !reader.read_bytes(connection_id_length, id))
            return false;
        parsed.connection_id.assign(
            array_const_ref<char>(reinterpret_cast<const char*>(id.data()), id.size()));
    }
    if (parsed.sequence_16) {
        if (!reader.read_u16(parsed.sequence))
            return false;
    } else {
        std::uint8_t low = 0;
        if (!reader.read_u8(low))
            return false;
        parsed.sequence = low;
    }
    if (parsed.length_present && !reader.read_u16(parsed.length))
        return false;
    header = std::move(parsed);
    rest = reader.rest();
    return true;
}

} // namespace krel::protocol::tls

namespace krel::protocol::tls::handshake {

namespace {

// RFC 8446 section 4.1.3: SHA-256 of "HelloRetryRequest".
constexpr std::uint8_t retry_random[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C,
};

// Reads 32 bytes without a length, so callers make sure that many are there first.
bool is_retry_random(const std::uint8_t* random) noexcept {
    return std::memcmp(random, retry_random, 32) == 0;
}

array_const_ref<char> chars(byte_view bytes) noexcept {
    return array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

array_const_ref<char> chars(const session_id& id) noexcept {
    return array_const_ref<char>(reinterpret_cast<const char*>(id.data()), id.size());
}

// One length byte, then 0 to 32 bytes. The old id is cleared only after the read succeeds, since
// append would otherwise add to it.
bool read_session_id(wire_reader& reader, session_id& id) {
    byte_view bytes;
    if (!reader.read_vector(1, 0, 32, bytes))
        return false;
    id.clear();
    id.append(bytes);
    return true;
}

// The extensions field that ends a message body: absent or present, and nothing after it.
bool read_final_extensions(extensions& block, transport_type transport, byte_view input) {
    byte_view rest;
    return read(block, transport, input, rest) && rest.empty();
}

// Splits a list into names that each have a two-byte length and at least one byte. The bytes 00 02
// 61 62 00 01 63 give "ab" and "c". An empty list is valid and gives no names, while a name that
// runs past the end fails the whole list.
bool read_names(byte_view list, array<string>& out) {
    wire_reader reader(list);
    array<string> names;
    while (!reader.empty()) {
        string name;
        if (!reader.read_opaque(2, 1, 65535, name))
            return false;
        names.push_back(std::move(name));
    }
    out.swap(names);
    return true;
}

bool is_ecdhe(key_exchange_algorithm exchange) noexcept {
    return exchange == key_exchange_algorithm::ecdhe_rsa || exchange == key_exchange_algorithm::ecdhe_ecdsa;
}

} // namespace

// sizeof on a reference gives the size of the type referred to, so the whole value is filled.
void random_bytes(random_value& random) {
    krel::random::secure_bytes(random, sizeof random);
}

byte_view hello_retry_request_random() noexcept {
    return byte_view(retry_random, 32);
}

// Both steps belong together: the fixed random is what read() recognizes on the wire, and the kind
// tells the extensions block which message it belongs to. The other fields stay as the caller set
// them.
void make_hello_retry_request(server_hello& message) noexcept {
    std::memcpy(message.random, retry_random, 32);
    message.extensions.set_kind(extensions_kind::hello_retry_request);
}

// ---- ClientHello

void write(const client_hello& message, string& out) {
    append_version(out, message.legacy_version, message.transport);
    append_random(out, message.random);
    append_opaque_0_32(out, chars(message.session_id));
    if (message.transport == transport_type::dtls)
        append_opaque_0_255(out, message.cookie);
    const std::int32_t suites = message.cipher_suites.size();
    // The length field counts bytes, two per suite: three suites give 6, and 32767 give 65534, the
    // largest even value that fits. For a count outside the range neither length nor list is
    // appended.
    if (suites >= 1 && suites <= 32767) {
        append_u16(out, static_cast<std::uint16_t>(2 * suites));
        for (const cipher_suite suite : message.cipher_suites)
            append_cipher_suite(out, suite);
    }
    const std::int32_t methods = message.compression_methods.size();
    if (methods >= 1 && methods <= 255) {
        append_u8(out, static_cast<std::uint8_t>(methods));
        for (const std::uint8_t method : message.compression_methods)
            append_u8(out, method);
    }
    write(message.extensions, message.transport, out);
}

// Takes the transport from the message, as it decides how the version is read and whether a cookie
// field follows the session id. The extensions kind is set before the block is read.
bool read(client_hello& message, byte_view body) {
    client_hello parsed;
    parsed.transport = message.transport;
    parsed.extensions.set_kind(extensions_kind::client_hello);
    wire_reader reader(body);
    byte_view suites;
    byte_view methods;
    if (!reader.read_version(parsed.legacy_version, parsed.transport) || !reader.read_random(parsed.random) ||
        !read_session_id(reader, parsed.session_id))
        return false;
    if (parsed.transport == transport_type::dtls && !reader.read_opaque(1, 0, 255, parsed.cookie))
        return false;
    // The minimum of 2 demands at least one suite. The even-size check also protects the loop
    // below, which reads suites[i + 1] for each i.
    if (!reader.read_vector(2, 2, 65534, suites) || suites.size() % 2 != 0 ||
        !reader.read_vector(1, 1, 255, methods))
        return false;
    parsed.cipher_suites.reserve(suites.size() / 2);
    for (std::int32_t i = 0; i < suites.size(); i += 2)
        parsed.cipher_suites.push_back(cipher_suite{suites[i], suites[i + 1]});
    parsed.compression_methods.assign(methods);
    if (!read_final_extensions(parsed.extensions, parsed.transport, reader.rest()))
        return false;
    message = std::move(parsed);
    return true;
}

// ---- ServerHello and HelloRetryRequest

void write(const server_hello& message, string& out) {
    append_version(out, message.legacy_version, message.transport);
    append_random(out, message.random);
    append_opaque_0_32(out, chars(message.session_id));
    append_cipher_suite(out, message.cipher_suite);
    append_u8(out, message.compression_method);
    write(message.extensions, message.transport, out);
}

bool read(server_hello& message, byte_view body) {
    server_hello parsed;
    parsed.transport = message.transport;
    parsed.extensions.set_kind(message.extensions.kind);
    wire_reader reader(body);
    if (!reader.read_version(parsed.legacy_version, parsed.transport) || !reader.read_random(parsed.random))
        return false;
    // ServerHello and HelloRetryRequest share one layout, and the random tells them apart. The
    // kind has to be settled here, before the extensions are read under it.
    if (is_retry_random(parsed.random) && parsed.extensions.kind != extensions_kind::hello_retry_request)
        parsed.extensions.set_kind(extensions_kind::hello_retry_request);
    if (!read_session_id(reader, parsed.session_id) || !reader.read_cipher_suite(parsed.cipher_suite) ||
        !reader.read_u8(parsed.compression_method) ||
        !read_final_extensions(parsed.extensions, parsed.transport, reader.rest()))
        return false;
    message = std::move(parsed);
    return true;
}

// ---- HelloVerifyRequest

void write(const hello_verify_request& message, string& out) {
    // The version travels as its two raw bytes, without the transport argument that the hello
    // messages pass. DTLS 1.0 therefore appears as major 254, minor 255, both here and after a
    // read.
    append_two_bytes(out, message.server_version.major, message.server_version.minor);
    append_opaque_0_255(out, message.cookie);
}

bool read(hello_verify_request& message, byte_view body) {
    hello_verify_request parsed;
    wire_reader reader(body);
    if (!reader.read_u8(parsed.server_version.major) || !reader.read_u8(parsed.server_version.minor) ||
        !reader.read_opaque(1, 0, 255, parsed.cookie) || !reader.empty())
        return false;
    message = std::move(parsed);
    return true;
}

// ---- Certificate

void write(const certificate& message, string& out) {
    const std::int32_t start = out.size();
    length_placeholder list(out, 3);
    for (const string& cert : message.certificate_list)
        append_opaque_1_16777215(out, cert);
    // start was taken before the placeholder, so when fill() reports failure this removes the
    // length field along with the entries, and no partial list stays in the output.
    if (!list.fill())
        out.erase_back(out.size() - start);
}

bool read(certificate& message, byte_view body) {
    wire_reader reader(body);
    byte_view list;
    // A list of length zero is valid: the body 00 00 00 reads as a message with no certificates,
    // which is how a client says that it has none.
    if (!reader.read_vector(3, 0, max_handshake_message_length, list) || !reader.empty())
        return false;
    array<string> certs;
    wire_reader entries(list);
    while (!entries.empty()) {
        string cert;
        if (!entries.read_opaque(3, 1, max_handshake_message_length, cert))
            return false;
        certs.push_back(std::move(cert));
    }
    message.certificate_list.swap(certs);
    return true;
}

void write(const certificate_1_3& message, string& out) {
    append_opaque_0_255(out, message.certificate_request_context);
    const std::int32_t start = out.size();
    length_placeholder list(out, 3);
    for (const certificate_entry& entry : message.entries) {
        append_opaque_1_16777215(out, entry.cert_data);
        write(entry.extensions, message.transport, out);
    }
    // Only the list is taken back on failure. The request context was appended before start and
    // remains.
    if (!list.fill())
        out.erase_back(out.size() - start);
}

bool read(certificate_1_3& message, byte_view body) {
    certificate_1_3 parsed;
    parsed.transport = message.transport;
    wire_reader reader(body);
    byte_view list;
    if (!reader.read_opaque(1, 0, 255, parsed.certificate_request_context) ||
        !reader.read_vector(3, 0, max_handshake_message_length, list) || !reader.empty())
        return false;
    wire_reader entries(list);
    while (!entries.empty()) {
        certificate_entry entry;
        byte_view rest;
        // RFC 8446 section 4.4.2: every entry ends in its extensions field, empty or not; an entry
        // that stops after the certificate is cut short.
        if (!entries.read_opaque(3, 1, max_handshake_message_length, entry.cert_data) ||
            entries.remaining() < 2 || !read(entry.extensions, parsed.transport, entries.rest(), rest))
            return false;
        // The extensions were read from a view of the remaining bytes, which does not advance
        // entries itself. Without this restart at rest, the next round would take the extensions
        // field for a certificate.
        entries = wire_reader(rest);
        parsed.entries.push_back(std::move(entry));
    }
    message = std::move(parsed);
    return true;
}

// ---- CertificateRequest

void write(const certificate_request& message, string& out) {
    // The order on the wire is certificate types, then signature schemes for TLS 1.2 and later,
    // then authority names. The types field has a one-byte length, hence the limit of 255.
    const std::int32_t types = message.certificate_types.size();
    if (types >= 1 && types <= 255) {
        append_u8(out, static_cast<std::uint8_t>(types));
        for (const std::uint8_t type : message.certificate_types)
            append_u8(out, type);
    }
    const std::int32_t schemes = message.signature_algorithms.size();
    if (message.version >= tls_1_2 && schemes >= 1 && schemes <= 32767) {
        append_u16(out, static_cast<std::uint16_t>(2 * schemes));
        for (const signature_scheme scheme : message.signature_algorithms)
            append_u16(out, static_cast<std::uint16_t>(scheme));
    }
    const std::int32_t start = out.size();
    length_placeholder list(out, 2);
    for (const string& name : message.certificate_authorities)
        append_opaque_1_65535(out, name);
    if (!list.fill())
        out.erase_back(out.size() - start);
}

bool read(certificate_request& message, byte_view body) {
    certificate_request parsed;
    parsed.version = message.version;
    wire_reader reader(body);
    byte_view types;
    if (!reader.read_vector(1, 1, 255, types))
        return false;
    parsed.certificate_types.assign(types);
    // Nothing in the body shows whether the scheme list is there, so message.version must be right
    // before the call. With a wrong version, the length of the names list would be taken for that
    // of the schemes, or the reverse.
    if (parsed.version >= tls_1_2) {
        byte_view schemes;
        if (!reader.read_vector(2, 2, 65534, schemes) || schemes.size() % 2 != 0)
            return false;
        // Each scheme is two bytes, high byte first: 0x04 0x03 becomes 0x0403. The values are
        // stored without a check against known schemes, so the caller picks the ones it supports.
        for (std::int32_t i = 0; i < schemes.size(); i += 2)
            parsed.signature_algorithms.push_back(
                static_cast<signature_scheme>(schemes[i] << 8 | schemes[i + 1]));
    }
    byte_view names;
    if (!reader.read_vector(2, 0, 65535, names) || !reader.empty() ||
        !read_names(names, parsed.certificate_authorities))
        return false;
    message = std::move(parsed);
    return true;
}

void write(const certificate_request_1_3& message, string& out) {
    append_opaque_0_255(out, message.certificate_request_context);
    write(message.extensions, message.transport, out);
}

bool read(certificate_request_1_3& message, byte_view body) {
    certificate_request_1_3 parsed;
    parsed.transport = message.transport;
    wire_reader reader(body);
    // RFC 8446 section 4.3.2: the extensions field is always there, as it must name the signature
    // algorithms; a body that ends after the context is cut short.
    if (!reader.read_opaque(1, 0, 255, parsed.certificate_request_context) || reader.remaining() < 2 ||
        !read_final_extensions(parsed.extensions, parsed.transport, reader.rest()))
        return false;
    message = std::move(parsed);
    return true;
}

// ---- signatures

void write(const digitally_signed& message, string& out) {
    // Before TLS 1.2 a signature has no scheme field, so the output starts directly with the
    // two-byte signature length.
    if (message.version >= tls_1_2)
        append_u16(out, static_cast<std::uint16_t>(message.scheme));
    append_opaque_0_65535(out, message.signature);
}

// Leaves what follows the signature in rest instead of refusing it, and each caller decides
// whether more bytes may follow. A signature of length zero parses.
bool read(digitally_signed& message, byte_view input, byte_view& rest) {
    digitally_signed parsed;
    parsed.version = message.version;
    wire_reader reader(input);
    if (parsed.version >= tls_1_2) {
        std::uint16_t scheme = 0;
        if (!reader.read_u16(scheme))
            return false;
        parsed.scheme = static_cast<signature_scheme>(scheme);
    }
    if (!reader.read_opaque(2, 0, 65535, parsed.signature))
        return false;
    message = std::move(parsed);
    rest = reader.rest();
    return true;
}

// Adds the rule that the signature fills the whole body. It reads into a local first, because the
// inner read has already stored its result by the time trailing bytes are noticed.
bool read_certificate_verify(digitally_signed& message, byte_view body) {
    digitally_signed parsed;
    parsed.version = message.version;
    byte_view rest;
    if (!read(parsed, body, rest) || !rest.empty())
        return false;
    message = std::move(parsed);
    return true;
}

void write(const certificate_verify_1_3& message, string& out) {
    append_u16(out, static_cast<std::uint16_t>(message.scheme));
    append_opaque_0_65535(out, message.signature);
}

// Unlike digitally_signed, this form has the scheme in every case, so no version has to be set
// before the call.
bool read(certificate_verify_1_3& message, byte_view body) {
    certificate_verify_1_3 parsed;
    wire_reader reader(body);
    std::uint16_t scheme = 0;
    if (!reader.read_u16(scheme) || !reader.read_opaque(2, 0, 65535, parsed.signature) || !reader.empty())
        return false;
    parsed.scheme = static_cast<signature_scheme>(scheme);
    message = std::move(parsed);
    return true;
}

// ---- key exchange parameters

void write(const server_dh_params& params, string& out) {
    append_opaque_1_65535(out, params.dh_p);
    append_opaque_1_65535(out, params.dh_g);
    append_opaque_1_65535(out, params.dh_Ys);
}

// The order p, g, Ys is fixed, and each value needs at least one byte. The signature follows the
// parameters in a ServerKeyExchange, so the bytes left over go to rest.
bool read(server_dh_params& params, byte_view input, byte_view& rest) {
    server_dh_params parsed;
    wire_reader reader(input);
    if (!reader.read_opaque(2, 1, 65535, parsed.dh_p) || !reader.read_opaque(2, 1, 65535, parsed.dh_g) ||
        !reader.read_opaque(2, 1, 65535, parsed.dh_Ys))
        return false;
    params = std::move(parsed);
    rest = reader.rest();
    return true;
}

void write(const server_ecdh_params& params, string& out) {
    const ec_parameters& curve = params.curve_params;
    append_u8(out, curve.curve_type);
    // Both explicit curve kinds end in the same five fields, and the order of this list is their
    // wire order. read_curve_tail in the read function must list them alike.
    const auto append_curve_tail = [&] {
        for (const string* field : {&curve.a, &curve.b, &curve.base, &curve.order, &curve.cofactor})
            append_opaque_1_255(out, *field);
    };
    switch (curve.curve_type) {
    case ec_parameters::explicit_prime:
        append_opaque_1_255(out, curve.prime_p);
        append_curve_tail();
        break;
    case ec_parameters::explicit_char2:
        append_u16(out, curve.m);
        append_u8(out, curve.basis);
        append_opaque_1_255(out, curve.k1);
        // A trinomial basis has the single exponent k1, while a pentanomial has k1, k2 and k3. The
        // basis byte written before tells the reader which of the two follows.
        if (curve.basis == ec_parameters::pentanomial) {
            append_opaque_1_255(out, curve.k2);
            append_opaque_1_255(out, curve.k3);
        }
        append_curve_tail();
        break;
    case ec_parameters::named_curve_kind:
        append_u16(out, static_cast<std::uint16_t>(curve.named_curve));
        break;
    default:
        break;
    }
    append_opaque_1_255(out, params.public_point);
}

// The curve type byte selects the layout of everything up to the public point. The point has a
// one-byte length and may not be empty, and the bytes behind it go to rest.
bool read(server_ecdh_params& params, byte_view input, byte_view& rest) {
    server_ecdh_params parsed;
    ec_parameters& curve = parsed.curve_params;
    wire_reader reader(input);
    const auto read_curve_tail = [&] {
        for (string* field : {&curve.a, &curve.b, &curve.base, &curve.order, &curve.cofactor})
            if (!reader.read_opaque(1, 1, 255, *field))
                return false;
        return true;
    };
    if (!reader.read_u8(curve.curve_type))
        return false;
    switch (curve.curve_type) {
    case ec_parameters::explicit_prime:
        if (!reader.read_opaque(1, 1, 255, curve.prime_p) || !read_curve_tail())
            return false;
        break;
    case ec_parameters::explicit_char2:
        // The basis is checked before any exponent is read, since the number of exponents depends
        // on it.
        if (!reader.read_u16(curve.m) || !reader.read_u8(curve.basis) ||
            (curve.basis != ec_parameters::trinomial && curve.basis != ec_parameters::pentanomial) ||
            !reader.read_opaque(1, 1, 255, curve.k1))
            return false;
        if (curve.basis == ec_parameters::pentanomial &&
            (!reader.read_opaque(1, 1, 255, curve.k2) || !reader.read_opaque(1, 1, 255, curve.k3)))
            return false;
        if (!read_curve_tail())
            return false;
        break;
    case ec_parameters::named_curve_kind: {
        std::uint16_t group = 0;
        // A group number that is_elliptic_curve_group does not accept ends the read here, before
        // the point is looked at.
        if (!reader.read_u16(group) || !is_elliptic_curve_group(static_cast<named_group>(group)))
            return false;
        curve.named_curve = static_cast<named_group>(group);
        break;
    }
    default:
        // The fields of an unknown curve type have no known size, so the start of the public point
        // could not be found.
        return false;
    }
    if (!reader.read_opaque(1, 1, 255, parsed.public_point))
        return false;
    params = std::move(parsed);
    rest = reader.rest();
    return true;
}

void write(const server_key_exchange& message, string& out) {
    if (message.key_exchange == key_exchange_algorithm::dhe_rsa)
        write(message.dh, out);
    else if (is_ecdhe(message.key_exchange))
        write(message.ecdh, out);
    write(message.signed_params, out);
}

// Needs key_exchange and signed_params.version set by the caller: the first selects the parameter
// layout, the second whether the signature has a scheme field.
bool read(server_key_exchange& message, byte_view body) {
    server_key_exchange parsed;
    parsed.key_exchange = message.key_exchange;
    parsed.signed_params.version = message.signed_params.version;
    byte_view rest;
    if (parsed.key_exchange == key_exchange_algorithm::dhe_rsa) {
        if (!read(parsed.dh, body, rest))
            return false;
    } else if (is_ecdhe(parsed.key_exchange)) {
        if (!read(parsed.ecdh, body, rest))
            return false;
    } else {
        return false; // RSA key exchange has no ServerKeyExchange
    }
    // rest serves as both input and output. This works because the input view is passed by value,
    // so the callee keeps its own copy when it assigns rest. The signature must then end the body.
    if (!read(parsed.signed_params, rest, rest) || !rest.empty())
        return false;
    message = std::move(parsed);
    return true;
}

// ECDHE keys get a one-byte length, DHE and RSA values a two-byte one. A 32-byte value thus takes
// 33 bytes under ECDHE and 34 under the other two. Any other key exchange appends nothing.
void write(const client_key_exchange& message, key_exchange_algorithm key_exchange, string& out) {
    if (is_ecdhe(key_exchange))
        append_opaque_1_255(out, message.exchange_keys);
    else if (key_exchange == key_exchange_algorithm::dhe_rsa || key_exchange == key_exchange_algorithm::rsa)
        append_opaque_1_65535(out, message.exchange_keys);
}

bool read(client_key_exchange& message, key_exchange_algorithm key_exchange, byte_view input,
          byte_view& rest) {
    string value;
    wire_reader reader(input);
    // An empty input succeeds for every key exchange and leaves exchange_keys empty. A caller that
    // needs a key has to look for that case.
    if (!input.empty()) {
        if (is_ecdhe(key_exchange)) {
            if (!reader.read_opaque(1, 1, 255, value))
                return false;
        } else if (key_exchange == key_exchange_algorithm::dhe_rsa ||
                   key_exchange == key_exchange_algorithm::rsa) {
            // RFC 5246 section 7.4.7.1: the encrypted premaster secret carries a two-byte length too.
            if (!reader.read_opaque(2, 1, 65535, value))
                return false;
        } else {
            return false;
        }
    }
    message.exchange_keys.swap(value);
    rest = reader.rest();
    return true;
}

// ---- Finished, KeyUpdate, RecordNumber

void write(const finished& message, string& out) {
    out.append(message.verify_data);
}

// The body has no length field, so all of it is verify_data. Any size from one byte up is accepted
// here, and comparing size and content with the expected value is left to the caller.
bool read(finished& message, byte_view body) {
    if (body.empty())
        return false;
    message.verify_data.assign(chars(body));
    return true;
}

void write(const key_update& message, string& out) {
    append_u8(out, message.request_update);
}

bool read(key_update& message, byte_view body) {
    // The body is exactly one byte, and its value is stored as read.
    if (body.size() != 1)
        return false;
    message.request_update = body[0];
    return true;
}

void write(const record_number& number, string& out) {
    append_u64(out, number.epoch);
    append_u64(out, number.sequence_number);
}

// Takes 16 bytes, 8 for the epoch and 8 for the sequence number. A caller can pass rest back in as
// input to go through a list of record numbers.
bool read(record_number& number, byte_view input, byte_view& rest) {
    wire_reader reader(input);
    record_number parsed;
    if (!reader.read_u64(parsed.epoch) || !reader.read_u64(parsed.sequence_number))
        return false;
    number = parsed;
    rest = reader.rest();
    return true;
}

// ---- peeks

std::uint8_t peek_message_type(std::uint8_t type_of_content, byte_view fragment,
                               transport_type transport) noexcept {
    // The result 255 stands for no type: the record is not a handshake record or has no bytes.
    if (type_of_content != content_type::handshake || fragment.empty())
        return 255;
    const std::uint8_t type = fragment[0];
    // The random follows the handshake header and the two version bytes: 12 + 2 = 14 for DTLS, 4 +
    // 2 = 6 for TLS.
    const std::int32_t random_at = transport == transport_type::dtls ? 14 : 6;
    // Both messages carry the server_hello type on the wire, so the random decides. The fragment
    // must hold all of it, 38 bytes for TLS or 46 for DTLS; a shorter one is reported as
    // server_hello.
    if (type == static_cast<std::uint8_t>(handshake_type::server_hello) &&
        fragment.size() >= random_at + 32 && is_retry_random(fragment.data() + random_at))
        return static_cast<std::uint8_t>(handshake_type::hello_retry_request);
    return type;
}

// Steps from header to header and returns the type of the message that ends exactly at the end of
// the fragment. For TLS bytes 0B 00 00 03 00 00 00 0E 00 00 00, the first message ends at 7 and
// the second at 11, the full size, so the result is 0x0E. An empty fragment, or one that ends
// inside a message, gives 255.
std::uint8_t peek_last_message_type(std::uint8_t type_of_content, byte_view fragment,
                                    transport_type transport) noexcept {
    if (type_of_content != content_type::handshake)
        return 255;
    const bool dtls = transport == transport_type::dtls;
    const std::int32_t header = dtls ? 12 : 4;
    // A DTLS header has the length of the whole message at offset 1 and that of this fragment at
    // offset 9. Stepping by the first would overshoot whenever a message is split.
    const std::int32_t length_at = dtls ? 9 : 1; // DTLS: the fragment length
    std::int32_t at = 0;
    while (at < fragment.size()) {
        if (fragment.size() - at < header)
            return 255;
        const std::int32_t length =
            fragment[at + length_at] << 16 | fragment[at + length_at + 1] << 8 | fragment[at + length_at + 2];
        // Ensures that the body is fully present, which the random comparison below relies on.
        if (fragment.size() - at - header < length)
            return 255;
        const std::int32_t next = at + header + length;
        if (next == fragment.size()) {
            const std::uint8_t type = fragment[at];
            // More than 33 means at least 34 bytes, the two version bytes and the 32 of the
            // random, so the comparison stays within this message.
            if (type == static_cast<std::uint8_t>(handshake_type::server_hello) && length > 33 &&
                is_retry_random(fragment.data() + at + header + 2))
                return static_cast<std::uint8_t>(handshake_type::hello_retry_request);
            return type;
        }
        // Each step moves on by at least the header size, so the loop ends even when messages have
        // empty bodies.
        at = next;
    }
    return 255;
}

} // namespace krel::protocol::tls::handshake
