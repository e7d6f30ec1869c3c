// The client's checks against its offer: ServerHellos that differ from an accepted one in one respect,
// each read through the TLS 1.2 server-flight reader and refused with its alert, the downgrade sentinel
// over the version ranges that must and must not look for it, the TLS 1.3 EncryptedExtensions answers,
// and the look-ups in the offered lists.

#include "fuzz_seed_support.h"
#include "krel_protocol_tls_client_checks.h"
#include "krel_protocol_tls_client_handshake_1_2.h"
#include "tls_client_offer_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace tls = krel::protocol::tls;
namespace hs = krel::protocol::tls::handshake;
namespace client = krel::protocol::tls::client;
namespace offer_support = tls_client_offer_support;
using desc = tls::alert_description;
using tls::cipher_suite;

// Marks the cases that must pass. It is compared with the description of the returned alert just
// like a real alert code, so it has to stay equal to the description of the alert that means none.
constexpr std::uint8_t accepted = 255;

// Frames a body as a handshake message: one type byte, a 24-bit big-endian length, then the body.
// Each cast keeps the low 8 bits, so a body of 300 bytes gets the length bytes 00 01 2C.
std::string message(tls::handshake_type type, const krel::string& body) {
    std::string out;
    out += static_cast<char>(type);
    out += static_cast<char>(body.size() >> 16);
    out += static_cast<char>(body.size() >> 8);
    out += static_cast<char>(body.size());
    out.append(body.data(), static_cast<std::size_t>(body.size()));
    return out;
}

// TLS_RSA_WITH_AES_128_CBC_SHA needs neither certificate nor ServerKeyExchange to reach the extension
// checks, so a ServerHello and a ServerHelloDone make a whole flight.
hs::server_hello accepted_server_hello(tls::protocol_version version) {
    hs::server_hello hello;
    hello.legacy_version = version;
    // Gives 0x40 to 0x5F. The last 8 bytes are then 0x58 to 0x5F, which is no downgrade sentinel,
    // and the first one is recognisable in the parameters later.
    for (int i = 0; i < 32; ++i)
        hello.random[i] = static_cast<std::uint8_t>(0x40 + i);
    hello.cipher_suite = cipher_suite::from_code(0x002F);
    hello.compression_method = 0;
    return hello;
}

// Serialises the hello with the handshake writer and ends the flight with an empty
// ServerHelloDone, so a mutation set in the struct reaches the checks as message bytes.
std::string flight_bytes(const hs::server_hello& hello) {
    krel::string body;
    hs::write(hello, body);
    return message(tls::handshake_type::server_hello, body) +
           message(tls::handshake_type::server_hello_done, {});
}

// Overwrites bytes 24 to 31 of the random, where TLS 1.3 servers put the downgrade sentinel. A
// server that could speak TLS 1.3 ends it with 01 when it settles on TLS 1.2 and with 00 for TLS
// 1.1 or below.
void set_tail(hs::server_hello& hello, std::uint8_t last) {
    const char sentinel[] = "DOWNGRD";
    // Seven, not sizeof: the array's eighth byte is the terminating NUL, and byte 31 belongs to
    // last.
    for (int i = 0; i < 7; ++i)
        hello.random[24 + i] = static_cast<std::uint8_t>(sentinel[i]);
    hello.random[31] = last;
}

hs::unknown_extension unknown(std::uint16_t type) {
    hs::unknown_extension e;
    e.type = type;
    return e;
}

