// DTLS 1.0 (RFC 4347 over TLS 1.1's rules, RFC 4346), chosen by lowering the minimum below DTLS 1.2:
// our client against our server over every key exchange and CBC suite DTLS 1.0 allows, with data both
// ways and equal exporters, and each of ours against OpenSSL's peer of the other role.

#include "openssl_machine_support.h"
#include "tls_server2_support.h"
#include "tls_server2_test_peer.h"

#include "krel_protocol_tls_key_exporter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace krel_test;
using sstate = tls::server2::state;
using cstate = tls::client2::state;

// Fills one 32-byte span under the DTLS-SRTP label. The OpenSSL tests ask their peer for the same
// label and length, so the results can be compared byte for byte.
bytes export_of(const tls::key_exporter::holder& exporter) {
    unsigned char out[32] = {};
    const tls::byte_span spans[] = {tls::byte_span(out, 32)};
    tls::key_exporter::export_keying_material(exporter, krel::array_const_ref<tls::byte_span>(spans, 1),
                                              "EXTRACTOR-dtls_srtp");
    return bytes(out, out + 32);
}

// Stops at the terminating zero and leaves it out, so the expected data is just the visible
// characters.
bytes text(const char* s) {
    return bytes(s, s + std::strlen(s));
}

// One row of the suite tables. The name serves both as OpenSSL's cipher string and, with its
// dashes replaced, as the test's name.
struct suite_case {
    const char* name; // OpenSSL's name of the suite
    std::uint16_t suite;
    // Picks the server identity, which must fit the suite: an ECDSA suite cannot be completed with
    // an RSA certificate, nor an RSA suite with an ECDSA one.
    bool rsa_certificate;
};

// The suites of TLS 1.1 (no GCM, no SHA-256 MACs) with each key exchange we speak.
const suite_case suite_cases[] = {
    {"ECDHE-ECDSA-AES128-SHA", 0xC009, false},
    {"ECDHE-ECDSA-AES256-SHA", 0xC00A, false},
    {"ECDHE-RSA-AES128-SHA", 0xC013, true},
    {"ECDHE-RSA-AES256-SHA", 0xC014, true},
    {"DHE-RSA-AES128-SHA", 0x0033, true},
    {"AES128-SHA", 0x002F, true},
    {"AES256-SHA", 0x0035, true},
};

tls::server2::options dtls10_server_options(const suite_case& c) {
    tls::server2::options o =
        server_options_for(c.rsa_certificate ? server_rsa_identity() : server_ecdsa_identity());
    // Minimum and maximum are both DTLS 1.0, so no other version can be negotiated and a failure
    // cannot hide behind a fallback.
    o.min_version = tls::dtls_1_0;
    o.max_version = tls::dtls_1_0;
    // The lists from the helper are cleared first, so the handshake either uses the suite of the
    // case or fails.
    o.cipher_suites.clear();
    o.cipher_suites.push_back(tls::cipher_suite::from_code(c.suite));
    // The profile is written as two bytes here and as the single number 0x0001 in the client
    // options; both mean the same profile, so the sides have one in common.
    o.use_srtp.profiles.push_back({0x00, 0x01});
    return o;
}

// The counterpart of dtls10_server_options, with the same single version, suite and SRTP profile,
// so that the two can agree on nothing else.
tls::client2::options dtls10_client_options(const suite_case& c) {
    tls::client2::options o = client_options_for_server(tls::dtls_1_0, tls::dtls_1_0);
    o.cipher_suites.clear();
    o.cipher_suites.push_back(tls::cipher_suite::from_code(c.suite));
    o.srtp_profiles.push_back(0x0001);
    return o;
}

class TlsDtls10Pair : public ::testing::TestWithParam<suite_case> {};

