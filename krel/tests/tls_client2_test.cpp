// The TLS client: options and start, states and time-outs, errors reported as alerts with notes, the
// TLS 1.3 handshake against OpenSSL's server in process (HelloRetryRequest, client certificates, chain
// checks), application data, close and key update.

#include "tls_client2_support.h"
#include "tls_client2_test_peer.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_pem.h"
#include "krel_time.h"

#include <gtest/gtest.h>

namespace {

using namespace krel_test;
using state = tls::client2::state;
using peer = tls::client2_test_peer;

std::string note_of(const tls::client2& c, std::int32_t i = 0) {
    if (peer::errors(c).size() <= i)
        return "<no entry>";
    const auto& n = peer::errors(c)[i].note;
    return std::string(n.data(), static_cast<std::size_t>(n.size()));
}

krel::shared_ptr<const tls::private_certificate> private_certificate_of(const test_identity& id) {
    const std::string pem = id.chain_and_key_pem();
    auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    krel::public_key_cryptography::pem::decode(
        *data, krel::string_ref(pem.data(), static_cast<std::int32_t>(pem.size())));
    auto certificate = krel::make_shared<tls::private_certificate>();
    certificate->load(data);
    return certificate;
}

const test_identity& ecdsa_identity() {
    static const test_identity id = make_test_identity(test_key::ecdsa_p256, "localhost");
    return id;
}

const test_identity& rsa_identity() {
    static const test_identity id = make_test_identity(test_key::rsa2048, "localhost");
    return id;
}

openssl_peer_options server_options(const test_identity& id) {
    openssl_peer_options o;
    o.server = true;
    o.min_version = TLS1_3_VERSION;
    o.certificate_pem = id.cert_pem;
    o.key_pem = id.key_pem;
    o.groups = "P-256:P-384";
    return o;
}

// ---- options and start

struct start_case {
    const char* name;
    tls::transport_type transport;
    void (*adjust)(tls::client2::options&);
    const char* note; // null: the start passes
};

TEST(TlsClient2, StartChecksTheOptionsInOrder) {
    krel::message_pump pump;
    const start_case cases[] = {
        {"bad range before empty suites", tls::transport_type::tls,
         [](tls::client2::options& o) {
             o.min_version = tls::tls_1_3;
             o.max_version = tls::tls_1_2;
             o.cipher_suites.clear();
         },
         "Bad version range"},
        {"no suites", tls::transport_type::tls, [](tls::client2::options& o) { o.cipher_suites.clear(); },
         "No cipher suites specified"},
        {"RC4 with AES over DTLS", tls::transport_type::dtls,
         [](tls::client2::options& o) {
             o.min_version = tls::tls_1_2;
             o.max_version = tls::tls_1_2;
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0x0005));
         },
         "Forbidden cipher suite(s) specified"},
        {"RC4 alone over TLS is never offered", tls::transport_type::tls,
         [](tls::client2::options& o) {
             o.max_version = tls::tls_1_2;
             o.min_version = tls::tls_1_2;
             o.cipher_suites.clear();
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0x0005));
         },
         "No cipher suites specified"},
        {"ECDHE without groups", tls::transport_type::tls, [](tls::client2::options& o) { o.groups.clear(); },
         "No elliptic curves specified"},
        {"ECDHE with ML-KEM groups only", tls::transport_type::tls,
         [](tls::client2::options& o) {
             o.groups.clear();
             o.groups.push_back(tls::named_group::mlkem768);
         },
         "No elliptic curves specified"},
        {"DHE only, no groups, TLS 1.2", tls::transport_type::tls,
         [](tls::client2::options& o) {
             o.min_version = tls::tls_1_2;
             o.max_version = tls::tls_1_2;
             o.cipher_suites.clear();
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0x009E)); // DHE_RSA AES-128-GCM
             o.groups.clear();
         },
         nullptr},
        {"TLS 1.3 without a suite that serves it", tls::transport_type::tls,
         [](tls::client2::options& o) {
             o.min_version = tls::tls_1_2;
             o.cipher_suites.clear();
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0x009E));
         },
         "No suitable cipher suites specified for TLS version 1.3"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        client_owner owner(c.transport);
        tls::client2::options o = tls13_options();
        c.adjust(o);
        owner.client.start(std::move(o));
        if (!c.note) {
            EXPECT_EQ(owner.state(), state::waiting_for_server_hello_done) << owner.errors();
            continue;
        }
        ASSERT_EQ(owner.state(), state::error);
        ASSERT_EQ(peer::errors(owner.client).size(), 1);
        EXPECT_EQ(peer::errors(owner.client)[0].error,
                  krel::generic_error::make(krel::generic_error::precondition_violation));
        EXPECT_EQ(note_of(owner.client), c.note);
        EXPECT_TRUE(owner.take_sent().empty()) << "nothing is sent before the options pass";
    }
}

TEST(TlsClient2, StartRaisesDtlsVersionsAndClampsTheKeyUsageLimit) {
    krel::message_pump pump;
    client_owner owner(tls::transport_type::dtls);
    tls::client2::options o = tls13_options();
    o.min_version = tls::tls_1_0;
    o.max_version = tls::tls_1_0;
    o.cipher_suites.clear();
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC013)); // ECDHE_RSA AES-128-CBC
    o.key_usage_limit = 0;
    owner.client.start(std::move(o));
    ASSERT_EQ(owner.state(), state::waiting_for_server_hello_done) << owner.errors();
    EXPECT_EQ(peer::handshake(owner.client)->min_version, tls::tls_1_1);
    EXPECT_EQ(peer::handshake(owner.client)->max_version, tls::tls_1_1);
    EXPECT_EQ(peer::key_usage_limit(owner.client), 1u);

    client_owner big;
    tls::client2::options b = tls13_options();
    b.key_usage_limit = 0x2000000;
    big.client.start(std::move(b));
    EXPECT_EQ(peer::key_usage_limit(big.client), 0x1000000u);
}