// For extensions the expected alert follows a rule: an answer to one the offer did not carry gives
// unsupported_extension, while a wrong value in one it did carry gives illegal_parameter. With
// ALPN offered, h3 gives the latter; with the ALPN list cleared, even h2 gives the former.
TEST(TlsClientChecks, ServerHelloMutationsAreRefusedWithTheirAlerts) {
    using offer_edit = std::function<void(hs::client_hello&)>;
    using hello_edit = std::function<void(hs::server_hello&)>;
    const offer_edit same_offer = [](hs::client_hello&) {};
    // offer selects the prepared ClientHello and with it the negotiated version; edit_offer then
    // adjusts that ClientHello and edit_hello the answer. expected is an alert description or
    // accepted.
    struct mutation {
        const char* name;
        unsigned char offer;
        offer_edit edit_offer;
        hello_edit edit_hello;
        std::uint8_t expected;
    };
    // For the RC4, NULL and signalling suites, edit_offer first adds the suite to the offer.
    // Without that, 0x0005 or 0x0000 could be refused as not offered, and the case would pass
    // without reaching the rule it names.
    const mutation cases[] = {
        {"accepted", offer_support::offer_1_2, same_offer, [](hs::server_hello&) {}, accepted},
        {"accepted at TLS 1.1", offer_support::offer_1_0_at_1_1, same_offer, [](hs::server_hello&) {},
         accepted},
        {"version other than the record layer's", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.legacy_version = tls::tls_1_1; }, desc::protocol_version},
        {"suite not offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.cipher_suite = cipher_suite::from_code(0x0035); },
         desc::illegal_parameter},
        {"RC4 suite, even when the offer listed it", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.cipher_suites.push_back(cipher_suite::from_code(0x0005)); },
         [](hs::server_hello& h) { h.cipher_suite = cipher_suite::from_code(0x0005); },
         desc::illegal_parameter},
        {"NULL_WITH_NULL_NULL, even when the offer listed it", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.cipher_suites.push_back(cipher_suite::from_code(0x0000)); },
         [](hs::server_hello& h) { h.cipher_suite = cipher_suite::from_code(0x0000); },
         desc::illegal_parameter},
        {"TLS 1.3 suite below TLS 1.3", offer_support::offer_1_3_at_1_2, same_offer,
         [](hs::server_hello& h) { h.cipher_suite = cipher_suite::from_code(0x1301); },
         desc::illegal_parameter},
        {"GCM suite at TLS 1.1", offer_support::offer_1_0_at_1_1, same_offer,
         [](hs::server_hello& h) { h.cipher_suite = cipher_suite::from_code(0x009C); },
         desc::illegal_parameter},
        {"signalling suite", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.cipher_suites.push_back(cipher_suite::from_code(0x00FF)); },
         [](hs::server_hello& h) { h.cipher_suite = cipher_suite::from_code(0x00FF); },
         desc::illegal_parameter},
        {"compression not offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.compression_method = 1; }, desc::illegal_parameter},
        {"DOWNGRD 01 to a TLS 1.3 client", offer_support::offer_1_3_at_1_2, same_offer,
         [](hs::server_hello& h) { set_tail(h, 1); }, desc::illegal_parameter},
        {"DOWNGRD 00 to a TLS 1.3 client", offer_support::offer_1_3_at_1_2, same_offer,
         [](hs::server_hello& h) { set_tail(h, 0); }, desc::illegal_parameter},
        {"DOWNGRD 01 to a TLS 1.2 client at TLS 1.2", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { set_tail(h, 1); }, accepted},
        {"DOWNGRD 00 to a TLS 1.2 client at TLS 1.1", offer_support::offer_1_0_at_1_1, same_offer,
         [](hs::server_hello& h) { set_tail(h, 0); }, desc::illegal_parameter},
        {"DOWNGRD 02 is no sentinel", offer_support::offer_1_3_at_1_2, same_offer,
         [](hs::server_hello& h) { set_tail(h, 2); }, accepted},
        {"empty server_name acknowledgement without SNI offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.server_name_acknowledged = true; }, accepted},
        {"server_name with a name, none offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) {
             // An entry with a name is an unasked answer, unlike the empty acknowledgement one
             // case above, which passes even though no name was offered.
             h.extensions.server_names.push_back({0, krel::string("x")});
         },
         desc::unsupported_extension},
        {"ec_point_formats offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.ec_point_formats.push_back(0); }, accepted},
        {"ec_point_formats without curves offered", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.extensions.ec_point_formats.clear(); },
         [](hs::server_hello& h) { h.extensions.ec_point_formats.push_back(0); },
         desc::unsupported_extension},
        {"encrypt_then_mac offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.encrypt_then_mac = true; }, accepted},
        {"encrypt_then_mac not offered", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.extensions.encrypt_then_mac = false; },
         [](hs::server_hello& h) { h.extensions.encrypt_then_mac = true; }, desc::unsupported_extension},
        {"renegotiation_info", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.renegotiation_info_present = true; },
         desc::unsupported_extension},
        {"renegotiation_info after the SCSV", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.cipher_suites.push_back(cipher_suite::from_code(0x00FF)); },
         [](hs::server_hello& h) { h.extensions.renegotiation_info_present = true; }, accepted},
        {"extended_master_secret", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.unknown.push_back(unknown(23)); },
         desc::unsupported_extension},
        {"session_ticket", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.unknown.push_back(unknown(35)); },
         desc::unsupported_extension},
        {"status_request", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.unknown.push_back(unknown(5)); },
         desc::unsupported_extension},
        {"an uninterpreted type the offer carried", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.extensions.unknown.push_back(unknown(0x2A)); },
         [](hs::server_hello& h) { h.extensions.unknown.push_back(unknown(0x2A)); }, accepted},
        {"ALPN: one offered name", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.application_protocols.push_back(krel::string("http/1.1")); },
         accepted},
        {"ALPN: a name not offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.application_protocols.push_back(krel::string("h3")); },
         desc::illegal_parameter},
        {"ALPN: a prefix of an offered name", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) { h.extensions.application_protocols.push_back(krel::string("http/1")); },
         desc::illegal_parameter},
        {"ALPN: two offered names", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) {
             // Both names are in the offer, so the refusal is about the count: a server selects a
             // single protocol.
             h.extensions.application_protocols.push_back(krel::string("h2"));
             h.extensions.application_protocols.push_back(krel::string("http/1.1"));
         },
         desc::illegal_parameter},
        {"ALPN not offered", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.extensions.application_protocols.clear(); },
         [](hs::server_hello& h) { h.extensions.application_protocols.push_back(krel::string("h2")); },
         desc::unsupported_extension},
        {"use_srtp: one offered profile, another MKI", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) {
             // The profile has to be from the offer, but the MKI is not held against it: a
             // differing one still passes.
             h.extensions.srtp.profiles.push_back({0, 7});
             h.extensions.srtp.mki = krel::string("zz");
         },
         accepted},
        {"use_srtp: two offered profiles", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) {
             h.extensions.srtp.profiles.push_back({0, 1});
             h.extensions.srtp.profiles.push_back({0, 7});
         },
         desc::illegal_parameter},
        {"use_srtp: a profile not offered", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) {
             // The extension itself was offered, only not this profile, hence illegal_parameter;
             // {0, 1} below gets unsupported_extension because the offer's profile list is emptied
             // first.
             h.extensions.srtp.profiles.push_back({0, 2});
         },
         desc::illegal_parameter},
        {"use_srtp not offered", offer_support::offer_1_2,
         [](hs::client_hello& o) { o.extensions.srtp.profiles.clear(); },
         [](hs::server_hello& h) {
             h.extensions.srtp.profiles.push_back({0, 1});
         },
         desc::unsupported_extension},
        {"signature_algorithms", offer_support::offer_1_0_at_1_1,
         [](hs::client_hello& o) { o.extensions.signature_algorithms.clear(); },
         [](hs::server_hello& h) {
             h.extensions.signature_algorithms.push_back(tls::signature_scheme::ed25519);
         },
         desc::unsupported_extension},
        {"certificate_authorities", offer_support::offer_1_2, same_offer,
         [](hs::server_hello& h) {
             // The length is passed explicitly because the second byte is NUL; read as a C string,
             // the entry would end after one byte.
             h.extensions.certificate_authorities.push_back(
                 krel::string(krel::array_const_ref<char>("\x30\x00", 2)));
         },
         desc::unsupported_extension},
    };
    for (const mutation& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, because edit_offer changes the ClientHello and the reader
        // adds to the transcript.
        client::handshake_state state;
        offer_support::prepare(state, c.offer);
        c.edit_offer(state.client_hello);
        // Comes from the offer selector and not from the hello, so a case can make the two
        // disagree: legacy_version TLS 1.1 against a negotiated TLS 1.2 gives protocol_version.
        const tls::protocol_version negotiated = offer_support::negotiated_of(c.offer);
        hs::server_hello hello = accepted_server_hello(negotiated);
        c.edit_hello(hello);
        const std::string flight = flight_bytes(hello);
        // The seed is one selector byte and the flight. What edit_offer changed is not in it, so
        // the same bytes may be judged differently against the plain prepared offer.
        record_fuzz_seed("tls_client_fuzz", std::string(1, static_cast<char>(c.offer)), flight);
        tls::security_parameters parameters;
        const tls::alert got =
            client::read_server_flight_1_2(state, parameters, offer_support::cut_flight(flight), negotiated);
        EXPECT_EQ(got.description, c.expected);
        if (c.expected == accepted) {
            EXPECT_TRUE(got.is_none());
            // 0x002F is an AES-128-CBC suite, and no passing case replaces it, so one expected
            // cipher fits them all.
            EXPECT_EQ(parameters.bulk_cipher, tls::bulk_cipher_algorithm::aes_128_cbc);
            // With this suite the version decides the PRF: SHA-256 from TLS 1.2 on, the older
            // construction at TLS 1.1, which the second case covers.
            EXPECT_EQ(parameters.prf,
                      negotiated >= tls::tls_1_2 ? tls::prf_algorithm::sha256 : tls::prf_algorithm::legacy);
            // ASSERT, since the next line indexes. Passing cases that call set_tail change bytes
            // 24 to 31 only, so byte 0 is still 0x40.
            ASSERT_EQ(parameters.server_random.size(), 32);
            EXPECT_EQ(parameters.server_random[0], 0x40);
            EXPECT_EQ(state.transcript.messages.size(), 2); // the ClientHello was never sent here
        } else {
            EXPECT_TRUE(got.is_fatal());
        }
    }
}