TEST_P(TlsDtls10Pair, OurClientAndServerCompleteAndCarryDataBothWays) {
    const suite_case& c = GetParam();
    // Declared before the two owners, so it is destroyed after them.
    krel::message_pump pump;
    client_owner client(tls::transport_type::dtls);
    server_owner server(tls::transport_type::dtls);
    // The server is started and checked first, so that it is already waiting when the client's
    // first flight arrives.
    server.server.start(dtls10_server_options(c));
    ASSERT_EQ(server.state(), sstate::waiting_for_client_hello) << server.errors();
    client.client.start(dtls10_client_options(c));
    ASSERT_TRUE(drive_pair(pump, client, server,
                           [&] {
                               // An error on either side also ends the wait, so a failed handshake
                               // is reported with its error text at once. That is why both states
                               // are asserted again afterwards.
                               return (client.state() == cstate::connected &&
                                       server.state() == sstate::connected) ||
                                      client.state() == cstate::error || server.state() == sstate::error;
                           }))
        << "client " << client.errors() << " server " << server.errors();
    ASSERT_EQ(server.state(), sstate::connected) << server.errors() << " / " << client.errors();
    ASSERT_EQ(client.state(), cstate::connected) << client.errors();
    EXPECT_EQ(server.server.negotiated_version(), tls::dtls_1_0);
    EXPECT_EQ(client.client.negotiated_version(), tls::dtls_1_0);
    const bytes ours = export_of(server.server.exporter());
    EXPECT_EQ(ours, export_of(client.client.exporter()));
    // Equal exporters alone would also hold if both sides had left the buffer at zero.
    EXPECT_NE(ours, bytes(32, 0));

    // Both sides write before the pump runs again, so the two directions are under way together.
    client.write(text("hello server"));
    server.write(text("hello client"));
    ASSERT_TRUE(drive_pair(pump, client, server,
                           [&] { return server.received.size() > 0 && client.received.size() > 0; }));
    EXPECT_EQ(server.take_received(), text("hello server"));
    EXPECT_EQ(client.take_received(), text("hello client"));
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsDtls10Pair, ::testing::ValuesIn(suite_cases), [](const auto& info) {
    std::string name = info.param.name;
    // Test names may contain letters, digits and underscores but no dashes, so AES128-SHA becomes
    // AES128_SHA.
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
});

// Lists that lead with the GCM and SHA-256 MAC suites, as the defaults do, with either side able to go
// up to DTLS 1.2: at DTLS 1.0 the server answers with a suite of the MD5/SHA-1 PRF (before, it took the
// first common GCM suite, which the client refused with illegal_parameter); at DTLS 1.2 it keeps GCM.
TEST(TlsDtls10, MixedSuiteListsSettleOnASuiteOfTheVersion) {
    // The fields server_max, client_min, client_max and expected share one declaration, so the
    // four versions in each row are read in that order. The server's minimum is DTLS 1.0 in every
    // row.
    const struct {
        const char* name;
        tls::protocol_version server_max, client_min, client_max, expected;
        tls::bulk_cipher_algorithm bulk;
    } cases[] = {
        {"server up to DTLS 1.2, client at DTLS 1.0 only", tls::tls_1_2, tls::dtls_1_0, tls::dtls_1_0,
         tls::dtls_1_0, tls::bulk_cipher_algorithm::aes_128_cbc},
        {"server at DTLS 1.0 only, client up to DTLS 1.2", tls::dtls_1_0, tls::dtls_1_0, tls::tls_1_2,
         tls::dtls_1_0, tls::bulk_cipher_algorithm::aes_128_cbc},
        {"both up to DTLS 1.2", tls::tls_1_2, tls::dtls_1_0, tls::tls_1_2, tls::tls_1_2,
         tls::bulk_cipher_algorithm::aes_128_gcm},
    };
    // All five are ECDHE-ECDSA suites, so the choice depends on the version and not on the
    // certificate. The first three need version 1.2, which leaves 0xC009, AES-128-CBC with SHA-1,
    // as the first one usable at DTLS 1.0. At DTLS 1.2 the first entry, 0xC02B, is taken.
    const std::uint16_t codes[] = {0xC02B, 0xC023, 0xC02C, 0xC009, 0xC00A};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        client_owner client(tls::transport_type::dtls);
        server_owner server(tls::transport_type::dtls);
        tls::server2::options so = server_options();
        so.min_version = tls::dtls_1_0;
        so.max_version = c.server_max;
        so.cipher_suites.clear();
        for (const std::uint16_t code : codes)
            so.cipher_suites.push_back(tls::cipher_suite::from_code(code));
        so.use_srtp.profiles.push_back({0x00, 0x01});
        tls::client2::options co = client_options_for_server(c.client_min, c.client_max);
        co.cipher_suites.clear();
        for (const std::uint16_t code : codes)
            co.cipher_suites.push_back(tls::cipher_suite::from_code(code));
        co.srtp_profiles.push_back(0x0001);
        server.server.start(std::move(so));
        client.client.start(std::move(co));
        ASSERT_TRUE(drive_pair(pump, client, server, [&] {
            return (client.state() == cstate::connected && server.state() == sstate::connected) ||
                   client.state() == cstate::error || server.state() == sstate::error;
        }));
        ASSERT_EQ(client.state(), cstate::connected) << client.errors() << " / " << server.errors();
        ASSERT_EQ(server.state(), sstate::connected) << server.errors();
        EXPECT_EQ(client.client.negotiated_version(), c.expected);
        // The bulk cipher and PRF are read from the server's own parameters, which shows the suite
        // it settled on and not just that the handshake completed.
        const tls::security_parameters& p = tls::server2_test_peer::parameters(server.server);
        EXPECT_EQ(p.bulk_cipher, c.bulk);
        // Versions below 1.2 use the combined MD5 and SHA-1 PRF whatever the suite; at 1.2 the PRF
        // follows the suite, SHA-256 for 0xC02B.
        EXPECT_EQ(p.prf, c.expected < tls::tls_1_2 ? tls::prf_algorithm::legacy : tls::prf_algorithm::sha256);
        // The exporter depends on the PRF, so equal output shows that both sides chose the same
        // one.
        EXPECT_EQ(export_of(server.server.exporter()), export_of(client.client.exporter()));
        client.write(text("up"));
        server.write(text("down"));
        ASSERT_TRUE(drive_pair(pump, client, server,
                               [&] { return server.received.size() > 0 && client.received.size() > 0; }));
        EXPECT_EQ(server.take_received(), text("up"));
        EXPECT_EQ(client.take_received(), text("down"));
    }
}

