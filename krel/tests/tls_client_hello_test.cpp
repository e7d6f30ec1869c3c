// The client's ClientHello: OpenSSL's server parses what we send and finds the offer the options asked
// for; a table of version ranges and options gives the fields and extensions the offer must and must not
// carry; the send, the DTLS HelloVerifyRequest and the TLS 1.3 key share made once a group is named.

#include "Posix/krel_poll_pump_Posix.h"
#include "fuzz_seed_support.h"
#include "krel_protocol_tls_client_hello.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "tls_client_offer_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace tls = krel::protocol::tls;
namespace hs = krel::protocol::tls::handshake;
namespace client = krel::protocol::tls::client;
namespace offer_support = tls_client_offer_support;
using bytes = std::vector<unsigned char>;
using tls::cipher_suite;
using tls::named_group;
using desc = tls::alert_description;

// The copy is unsigned, so bytes from 0x80 up compare with the integer lists below without sign
// extension.
bytes to_bytes(const krel::string& s) {
    return bytes(reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

// Options whose lists live in the case itself.
struct options_case {
    tls::transport_type transport = tls::transport_type::tls;
    tls::protocol_version min_version = tls::tls_1_2;
    tls::protocol_version max_version = tls::tls_1_2;
    std::vector<cipher_suite> suites = {cipher_suite::from_code(0xC02F), cipher_suite::from_code(0x002F)};
    std::vector<named_group> groups = {named_group::secp256r1};
    // Left empty, the built offer carries the default list of 17 schemes; a list given here
    // replaces it.
    std::vector<tls::signature_scheme> schemes;
    krel::array<hs::server_name> names;
    std::vector<std::uint16_t> srtp;
    krel::array<krel::string> alpn;

    // The options hold views into this object's lists, so the case must stay alive and unchanged
    // while build_client_hello reads them.
    hs::client_hello build() const {
        client::hello_options o;
        o.transport = transport;
        o.min_version = min_version;
        o.max_version = max_version;
        o.cipher_suites = krel::array_const_ref<cipher_suite>(suites.data(), std::int32_t(suites.size()));
        o.groups = krel::array_const_ref<named_group>(groups.data(), std::int32_t(groups.size()));
        o.signature_schemes =
            krel::array_const_ref<tls::signature_scheme>(schemes.data(), std::int32_t(schemes.size()));
        o.server_names = names.view();
        o.srtp_profiles = krel::array_const_ref<std::uint16_t>(srtp.data(), std::int32_t(srtp.size()));
        o.application_protocols = alpn.view();
        hs::random_value random;
        // Bytes 0 to 31 are all different, so a shifted or swapped byte shows up when the random
        // is compared.
        for (int i = 0; i < 32; ++i)
            random[i] = static_cast<std::uint8_t>(i);
        hs::client_hello hello;
        client::build_client_hello(o, random, hello);
        return hello;
    }
};

// The extensions of an encoded ClientHello body in wire order, read by a walker of our own so that the
// order is checked independently of the codec.
std::vector<std::pair<std::uint16_t, bytes>> extensions_in_order(const bytes& body, bool dtls) {
    // Skips the two version bytes and the 32 random bytes, which puts the position on the session
    // id's length byte at offset 34.
    std::size_t at = 2 + 32;
    at += 1 + body[at]; // session id
    if (dtls)
        at += 1 + body[at]; // cookie
    // The suite list has a two-byte length and the compression list after it a one-byte length.
    // With an empty session id over TLS and two suites the position goes 34, 35, 41, 43, and 43 is
    // where the extension block's own length starts.
    at += 2 + (body[at] << 8 | body[at + 1]);
    at += 1 + body[at];
    std::vector<std::pair<std::uint16_t, bytes>> out;
    // A body that ends after the compression methods has no extension block, and reading a length
    // here would run past its end.
    if (at == body.size())
        return out;
    // The block length does not count its own two bytes, hence the 2 added. The block must close
    // the body exactly, so stray bytes behind the extensions fail the check.
    const std::size_t end = at + 2 + (body[at] << 8 | body[at + 1]);
    EXPECT_EQ(end, body.size());
    at += 2;
    // Each extension starts with four bytes, a two-byte type and a two-byte length, so an
    // extension with an empty body still moves the position by 4.
    while (at + 4 <= end) {
        const std::uint16_t type = static_cast<std::uint16_t>(body[at] << 8 | body[at + 1]);
        const std::size_t length = body[at + 2] << 8 | body[at + 3];
        out.emplace_back(type, bytes(body.begin() + long(at + 4), body.begin() + long(at + 4 + length)));
        at += 4 + length;
    }
    return out;
}

// What OpenSSL's server saw of a ClientHello, taken in its ClientHello callback.
struct openssl_view {
    unsigned legacy_version = 0;
    bytes random, session_id, ciphers, compression;
    std::map<unsigned, bytes> extensions;
    // Tells a callback that never ran, because OpenSSL rejected the message earlier, from a hello
    // whose fields are empty.
    bool called = false;
};

// Runs inside SSL_do_handshake with the openssl_view registered as its argument. The get0 calls
// return pointers into memory that OpenSSL owns, so every field is copied out before the callback
// returns.
int capture_client_hello(SSL* ssl, int* alert, void* arg) {
    auto* v = static_cast<openssl_view*>(arg);
    v->called = true;
    v->legacy_version = SSL_client_hello_get0_legacy_version(ssl);
    const unsigned char* p = nullptr;
    std::size_t n = SSL_client_hello_get0_random(ssl, &p);
    v->random.assign(p, p + n);
    n = SSL_client_hello_get0_session_id(ssl, &p);
    v->session_id.assign(p, p + n);
    n = SSL_client_hello_get0_ciphers(ssl, &p);
    v->ciphers.assign(p, p + n);
    n = SSL_client_hello_get0_compression_methods(ssl, &p);
    v->compression.assign(p, p + n);
    int* types = nullptr;
    std::size_t count = 0;
    // The get1 call hands over an allocated array of types, which is why it is released with
    // OPENSSL_free below. The map sorts by type and so loses the wire order; extensions_in_order
    // checks that separately.
    if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* data = nullptr;
            std::size_t length = 0;
            if (SSL_client_hello_get0_ext(ssl, unsigned(types[i]), &data, &length) == 1)
                v->extensions[unsigned(types[i])] = bytes(data, data + length);
        }
        OPENSSL_free(types);
    }
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR; // seen enough; no certificate is needed to get here
}