TEST(TlsClient2, SecondStartWhileRunningChangesNothing) {
    krel::message_pump pump;
    client_owner owner;
    owner.client.start(tls13_options());
    const bytes hello = owner.take_sent();
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], 22);
    auto* context = peer::handshake(owner.client);
    tls::client2::options other = tls13_options();
    other.cipher_suites.clear();
    owner.client.start(std::move(other));
    EXPECT_EQ(peer::handshake(owner.client), context);
    EXPECT_EQ(owner.state(), state::waiting_for_server_hello_done);
    EXPECT_TRUE(owner.take_sent().empty());
}

TEST(TlsClient2, StateNames) {
    EXPECT_EQ(std::string_view(tls::client2::state_name(state::waiting_for_server_hello_done)),
              "Waiting for Server Hello Done");
    EXPECT_EQ(std::string_view(tls::client2::state_name(state::error)), "Error");
    EXPECT_EQ(std::string_view(tls::client2::state_name(8)), "!!!");
}

// ---- time-out and error reporting

TEST(TlsClient2, HandshakeTimesOutWithoutSendingAnAlert) {
    krel::message_pump pump;
    krel::time::fake_clock clock;
    client_owner owner;
    owner.client.start(tls13_options());
    ASSERT_FALSE(owner.take_sent().empty());
    clock.advance_ms(14999);
    pump.run_until_idle();
    EXPECT_EQ(owner.state(), state::waiting_for_server_hello_done);
    clock.advance_ms(1);
    pump.run_until_idle();
    ASSERT_EQ(owner.state(), state::error);
    EXPECT_EQ(peer::errors(owner.client)[0].error,
              krel::generic_error::make(krel::generic_error::protocol_error));
    EXPECT_EQ(note_of(owner.client), "TLS handshake timed out.");
    EXPECT_TRUE(owner.take_sent().empty()) << "a time-out sends no alert";
}

TEST(TlsClient2, UnexpectedFlightIsAnsweredWithAnAlertOnce) {
    krel::message_pump pump;
    client_owner owner;
    owner.client.start(tls13_options());
    owner.take_sent();
    // A KeyUpdate before the handshake ended, in a plaintext record.
    owner.feed({22, 3, 3, 0, 5, 24, 0, 0, 1, 0});
    ASSERT_EQ(owner.state(), state::error);
    ASSERT_EQ(peer::errors(owner.client).size(), 1);
    EXPECT_EQ(peer::errors(owner.client)[0].error,
              tls::alert_description::make(tls::alert_description::unexpected_message));
    const bytes alert = owner.take_sent();
    EXPECT_EQ(to_hex(alert), "1503030002020a");
    // A second failure is neither recorded nor answered.
    peer::set_state_error(owner.client, tls::alert::fatal(tls::alert_description::internal_error),
                          KREL_LOCATION);
    EXPECT_EQ(peer::errors(owner.client).size(), 1);
    EXPECT_TRUE(owner.take_sent().empty());
}

TEST(TlsClient2, FailureBeforeStartIsRecordedButNotSent) {
    krel::message_pump pump;
    client_owner owner;
    peer::set_state_error(owner.client, tls::alert::fatal(tls::alert_description::internal_error),
                          KREL_LOCATION, "why");
    EXPECT_EQ(owner.state(), state::error);
    EXPECT_EQ(note_of(owner.client), "why");
    EXPECT_TRUE(owner.take_sent().empty());
}

// ---- application data received before connected

// Records as the record layer hands them up, pushed straight into the client's record pipe.
void push_application_records(tls::client2& client, std::initializer_list<std::int32_t> sizes) {
    for (const std::int32_t n : sizes) {
        tls::record r;
        r.content_type = 23;
        r.fragment.replace(0, 0, n, 'x');
        peer::record_input(client).push(std::move(r));
    }
    peer::record_input(client).notify();
}

TEST(TlsClient2, ApplicationDataBeforeConnectedIsHeldAndBounded) {
    krel::message_pump pump;
    for (const auto transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
        SCOPED_TRACE(transport == tls::transport_type::tls ? "TLS" : "DTLS");
        client_owner owner(transport);
        tls::client2::options o = tls13_options();
        if (transport == tls::transport_type::dtls)
            o.min_version = tls::tls_1_2;
        owner.client.start(std::move(o));
        push_application_records(owner.client, {30000, 35536});
        EXPECT_EQ(owner.state(), state::waiting_for_server_hello_done) << owner.errors();
        EXPECT_EQ(owner.received_notices, 0);
        EXPECT_EQ(owner.received.size(), transport == tls::transport_type::tls ? 1 : 2)
            << "a stream joins the records, datagrams stay apart";
        push_application_records(owner.client, {1});
        ASSERT_EQ(owner.state(), state::error);
        EXPECT_EQ(peer::errors(owner.client)[0].error,
                  tls::alert_description::make(tls::alert_description::unexpected_message));
        EXPECT_EQ(note_of(owner.client),
                  "Too much application data buffered before the handshake completed.");
    }
}

// ---- the server's first messages, made by hand

struct hello_shape {
    bool retry = false;
    std::vector<tls::named_group> shares; // key_share entries (empty key_exchange for a retry)
    bool key_share = true;
    std::string cookie;
    bool wrong_session_id = false;
    std::uint16_t suite = 0x1301;
    tls::protocol_version legacy_version = tls::tls_1_2;
};

