/*
 * Turns the client's options into a ClientHello record, encodes that record as a one-record
 * flight, and amends it when the server asks for another try. The same record lives across sends:
 * a HelloVerifyRequest puts a cookie into it, a finished key-share work puts a share into it, and
 * it is then encoded again by client_hello_flight. The transcript is shared state too, growing
 * with each send and emptied by the HelloVerifyRequest. Key generation alone runs on the
 * background pool, and its result is read back through the work's handle.
 */
#include "krel_protocol_tls_client_hello.h"

#include "krel_location.h"
#include "krel_protocol_tls_key_agreement.h"
#include "krel_protocol_tls_public_key_cryptography.h"

#include <utility>

namespace krel::protocol::tls::client {

namespace {

// Forward secrecy and AEAD first, then the CBC suites with forward secrecy, then RSA key transport.
constexpr std::uint16_t default_suite_codes[] = {
    0xC02B, 0xC02F, 0xC02C, 0xC030, 0x009E, 0x009F, 0xC023, 0xC027, 0xC024, 0xC028, 0xC009, 0xC013,
    0xC00A, 0xC014, 0x0067, 0x006B, 0x0033, 0x0039, 0x009C, 0x009D, 0x003C, 0x003D, 0x002F, 0x0035,
};

// RC4 is never offered (RFC 7465), nor the suite that protects nothing (RFC 5246 appendix A.5); every
// other code, signalling values such as 0x00FF included, goes out as the options list it.
bool never_offered(cipher_suite suite) noexcept {
    // Tested by its code, because a code without a table row passes the check below and would be
    // offered.
    if (suite == cipher_suite::from_code(0x0000))
        return true;
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row != nullptr && row->standing == cipher_suite_standing::forbidden;
}

// Appends to `out` without clearing it. The length covers the body alone, so a ClientHello body of
// 300 bytes starts 01 00 01 2C and takes 304 bytes; a body must stay below 2^24 bytes to fit the
// field.
void message_bytes(handshake_type type, const string& body, string& out) {
    handshake::append_u8(out, static_cast<std::uint8_t>(type));
    handshake::append_u24(out, static_cast<std::uint32_t>(body.size()));
    out.append(body);
}

// The view borrows the string's bytes: it is valid only while the string lives and is not changed.
handshake::byte_view view_of(const string& s) noexcept {
    return handshake::bytes_of(s.view());
}

} // namespace

array<cipher_suite> default_cipher_suites() {
    array<cipher_suite> out;
    for (const std::uint16_t code : default_suite_codes) {
        const cipher_suite suite = cipher_suite::from_code(code);
        if (is_known_cipher_suite(suite) && !is_weak_cipher_suite(suite))
            out.push_back(suite);
    }
    return out;
}

// The record is built in a local and moved into `out` at the end, so nothing from an earlier
// hello, such as a cookie or a key share, survives in it.
void build_client_hello(const hello_options& options, const handshake::random_value& client_random,
                        handshake::client_hello& out) {
    handshake::client_hello hello;
    hello.transport = options.transport;
    hello.legacy_version = options.max_version > tls_1_2 ? tls_1_2 : options.max_version;
    for (std::int32_t i = 0; i < 32; ++i)
        hello.random[i] = client_random[i];
    if (options.transport == transport_type::tls && options.max_version >= tls_1_3) {
        handshake::random_value session_id;
        handshake::random_bytes(session_id);
        hello.session_id.append(array_const_ref<std::uint8_t>(session_id, 32));
        hidden::secure_zero(session_id, sizeof session_id);
    }
    for (const cipher_suite suite : options.cipher_suites)
        if (!never_offered(suite))
            hello.cipher_suites.push_back(suite);
    // Runs after the filter loop, since it completes the list that the loop has left.
    add_cipher_suites_1_3(hello.cipher_suites, options.min_version, options.max_version);
    hello.compression_methods.push_back(0);

    handshake::extensions& ext = hello.extensions;
    ext.server_names.assign(options.server_names);
    ext.supported_groups.assign(options.groups);
    adapt_groups_to_versions(ext.supported_groups, options.min_version, options.max_version);
    // Judged from the options' groups, not from the list adapted to the version range just above.
    bool has_curve = false;
    for (const named_group group : options.groups)
        has_curve = has_curve || is_elliptic_curve_group(group);
    if (has_curve) {
        ext.ec_point_formats.push_back(0); // uncompressed
        ext.ec_point_formats.push_back(1); // ansiX962_compressed_prime
    }
    if (options.max_version >= tls_1_2)
        ext.signature_algorithms.assign(options.signature_schemes.empty() ? default_signature_schemes()
                                                                          : options.signature_schemes);
    // The 16-bit profile is split into its two wire bytes, high byte first: 0x0007 becomes {0x00,
    // 0x07}.
    for (const std::uint16_t profile : options.srtp_profiles)
        ext.srtp.profiles.push_back(handshake::srtp_profile{static_cast<std::uint8_t>(profile >> 8),
                                                            static_cast<std::uint8_t>(profile)});
    // An MKI given without profiles is dropped, as it has no meaning outside use_srtp.
    if (!options.srtp_profiles.empty())
        ext.srtp.mki.assign(array_const_ref<char>(reinterpret_cast<const char*>(options.srtp_mki.data()),
                                                  options.srtp_mki.size()));
    ext.application_protocols.assign(options.application_protocols);
    if (options.max_version >= tls_1_3) {
        ext.supported_versions.versions.push_back(tls_1_3);
        // Highest first, as the order states preference. With a range of TLS 1.2 to 1.3 the list
        // is {1.3, 1.2}; a version that has no wire code for the transport is skipped.
        for (const protocol_version lower : {tls_1_2, tls_1_1, tls_1_0})
            if (options.min_version <= lower && version_to_wire(lower, options.transport))
                ext.supported_versions.versions.push_back(lower);
        // Marked present while its entries stay empty, so that the extension is sent with an empty
        // list; key_share_complete fills in the entry later.
        ext.key_share.present = true;
    }
    // Useful only to CBC suites, which TLS 1.3 does not have, so a range that starts above TLS 1.2
    // leaves it out.
    ext.encrypt_then_mac = options.min_version <= tls_1_2;
    out = std::move(hello);
}

handshake::flight client_hello_flight(const handshake::client_hello& hello, std::uint32_t& message_sequence,
                                      std::int32_t write_epoch, transcript& messages) {
    string body;
    handshake::write(hello, body);
    handshake::flight_entry entry;
    // The counter belongs to the caller and rises with each send: the first hello takes 0, the one
    // repeated with a cookie takes 1. The record keeps its low 16 bits.
    entry.message_sequence = static_cast<std::uint16_t>(message_sequence++);
    entry.epoch = write_epoch;
    entry.content_type = content_type::handshake;
    message_bytes(handshake_type::client_hello, body, entry.bytes);
    transcript_message recorded;
    recorded.message_sequence = entry.message_sequence;
    // Has to come before the push below, which moves the entry and its bytes away. The transcript
    // must hold exactly the bytes sent, or the handshake hashes of the two sides differ.
    recorded.bytes.assign(view_of(entry.bytes));
    messages.messages.push_back(std::move(recorded));
    handshake::flight flight;
    flight.push(std::move(entry));
    return flight;
}

// Neither the hello nor the transcript is changed until each check has passed, so a rejected
// message leaves both as they were.
alert handle_hello_verify_request(const handshake::flight& flight, handshake::client_hello& hello,
                                  transcript& messages) {
    if (flight.size() != 1)
        return alert::fatal(alert_description::internal_error);
    const handshake::flight_entry& entry = flight[0];
    const handshake::byte_view bytes = view_of(entry.bytes);
    constexpr alert decode_error = alert::fatal(alert_description::decode_error);
    // Seven bytes are the least possible: a 4-byte header, a 2-byte version and the cookie's
    // length byte. The size test comes first because the later ones index the header. With a
    // 20-byte cookie the message has 27 bytes, and its length field must read 23.
    if (entry.content_type != content_type::handshake || bytes.size() < 4 + 3 ||
        bytes[0] != static_cast<std::uint8_t>(handshake_type::hello_verify_request) ||
        static_cast<std::int32_t>(bytes[1] << 16 | bytes[2] << 8 | bytes[3]) != bytes.size() - 4)
        return decode_error;
    handshake::hello_verify_request request;
    if (!handshake::read(request, bytes.sub(4)))
        return decode_error;
    // RFC 6347 section 4.2.1: the version only tells the record format and is always a DTLS one; a TLS
    // code here is not a version of this transport.
    if (request.server_version.major != dtls_1_0_wire.major)
        return alert::fatal(alert_description::protocol_version);
    hello.cookie = std::move(request.cookie);
    messages.messages.clear();
    return alert::none();
}

auto_ptr<ephemeral_private_key> make_key_share(named_group group) {
    auto_ptr<ephemeral_private_key> key(new ephemeral_private_key);
    // Stays an error when the group is of neither kind, so an unsupported group ends in null just
    // like a failed generation.
    alert made = alert::fatal(alert_description::internal_error);
    if (is_elliptic_curve_group(group))
        made = make_key_share_ec(group, key->ec_key, key->share);
    else if (is_mlkem_group(group))
        made = make_key_share_mlkem(group, key->mlkem_key, key->share);
    if (!made.is_none())
        return nullptr;
    key->group = group;
    return key;
}

auto_ptr<key_share_work> launch_key_share_work(named_group group) {
    // The group is captured by value, so the work does not depend on the caller's variables. When
    // no key is made the result stays empty, which key_share_complete reports as
    // handshake_failure.
    return krel::hidden::background_work_launcher<auto_ptr<ephemeral_private_key>>::launch(
        KREL_LOCATION, [group](background_work_context<auto_ptr<ephemeral_private_key>>& context) {
            auto_ptr<ephemeral_private_key> key = make_key_share(group);
            // A key made for a handshake that has gone is dropped here rather than delivered.
            if (key && context.wanted())
                context.result.emplace(std::move(key));
        });
}

alert key_share_complete(const key_share_work* work, handshake::client_hello& hello) {
    // done() is tested before the result is touched, because until then the pool thread may still
    // be writing it.
    if (work == nullptr || !work->done() || !work->context())
        return alert::fatal(alert_description::internal_error);
    const auto& result = work->context()->result;
    // Two levels can be empty: the work delivered nothing, or it delivered a null key.
    if (!result || !*result)
        return alert::fatal(alert_description::handshake_failure);
    const ephemeral_private_key& key = **result;
    hello.extensions.key_share.present = true;
    // Clearing first leaves one entry however often this runs. The share is copied from the key,
    // which remains in the work for the later key agreement.
    hello.extensions.key_share.entries.clear();
    hello.extensions.key_share.entries.push_back(key.share);
    return alert::none();
}

} // namespace krel::protocol::tls::client