// OpenSSL 3.0 keeps DTLS 1.0 (and its SHA-1 signatures) only at security level 0.
std::string openssl_cipher_list(const suite_case& c) {
    // For AES128-SHA this gives AES128-SHA:@SECLEVEL=0; OpenSSL reads the last part as a setting
    // and not as a suite.
    return std::string(c.name) + ":@SECLEVEL=0";
}

class TlsDtls10OpenSsl : public ::testing::TestWithParam<suite_case> {};

TEST_P(TlsDtls10OpenSsl, OurClientAgainstOpenSslServer) {
    const suite_case& c = GetParam();
    // Some OpenSSL builds offer no finite-field DHE; the DHE-RSA row is then skipped, because the
    // peer could not take part.
    if (krel_test::needs_finite_field_dhe(c.name) && !krel_test::openssl_offers_dhe())
        GTEST_SKIP() << krel_test::no_openssl_dhe;
    const test_identity& id = c.rsa_certificate ? server_rsa_identity() : server_ecdsa_identity();
    openssl_peer_options so;
    so.server = true;
    so.dtls = true;
    so.min_version = DTLS1_VERSION;
    so.max_version = DTLS1_VERSION;
    so.cipher_list = openssl_cipher_list(c);
    so.groups = "P-256";
    so.certificate_pem = id.cert_pem;
    so.key_pem = id.key_pem;
    so.srtp_profiles = "SRTP_AES128_CM_SHA1_80";
    // Lets OpenSSL choose its own Diffie-Hellman parameters, which the DHE-RSA suite needs on the
    // server side.
    so.dh_auto = true;
    openssl_peer server(so);
    tls::client2::options o = dtls10_client_options(c);
    // The peer's certificate comes from the test identity chosen above, so the client gets that
    // identity's CA as its anchor and in its store.
    o.trust_anchors = anchors_of(id.ca_der);
    o.certificate_store = store_of(id.ca_der);
    krel::message_pump pump;
    client_owner owner(tls::transport_type::dtls);
    owner.client.start(std::move(o));
    ASSERT_TRUE(drive(pump, owner, server,
                      [&] {
                          // The client stops after the server's hello flight until it is told to
                          // go on. The predicate runs again and again while the peers are driven,
                          // and without this call the client would stay in that state and never
                          // connect.
                          if (owner.state() == cstate::received_server_hello_done)
                              owner.client.continue_handshake();
                          return (server.handshake_done() && owner.state() == cstate::connected) ||
                                 owner.state() == cstate::error;
                      }))
        << owner.errors() << server.last_error();
    ASSERT_EQ(owner.state(), cstate::connected) << owner.errors() << server.last_error();
    EXPECT_EQ(owner.client.negotiated_version(), tls::dtls_1_0);
    unsigned char theirs[32];
    // 19 is the length of the label without its terminating zero. The null context with a final 0
    // asks for an export without context, which has to match on both sides because an empty
    // context gives other bytes.
    ASSERT_EQ(SSL_export_keying_material(server.ssl(), theirs, 32, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0),
              1);
    EXPECT_EQ(export_of(owner.client.exporter()), bytes(theirs, theirs + 32));

    owner.write(text("to openssl"));
    server.write(text("to ours"));
    bytes got;
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        // Taking the data empties the peer's buffer, so the pieces are gathered in got across
        // calls. The wait ends at 10 bytes, the length of "to openssl".
        const bytes b = server.take_received();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 10 && owner.received.size() > 0;
    }));
    EXPECT_EQ(got, text("to openssl"));
    EXPECT_EQ(owner.take_received(), text("to ours"));
}