// A plaintext handshake record holding a ServerHello or HelloRetryRequest for the client's offer.
bytes server_hello_record(const tls::client2& client, const hello_shape& shape) {
    tls::handshake::server_hello hello;
    hello.legacy_version = shape.legacy_version;
    for (std::size_t i = 0; i < 32; ++i)
        hello.random[i] = static_cast<std::uint8_t>(i + 1);
    if (shape.retry)
        tls::handshake::make_hello_retry_request(hello);
    hello.session_id = peer::handshake(client)->client_hello.session_id;
    if (shape.wrong_session_id)
        hello.session_id[0] ^= 1;
    hello.cipher_suite = tls::cipher_suite::from_code(shape.suite);
    hello.extensions.supported_versions.versions.push_back(tls::tls_1_3);
    if (shape.key_share) {
        hello.extensions.key_share.present = true;
        for (const tls::named_group g : shape.shares) {
            tls::handshake::key_share_entry e;
            e.group = g;
            if (!shape.retry)
                e.key_exchange = krel::string(
                    krel::string_ref("\x04 sixty-five bytes would be a point, this is not one at all!!"));
            hello.extensions.key_share.entries.push_back(std::move(e));
        }
    }
    if (!shape.cookie.empty())
        hello.extensions.cookie =
            krel::string(krel::string_ref(shape.cookie.data(), static_cast<std::int32_t>(shape.cookie.size())));
    krel::string body;
    tls::handshake::write(hello, body);
    bytes record = {22,
                    3,
                    3,
                    static_cast<unsigned char>((body.size() + 4) >> 8),
                    static_cast<unsigned char>(body.size() + 4),
                    2,
                    0,
                    static_cast<unsigned char>(body.size() >> 8),
                    static_cast<unsigned char>(body.size())};
    const bytes b = bytes_of(body);
    record.insert(record.end(), b.begin(), b.end());
    return record;
}

struct first_flight_case {
    const char* name;
    std::vector<hello_shape> messages;
    std::uint8_t alert;
    bool offer_aes_256 = false; // TLS_AES_256_GCM_SHA384 offered too
    const char* note = nullptr; // of the error entry, where the alert alone does not tell the refusal
};

TEST(TlsClient2, ServerHelloAndRetryRequestAreCheckedAgainstTheOffer) {
    using g = tls::named_group;
    hello_shape retry_p256;
    retry_p256.retry = true;
    retry_p256.shares = {g::secp256r1};
    hello_shape hello_p256;
    hello_p256.shares = {g::secp256r1};
    hello_shape hello_p384;
    hello_p384.shares = {g::secp384r1};
    hello_shape hello_two = hello_p256;
    hello_two.shares = {g::secp256r1, g::secp256r1};
    hello_shape cookie_only;
    cookie_only.retry = true;
    cookie_only.key_share = false;
    cookie_only.cookie = "abc";
    hello_shape retry_p384 = retry_p256;
    retry_p384.shares = {g::secp384r1};
    hello_shape retry_other_session = retry_p256;
    retry_other_session.wrong_session_id = true;
    hello_shape retry_other_suite = retry_p256;
    retry_other_suite.suite = 0x1302;
    hello_shape hello_p256_aes_256 = hello_p256;
    hello_p256_aes_256.suite = 0x1302;
    hello_shape hello_p256_legacy_1_3 = hello_p256;
    hello_p256_legacy_1_3.legacy_version = tls::tls_1_3;
    const first_flight_case cases[] = {
        {"ServerHello without a retry: no share of the client for its group", {hello_p256}, 47},
        {"retry for P-256, then a ServerHello for P-384", {retry_p256, hello_p384}, 47},
        {"retry for P-256, then a ServerHello with two shares", {retry_p256, hello_two}, 109},
        {"retry without key_share while the client sent no share", {cookie_only}, 109},
        {"a second retry", {retry_p256, retry_p256}, 10},
        {"retry for a group not offered", {retry_p384}, 47},
        {"retry with another session id", {retry_other_session}, 47},
        {"retry with a suite not offered", {retry_other_suite}, 47},
        // RFC 8446 section 4.1.4: both suites were offered, but the transcript is already hashed with the
        // retry's.
        {"retry for AES-128, then a ServerHello for AES-256",
         {retry_p256, hello_p256_aes_256},
         47,
         true,
         "ServerHello differs from the HelloRetryRequest"},
        {"ServerHello with legacy_version TLS 1.3", {retry_p256, hello_p256_legacy_1_3}, 70},
    };
    for (const first_flight_case& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        client_owner owner;
        tls::client2::options o = tls13_options();
        if (c.offer_aes_256)
            o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02C)); // ECDHE_ECDSA AES-256-GCM
        owner.client.start(std::move(o));
        owner.take_sent();
        for (const hello_shape& m : c.messages) {
            if (owner.state() != state::waiting_for_server_hello_done)
                break;
            owner.feed(server_hello_record(owner.client, m));
            if (m.retry && owner.state() == state::waiting_for_server_hello_done) {
                // The key share is made in the background; the second ClientHello carries just it.
                ASSERT_TRUE(pump.run_until(
                    [&] { return owner.sent.size() > 0 || owner.state() == state::error; }, 10000));
                const auto& shares = peer::handshake(owner.client)->client_hello.extensions.key_share.entries;
                ASSERT_EQ(shares.size(), 1);
                EXPECT_EQ(shares[0].group, m.shares[0]);
                EXPECT_EQ(shares[0].key_exchange.size(), 65);
                owner.take_sent();
            }
        }
        ASSERT_EQ(owner.state(), state::error);
        ASSERT_EQ(peer::errors(owner.client).size(), 1);
        EXPECT_EQ(peer::errors(owner.client)[0].error, tls::alert_description::make(c.alert))
            << owner.errors();
        if (c.note) {
            EXPECT_EQ(note_of(owner.client), c.note);
        }
        const bytes sent = owner.take_sent();
        ASSERT_GE(sent.size(), 7u);
        EXPECT_EQ(sent[sent.size() - 2], 2);
        EXPECT_EQ(sent[sent.size() - 1], c.alert);
    }
}

// ---- handshakes against OpenSSL

struct connected_pair {
    krel::message_pump pump;
    client_owner owner;
    openssl_peer server;

    connected_pair(const openssl_peer_options& server_options, tls::client2::options client_options)
        : server(server_options) {
        owner.client.start(std::move(client_options));
    }

    bool run_until(state s) {
        return drive(pump, owner, server,
                     [&] { return owner.state() == s || owner.state() == state::error; }) &&
               owner.state() == s;
    }
    bool run_until(const std::function<bool()>& done) { return drive(pump, owner, server, done); }

    // Handshake up to connected, the chain verified against the identity's CA.
    bool connect(const test_identity& id) {
        if (!run_until(state::received_server_hello_done))
            return false;
        owner.client.continue_handshake();
        return run_until([&] { return server.handshake_done() && owner.state() == state::connected; });
    }
};