// Takes a whole handshake message, 4-byte header included, and returns what the callback copied.
// The view's address goes to the callback, so the view has to outlive the handshake call.
openssl_view parse_with_openssl(const bytes& message) {
    openssl_view view;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(ctx, capture_client_hello, &view);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both memory BIOs here, so SSL_free releases them and they
    // must not be freed separately.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    // A plaintext record header: content type 22 for handshake, record version 3.1, then the
    // message length in two bytes. A message of 300 bytes gives 1, 44.
    bytes record = {22, 3, 1, static_cast<unsigned char>(message.size() >> 8),
                    static_cast<unsigned char>(message.size())};
    record.insert(record.end(), message.begin(), message.end());
    BIO_write(in, record.data(), int(record.size()));
    // The callback refuses every hello, so a completed handshake would mean that it was not
    // consulted.
    EXPECT_NE(SSL_do_handshake(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return view;
}

// Encodes codes as a length-prefixed list of 16-bit values, the prefix counting bytes and not
// codes: {23, 24} becomes 0, 4, 0, 23, 0, 24. Any length_bytes other than 2 gives a one-byte
// prefix.
bytes u16_list(std::initializer_list<unsigned> codes, int length_bytes = 2) {
    bytes out;
    const std::size_t n = codes.size() * 2;
    if (length_bytes == 2)
        out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n));
    for (unsigned c : codes) {
        out.push_back(static_cast<unsigned char>(c >> 8));
        out.push_back(static_cast<unsigned char>(c));
    }
    return out;
}