// The roles are swapped here: the client's suite string, group and SRTP profile come from OpenSSL,
// and our server must accept them with the same single-suite options as in the pair test.
TEST_P(TlsDtls10OpenSsl, OpenSslClientAgainstOurServer) {
    const suite_case& c = GetParam();
    if (krel_test::needs_finite_field_dhe(c.name) && !krel_test::openssl_offers_dhe())
        GTEST_SKIP() << krel_test::no_openssl_dhe;
    krel::message_pump pump;
    server_owner server(tls::transport_type::dtls);
    server.server.start(dtls10_server_options(c));
    ASSERT_EQ(server.state(), sstate::waiting_for_client_hello) << server.errors();
    openssl_peer_options oo;
    // No certificate is set for this side, since it acts as the client and just the server
    // presents one.
    oo.server = false;
    oo.dtls = true;
    oo.min_version = DTLS1_VERSION;
    oo.max_version = DTLS1_VERSION;
    oo.cipher_list = openssl_cipher_list(c);
    oo.groups = "P-256";
    oo.srtp_profiles = "SRTP_AES128_CM_SHA1_80";
    openssl_peer client(oo);
    ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] {
        // The server can be connected before the client has handled the last flight, so success
        // needs both; an error in the server ends the wait early.
        return (server.state() == sstate::connected && client.handshake_done()) ||
               server.state() == sstate::error;
    })) << client.last_error();
    ASSERT_EQ(server.state(), sstate::connected) << server.errors() << client.last_error();
    EXPECT_EQ(server.server.negotiated_version(), tls::dtls_1_0);
    unsigned char theirs[32];
    ASSERT_EQ(SSL_export_keying_material(client.ssl(), theirs, 32, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0),
              1);
    EXPECT_EQ(export_of(server.server.exporter()), bytes(theirs, theirs + 32));

    client.write(text("to ours"));
    server.write(text("to openssl"));
    bytes got;
    ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] {
        const bytes b = client.take_received();
        got.insert(got.end(), b.begin(), b.end());
        // Both directions must have arrived before the comparison. Reading got by itself could end
        // the wait while the server's data is still on its way.
        return server.received.size() > 0 && got.size() >= 10;
    }));
    EXPECT_EQ(server.take_received(), text("to ours"));
    EXPECT_EQ(got, text("to openssl"));
}

// The same table drives the tests against OpenSSL, so each suite runs once with OpenSSL as the
// server and once as the client.
INSTANTIATE_TEST_SUITE_P(Suites, TlsDtls10OpenSsl, ::testing::ValuesIn(suite_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
});

} // namespace

namespace {

// OpenSSL's client offering DTLS 1.0 to 1.2 reaches our server held at DTLS 1.0: the server answers at
// its highest version rather than refusing a client above it (before: protocol_version).
TEST(TlsDtls10, OpenSslClientAboveOurHighestVersionGetsDtls10) {
    // The server holds this one suite and DTLS 1.0 alone, so the client's wider offer has to
    // narrow down to both.
    const suite_case c{"ECDHE-ECDSA-AES128-SHA", 0xC009, false};
    krel::message_pump pump;
    server_owner server(tls::transport_type::dtls);
    server.server.start(dtls10_server_options(c));
    openssl_peer_options oo;
    oo.server = false;
    oo.dtls = true;
    oo.min_version = DTLS1_VERSION;
    // The client's hello announces DTLS 1.2, above what the server allows, but the minimum of DTLS
    // 1.0 means that it accepts the lower answer.
    oo.max_version = DTLS1_2_VERSION;
    // OpenSSL's default list is offered instead of one suite, so the server has to find its own
    // among many, with level 0 still needed for DTLS 1.0.
    oo.cipher_list = "DEFAULT:@SECLEVEL=0";
    oo.groups = "P-256";
    oo.srtp_profiles = "SRTP_AES128_CM_SHA1_80";
    openssl_peer client(oo);
    ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] {
        return (server.state() == sstate::connected && client.handshake_done()) ||
               server.state() == sstate::error;
    })) << client.last_error();
    ASSERT_EQ(server.state(), sstate::connected) << server.errors() << client.last_error();
    EXPECT_EQ(server.server.negotiated_version(), tls::dtls_1_0);
    // Checked on OpenSSL's side too, so the lower version is one that both peers settled on and
    // not just the server's own record.
    EXPECT_EQ(SSL_version(client.ssl()), DTLS1_VERSION);
}

} // namespace