tls::client2::options trusting(const test_identity& id, tls::client2::options o = tls13_options()) {
    o.trust_anchors = anchors_of(id.ca_der);
    o.certificate_store = store_of(id.ca_der);
    return o;
}

TEST(TlsClient2, Tls13HandshakeDataAndCloseWithOpenSsl) {
    connected_pair p(server_options(ecdsa_identity()), trusting(ecdsa_identity()));
    ASSERT_TRUE(p.run_until(state::received_server_hello_done)) << p.owner.errors() << p.server.last_error();
    EXPECT_FALSE(peer::handshake(p.owner.client)->hello_retry_request == nullptr)
        << "the first ClientHello has no key share, so the server asks for one";
    EXPECT_EQ(p.owner.client.peer_certificates().size(), 1);
    p.owner.client.continue_handshake();
    ASSERT_TRUE(p.run_until([&] { return p.server.handshake_done() && p.owner.state() == state::connected; }))
        << p.owner.errors() << p.server.last_error();
    EXPECT_EQ(peer::handshake(p.owner.client), nullptr);
    EXPECT_EQ(peer::write_epoch(p.owner.client), 3);
    for (auto s : {tls::secret_selector::client_handshake_traffic,
                   tls::secret_selector::server_handshake_traffic, tls::secret_selector::handshake})
        EXPECT_TRUE(peer::parameters(p.owner.client)[s].empty());
    EXPECT_TRUE(peer::parameters(p.owner.client).master_secret.empty());
    EXPECT_FALSE(peer::parameters(p.owner.client)[tls::secret_selector::exporter_master].empty());

    // 40000 bytes leave as records of 16384, 16384 and 7232 bytes and arrive whole.
    bytes data(40000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    p.owner.write(data);
    bytes got;
    ASSERT_TRUE(p.run_until([&] {
        const bytes b = p.server.take_received();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);

    const bytes reply = from_hex("68656c6c6f");
    p.server.write(reply);
    bytes answer;
    ASSERT_TRUE(p.run_until([&] {
        const bytes b = p.owner.take_received();
        answer.insert(answer.end(), b.begin(), b.end());
        return answer.size() >= reply.size();
    }));
    EXPECT_EQ(answer, reply);

    // Exporter values agree with OpenSSL's.
    unsigned char theirs[32];
    ASSERT_EQ(
        SSL_export_keying_material(p.server.ssl(), theirs, sizeof theirs, "EXPORTER-test", 13, nullptr, 0, 0),
        1);
    unsigned char ours[32] = {};
    const tls::byte_span outputs[] = {tls::byte_span(ours, 32)};
    tls::key_exporter::export_keying_material(
        p.owner.client.exporter(), krel::array_const_ref<tls::byte_span>(outputs, 1), "EXPORTER-test");
    EXPECT_EQ(to_hex(ours, 32), to_hex(theirs, 32));

    // Both sides close: close_notify out, close_notify in, then the end of the network input.
    p.owner.close();
    ASSERT_TRUE(p.run_until([&] { return p.server.received_close_notify(); }));
    p.server.shutdown();
    p.owner.feed(p.server.take_output());
    EXPECT_FALSE(p.owner.received.ended) << "the application side ends with the network input";
    p.owner.end_input();
    EXPECT_TRUE(p.owner.received.ended);
    EXPECT_TRUE(p.owner.sent.ended);
    EXPECT_EQ(p.owner.state(), state::disconnected) << p.owner.errors();
}

// Collects the warnings logged while it lives.
class warning_recorder final : public krel::incident::consumer {
public:
    warning_recorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level == static_cast<std::int32_t>(krel::incident::level::warning))
            messages.emplace_back(e->message.view());
    }
    // The warnings whose message holds `text`.
    int count(std::string_view text) const {
        int n = 0;
        for (const std::string& m : messages)
            n += m.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> messages;
};

// Every way of leaving the chain unchecked says so in a warning: the option, and the owner's
// mark_peer_verified.
TEST(TlsClient2, ChainIsCheckedUnlessTheOwnerDidOrTurnedItOff) {
    struct check_case {
        const char* name;
        bool anchors;
        bool owner_verified;
        tls::client2::certificate_check check;
        const char* host;
        bool connects;
        const char* warning; // the warning that says the check is skipped; null: none
        // When refused: the alert that names the cause, and the error's note.
        std::uint8_t alert = 0;
        const char* note = "";
    };
    const check_case cases[] = {
        {"test CA trusted", true, false, tls::client2::certificate_check::verify, "localhost", true, nullptr},
        {"host dialled absolute", true, false, tls::client2::certificate_check::verify, "localhost.", true,
         nullptr},
        {"system bundle lacks the test CA", false, false, tls::client2::certificate_check::verify,
         "localhost", false, nullptr, tls::alert_description::unknown_ca, "The certificate's issuer is not trusted"},
        {"name differs", true, false, tls::client2::certificate_check::verify, "other.example", false, nullptr,
         tls::alert_description::bad_certificate, "The certificate does not name the server"},
        {"owner verified", false, true, tls::client2::certificate_check::verify, "localhost", true,
         "The server's certificate will not be checked: the owner verified the server"},
        {"checking off", false, false, tls::client2::certificate_check::none, "localhost", true,
         "The server's certificate will not be checked"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        warning_recorder log;
        tls::client2::options o = tls13_options();
        o.server_names[0].host_name = c.host;
        if (c.anchors) {
            o.trust_anchors = anchors_of(ecdsa_identity().ca_der);
            o.certificate_store = store_of(ecdsa_identity().ca_der);
        }
        o.server_certificate_check = c.check;
        connected_pair p(server_options(ecdsa_identity()), std::move(o));
        ASSERT_TRUE(p.run_until(state::received_server_hello_done)) << p.owner.errors();
        if (c.owner_verified)
            p.owner.client.mark_peer_verified();
        p.owner.client.continue_handshake();
        if (c.connects) {
            EXPECT_TRUE(p.run_until([&] {
                return p.server.handshake_done() && p.owner.state() == state::connected;
            })) << p.owner.errors();
            p.pump.run_until_idle();
            EXPECT_EQ(log.count("The server's certificate will not be checked"), c.warning ? 1 : 0);
            if (c.warning) {
                EXPECT_EQ(log.count(c.warning), 1);
            }
            continue;
        }
        EXPECT_EQ(p.owner.state(), state::error);
        EXPECT_EQ(peer::errors(p.owner.client)[0].error, tls::alert_description::make(c.alert));
        EXPECT_EQ(note_of(p.owner.client), c.note);
        p.run_until([&] { return p.server.last_alert_received() >= 0; });
        EXPECT_EQ(p.server.last_alert_received(), c.alert);
    }
}

TEST(TlsClient2, RejectedByTheOwnerWithBadCertificate) {
    connected_pair p(server_options(ecdsa_identity()), trusting(ecdsa_identity()));
    ASSERT_TRUE(p.run_until(state::received_server_hello_done));
    p.owner.client.fail_with_alert(tls::alert::fatal(tls::alert_description::bad_certificate), KREL_LOCATION,
                                   "fingerprint mismatch");
    EXPECT_EQ(p.owner.state(), state::error);
    EXPECT_EQ(note_of(p.owner.client), "fingerprint mismatch");
    p.run_until([&] { return p.server.last_alert_received() >= 0; });
    EXPECT_EQ(p.server.last_alert_received(), tls::alert_description::bad_certificate);
}

TEST(TlsClient2, ReceivedServerHelloDoneHasNoTimeOutButConnectingHas) {
    connected_pair p(server_options(ecdsa_identity()), trusting(ecdsa_identity()));
    ASSERT_TRUE(p.run_until(state::received_server_hello_done));
    krel::time::fake_clock clock;
    clock.advance_ms(60000);
    p.pump.run_until_idle();
    EXPECT_EQ(p.owner.state(), state::received_server_hello_done) << "the owner may take its time";
    // Connecting has a budget of its own, counted from entering it (here without the client's flight,
    // which would otherwise end it at once).
    peer::set_state(p.owner.client, state::connecting);
    clock.advance_ms(14999);
    p.pump.run_until_idle();
    EXPECT_EQ(p.owner.state(), state::connecting);
    clock.advance_ms(1);
    p.pump.run_until_idle();
    EXPECT_EQ(p.owner.state(), state::error);
    EXPECT_EQ(note_of(p.owner.client), "TLS handshake timed out.");
}

TEST(TlsClient2, ClientCertificateOnRequest) {
    for (const bool with_certificate : {true, false}) {
        SCOPED_TRACE(with_certificate ? "with certificate" : "without certificate");
        openssl_peer_options so = server_options(ecdsa_identity());
        so.request_client_certificate = true;
        so.client_ca_pem = rsa_identity().ca_pem;
        connected_pair p(so, trusting(ecdsa_identity()));
        ASSERT_TRUE(p.run_until(state::received_server_hello_done)) << p.owner.errors();
        const auto* request = p.owner.client.certificate_request();
        ASSERT_NE(request, nullptr);
        EXPECT_FALSE(request->signature_schemes.empty());
        if (with_certificate)
            p.owner.client.set_client_certificate(private_certificate_of(rsa_identity()));
        p.owner.client.continue_handshake();
        if (with_certificate) {
            ASSERT_TRUE(p.run_until([&] {
                return p.server.handshake_done() && p.owner.state() == state::connected;
            })) << p.owner.errors()
                << p.server.last_error();
            X509* peer = SSL_get1_peer_certificate(p.server.ssl());
            ASSERT_NE(peer, nullptr);
            X509_free(peer);
        } else {
            // OpenSSL insists on a certificate it asked for with SSL_VERIFY_PEER only when told to fail
            // without one; here it accepts the empty Certificate.
            ASSERT_TRUE(p.run_until([&] {
                return p.server.handshake_done() && p.owner.state() == state::connected;
            })) << p.owner.errors()
                << p.server.last_error();
            EXPECT_EQ(SSL_get0_peer_certificate(p.server.ssl()), nullptr);
        }
    }
}

TEST(TlsClient2, SetClientCertificateNeedsARequestAndAUsableCertificate) {
    connected_pair p(server_options(ecdsa_identity()), trusting(ecdsa_identity()));
    ASSERT_TRUE(p.run_until(state::received_server_hello_done));
    p.owner.client.set_client_certificate(private_certificate_of(rsa_identity()));
    EXPECT_EQ(peer::handshake(p.owner.client)->client_certificate, nullptr)
        << "no CertificateRequest was received";
}

TEST(TlsClient2, KeyUpdateFromTheServerIsAnswered) {
    connected_pair p(server_options(ecdsa_identity()), trusting(ecdsa_identity()));
    ASSERT_TRUE(p.connect(ecdsa_identity())) << p.owner.errors() << p.server.last_error();
    const std::int32_t epoch = peer::write_epoch(p.owner.client);
    p.server.key_update(true);
    p.server.write(from_hex("0102"));
    bytes got;
    ASSERT_TRUE(p.run_until([&] {
        const bytes b = p.owner.take_received();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 2 || p.owner.state() != state::connected;
    })) << p.owner.errors();
    EXPECT_EQ(peer::write_epoch(p.owner.client), epoch + 1)
        << "update_requested is answered with the client's own update";
    // Data after both updates still flows both ways.
    p.owner.write(from_hex("0304"));
    bytes echoed;
    ASSERT_TRUE(p.run_until([&] {
        const bytes b = p.server.take_received();
        echoed.insert(echoed.end(), b.begin(), b.end());
        return echoed.size() >= 2 || p.owner.state() != state::connected;
    })) << p.server.last_error();
    EXPECT_EQ(echoed, from_hex("0304")) << p.server.last_error() << p.owner.errors();
}

TEST(TlsClient2, KeyUsageLimitStartsKeyUpdates) {
    tls::client2::options o = trusting(ecdsa_identity());
    o.key_usage_limit = 1;
    connected_pair p(server_options(ecdsa_identity()), std::move(o));
    ASSERT_TRUE(p.connect(ecdsa_identity())) << p.owner.errors();
    bytes got;
    for (int i = 0; i < 4; ++i) {
        const std::int32_t epoch = peer::write_epoch(p.owner.client);
        p.owner.write({static_cast<unsigned char>(i)});
        EXPECT_EQ(peer::write_epoch(p.owner.client), i == 0 ? epoch : epoch + 1);
    }
    ASSERT_TRUE(p.run_until([&] {
        const bytes b = p.server.take_received();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 4;
    })) << p.server.last_error();
    EXPECT_EQ(got, (bytes{0, 1, 2, 3}));
}

TEST(TlsClient2, FatalAlertFromTheServerEndsInErrorWithoutAnswer) {
    connected_pair p(server_options(ecdsa_identity()), trusting(ecdsa_identity()));
    ASSERT_TRUE(p.connect(ecdsa_identity()));
    // A fatal record-level failure on the server: it sends a fatal alert.
    p.owner.take_sent();
    p.server.feed({23, 3, 3, 0, 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    p.server.step();
    p.owner.feed(p.server.take_output());
    EXPECT_EQ(p.owner.state(), state::error);
    EXPECT_EQ(peer::errors(p.owner.client)[0].error,
              tls::alert_description::make(tls::alert_description::bad_record_mac));
    EXPECT_TRUE(p.owner.take_sent().empty()) << "a received alert is not answered";
}

TEST(TlsClient2, MissingCloseNotifyDependsOnTheOption) {
    for (const bool tolerate : {true, false}) {
        SCOPED_TRACE(tolerate ? "tolerated" : "refused");
        tls::client2::options o = trusting(ecdsa_identity());
        o.tolerate_missing_close_notify = tolerate;
        connected_pair p(server_options(ecdsa_identity()), std::move(o));
        ASSERT_TRUE(p.connect(ecdsa_identity()));
        p.owner.end_input();
        EXPECT_TRUE(p.owner.received.ended == tolerate);
        if (tolerate) {
            EXPECT_EQ(p.owner.state(), state::connected);
            p.owner.close();
            EXPECT_EQ(p.owner.state(), state::disconnected) << p.owner.errors();
        } else {
            EXPECT_EQ(p.owner.state(), state::error);
            EXPECT_EQ(note_of(p.owner.client), "Incoming data finished without close notify alert.");
        }
    }
}

// ---- TLS 1.2 and DTLS 1.2

// A server that chooses TLS 1.2 although the client offers TLS 1.3 too.
TEST(TlsClient2, Tls12HandshakeWithOpenSsl) {
    openssl_peer_options so = server_options(ecdsa_identity());
    so.min_version = TLS1_2_VERSION;
    so.max_version = TLS1_2_VERSION;
    tls::client2::options o = trusting(ecdsa_identity());
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_3;
    krel::message_pump pump;
    client_owner owner;
    openssl_peer server(so);
    owner.client.start(std::move(o));
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        return owner.state() == state::received_server_hello_done || owner.state() == state::error;
    }));
    ASSERT_EQ(owner.state(), state::received_server_hello_done) << owner.errors() << server.last_error();
    owner.client.continue_handshake();
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        return (server.handshake_done() && owner.state() == state::connected) ||
               owner.state() == state::error;
    }));
    ASSERT_EQ(owner.state(), state::connected) << owner.errors() << server.last_error();
    owner.write(from_hex("0a0b0c"));
    bytes got;
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        const bytes b = server.take_received();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, from_hex("0a0b0c"));

    // A HelloRequest is declined with a warning no_renegotiation (which OpenSSL answers by ending the
    // connection with handshake_failure).
    ASSERT_EQ(SSL_renegotiate(server.ssl()), 1);
    SSL_do_handshake(server.ssl());
    owner.feed(server.take_output());
    EXPECT_EQ(owner.state(), state::connected) << owner.errors();
    const bytes alert = owner.take_sent();
    EXPECT_EQ(to_hex(alert), "150303001a" + to_hex(bytes(alert.begin() + 5, alert.end())))
        << "one protected alert record";
    server.feed(alert);
    server.step();
    EXPECT_EQ(server.last_alert_received(), tls::alert_description::no_renegotiation);
}

