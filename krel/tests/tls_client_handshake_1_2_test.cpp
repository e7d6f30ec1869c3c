// The client's TLS 1.2 (and 1.1) handshake against OpenSSL's server in-process over memory: our
// ClientHello goes out through our record layer, OpenSSL's first flight is read and checked, the key
// exchange and the CertificateVerify run as background work, and OpenSSL accepts our ChangeCipherSpec and
// Finished, answers with its own, and exchanges application data with us. Then the server's flights are
// damaged one way at a time and each damage is refused with its alert.

#include "openssl_machine_support.h"
#include "Posix/krel_poll_pump_Posix.h"
#include "fuzz_seed_support.h"
#include "krel_pem.h"
#include "krel_protocol_tls_client_handshake_1_2.h"
#include "tls_client_offer_support.h"
#include "tls_record_layer_support.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace tls = krel::protocol::tls;
namespace hs = krel::protocol::tls::handshake;
namespace client = krel::protocol::tls::client;
namespace offer_support = tls_client_offer_support;
namespace rl = tls_record_layer_support;
using bytes = std::vector<unsigned char>;
using desc = tls::alert_description;

// Stands for "no alert": an alert that carries no refusal is expected to show 255 as its
// description, and the record layer's first_error is compared with the same number. This lets one
// table column hold both a passing result and an alert code.
constexpr std::uint8_t accepted = 255;

// A key and a self-signed certificate made by OpenSSL, with the PEM text our side loads.
struct identity {
    // Plain owning pointers with no destructor. That works because id() keeps its entries for the
    // whole run, and whoever borrows them takes a reference of their own or only reads.
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    krel::shared_ptr<const tls::private_certificate> ours;
};