TEST(TlsClientHello, OpenSslParsesTheOfferTheOptionsAskFor) {
    options_case o;
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_3;
    o.suites = {cipher_suite::from_code(0xC02F), cipher_suite::from_code(0x0005),
                cipher_suite::from_code(0x0000), cipher_suite::from_code(0x002F)};
    o.groups = {named_group::secp256r1, named_group::secp384r1, named_group::brainpoolP256r1,
                named_group::mlkem768};
    o.names.push_back({0, krel::string("example.test")});
    o.alpn.push_back(krel::string("h2"));
    const hs::client_hello hello = o.build();
    // Starting away from zero shows that the message takes the counter's present value, 7, and
    // that the counter is advanced afterwards to 8 for the next message.
    std::uint32_t sequence = 7;
    tls::transcript transcript;
    const hs::flight flight = client::client_hello_flight(hello, sequence, 0, transcript);
    ASSERT_EQ(flight.size(), 1);
    EXPECT_EQ(sequence, 8u);
    EXPECT_EQ(flight[0].message_sequence, 7);
    ASSERT_EQ(transcript.messages.size(), 1);
    EXPECT_EQ(transcript.messages[0].message_sequence, 7);
    const bytes message = to_bytes(flight[0].bytes);
    // The transcript must hold exactly the bytes sent, header included, since the handshake hash
    // is computed over them.
    EXPECT_EQ(bytes(transcript.messages[0].bytes.begin(), transcript.messages[0].bytes.end()), message);
    ASSERT_EQ(message[0], 1);
    // The 24-bit length in the header counts the body alone, so the 4 header bytes are taken off
    // the message size.
    ASSERT_EQ(std::size_t(message[1] << 16 | message[2] << 8 | message[3]), message.size() - 4);

    const openssl_view seen = parse_with_openssl(message);
    ASSERT_TRUE(seen.called);
    // The legacy field stays at TLS 1.2 although the offer reaches TLS 1.3; the higher version is
    // announced in extension 43.
    EXPECT_EQ(seen.legacy_version, 0x0303u);
    EXPECT_EQ(seen.random, bytes(hello.random, hello.random + 32));
    EXPECT_EQ(seen.session_id.size(), 32u);
    // The TLS 1.3 suite derived from the ECDHE AES-128-GCM suite comes first; RC4 and the NULL suite go.
    EXPECT_EQ(seen.ciphers, (bytes{0x13, 0x01, 0xC0, 0x2F, 0x00, 0x2F}));
    EXPECT_EQ(seen.compression, bytes{0});
    std::map<unsigned, bytes> expected;
    // The outer length 15 is one name type byte, two length bytes and the 12 characters of the
    // name.
    expected[0] = {0, 15, 0, 0, 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't'};
    // The one brainpoolP256r1 option yields two codes, 31 for TLS 1.3 and 26 for the versions
    // below it. 0x0201 is ML-KEM-768.
    expected[10] = u16_list({23, 24, 31, 26, 0x0201});
    expected[11] = {2, 0, 1};
    bytes schemes;
    for (const tls::signature_scheme s : tls::default_signature_schemes()) {
        schemes.push_back(static_cast<unsigned char>(static_cast<unsigned>(s) >> 8));
        schemes.push_back(static_cast<unsigned char>(s));
    }
    // The size is read before the insertion, so the prefix counts the schemes alone: 17 schemes
    // take 34 bytes, giving 0, 34. The high byte can be written as 0 as long as the list stays
    // below 256 bytes.
    schemes.insert(schemes.begin(), {0, static_cast<unsigned char>(schemes.size())});
    expected[13] = schemes;
    expected[16] = {0, 3, 2, 'h', '2'};
    // A one-byte length of 4, then the versions with the highest first: 0x0304 and 0x0303.
    expected[43] = {4, 3, 4, 3, 3};
    // An empty share list is a valid TLS 1.3 offer that leads the server to name a group in a
    // HelloRetryRequest; the key is made after that.
    expected[51] = {0, 0};
    expected[22] = {};
    EXPECT_EQ(seen.extensions, expected);

    const bytes body(message.begin() + 4, message.end());
    std::vector<std::uint16_t> order;
    for (const auto& e : extensions_in_order(body, false))
        order.push_back(e.first);
    // Extension 22 comes after 51, so the order is not numeric, and the sorted map compared above
    // could not show a change in it.
    EXPECT_EQ(order, (std::vector<std::uint16_t>{0, 10, 11, 13, 16, 43, 51, 22}));
}