// DTLS-SRTP: the server's use_srtp answer is read in received_server_hello_done and the exporter gives
// the same keying material as OpenSSL's.
TEST(TlsClient2, Dtls12HandshakeWithSrtpAndExporter) {
    openssl_peer_options so = server_options(ecdsa_identity());
    so.dtls = true;
    so.min_version = DTLS1_2_VERSION;
    so.max_version = DTLS1_2_VERSION;
    so.srtp_profiles = "SRTP_AES128_CM_SHA1_80";
    tls::client2::options o = trusting(ecdsa_identity());
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_2;
    o.srtp_profiles.push_back(0x0001);
    krel::message_pump pump;
    client_owner owner(tls::transport_type::dtls);
    openssl_peer server(so);
    owner.client.start(std::move(o));
    ASSERT_TRUE(drive(
        pump, owner, server,
        [&] { return owner.state() == state::received_server_hello_done || owner.state() == state::error; }))
        << owner.errors() << server.last_error();
    ASSERT_EQ(owner.state(), state::received_server_hello_done) << owner.errors() << server.last_error();
    const auto srtp = owner.client.srtp_parameters();
    ASSERT_EQ(srtp.profiles.size(), 1);
    EXPECT_EQ(srtp.profiles[0][1], 1);
    owner.client.continue_handshake();
    ASSERT_TRUE(drive(pump, owner, server,
                      [&] {
                          return (server.handshake_done() && owner.state() == state::connected) ||
                                 owner.state() == state::error;
                      }))
        << owner.errors() << server.last_error();
    ASSERT_EQ(owner.state(), state::connected) << owner.errors();
    unsigned char theirs[60];
    ASSERT_EQ(SSL_export_keying_material(server.ssl(), theirs, sizeof theirs, "EXTRACTOR-dtls_srtp", 19,
                                         nullptr, 0, 0),
              1);
    unsigned char ours[60] = {};
    const tls::byte_span outputs[] = {tls::byte_span(ours, 60)};
    tls::key_exporter::export_keying_material(
        owner.client.exporter(), krel::array_const_ref<tls::byte_span>(outputs, 1), "EXTRACTOR-dtls_srtp");
    EXPECT_EQ(to_hex(ours, 60), to_hex(theirs, 60));
    owner.write(from_hex("0a0b0c"));
    bytes got;
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        const bytes b = server.take_received();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, from_hex("0a0b0c"));
}
// ---- refusals of what the server cannot have written