// Writes the certificate first and the private key after it into one text, so a single load gives
// our side both. The key is written without a passphrase, because the cipher argument is null.
std::string pem_of(X509* certificate, EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer, so the text must be copied before
    // BIO_free. The explicit length is the BIO's count, as the buffer has no terminating zero to
    // rely on.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Made once for the run and never freed: our keys' protected buffers must not outlive their registry.
const identity& id(const std::string& name) {
    // A std::map keeps its elements in place when others are added, so a reference returned for
    // "rsa2048" stays valid after "p256" is made. A container that moves its elements would break
    // callers holding two identities.
    static auto* all = new std::map<std::string, identity>();
    auto found = all->find(name);
    if (found != all->end())
        return found->second;
    // The entry is in the map before it is filled, so a step that fails here leaves a half-made
    // identity that later calls return without trying again.
    identity& made = (*all)[name];
    if (name == "p256")
        made.key = EVP_EC_gen("P-256");
    else
        made.key = EVP_RSA_gen(name == "rsa1024" ? 1024 : 2048);
    made.certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(made.certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(made.certificate), 0);
    // Valid from the moment of creation for 86400 seconds, one day, which outlasts a test run.
    X509_gmtime_adj(X509_getm_notAfter(made.certificate), 86400);
    X509_set_pubkey(made.certificate, made.key);
    // This pointer leads into the certificate itself, so adding the CN below edits the subject in
    // place. The same name is then set as issuer, which makes the certificate self-issued.
    X509_NAME* subject = X509_get_subject_name(made.certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(made.certificate, subject);
    // Signing comes last because the signature covers the fields set above; changing one of them
    // afterwards would invalidate it. The PEM text must in turn be taken after signing.
    X509_sign(made.certificate, made.key, EVP_sha256());
    const std::string pem = pem_of(made.certificate, made.key);
    auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    krel::public_key_cryptography::pem::decode(
        *data, krel::array_const_ref<char>(pem.data(), std::int32_t(pem.size())));
    auto certificate = krel::make_shared<tls::private_certificate>();
    certificate->load(data);
    EXPECT_TRUE(certificate->is_usable()) << name;
    made.ours = certificate;
    return made;
}

// The case tables fill this by position, so the order of the fields matters: in {"rsa2048",
// "DHE-RSA-AES128-SHA", TLS1_1_VERSION} the third value is max_version. A new field belongs at the
// end. An empty {} gives a TLS 1.2 ECDHE_RSA server that asks for no certificate.
struct server_setup {
    const char* identity = "rsa2048";
    const char* ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
    int max_version = TLS1_2_VERSION;
    int min_version = TLS1_VERSION;
    bool request_certificate = false;
    const char* dh_group = nullptr; // null: OpenSSL picks by the certificate's strength
};

// Returning 1 overrides OpenSSL's chain verification, which would refuse our self-signed client
// certificates. The signature in CertificateVerify is still checked by OpenSSL, and run_handshake
// compares the certificate itself.
int accept_any(int, X509_STORE_CTX*) {
    return 1;
}

// OpenSSL's server over two memory BIOs.
struct openssl_server {
    explicit openssl_server(const server_setup& setup) {
        ctx = SSL_CTX_new(TLS_server_method());
        // Level 0 lets OpenSSL use a 1024-bit RSA key and TLS 1.1, which stricter levels rule out.
        // The refusal of a weak key then has to come from our client, which is what the tests want
        // to see.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, setup.min_version);
        SSL_CTX_set_max_proto_version(ctx, setup.max_version);
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, setup.ciphers), 1) << setup.ciphers;
        const identity& server = id(setup.identity);
        // The context takes its own references to the certificate and the key, so freeing it
        // leaves the shared identity intact.
        EXPECT_EQ(SSL_CTX_use_certificate(ctx, server.certificate), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, server.key), 1);
        if (setup.dh_group) {
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                                    const_cast<char*>(setup.dh_group), 0),
                                   OSSL_PARAM_construct_end()};
            EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
            EVP_PKEY* dh = nullptr;
            EXPECT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
            // EVP_PKEY_KEY_PARAMETERS asks for the group alone, without a key pair; OpenSSL makes
            // the ephemeral key during the handshake.
            EXPECT_EQ(EVP_PKEY_fromdata(pctx, &dh, EVP_PKEY_KEY_PARAMETERS, params), 1);
            EVP_PKEY_CTX_free(pctx);
            // On success the context owns dh, which is why it isn't freed here.
            EXPECT_EQ(SSL_CTX_set0_tmp_dh_pkey(ctx, dh), 1);
        } else {
            SSL_CTX_set_dh_auto(ctx, 1);
        }
        if (setup.request_certificate)
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
        // SSL_new copies the context's settings, so the versions, ciphers, keys and verify mode
        // all have to be set before it.
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // The SSL object takes over both BIOs. The in and out members remain as borrowed pointers
        // for write and drain, and the destructor must not free them again.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~openssl_server() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        // OpenSSL's error queue belongs to the thread, not to the connection. Errors left by this
        // server would otherwise show up in the messages of the next case.
        ERR_clear_error();
    }
    // The chunks simply follow one another in the memory BIO. TLS runs over a byte stream, so
    // their boundaries carry no meaning to OpenSSL.
    void write(const std::vector<bytes>& chunks) {
        for (const bytes& c : chunks)
            BIO_write(in, c.data(), int(c.size()));
    }
    // Reading empties the BIO, so a second call returns only what OpenSSL wrote since the first.
    // An empty BIO makes BIO_read return a value below 1, which ends the loop, and the result may
    // be empty.
    bytes drain() {
        bytes all;
        unsigned char buffer[4096];
        int n;
        while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
            all.insert(all.end(), buffer, buffer + n);
        return all;
    }
    // Returns 1 once the handshake is complete and -1 when OpenSSL has to wait for more input,
    // which is the normal result after the ClientHello.
    int step() { return SSL_do_handshake(ssl); }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
};