// The flag needs a CBC suite and an echo from the server; offering it is not enough. 0x002F with
// an echo turns it on, without one leaves it off, and the GCM suites 0x009C and 0xC02F leave it
// off despite the echo, as an AEAD cipher has no separate MAC to reorder.
TEST(TlsClientChecks, EncryptThenMacOnlyForCbcSuitesOfferedAndEchoed) {
    struct etm_case {
        std::uint16_t suite;
        bool offered, echoed, expected;
    };
    const etm_case cases[] = {
        {0x002F, true, true, true}, {0x002F, true, false, false}, {0x009C, true, true, false},
        {0x000A, true, true, true}, {0xC02F, true, true, false},
    };
    for (const etm_case& c : cases) {
        SCOPED_TRACE(c.suite);
        client::handshake_state state;
        offer_support::prepare(state, offer_support::offer_1_2);
        state.client_hello.extensions.encrypt_then_mac = c.offered;
        hs::server_hello hello = accepted_server_hello(tls::tls_1_2);
        hello.cipher_suite = cipher_suite::from_code(c.suite);
        hello.extensions.encrypt_then_mac = c.echoed;
        krel::string body;
        hs::write(hello, body);
        // Only the ServerHello matters here: the ECDHE suite then misses its ServerKeyExchange.
        tls::security_parameters parameters;
        (void)client::read_server_flight_1_2(
            state, parameters,
            offer_support::cut_flight(message(tls::handshake_type::server_hello, body) +
                                      message(tls::handshake_type::server_hello_done, {})),
            tls::tls_1_2);
        // The returned alert is dropped above, so the flag is compared whether or not the rest of
        // the flight was accepted.
        EXPECT_EQ(parameters.encrypt_then_mac, c.expected);
    }
}