TEST(TlsClientHello, FieldsFollowTheVersionRangeAndOptions) {
    using ext_list = std::vector<std::uint16_t>;
    struct range_case {
        const char* name;
        options_case options;
        unsigned legacy_version;
        std::size_t session_id;
        ext_list extensions;
        bytes supported_versions; // when present
    };
    // Sets the transport and version range and keeps the default suites and group, so the
    // differences between most rows come from the versions alone.
    auto with = [](tls::transport_type t, tls::protocol_version min, tls::protocol_version max) {
        options_case o;
        o.transport = t;
        o.min_version = min;
        o.max_version = max;
        return o;
    };
    const auto TLS = tls::transport_type::tls;
    const auto DTLS = tls::transport_type::dtls;
    // ML-KEM has no use below TLS 1.3, so no group is left to offer and extensions 10 and 11 both
    // drop out. The suite uses plain RSA key exchange, which needs no group.
    options_case mlkem_only = with(TLS, tls::tls_1_2, tls::tls_1_2);
    mlkem_only.groups = {named_group::mlkem768};
    mlkem_only.suites = {cipher_suite::from_code(0x002F)};
    // On DTLS the constant tls_1_1 stands for DTLS 1.0. The profiles are given out of numeric
    // order, so the check below also shows that the caller's order is kept.
    options_case srtp = with(DTLS, tls::tls_1_1, tls::tls_1_2);
    srtp.srtp = {0x0007, 0x0001};
    // Extension 13 appears once the maximum reaches 1.2, 43 and 51 once it reaches 1.3, and 22
    // while the minimum is below 1.3. A 32-byte session id goes with TLS 1.3 over TLS but not over
    // DTLS. DTLS version codes count downwards, 0xFEFF, 0xFEFD, 0xFEFC for 1.0, 1.2 and 1.3, and
    // there is no DTLS 1.1, so the range 1.0 to 1.3 lists three versions in 6 bytes.
    const range_case cases[] = {
        {"TLS 1.2 to 1.3",
         with(TLS, tls::tls_1_2, tls::tls_1_3),
         0x0303,
         32,
         {10, 11, 13, 43, 51, 22},
         {4, 3, 4, 3, 3}},
        {"TLS 1.0 to 1.3",
         with(TLS, tls::tls_1_0, tls::tls_1_3),
         0x0303,
         32,
         {10, 11, 13, 43, 51, 22},
         {8, 3, 4, 3, 3, 3, 2, 3, 1}},
        {"TLS 1.0 to 1.2", with(TLS, tls::tls_1_0, tls::tls_1_2), 0x0303, 0, {10, 11, 13, 22}, {}},
        {"TLS 1.0 to 1.1", with(TLS, tls::tls_1_0, tls::tls_1_1), 0x0302, 0, {10, 11, 22}, {}},
        {"TLS 1.3 only", with(TLS, tls::tls_1_3, tls::tls_1_3), 0x0303, 32, {10, 11, 13, 43, 51}, {2, 3, 4}},
        {"DTLS 1.3 only",
         with(DTLS, tls::tls_1_3, tls::tls_1_3),
         0xFEFD,
         0,
         {10, 11, 13, 43, 51},
         {2, 254, 252}},
        {"DTLS 1.0 to 1.3",
         with(DTLS, tls::tls_1_1, tls::tls_1_3),
         0xFEFD,
         0,
         {10, 11, 13, 43, 51, 22},
         {6, 254, 252, 254, 253, 254, 255}},
        {"ML-KEM only below TLS 1.3", mlkem_only, 0x0303, 0, {13, 22}, {}},
        {"DTLS-SRTP", srtp, 0xFEFD, 0, {10, 11, 13, 14, 22}, {}},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        const hs::client_hello hello = c.options.build();
        krel::string body;
        // This writes the body without the 4-byte handshake header, so the version is at offset 0
        // and the session id length at 34.
        hs::write(hello, body);
        const bytes b = to_bytes(body);
        EXPECT_EQ(unsigned(b[0] << 8 | b[1]), c.legacy_version);
        EXPECT_EQ(std::size_t(b[34]), c.session_id);
        ext_list types;
        for (const auto& e : extensions_in_order(b, c.options.transport == DTLS)) {
            // The body checks below run just for extensions that are present; a missing one is
            // caught by comparing the collected types after the loop.
            types.push_back(e.first);
            if (e.first == 43) {
                EXPECT_EQ(e.second, c.supported_versions);
            }
            if (e.first == 51) {
                EXPECT_EQ(e.second, (bytes{0, 0})); // an empty client_shares list
            }
            if (e.first == 14) {
                EXPECT_EQ(e.second, (bytes{0, 4, 0, 7, 0, 1, 0})); // profiles, then an empty MKI
            }
        }
        EXPECT_EQ(types, c.extensions);
        ASSERT_EQ(hello.compression_methods.size(), 1);
        EXPECT_EQ(hello.compression_methods[0], 0);
        EXPECT_TRUE(hello.cookie.empty());
    }
}