// Takes the length from the string instead of looking for a terminator, since handshake messages
// are full of zero bytes.
std::string text_of(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Our side: a record layer as the client owns it, the handshake state and the connection's parameters.
struct client_side {
    explicit client_side(unsigned char offer)
        : endpoint(tls::endpoint_role::client, tls::transport_type::tls) {
        offer_support::prepare(state, offer, false);
        // TLS derives its secrets from both sides' randoms, so the parameters must hold the same
        // 32 bytes that go out in the ClientHello. This has to follow prepare, which fills the
        // state.
        for (int i = 0; i < 32; ++i)
            parameters.client_random.push_back(state.client_hello.random[i]);
        endpoint.layer.start(state.min_version, state.max_version);
    }
    // The epoch travels with the entry, so one flight can hold a ChangeCipherSpec sent under epoch
    // 0 and a Finished sent under epoch 1.
    void send(const hs::flight& flight) {
        for (const hs::flight_entry& e : flight)
            endpoint.send(e.epoch, e.content_type, rl::to_bytes(e.bytes));
    }
    // The handshake messages of the received records, one after the other.
    std::string received_messages(std::vector<tls::record>& others) {
        // Type 22 is handshake. Joining the fragments makes it irrelevant whether a message spans
        // several records or shares one with others; cut_flight separates them later. The order
        // between handshake records and the rest is lost, so a caller that needs it must restore
        // it.
        std::string all;
        for (tls::record& r : endpoint.take_received()) {
            if (r.content_type == 22)
                all += text_of(r.fragment);
            else
                others.push_back(std::move(r));
        }
        return all;
    }

    rl::endpoint endpoint;
    client::handshake_state state;
    tls::security_parameters parameters;
    // The epoch for our next records. send_client_flight raises it from 0 to 1 when it builds the
    // ChangeCipherSpec and Finished.
    std::int32_t write_epoch = 0;
};

struct handshake_run {
    std::string server_flight;
    tls::protocol_version negotiated;
};

// The ClientHello out and OpenSSL's first flight back.
handshake_run first_flight(client_side& us, openssl_server& server) {
    us.send(client::client_hello_flight(us.state.client_hello, us.state.message_sequence, us.write_epoch,
                                        us.state.transcript));
    server.write(us.endpoint.take_sent());
    EXPECT_EQ(server.step(), -1); // waits for our second flight
    us.endpoint.feed(server.drain());
    std::vector<tls::record> others;
    handshake_run run;
    run.server_flight = us.received_messages(others);
    // Only handshake records belong in this flight. An alert's second byte is its description, so
    // printing fragment[1] tells why OpenSSL refused the ClientHello; a fragment shorter than two
    // bytes prints -1.
    for (const tls::record& r : others)
        ADD_FAILURE() << "record of type " << int(r.content_type) << ": " << rl::to_bytes(r.fragment).size()
                      << " bytes, first "
                      << (r.fragment.size() < 2 ? -1 : int(static_cast<unsigned char>(r.fragment[1]))) << " "
                      << ERR_error_string(ERR_peek_error(), nullptr);
    if (us.endpoint.first_error() != 255)
        ADD_FAILURE() << "record layer: " << int(us.endpoint.first_error());
    // Read after feed, because the record layer learns the version from the server's flight.
    run.negotiated = us.endpoint.layer.record_version;
    return run;
}

// The tables set the leading fields by position and leave the rest at their defaults, so a plain
// row describes a handshake that must run to the end. RefusesWeakKeysAndDamagedProofs sets the
// later fields by name.
struct handshake_case {
    const char* name;
    unsigned char offer;
    server_setup server;
    const char* client_identity = nullptr; // answers a CertificateRequest
    std::uint32_t min_rsa_bits = 2048;
    // Where the run is expected to stop, and with which alert.
    enum stage { done, reading, completing, finishing } stops_at = done;
    // Compared only when stops_at names a stage before done.
    std::uint8_t alert = accepted;
    // Damage done to the server's first flight before it is read (byte offset from its end), or to the
    // server's Finished.
    bool tamper_server_key_exchange = false;
    bool tamper_finished = false;
};

// Walks through one handshake in the order the client's owner must keep: read the flight, start
// the key exchange, wait, complete, wait for a signature if there is one, build our flight,
// install the keys, send, then check the server's Finished. A failed ASSERT leaves only this
// function, so the caller's remaining cases still run.
void run_handshake(const handshake_case& c) {
    if (krel_test::needs_finite_field_dhe(c.server.ciphers) && !krel_test::openssl_offers_dhe()) {
        std::printf("skipped: %s (%s)\n", c.name, krel_test::no_openssl_dhe);
        return;
    }
    // Declared before the client side and therefore destroyed after it, so the pump outlives the
    // background work that the client's state holds.
    krel::posix::poll_pump pump;
    openssl_server server(c.server);
    client_side us(c.offer);
    us.state.min_rsa_bits = c.min_rsa_bits;
    handshake_run run = first_flight(us, server);
    // Recorded before any tampering below, so the seed is the flight as OpenSSL sent it.
    record_fuzz_seed("tls_client_fuzz", std::string(1, char(c.offer)), run.server_flight);
    ASSERT_EQ(run.negotiated, offer_support::negotiated_of(c.offer));
    hs::flight flight = offer_support::cut_flight(run.server_flight);
    if (c.tamper_server_key_exchange) {
        // Type 12 is ServerKeyExchange. Flipping one bit of its last byte leaves the lengths
        // intact, so the message still parses and the damage shows only when the signature is
        // verified.
        for (hs::flight_entry& e : flight)
            if (e.bytes[0] == 12)
                e.bytes[e.bytes.size() - 1] ^= 0x01; // the last byte of the signature
    }
    tls::alert a = client::read_server_flight_1_2(us.state, us.parameters, flight, run.negotiated);
    // If the expected refusal fails to come, the description is 255 and this comparison fails. The
    // later stages end their runs the same way.
    if (c.stops_at == handshake_case::reading) {
        EXPECT_EQ(a.description, c.alert);
        return;
    }
    ASSERT_TRUE(a.is_none()) << int(a.description);
    EXPECT_FALSE(us.state.server_chain.empty());

    ASSERT_TRUE(
        client::generate_final_security_parameters(us.state, us.parameters, run.negotiated).is_none());
    ASSERT_TRUE(us.state.key_exchange);
    // The owner would examine the certificate meanwhile; its ending is what the completion waits for.
    ASSERT_TRUE(pump.run_until([&] { return us.state.key_exchange->done(); }, 20000));
    // Set after the server's flight has been read and before the completion, which decides from it
    // whether there is something to sign. Left null, a CertificateRequest is answered with an
    // empty Certificate message.
    if (c.client_identity)
        us.state.client_certificate = id(c.client_identity).ours;
    bool signing = false;
    a = client::generate_final_security_parameters_complete(us.state, us.parameters, run.negotiated,
                                                            us.write_epoch, signing);
    // A damaged ServerKeyExchange signature surfaces here rather than at reading, because it is
    // verified in the background work whose result the completion collects.
    if (c.stops_at == handshake_case::completing) {
        EXPECT_EQ(a.description, c.alert);
        return;
    }
    ASSERT_TRUE(a.is_none()) << int(a.description);
    EXPECT_EQ(signing, c.client_identity != nullptr);
    // With signing set, the CertificateVerify signature is still being made in the background, and
    // send_client_flight needs the finished result.
    if (signing) {
        ASSERT_TRUE(pump.run_until([&] { return us.state.signature->done(); }, 20000));
    }
    ASSERT_TRUE(
        client::send_client_flight(us.state, us.parameters, run.negotiated, us.write_epoch).is_none());

    // The flight: [Certificate], ClientKeyExchange, [CertificateVerify], ChangeCipherSpec, Finished. The
    // ChangeCipherSpec goes out under the epoch before the raise and the Finished under the one after.
    const hs::flight& ours = us.state.outgoing_flight;
    // ClientKeyExchange, ChangeCipherSpec and Finished make 3. A request adds a Certificate even
    // when it is empty, giving 4, and an identity adds the CertificateVerify, giving 5.
    const int expected_size = 3 + (c.server.request_certificate ? 1 : 0) + (c.client_identity ? 1 : 0);
    ASSERT_EQ(ours.size(), expected_size);
    // Counted from the end, because the number of messages in front varies while ChangeCipherSpec,
    // type 20, and Finished are the last two.
    EXPECT_EQ(ours[ours.size() - 2].content_type, 20);
    EXPECT_EQ(ours[ours.size() - 2].epoch, 0);
    EXPECT_EQ(ours[ours.size() - 1].epoch, 1);
    EXPECT_EQ(us.write_epoch, 1);
    if (c.server.request_certificate) {
        EXPECT_EQ(ours[0].bytes[0], 11);
        if (!c.client_identity) {
            // Type 11, a body length of 3, then a list length of 0: a Certificate message without
            // certificates. The explicit 7 is needed because the literal contains zero bytes.
            EXPECT_EQ(text_of(ours[0].bytes), std::string("\x0B\x00\x00\x03\x00\x00\x00", 7));
        }
    }

    // The keys must be in place before the flight is sent, since its Finished belongs to epoch 1.
    // OpenSSL's own Finished, fed in later, also arrives encrypted.
    us.endpoint.layer.install_keys(us.parameters);
    us.send(ours);
    server.write(us.endpoint.take_sent());
    // A result of 1 means OpenSSL has decrypted and verified our Finished, and the
    // CertificateVerify if we sent one, and has written its own ChangeCipherSpec and Finished.
    ASSERT_EQ(server.step(), 1) << ERR_error_string(ERR_peek_error(), nullptr);
    EXPECT_EQ(SSL_version(server.ssl), run.negotiated == tls::tls_1_1 ? TLS1_1_VERSION : TLS1_2_VERSION);
    if (c.client_identity) {
        // The get1 form hands out a reference of its own, which is released below.
        X509* peer = SSL_get1_peer_certificate(server.ssl);
        EXPECT_EQ(X509_cmp(peer, id(c.client_identity).certificate), 0);
        X509_free(peer);
    }
    us.endpoint.feed(server.drain());
    std::vector<tls::record> others;
    const std::string finished = us.received_messages(others);
    // The one record that is not a handshake record must be the server's ChangeCipherSpec; an
    // alert would add to the count or take its place.
    ASSERT_EQ(others.size(), 1u);
    // received_messages has separated the ChangeCipherSpec from the Finished, so the two are put
    // back together in the order they were sent. handshake_server_finished_1_2 insists on exactly
    // this pair.
    hs::flight last;
    hs::flight_entry change_cipher_spec;
    change_cipher_spec.content_type = 20;
    change_cipher_spec.bytes = others[0].fragment;
    last.push(std::move(change_cipher_spec));
    last.push(offer_support::cut_flight(finished)[0]);
    // Behind the 4-byte header, byte 10 is the seventh byte of the verify data. The length stays
    // right, so the refusal is decrypt_error and not decode_error.
    if (c.tamper_finished)
        last[1].bytes[10] ^= 0x80;
    a = client::handshake_server_finished_1_2(us.state, us.parameters, last);
    if (c.stops_at == handshake_case::finishing) {
        EXPECT_EQ(a.description, c.alert);
        return;
    }
    ASSERT_TRUE(a.is_none()) << int(a.description);

    // Application data both ways under the new keys.
    ASSERT_EQ(SSL_write(server.ssl, "ping", 4), 4);
    us.endpoint.feed(server.drain());
    const std::vector<tls::record> data = us.endpoint.take_received();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].content_type, 23);
    EXPECT_EQ(text_of(data[0].fragment), "ping");
    // Type 23 is application data. It goes out under epoch 1, so this also shows that the write
    // keys still work after the Finished.
    us.endpoint.send(us.write_epoch, 23, bytes{'p', 'o', 'n', 'g'});
    server.write(us.endpoint.take_sent());
    // The buffer is larger than the reply, so surplus bytes would make SSL_read return more than
    // 4.
    char reply[8] = {};
    ASSERT_EQ(SSL_read(server.ssl, reply, sizeof reply), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
}