// Calls the extension check directly instead of going through a flight, since EncryptedExtensions
// is a TLS 1.3 message and the reader used above is the one for TLS 1.2 flights.
TEST(TlsClientChecks, EncryptedExtensionsAnswersOfTls13) {
    client::handshake_state state;
    offer_support::prepare(state, offer_support::offer_1_3_at_1_2);
    const hs::client_hello& offer = state.client_hello;
    struct ee_case {
        const char* name;
        std::function<void(hs::extensions&)> edit;
        std::uint8_t expected;
    };
    // The offer carries ALPN with h2 but not spdy/3, so that name is a wrong value in a solicited
    // extension: illegal_parameter and not unsupported_extension. The same holds for the srtp
    // profile {0, 5}.
    const ee_case cases[] = {
        {"empty", [](hs::extensions&) {}, accepted},
        {"supported_groups, offered",
         [](hs::extensions& e) { e.supported_groups.push_back(tls::named_group::secp384r1); }, accepted},
        {"type 0x002A not offered", [](hs::extensions& e) { e.unknown.push_back(unknown(0x2A)); },
         desc::unsupported_extension},
        {"type 0xFFFF, which the offer cannot carry",
         [](hs::extensions& e) { e.unknown.push_back(unknown(0xFFFF)); }, desc::unsupported_extension},
        {"ALPN answered", [](hs::extensions& e) { e.application_protocols.push_back(krel::string("h2")); },
         accepted},
        {"ALPN not offered",
         [](hs::extensions& e) { e.application_protocols.push_back(krel::string("spdy/3")); },
         desc::illegal_parameter},
        {"use_srtp profile not offered",
         [](hs::extensions& e) {
             e.srtp.profiles.push_back({0, 5});
         },
         desc::illegal_parameter},
    };
    for (const ee_case& c : cases) {
        SCOPED_TRACE(c.name);
        hs::extensions ee(hs::extensions_kind::other);
        c.edit(ee);
        // A TLS 1.3 ServerHello still says TLS 1.2 in legacy_version. It carries no extensions
        // here, so the verdict comes from ee.
        hs::server_hello hello = accepted_server_hello(tls::tls_1_2);
        EXPECT_EQ(client::check_server_extensions(offer, &hello, &ee, tls::tls_1_3).description, c.expected);
    }
    // Without groups in the offer the same answer is unsolicited.
    hs::client_hello no_groups = offer;
    // Edited on a copy, because offer refers into state and the checks below still need it whole.
    no_groups.extensions.supported_groups.clear();
    hs::extensions ee(hs::extensions_kind::other);
    ee.supported_groups.push_back(tls::named_group::secp256r1);
    EXPECT_EQ(client::check_server_extensions(no_groups, nullptr, &ee, tls::tls_1_3).description,
              desc::unsupported_extension);
    // From TLS 1.3 on the answers are read from the EncryptedExtensions only.
    hs::server_hello hello = accepted_server_hello(tls::tls_1_2);
    // Two ALPN names make an answer that TLS 1.2 refuses. With the same hello passing at TLS 1.3,
    // the pair of checks shows that the version picks the message to read.
    hello.extensions.application_protocols.push_back(krel::string("h2"));
    hello.extensions.application_protocols.push_back(krel::string("http/1.1"));
    EXPECT_TRUE(client::check_server_extensions(offer, &hello, nullptr, tls::tls_1_3).is_none());
    EXPECT_EQ(client::check_server_extensions(offer, &hello, nullptr, tls::tls_1_2).description,
              desc::illegal_parameter);
}