TEST(TlsClientHello, SignatureSchemesAndSuitesOfTheOptions) {
    options_case o;
    const hs::client_hello defaults = o.build();
    EXPECT_EQ(defaults.extensions.signature_algorithms.size(), 17);
    EXPECT_EQ(defaults.extensions.signature_algorithms.view(), tls::default_signature_schemes());
    // One scheme in the options must replace the 17 defaults, not add to them.
    o.schemes = {tls::signature_scheme::ecdsa_secp256r1_sha256};
    EXPECT_EQ(o.build().extensions.signature_algorithms.size(), 1);
    // No RC4 and no NULL suite in the offer, whatever the options; the signalling value stays.
    o.suites = {cipher_suite::from_code(0x0004), cipher_suite::from_code(0xC011),
                cipher_suite::from_code(0x0000), cipher_suite::from_code(0x000A),
                cipher_suite::from_code(0x00FF)};
    // Five suites go in and two come out in their old order. 0x000A, a 3DES suite, stays because
    // the options name it.
    const hs::client_hello weak = o.build();
    ASSERT_EQ(weak.cipher_suites.size(), 2);
    EXPECT_EQ(weak.cipher_suites[0], cipher_suite::from_code(0x000A));
    EXPECT_EQ(weak.cipher_suites[1], cipher_suite::from_code(0x00FF));
}

TEST(TlsClientHello, DefaultsLeaveWeakAndForbiddenSuitesOff) {
    const krel::array<cipher_suite> suites = client::default_cipher_suites();
    // An empty list would let the loop pass without checking anything and would make the access to
    // the first suite invalid.
    ASSERT_GT(suites.size(), 0);
    for (const cipher_suite s : suites) {
        SCOPED_TRACE(s.code());
        EXPECT_TRUE(tls::is_known_cipher_suite(s));
        EXPECT_FALSE(tls::is_weak_cipher_suite(s));
        EXPECT_NE(tls::find_cipher_suite(s, tls::tls_1_2).key_exchange, tls::key_exchange_algorithm::null);
    }
    EXPECT_EQ(suites[0], cipher_suite::from_code(0xC02B));
    EXPECT_EQ(client::default_min_version, tls::tls_1_2);
}