// Everything the client wrote so far, cut into records (TLS header or DTLS header), as content types.
std::vector<std::uint8_t> sent_record_types(const bytes& sent, bool dtls) {
    std::vector<std::uint8_t> types;
    const std::size_t header = dtls ? 13 : 5;
    for (std::size_t at = 0; at + header <= sent.size();) {
        types.push_back(sent[at]);
        at += header + (static_cast<std::size_t>(sent[at + header - 2]) << 8 | sent[at + header - 1]);
    }
    return types;
}

bool has_error(const tls::client2& c, std::uint8_t alert) {
    krel::error_stack all;
    c.append_errors(all);
    for (std::int32_t i = 0; i < all.size(); ++i)
        if (all[i].error == tls::alert_description::make(alert))
            return true;
    return false;
}

// A record of application data in the clear, put in front of the server's first flight, is nothing the
// server wrote: the handshake ends with unexpected_message and the owner never sees it (before, it read
// "INJCT" ahead of the server's first data once the handshake had been verified).
TEST(TlsClient2, UnprotectedApplicationDataInFrontOfTheServerFlightIsRefused) {
    const struct {
        const char* name;
        tls::transport_type transport;
        int server_version;
        tls::protocol_version low, high;
        const char* injected;
    } cases[] = {
        {"TLS 1.3", tls::transport_type::tls, TLS1_3_VERSION, tls::tls_1_3, tls::tls_1_3,
         "1703030005494e4a4354"},
        {"TLS 1.2 chosen from 1.2 to 1.3", tls::transport_type::tls, TLS1_2_VERSION, tls::tls_1_2,
         tls::tls_1_3, "1703030005494e4a4354"},
        {"DTLS 1.2", tls::transport_type::dtls, DTLS1_2_VERSION, tls::tls_1_2, tls::tls_1_2,
         "17fefd0000000000000000000005494e4a4354"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool dtls = c.transport == tls::transport_type::dtls;
        openssl_peer_options so = server_options(ecdsa_identity());
        so.dtls = dtls;
        so.min_version = c.server_version;
        so.max_version = c.server_version;
        tls::client2::options o = trusting(ecdsa_identity());
        o.min_version = c.low;
        o.max_version = c.high;
        krel::message_pump pump;
        client_owner owner(c.transport);
        openssl_peer server(so);
        owner.client.start(std::move(o));
        bytes flight;
        for (int i = 0; i < 100 && flight.empty(); ++i) {
            carry(owner, server, dtls);
            server.step();
            if (dtls) {
                const auto datagrams = server.take_datagrams();
                if (!datagrams.empty())
                    flight = datagrams[0];
            } else {
                flight = server.take_output();
            }
            pump.run_once(0);
        }
        ASSERT_FALSE(flight.empty()) << server.last_error();
        bytes forged = from_hex(c.injected);
        forged.insert(forged.end(), flight.begin(), flight.end());
        owner.feed(forged);
        pump.run_until_idle();
        EXPECT_EQ(owner.state(), state::error);
        EXPECT_TRUE(has_error(owner.client, tls::alert_description::unexpected_message)) << owner.errors();
        EXPECT_TRUE(owner.take_received().empty());
        const bytes sent = owner.take_sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(to_hex(bytes(sent.end() - 2, sent.end())), "020a");
    }
}

// A DTLS hello with a TLS version code is not DTLS 1.2 (RFC 6347 section 4.1 and 4.2.1).
TEST(TlsClient2, DtlsHelloWithATlsVersionCodeIsRefused) {
    auto dtls_record = [](const bytes& fragment) {
        bytes r = {22,
                   0xfe,
                   0xfd,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   static_cast<unsigned char>(fragment.size() >> 8),
                   static_cast<unsigned char>(fragment.size())};
        r.insert(r.end(), fragment.begin(), fragment.end());
        return r;
    };
    // An unfragmented DTLS handshake message.
    auto dtls_message = [](std::uint8_t type, std::uint16_t sequence, const bytes& body) {
        const auto n = body.size();
        const unsigned char b2 = static_cast<unsigned char>(n >> 16), b1 = static_cast<unsigned char>(n >> 8),
                            b0 = static_cast<unsigned char>(n);
        bytes m = {type,
                   b2,
                   b1,
                   b0,
                   static_cast<unsigned char>(sequence >> 8),
                   static_cast<unsigned char>(sequence),
                   0,
                   0,
                   0,
                   b2,
                   b1,
                   b0};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    };
    const struct {
        const char* name;
        tls::protocol_version high;
        bool verify_request; // a HelloVerifyRequest, else a ServerHello (and ServerHelloDone below 1.3)
        const char* version;
        bool refused; // protocol_version
    } cases[] = {
        {"HelloVerifyRequest of {3, 3}", tls::tls_1_2, true, "0303", true},
        {"HelloVerifyRequest of DTLS 1.0", tls::tls_1_2, true, "feff", false},
        {"DTLS 1.2 ServerHello of {3, 3}", tls::tls_1_2, false, "0303", true},
        {"DTLS 1.3 ServerHello with legacy {3, 3}", tls::tls_1_3, false, "0303", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        client_owner owner(tls::transport_type::dtls);
        tls::client2::options o = tls13_options();
        o.min_version = tls::tls_1_2;
        o.max_version = c.high;
        owner.client.start(std::move(o));
        ASSERT_FALSE(owner.take_sent().empty());
        bytes fragment;
        if (c.verify_request) {
            bytes body = from_hex(c.version);
            body.insert(body.end(), {2, 0xab, 0xcd});
            fragment = dtls_message(3, 0, body);
        } else {
            tls::handshake::server_hello hello;
            hello.transport = tls::transport_type::dtls;
            hello.legacy_version = tls::tls_1_2;
            for (std::size_t i = 0; i < 32; ++i)
                hello.random[i] = static_cast<std::uint8_t>(i + 1);
            hello.session_id = peer::handshake(owner.client)->client_hello.session_id;
            hello.cipher_suite = tls::cipher_suite::from_code(c.high == tls::tls_1_3 ? 0x1301 : 0xC02B);
            if (c.high == tls::tls_1_3) {
                hello.extensions.supported_versions.versions.push_back(tls::tls_1_3);
                hello.extensions.key_share.present = true;
                tls::handshake::key_share_entry e;
                e.group = tls::named_group::secp256r1;
                e.key_exchange = krel::string(krel::string_ref("\x04 not a point"));
                hello.extensions.key_share.entries.push_back(std::move(e));
            }
            krel::string body;
            tls::handshake::write(hello, body);
            bytes b = bytes_of(body);
            const bytes version = from_hex(c.version);
            std::copy(version.begin(), version.end(), b.begin());
            fragment = dtls_message(2, 0, b);
            if (c.high < tls::tls_1_3) {
                const bytes done = dtls_message(14, 1, {});
                fragment.insert(fragment.end(), done.begin(), done.end());
            }
        }
        owner.feed(dtls_record(fragment));
        pump.run_until_idle();
        if (!c.refused) {
            EXPECT_EQ(owner.state(), state::waiting_for_server_hello_done) << owner.errors();
            EXPECT_EQ(to_hex(bytes_of(peer::handshake(owner.client)->client_hello.cookie)), "abcd");
            continue;
        }
        ASSERT_EQ(owner.state(), state::error);
        EXPECT_EQ(peer::errors(owner.client)[0].error,
                  tls::alert_description::make(tls::alert_description::protocol_version))
            << owner.errors();
    }
}

// HelloRequests: ignored while a handshake runs (RFC 5246 section 7.4.1.1), declined once per read when
// connected, and a run of more than eight without application data between them ends the connection.
TEST(TlsClient2, HelloRequestsAreBoundedAndDeclinedOncePerRead) {
    const bytes hello_request = {0, 0, 0, 0};
    auto requests = [&](int n) {
        bytes b;
        for (int i = 0; i < n; ++i)
            b.insert(b.end(), hello_request.begin(), hello_request.end());
        return b;
    };

    // Before the ServerHello, in the clear.
    {
        krel::message_pump pump;
        client_owner owner;
        tls::client2::options o = tls13_options();
        o.min_version = tls::tls_1_2;
        owner.client.start(std::move(o));
        owner.take_sent();
        auto record = [&](int n) {
            bytes r = {22, 3, 3, 0, static_cast<unsigned char>(4 * n)};
            const bytes b = requests(n);
            r.insert(r.end(), b.begin(), b.end());
            return r;
        };
        owner.feed(record(3));
        owner.feed(record(5));
        EXPECT_EQ(owner.state(), state::waiting_for_server_hello_done) << owner.errors();
        EXPECT_TRUE(owner.take_sent().empty()) << "no answer while the handshake runs";
        owner.feed(record(1));
        ASSERT_EQ(owner.state(), state::error);
        EXPECT_EQ(peer::errors(owner.client)[0].error,
                  tls::alert_description::make(tls::alert_description::unexpected_message));
        EXPECT_EQ(to_hex(owner.take_sent()), "1503030002020a");
    }

    // Connected over TLS 1.2: records pushed as the record layer would hand them up.
    openssl_peer_options so = server_options(ecdsa_identity());
    so.min_version = TLS1_2_VERSION;
    so.max_version = TLS1_2_VERSION;
    tls::client2::options o = trusting(ecdsa_identity());
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_2;
    krel::message_pump pump;
    client_owner owner;
    openssl_peer server(so);
    owner.client.start(std::move(o));
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        return owner.state() == state::received_server_hello_done || owner.state() == state::error;
    }));
    owner.client.continue_handshake();
    ASSERT_TRUE(drive(pump, owner, server, [&] {
        return (server.handshake_done() && owner.state() == state::connected) ||
               owner.state() == state::error;
    }));
    ASSERT_EQ(owner.state(), state::connected) << owner.errors();
    owner.take_sent();

    struct push {
        std::vector<int> records; // HelloRequests in each handshake record of one read
        bool data_first;          // an application-data record ahead of them
        int alerts;
        state after;
    };
    const push steps[] = {
        {{3}, false, 1, state::connected},
        {{1, 1, 1}, false, 1, state::connected},
        {{1}, true, 1, state::connected}, // the data starts a new run of one
        {{4, 3}, false, 1, state::connected},
        {{1}, false, 1, state::error}, // the ninth in a row: the fatal alert alone
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        const push& step = steps[i];
        if (step.data_first) {
            tls::record r;
            r.epoch = 1;
            r.content_type = 23;
            r.fragment = krel::string(krel::string_ref("data"));
            peer::record_input(owner.client).push(std::move(r));
        }
        for (const int n : step.records) {
            tls::record r;
            r.epoch = 1;
            r.content_type = 22;
            r.fragment = string_of(requests(n));
            peer::record_input(owner.client).push(std::move(r));
        }
        peer::record_input(owner.client).notify();
        EXPECT_EQ(owner.state(), step.after) << owner.errors();
        const auto types = sent_record_types(owner.take_sent(), false);
        EXPECT_EQ(types, std::vector<std::uint8_t>(static_cast<std::size_t>(step.alerts), 21));
    }
    EXPECT_EQ(peer::errors(owner.client)[0].error,
              tls::alert_description::make(tls::alert_description::unexpected_message));
    EXPECT_EQ(to_hex(owner.take_received()), "64617461");
}

} // namespace