TEST(TlsClientChecks, LookupsInTheOfferedLists) {
    client::handshake_state state;
    offer_support::prepare(state, offer_support::offer_1_3_at_1_2);
    hs::client_hello& offer = state.client_hello;
    // Being listed is not enough for is_offered_group: mlkem768 and the code 29, x25519, are put
    // on the list and still must not match, while secp384r1 does.
    offer.extensions.supported_groups.push_back(tls::named_group::mlkem768);
    offer.extensions.supported_groups.push_back(static_cast<tls::named_group>(29));
    EXPECT_TRUE(client::is_offered_group(offer, tls::named_group::secp384r1));
    EXPECT_FALSE(client::is_offered_group(offer, tls::named_group::secp521r1));
    EXPECT_FALSE(client::is_offered_group(offer, tls::named_group::mlkem768));
    EXPECT_FALSE(client::is_offered_group(offer, static_cast<tls::named_group>(29)));

    namespace ecc = krel::public_key_cryptography::ecc;
    // The offer reaches TLS 1.3, so it carries both codes of brainpoolP256r1.
    EXPECT_TRUE(client::is_offered_curve(offer, ecc::named_curve::brainpoolP256r1, tls::tls_1_2));
    EXPECT_TRUE(client::is_offered_curve(offer, ecc::named_curve::brainpoolP256r1, tls::tls_1_3));
    EXPECT_TRUE(client::is_offered_curve(offer, ecc::named_curve::secp256r1, tls::tls_1_2));
    EXPECT_FALSE(client::is_offered_curve(offer, ecc::named_curve::secp521r1, tls::tls_1_2));
    // Explicit parameters name no curve from the list, so they must not count as offered even at
    // TLS 1.2, where the key exchange format still has room for them.
    EXPECT_FALSE(client::is_offered_curve(offer, ecc::named_curve::explicit_parameters, tls::tls_1_2));
    // With only the older code left, the curve is still offered at TLS 1.2 but no longer at TLS
    // 1.3, since the version argument decides which of the two codes is looked up.
    offer.extensions.supported_groups.clear();
    offer.extensions.supported_groups.push_back(tls::named_group::brainpoolP256r1);
    EXPECT_TRUE(client::is_offered_curve(offer, ecc::named_curve::brainpoolP256r1, tls::tls_1_2));
    EXPECT_FALSE(client::is_offered_curve(offer, ecc::named_curve::brainpoolP256r1, tls::tls_1_3));

    // Clearing the groups above does not affect this lookup, which concerns the offered signature
    // schemes.
    EXPECT_TRUE(client::is_offered_signature_scheme(offer, tls::signature_scheme::rsa_pss_rsae_sha256));
    EXPECT_FALSE(client::is_offered_signature_scheme(offer, tls::signature_scheme::ed25519));
}

} // namespace