TEST(TlsClientHello, HelloVerifyRequestSetsTheCookieAndEmptiesTheTranscript) {
    struct verify_case {
        const char* name;
        bytes flight_bytes; // one message, or two when `two`
        bool two;
        // 255 marks a message that must be accepted; any other value is the alert description the
        // handler must return.
        std::uint8_t expected;
    };
    // Each message is type 3, a three-byte length, two version bytes, a cookie length and the
    // cookie. In the first row the length 6 is 2 + 1 + 3.
    const verify_case cases[] = {
        {"cookie of 3 bytes", {3, 0, 0, 6, 254, 255, 3, 'a', 'b', 'c'}, false, 255},
        {"empty cookie", {3, 0, 0, 3, 254, 253, 0}, false, 255},
        {"body longer than its cookie",
         {3, 0, 0, 7, 254, 255, 3, 'a', 'b', 'c', 'd'},
         false,
         desc::decode_error},
        {"body shorter than its cookie", {3, 0, 0, 5, 254, 255, 3, 'a', 'b'}, false, desc::decode_error},
        {"body under 3 bytes", {3, 0, 0, 2, 254, 255}, false, desc::decode_error},
        {"header length not the body's", {3, 0, 0, 9, 254, 255, 3, 'a', 'b', 'c'}, false, desc::decode_error},
        {"two records", {3, 0, 0, 3, 254, 255, 0, 3, 0, 0, 3, 254, 255, 0}, true, desc::internal_error},
    };
    for (const verify_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.flight_bytes.begin(), c.flight_bytes.end());
        // The seed is the selector byte followed by the flight, so the fuzz target replays it
        // against the same offer that is prepared here.
        record_fuzz_seed("tls_client_fuzz", std::string(1, char(offer_support::offer_dtls_verify)), text);
        client::handshake_state state;
        offer_support::prepare(state, offer_support::offer_dtls_verify);
        // Sending the first ClientHello puts one message in the transcript and moves the counter
        // to 1. Both matter below: the transcript must be emptied or kept, and the counter
        // continues.
        std::uint32_t sequence = 0;
        (void)client::client_hello_flight(state.client_hello, sequence, 0, state.transcript);
        // The cut follows the header lengths. A header claiming 9 bytes with 6 present does not
        // fit, so the whole text stays one record and the handler sees the mismatch. The last row
        // splits into two messages of 7 bytes.
        const hs::flight flight = offer_support::cut_flight(text, tls::transport_type::dtls);
        ASSERT_EQ(flight.size(), c.two ? 2 : 1);
        const tls::alert got =
            client::handle_hello_verify_request(flight, state.client_hello, state.transcript);
        EXPECT_EQ(got.description, c.expected);
        if (c.expected == 255) {
            // The first ClientHello and the HelloVerifyRequest are not part of the DTLS handshake
            // hash, so the transcript starts again with the second ClientHello.
            EXPECT_TRUE(state.transcript.messages.empty());
            EXPECT_EQ(to_bytes(state.client_hello.cookie),
                      bytes(c.flight_bytes.begin() + 7, c.flight_bytes.end()));
            // The second ClientHello carries it with the next sequence number.
            const hs::flight again =
                client::client_hello_flight(state.client_hello, sequence, 0, state.transcript);
            EXPECT_EQ(again[0].message_sequence, 1);
            hs::client_hello reread;
            // Must be set before reading: the cookie field exists in DTLS hellos alone, and a TLS
            // parse would take its length byte for the suite list.
            reread.transport = tls::transport_type::dtls;
            const bytes sent = to_bytes(again[0].bytes);
            ASSERT_TRUE(hs::read(reread, hs::byte_view(sent.data() + 4, std::int32_t(sent.size() - 4))));
            EXPECT_EQ(reread.cookie.view(), state.client_hello.cookie.view());
        } else {
            // A refused message must leave the state as it was, with the first ClientHello still
            // in the transcript and no cookie stored.
            EXPECT_EQ(state.transcript.messages.size(), 1);
            EXPECT_TRUE(state.client_hello.cookie.empty());
        }
    }
}