TEST(TlsClientHandshake12, CompletesWithOpenSsl) {
    // Together the rows cover ECDHE, DHE and RSA key transport, GCM and CBC suites, TLS 1.2 and
    // 1.1, and the three ways a certificate request can end: not made, declined and answered.
    const handshake_case cases[] = {
        {"ECDHE_RSA AES-128-GCM", offer_support::offer_1_2, {}},
        {"ECDHE_ECDSA AES-128-GCM from a client that offers TLS 1.3",
         offer_support::offer_1_3_at_1_2,
         {"p256", "ECDHE-ECDSA-AES128-GCM-SHA256"}},
        {"DHE_RSA AES-128-CBC with encrypt-then-MAC",
         offer_support::offer_1_2,
         {"rsa2048", "DHE-RSA-AES128-SHA"}},
        {"DHE_RSA AES-128-GCM", offer_support::offer_1_2, {"rsa2048", "DHE-RSA-AES128-GCM-SHA256"}},
        {"RSA key transport AES-128-CBC", offer_support::offer_1_2, {"rsa2048", "AES128-SHA"}},
        {"RSA key transport AES-128-GCM", offer_support::offer_1_3_at_1_2, {"rsa2048", "AES128-GCM-SHA256"}},
        {"TLS 1.1 ECDHE_RSA",
         offer_support::offer_1_0_at_1_1,
         {"rsa2048", "ECDHE-RSA-AES128-SHA", TLS1_1_VERSION}},
        {"TLS 1.1 DHE_RSA",
         offer_support::offer_1_0_at_1_1,
         {"rsa2048", "DHE-RSA-AES128-SHA", TLS1_1_VERSION}},
        {"certificate request answered without a certificate",
         offer_support::offer_1_2,
         {"rsa2048", "ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION, TLS1_VERSION, true}},
        {"certificate request answered with an RSA certificate",
         offer_support::offer_1_2,
         {"rsa2048", "ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION, TLS1_VERSION, true},
         "rsa2048"},
        {"certificate request at TLS 1.1 answered with an ECDSA certificate",
         offer_support::offer_1_0_at_1_1,
         {"rsa2048", "ECDHE-RSA-AES128-SHA", TLS1_1_VERSION, TLS1_VERSION, true},
         "p256"},
    };
    for (const handshake_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_handshake(c);
    }
}

TEST(TlsClientHandshake12, RefusesWeakKeysAndDamagedProofs) {
    handshake_case cases[] = {
        {"1024-bit RSA server key", offer_support::offer_1_2, {"rsa1024"}},
        {"1536-bit DHE prime", offer_support::offer_1_2, {"rsa2048", "DHE-RSA-AES128-SHA"}},
        {"ServerKeyExchange signature damaged", offer_support::offer_1_2, {}},
        {"DHE ServerKeyExchange signature damaged",
         offer_support::offer_1_2,
         {"rsa2048", "DHE-RSA-AES128-SHA"}},
        {"server Finished damaged", offer_support::offer_1_2, {}},
    };
    // The indices below follow the order of the table, so a row inserted in the middle shifts the
    // settings onto the wrong cases.
    cases[0].stops_at = handshake_case::reading;
    cases[0].alert = desc::insufficient_security;
    // The group has to be named, because OpenSSL's own choice follows the strength of the
    // certificate, here 2048 bits, and would not give a prime this short.
    cases[1].server.dh_group = "modp_1536";
    cases[1].stops_at = handshake_case::reading;
    cases[1].alert = desc::insufficient_security;
    // Both signed key exchanges, ECDHE and DHE, pass the reading stage with the bad signature and
    // are refused when the background work is collected.
    for (int i : {2, 3}) {
        cases[i].tamper_server_key_exchange = true;
        cases[i].stops_at = handshake_case::completing;
        cases[i].alert = desc::handshake_failure;
    }
    cases[4].tamper_finished = true;
    cases[4].stops_at = handshake_case::finishing;
    cases[4].alert = desc::decrypt_error;
    for (const handshake_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_handshake(c);
    }
}

// The messages of a flight, to be edited one at a time.
std::vector<std::string> messages_of(const std::string& flight) {
    std::vector<std::string> out;
    for (const hs::flight_entry& e : offer_support::cut_flight(flight))
        out.push_back(text_of(e.bytes));
    return out;
}

std::string joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& m : messages)
        out += m;
    return out;
}

// Rewrites the 3-byte big-endian length behind the type byte to match the actual body.
// ServerHelloDone is 4 bytes, so with "x" added n is 5 - 4 = 1 and the header ends in 00 00 01.
// Without this, the extra byte would be taken for the start of another message. The message must
// have its 4-byte header already.
std::string resized(std::string message) {
    const std::size_t n = message.size() - 4;
    message[1] = static_cast<char>(n >> 16);
    message[2] = static_cast<char>(n >> 8);
    message[3] = static_cast<char>(n);
    return message;
}

TEST(TlsClientHandshake12, DamagedServerFlightsAreRefused) {
    // Real flights to start from: ECDHE_RSA is ServerHello, Certificate, ServerKeyExchange,
    // ServerHelloDone; RSA key transport has no ServerKeyExchange.
    std::string ecdhe_flight, rsa_flight;
    {
        openssl_server server({});
        client_side us(offer_support::offer_1_2);
        ecdhe_flight = first_flight(us, server).server_flight;
    }
    {
        openssl_server server({"rsa2048", "AES128-SHA"});
        client_side us(offer_support::offer_1_2);
        rsa_flight = first_flight(us, server).server_flight;
    }
    const std::vector<std::string> ecdhe = messages_of(ecdhe_flight);
    const std::vector<std::string> rsa = messages_of(rsa_flight);
    // These counts guard the fixed indices used below.
    ASSERT_EQ(ecdhe.size(), 4u);
    ASSERT_EQ(rsa.size(), 3u);
    const std::string& hello = ecdhe[0];
    const std::string& certificate = ecdhe[1];
    const std::string& key_exchange = ecdhe[2];
    const std::string& done = ecdhe[3];
    // ServerECDHParams: curve type, named curve, point length, point; then the scheme.
    const std::size_t scheme_at = 4 + 4 + static_cast<unsigned char>(key_exchange[7]);
    std::string other_curve = key_exchange;
    // The named curve lies at bytes 5 and 6; only the low byte changes, which gives 0x0019.
    other_curve[6] = 0x19; // secp521r1, not offered
    std::string explicit_curve = key_exchange;
    // Byte 4 is the curve type: 3 announces a named curve and 1 an explicit prime curve.
    explicit_curve[4] = 1;
    std::string other_scheme = key_exchange;
    other_scheme[scheme_at] = 0x01; // 0x0101 names no scheme
    other_scheme[scheme_at + 1] = 0x01;

    struct flight_case {
        const char* name;
        std::vector<std::string> messages;
        std::uint8_t expected;
    };
    // Broken framing, such as a missing ServerHelloDone or a wrong first message, ends in
    // internal_error, while lengths that don't add up end in decode_error. In the leaf case the
    // message body is 7 bytes, the list 4 and its one certificate a single byte, so the lengths
    // agree and only the certificate is bad. The overlong list claims 9 bytes where none follow.
    const flight_case cases[] = {
        {"untouched ECDHE flight", ecdhe, accepted},
        {"untouched RSA flight", rsa, accepted},
        {"ECDHE without ServerKeyExchange", {hello, certificate, done}, desc::unexpected_message},
        {"RSA with a ServerKeyExchange", {rsa[0], rsa[1], key_exchange, rsa[2]}, desc::unexpected_message},
        {"ServerHelloDone not last", {hello, certificate, key_exchange, done, done}, desc::internal_error},
        {"no ServerHelloDone", {hello, certificate, key_exchange}, desc::internal_error},
        {"ServerHelloDone with a body",
         {hello, certificate, key_exchange, resized(done + "x")},
         desc::decode_error},
        {"first message not a ServerHello", {certificate, key_exchange, done}, desc::internal_error},
        {"ServerHello with a trailing byte",
         {resized(hello + "x"), certificate, key_exchange, done},
         desc::decode_error},
        {"empty certificate list",
         {hello, std::string("\x0B\x00\x00\x03\x00\x00\x00", 7), key_exchange, done},
         desc::bad_certificate},
        {"leaf that is no certificate",
         {hello, std::string("\x0B\x00\x00\x07\x00\x00\x04\x00\x00\x01\x05", 11), key_exchange, done},
         desc::bad_certificate},
        {"certificate list longer than the message",
         {hello, std::string("\x0B\x00\x00\x03\x00\x00\x09", 7), key_exchange, done},
         desc::decode_error},
        {"ServerKeyExchange with a trailing byte",
         {hello, certificate, resized(key_exchange + "x"), done},
         desc::decode_error},
        {"ServerKeyExchange on a curve not offered",
         {hello, certificate, other_curve, done},
         desc::illegal_parameter},
        {"ServerKeyExchange with explicit curve parameters",
         {hello, certificate, explicit_curve, done},
         desc::decode_error},
        {"ServerKeyExchange signed with a scheme not offered",
         {hello, certificate, other_scheme, done},
         desc::illegal_parameter},
        {"malformed CertificateRequest",
         {hello, certificate, key_exchange, std::string("\x0D\x00\x00\x01\x00", 5), done},
         desc::decode_error},
    };
    for (const flight_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flight = joined(c.messages);
        record_fuzz_seed("tls_client_fuzz", std::string(1, char(offer_support::offer_1_2)), flight);
        // Fresh for every case, because reading writes into the state, for example the server's
        // chain, and one case must not influence the next.
        client::handshake_state state;
        offer_support::prepare(state, offer_support::offer_1_2, false);
        // No client_random is set here. Reading can still accept the untouched flights, because
        // the signature that covers the randoms is not verified until the key exchange work runs.
        tls::security_parameters parameters;
        const tls::alert got = client::read_server_flight_1_2(
            state, parameters, offer_support::cut_flight(flight), tls::tls_1_2);
        EXPECT_EQ(got.description, c.expected);
    }
}

TEST(TlsClientHandshake12, KeyExchangeNeedsWhatItsSuiteUses) {
    client::handshake_state state;
    offer_support::prepare(state, offer_support::offer_1_2);
    tls::security_parameters parameters;
    client::key_exchange_input input;
    // Starts as true so that the false expected below must have been written by the call.
    bool needed = true;
    parameters.key_exchange = tls::key_exchange_algorithm::null;
    EXPECT_TRUE(client::make_key_exchange_input(state, parameters, tls::tls_1_2, input, needed).is_none());
    EXPECT_FALSE(needed);
    // No server flight has been read, so the state holds neither a server key nor a server share.
    // The suite needs one of them, hence needed is true although the call fails.
    for (const tls::key_exchange_algorithm kx :
         {tls::key_exchange_algorithm::rsa, tls::key_exchange_algorithm::dhe_rsa,
          tls::key_exchange_algorithm::ecdhe_ecdsa}) {
        parameters.key_exchange = kx;
        EXPECT_EQ(client::make_key_exchange_input(state, parameters, tls::tls_1_2, input, needed),
                  tls::alert::fatal(desc::handshake_failure));
        EXPECT_TRUE(needed);
    }
    // A completion without a work, or before it has ended.
    bool signing = true;
    EXPECT_EQ(
        client::generate_final_security_parameters_complete(state, parameters, tls::tls_1_2, 0, signing),
        tls::alert::fatal(desc::internal_error));
    EXPECT_FALSE(signing);
}

TEST(TlsClientHandshake12, NoCertificateVerifyWithoutASchemeTheKeyServes) {
    // The server asks for RSA signatures only and the client's key is on P-256: nothing valid can be
    // signed, so the client ends the handshake rather than send its certificate unproven.
    krel::posix::poll_pump pump;
    client::handshake_state state;
    offer_support::prepare(state, offer_support::offer_1_2, false);
    tls::signature_work_input input;
    input.kind = tls::signature_work_kind::certificate_verify;
    input.version = tls::tls_1_2;
    // The only scheme the peer accepts. A P-256 key can't make an RSA signature, so the work has
    // nothing to choose from.
    input.peer_schemes.push_back(tls::signature_scheme::rsa_pkcs1_sha256);
    state.signature = tls::launch_signature_work(id("p256").ours, std::move(input));
    // The work reaches its end even though it can't sign; the failure becomes visible only when
    // send_client_flight looks at the result.
    ASSERT_TRUE(pump.run_until([&] { return state.signature->done(); }, 20000));
    tls::security_parameters parameters;
    std::int32_t epoch = 0;
    EXPECT_EQ(client::send_client_flight(state, parameters, tls::tls_1_2, epoch),
              tls::alert::fatal(desc::handshake_failure));
    // The refusal must leave nothing behind: no Certificate waiting to be sent and the write epoch
    // still at 0.
    EXPECT_TRUE(state.outgoing_flight.empty());
    EXPECT_EQ(epoch, 0);
}

TEST(TlsClientHandshake12, ServerFinishedFlightShape) {
    client::handshake_state state;
    offer_support::prepare(state, offer_support::offer_1_2);
    tls::security_parameters parameters;
    parameters.prf = tls::prf_algorithm::sha256;
    // A fixed master secret of 48 bytes, the length TLS uses, lets the verify data be computed in
    // the last case, which must fail on the comparison and not for want of a secret.
    for (int i = 0; i < 48; ++i)
        parameters.master_secret.push_back(static_cast<unsigned char>(i));
    hs::flight_entry ccs;
    ccs.content_type = 20;
    ccs.bytes = krel::string(krel::array_const_ref<char>("\x01", 1));
    hs::flight_entry finished;
    // 0C announces 12 bytes of verify data, so 4 + 12 = 16. The literal is split because a hex
    // escape takes in every hex digit that follows, and "\x0C0123" would be read as one escape.
    finished.bytes = krel::string(krel::array_const_ref<char>("\x14\x00\x00\x0C"
                                                              "0123456789ab",
                                                              16));
    hs::flight_entry short_finished;
    // The header agrees with the 11 bytes that follow, 4 + 11 = 15, so what is refused is the size
    // of the verify data and not a broken message length.
    short_finished.bytes = krel::string(krel::array_const_ref<char>("\x14\x00\x00\x0B"
                                                                    "0123456789a",
                                                                    15));
    struct shape_case {
        const char* name;
        std::vector<const hs::flight_entry*> entries;
        std::uint8_t expected;
    };
    // The first four rows fail on the shape alone, which must be one ChangeCipherSpec followed by
    // one Finished. The last two have that shape and get as far as the Finished itself, first its
    // length and then its content.
    const shape_case cases[] = {
        {"Finished alone", {&finished}, desc::internal_error},
        {"two ChangeCipherSpecs", {&ccs, &ccs}, desc::internal_error},
        {"Finished first", {&finished, &ccs}, desc::internal_error},
        {"three records", {&ccs, &finished, &finished}, desc::internal_error},
        {"11 bytes of verify data", {&ccs, &short_finished}, desc::decode_error},
        {"wrong verify data", {&ccs, &finished}, desc::decrypt_error},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entries are copied into a new flight for every case, so the shared originals stay
        // unchanged for the next row.
        hs::flight flight;
        for (const hs::flight_entry* e : c.entries)
            flight.push(*e);
        EXPECT_EQ(client::handshake_server_finished_1_2(state, parameters, flight),
                  tls::alert::fatal(static_cast<desc::code>(c.expected)));
    }
}

} // namespace