TEST(TlsClientHello, KeySharesAreMadeForTheNamedGroupOnly) {
    struct share_case {
        named_group group;
        std::int32_t share_size; // 0: no key
    };
    // An uncompressed point is one format byte and two coordinates: 1 + 2 * 32 = 65 for the
    // 256-bit curves and 1 + 2 * 48 = 97 for P-384. The ML-KEM sizes are those of its
    // encapsulation keys. Codes 29 and 30 are x25519 and x448, for which no key is made.
    const share_case cases[] = {
        {named_group::secp256r1, 65},
        {named_group::secp384r1, 97},
        {named_group::brainpoolP256r1tls13, 65},
        {named_group::mlkem768, 1184},
        {named_group::mlkem512, 800},
        {static_cast<named_group>(29), 0},
        {static_cast<named_group>(30), 0},
        {static_cast<named_group>(0x1234), 0},
    };
    for (const share_case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.group));
        const krel::auto_ptr<client::ephemeral_private_key> key = client::make_key_share(c.group);
        if (c.share_size == 0) {
            EXPECT_FALSE(key);
            continue;
        }
        ASSERT_TRUE(key);
        EXPECT_EQ(key->group, c.group);
        EXPECT_EQ(key->share.group, c.group);
        EXPECT_EQ(key->share.key_exchange.size(), c.share_size);
        // An ML-KEM share has no format byte, so its first byte can have any value and is not
        // checked.
        if (tls::is_elliptic_curve_group(c.group)) {
            EXPECT_EQ(static_cast<unsigned char>(key->share.key_exchange[0]), 0x04); // uncompressed
        }
    }
}

TEST(TlsClientHello, KeyShareWorkCompletesIntoTheSecondClientHello) {
    krel::posix::poll_pump pump;
    options_case o;
    o.max_version = tls::tls_1_3;
    hs::client_hello hello = o.build();
    // Without a work object the result is internal_error, distinct from the handshake_failure for
    // work that ended without a key.
    EXPECT_EQ(client::key_share_complete(nullptr, hello), tls::alert::fatal(desc::internal_error));

    auto work = client::launch_key_share_work(named_group::secp256r1);
    int notices = 0;
    work->notice() = krel::make_message([&] { ++notices; });
    ASSERT_TRUE(pump.run_until([&] { return work->done(); }, 20000));
    // The wait above ends as soon as done() holds, when the notice may still be queued. Draining
    // the pump delivers it and would also reveal a second one.
    pump.run_until_idle();
    EXPECT_EQ(notices, 1);
    ASSERT_TRUE(client::key_share_complete(work.get(), hello).is_none());
    // The share list was empty when the hello was built, so the single entry is the one this work
    // produced.
    ASSERT_EQ(hello.extensions.key_share.entries.size(), 1);
    EXPECT_EQ(hello.extensions.key_share.entries[0].group, named_group::secp256r1);
    EXPECT_EQ(hello.extensions.key_share.entries[0].key_exchange.view(),
              (*work->context()->result)->share.key_exchange.view());

    // x25519 has no key here: the work ends without one and the handshake fails.
    auto none = client::launch_key_share_work(static_cast<named_group>(29));
    // Work for a group without a key must still report done, or a client waiting for it would
    // hang; the failure comes out in key_share_complete.
    ASSERT_TRUE(pump.run_until([&] { return none->done(); }, 20000));
    EXPECT_EQ(client::key_share_complete(none.get(), hello), tls::alert::fatal(desc::handshake_failure));
}

} // namespace
