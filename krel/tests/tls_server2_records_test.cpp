// The records of the server's handshake: their values when made, what copies share and what moves take
// over, the cancellation and the wipes that destroying them performs, and the wire form of the pieces
// the server writes from them unchanged.

#include "crypto_test_support.h"
#include "free_observer_test_support.h"
#include "krel_message.h"
#include "krel_protocol_tls_server2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

using namespace krel_test;
namespace tls = krel::protocol::tls;
namespace hs = tls::handshake;
using server2 = tls::server2;

namespace {

std::string hex_of(const krel::string& s) {
    return to_hex(reinterpret_cast<const unsigned char*>(s.view().data()),
                  static_cast<std::size_t>(s.size()));
}

krel::string kstring(const bytes& b) {
    krel::string s;
    s.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(b.data()), std::int32_t(b.size())));
    return s;
}

bytes pattern(std::size_t n, unsigned char seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(seed + 7 * i);
    return b;
}

server2::options sample_options(const krel::shared_ptr<tls::private_certificate>& certificate) {
    server2::options o;
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_3;
    o.cipher_suites = {tls::cipher_suite::from_code(0x1301), tls::cipher_suite::from_code(0xC02F)};
    o.groups = {tls::named_group::secp256r1, tls::named_group::mlkem768};
    o.signature_schemes = {tls::signature_scheme::ecdsa_secp256r1_sha256,
                           tls::signature_scheme::rsa_pss_rsae_sha256};
    o.hosts.push_back(tls::host_entry{krel::string("sip.example"), certificate});
    return o;
}

// ---- handshake_context

class TlsServer2Context : public ::testing::Test {
protected:
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    krel::shared_ptr<tls::private_certificate> certificate = krel::make_shared<tls::private_certificate>();
};

TEST_F(TlsServer2Context, StartsEmptyOfItsTransport) {
    for (const tls::transport_type transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
        SCOPED_TRACE(static_cast<int>(transport));
        const server2::options given = sample_options(certificate);
        const server2::handshake_context context(transport, given, dispatcher);

        EXPECT_EQ(context.selected_group, tls::named_group{});
        EXPECT_EQ(context.chosen_suite, tls::cipher_suite::from_code(0x0000));
        EXPECT_EQ(context.message_sequence, 0u);
        EXPECT_EQ(context.early_application_data, 0u);
        EXPECT_EQ(context.transcript.transport, transport);
        EXPECT_TRUE(context.transcript.messages.empty());
        EXPECT_FALSE(context.private_certificate);
        EXPECT_FALSE(context.client_certificate);
        EXPECT_FALSE(context.client_key);
        EXPECT_FALSE(context.ephemeral_key_work);
        EXPECT_FALSE(context.certificate_verify_work);
        EXPECT_FALSE(context.key_exchange_work);
        EXPECT_FALSE(context.first_client_hello);
        EXPECT_FALSE(context.client_hello);
        EXPECT_FALSE(context.client_chain);

        // Both hellos: transport set, every other field zero or empty, a server_hello block.
        for (const hs::server_hello* hello : {&context.hello_retry_request, &context.server_hello}) {
            hs::server_hello expected;
            expected.transport = transport;
            EXPECT_EQ(*hello, expected);
            EXPECT_EQ(hello->extensions.kind, hs::extensions_kind::server_hello);
            EXPECT_EQ(hello->extensions, hs::extensions(hs::extensions_kind::server_hello));
        }
        EXPECT_EQ(context.encrypted_extensions.transport, transport);
        EXPECT_EQ(context.encrypted_extensions.block, hs::extensions(hs::extensions_kind::other));
    }
}

TEST_F(TlsServer2Context, KeepsItsOwnCopyOfTheOptions) {
    server2::options given = sample_options(certificate);
    const std::int32_t shared_before = certificate.use_count();
    {
        const server2::handshake_context context(tls::transport_type::tls, given, dispatcher);
        EXPECT_EQ(certificate.use_count(), shared_before + 1);

        // Changes to the caller's record after start do not reach the handshake.
        given.min_version = tls::tls_1_0;
        given.max_version = tls::tls_1_2;
        given.cipher_suites[0] = tls::cipher_suite::from_code(0x002F);
        given.groups.push_back(tls::named_group::secp384r1);
        given.signature_schemes.clear();
        given.hosts[0].host_name = krel::string("other.example");
        given.hosts[0].certificate = krel::make_shared<tls::private_certificate>();

        const server2::options& kept = context.options;
        const server2::options original = sample_options(certificate);
        EXPECT_EQ(kept.min_version, original.min_version);
        EXPECT_EQ(kept.max_version, original.max_version);
        EXPECT_EQ(kept.cipher_suites.view(), original.cipher_suites.view());
        EXPECT_EQ(kept.groups.view(), original.groups.view());
        EXPECT_EQ(kept.signature_schemes.view(), original.signature_schemes.view());
        ASSERT_EQ(kept.hosts.size(), 1);
        EXPECT_EQ(kept.hosts[0].host_name.view(), krel::string_ref("sip.example"));
        // The certificate is the caller's object, shared rather than duplicated.
        EXPECT_EQ(kept.hosts[0].certificate.get(), certificate.get());
    }
    // The caller's record let its share go above; the context's went with the context.
    EXPECT_EQ(certificate.use_count(), shared_before - 1);
}

TEST_F(TlsServer2Context, SharesTheDispatcherAndCancelsItsMessagesWhenDestroyed) {
    const std::int32_t before = dispatcher.use_count();
    auto context = krel::make_auto<server2::handshake_context>(tls::transport_type::dtls,
                                                               sample_options(certificate), dispatcher);
    EXPECT_EQ(dispatcher.use_count(), before + 1);
    EXPECT_EQ(context->message_source.get_dispatcher().get(), dispatcher.get());

    // Someone else's message on the same dispatcher stays.
    krel::message::source other(dispatcher);
    int runs = 0;
    context->message_source.post(krel::make_message([&runs] { ++runs; }));
    context->message_source.post_delayed(krel::make_message([&runs] { ++runs; }), std::int32_t(500));
    other.post(krel::make_message([&runs] { ++runs; }));
    ASSERT_EQ(dispatcher->immediate().size(), 2u);
    ASSERT_EQ(dispatcher->timed().size(), 1u);

    context.reset();
    EXPECT_EQ(dispatcher.use_count(), before + 1); // `other` holds its own share
    ASSERT_EQ(dispatcher->immediate().size(), 1u);
    EXPECT_EQ(dispatcher->immediate()[0].source, &other);
    EXPECT_TRUE(dispatcher->timed().empty());
    EXPECT_EQ(runs, 0);
}

TEST_F(TlsServer2Context, EncryptedExtensionsBodyIsWrittenEvenWhenEmpty) {
    // An EncryptedExtensions message always carries its extensions field; a block of another kind would
    // leave an empty body out and the client would refuse the message.
    const server2::handshake_context context(tls::transport_type::tls, sample_options(certificate),
                                             dispatcher);
    krel::string body;
    context.encrypted_extensions.write_body(body);
    EXPECT_EQ(hex_of(body), "0000");

    server2::encrypted_extensions fresh(tls::transport_type::dtls);
    EXPECT_EQ(fresh.transport, tls::transport_type::dtls);
    fresh.block.encrypt_then_mac = true; // any field: only the framing is under test
    krel::string with_one;
    fresh.write_body(with_one);
    EXPECT_EQ(hex_of(with_one), "000400160000");
}

// ---- HelloRetryRequest key share

TEST(TlsServer2Records, HelloRetryKeyShareIsTheGroupAlone) {
    struct {
        tls::named_group group;
        const char* extension_hex; // the key_share extension of the HelloRetryRequest's block
    } const cases[] = {
        {tls::named_group::secp256r1, "000600330002"
                                      "0017"},
        {tls::named_group::mlkem768, "000600330002"
                                     "0201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.group));
        const hs::key_share_entry entry = server2::hello_retry_key_share(c.group);
        EXPECT_EQ(entry.group, c.group);
        EXPECT_TRUE(entry.key_exchange.empty());

        hs::extensions block(hs::extensions_kind::hello_retry_request);
        block.key_share.present = true;
        block.key_share.entries.push_back(entry);
        krel::string out;
        hs::write(block, tls::transport_type::tls, out);
        EXPECT_EQ(hex_of(out), c.extension_hex);
    }
}

// ---- ephemeral_private_key

TEST(TlsServer2Records, EphemeralPrivateKeyStartsEmpty) {
    const server2::ephemeral_private_key key;
    EXPECT_TRUE(key.dh_p.empty());
    EXPECT_TRUE(key.dh_g.empty());
    EXPECT_TRUE(key.dh_Ys.empty());
    EXPECT_TRUE(key.private_value.is_locked());
    EXPECT_TRUE(key.private_value.stored_bytes_for_test().empty());
    EXPECT_EQ(key.ec_key.parameters.curve,
              krel::public_key_cryptography::ecc::named_curve::explicit_parameters);
    EXPECT_EQ(static_cast<int>(key.ec_key.parameters.curve), 0);
    EXPECT_TRUE(key.ec_key.public_key.empty());
    EXPECT_TRUE(key.ec_key.private_key.stored_bytes_for_test().empty());
    EXPECT_TRUE(key.message.empty());

    // Each record's private value is enciphered under a key of its own.
    const server2::ephemeral_private_key other;
    unsigned char a[16], b[16];
    key.private_value.cipher_key_for_test(a);
    other.private_value.cipher_key_for_test(b);
    EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
}

TEST(TlsServer2Records, EphemeralPrivateKeyIsDeliveredByMove) {
    // The work item fills the record on its thread and hands it over through the work's result.
    server2::ephemeral_private_key made;
    const bytes p = pattern(64, 0x11), g = {0x02}, ys = pattern(64, 0x33), x = pattern(32, 0x44);
    made.dh_p.assign(view(p));
    made.dh_g.assign(view(g));
    made.dh_Ys.assign(view(ys));
    made.private_value.assign(view(x));
    made.message.append(view(pattern(20, 0x0C)));

    krel::optional<server2::ephemeral_private_key> delivered;
    delivered.emplace(std::move(made));
    EXPECT_EQ(delivered->dh_p.view(), view(p));
    EXPECT_EQ(delivered->dh_g.view(), view(g));
    EXPECT_EQ(delivered->dh_Ys.view(), view(ys));
    EXPECT_EQ(delivered->message.view(), view(pattern(20, 0x0C)));
    {
        krel::protected_buffer::scoped_unlock plain(delivered->private_value);
        EXPECT_EQ(plain.bytes().view(), view(x));
    }
    EXPECT_TRUE(made.dh_p.empty());
    EXPECT_TRUE(made.message.empty());
}

// ---- signing_input

TEST(TlsServer2Records, SigningInputCopySharesTheCertificate) {
    auto certificate = krel::make_shared<tls::private_certificate>();
    server2::signing_input input;
    const bytes client_random = pattern(32, 0xC1), server_random = pattern(32, 0x5E);
    std::copy(client_random.begin(), client_random.end(), input.client_random);
    std::copy(server_random.begin(), server_random.end(), input.server_random);
    input.certificate = certificate;
    input.peer_schemes = {tls::signature_scheme::rsa_pss_rsae_sha256,
                          tls::signature_scheme::ecdsa_secp256r1_sha256};
    ASSERT_EQ(certificate.use_count(), 2);
    {
        server2::signing_input copy = input;
        EXPECT_EQ(bytes(copy.client_random, copy.client_random + 32), client_random);
        EXPECT_EQ(bytes(copy.server_random, copy.server_random + 32), server_random);
        EXPECT_EQ(copy.certificate.get(), certificate.get());
        EXPECT_EQ(certificate.use_count(), 3);
        EXPECT_EQ(copy.peer_schemes.view(), input.peer_schemes.view());
        EXPECT_NE(copy.peer_schemes.data(), input.peer_schemes.data());

        // The copy is the work's own: changing it leaves the server's input alone.
        copy.client_random[0] ^= 0xFF;
        copy.peer_schemes[0] = tls::signature_scheme::mldsa65;
        EXPECT_EQ(input.client_random[0], client_random[0]);
        EXPECT_EQ(input.peer_schemes[0], tls::signature_scheme::rsa_pss_rsae_sha256);
    }
    EXPECT_EQ(certificate.use_count(), 2);
}

// ---- key_share_work_input

tls::security_parameters sample_parameters() {
    tls::security_parameters p;
    p.transport = tls::transport_type::dtls;
    p.key_exchange = tls::key_exchange_algorithm::none;
    p.bulk_cipher = tls::bulk_cipher_algorithm::aes_256_gcm;
    p.mac = tls::mac_algorithm::null;
    p.prf = tls::prf_algorithm::sha384;
    p.hkdf = tls::hkdf_algorithm::sha384;
    p.compression_method = 0;
    p.encrypt_then_mac = true;
    p.client_random = krel::array<unsigned char, 32>(view(pattern(32, 0x01)));
    p.server_random = krel::array<unsigned char, 32>(view(pattern(32, 0x02)));
    p.master_secret = krel::array<unsigned char, 48>(view(pattern(48, 0x03)));
    for (int i = 0; i < 9; ++i)
        p.secrets[i] = tls::secret(view(pattern(32 + i, static_cast<unsigned char>(0x10 * i))));
    return p;
}

void expect_same_parameters(const tls::security_parameters& a, const tls::security_parameters& b) {
    EXPECT_EQ(a.transport, b.transport);
    EXPECT_EQ(a.key_exchange, b.key_exchange);
    EXPECT_EQ(a.bulk_cipher, b.bulk_cipher);
    EXPECT_EQ(a.mac, b.mac);
    EXPECT_EQ(a.prf, b.prf);
    EXPECT_EQ(a.hkdf, b.hkdf);
    EXPECT_EQ(a.compression_method, b.compression_method);
    EXPECT_EQ(a.encrypt_then_mac, b.encrypt_then_mac);
    EXPECT_EQ(a.client_random.view(), b.client_random.view());
    EXPECT_EQ(a.server_random.view(), b.server_random.view());
    EXPECT_EQ(a.master_secret.view(), b.master_secret.view());
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.secrets[i].view(), b.secrets[i].view());
    }
}

TEST(TlsServer2Records, KeyShareWorkInputMoveTakesTheClientShareOver) {
    enum class how { construct, assign };
    for (const how way : {how::construct, how::assign}) {
        SCOPED_TRACE(way == how::construct ? "move construction" : "move assignment");
        server2::key_share_work_input source;
        source.parameters = sample_parameters();
        source.client_share.group = tls::named_group::secp384r1;
        const bytes point = pattern(97, 0x04);
        source.client_share.key_exchange = kstring(point);
        const char* taken_block = source.client_share.key_exchange.data();

        krel::optional<server2::key_share_work_input> moved;
        if (way == how::construct) {
            moved.emplace(std::move(source));
        } else {
            moved.emplace();
            moved->client_share.key_exchange = kstring(pattern(10, 0xEE)); // replaced by the assignment
            *moved = std::move(source);
        }
        const server2::key_share_work_input& target = *moved;

        expect_same_parameters(target.parameters, sample_parameters());
        EXPECT_EQ(target.client_share.group, tls::named_group::secp384r1);
        EXPECT_EQ(target.client_share.key_exchange.view(), kstring(point).view());
        // The bytes themselves change hands; no second copy of them is made.
        EXPECT_EQ(target.client_share.key_exchange.data(), taken_block);

        // The source keeps its parameters and its group; only the key_exchange has gone.
        expect_same_parameters(source.parameters, sample_parameters());
        EXPECT_EQ(source.client_share.group, tls::named_group::secp384r1);
        EXPECT_TRUE(source.client_share.key_exchange.empty());
    }
}

// ---- Deleting an owned ClientHello

hs::client_hello filled_client_hello(const bytes& random, const bytes& session_id) {
    hs::client_hello hello;
    hello.transport = tls::transport_type::tls;
    hello.legacy_version = tls::tls_1_2;
    std::copy(random.begin(), random.end(), hello.random);
    hello.session_id = hs::session_id(view(session_id));
    hello.cookie = kstring(pattern(24, 0x70));
    hello.cipher_suites = {tls::cipher_suite::from_code(0x1301), tls::cipher_suite::from_code(0xC02F)};
    hello.compression_methods = {0};
    hello.extensions.supported_groups = {tls::named_group::secp256r1};
    hello.extensions.key_share.present = true;
    hello.extensions.key_share.entries.push_back(
        hs::key_share_entry{tls::named_group::secp256r1, kstring(pattern(65, 0x04))});
    return hello;
}

class TlsServer2ClientHelloWipe : public free_observer::fixture {};

TEST_F(TlsServer2ClientHelloWipe, DeletingLeavesNeitherRandomNorSessionId) {
    const bytes random = pattern(32, 0xA5);
    const bytes session_id = pattern(32, 0x5A);

    // The deleter's zeroing and the destructor, run in storage of our own: what delete leaves in the
    // block it hands back.
    alignas(hs::client_hello) unsigned char storage[sizeof(hs::client_hello)] = {};
    auto* hello = new (storage) hs::client_hello(filled_client_hello(random, session_id));
    ASSERT_TRUE(std::search(std::begin(storage), std::end(storage), random.begin(), random.end()) !=
                std::end(storage));
    freed.clear();
    server2::client_hello_deleter::wipe(*hello);
    hello->~client_hello();
    EXPECT_TRUE(std::search(std::begin(storage), std::end(storage), random.begin(), random.end()) ==
                std::end(storage));
    // Any 8 bytes of the session id would betray it.
    EXPECT_TRUE(std::search(std::begin(storage), std::end(storage), session_id.begin(),
                            session_id.begin() + 8) == std::end(storage));

    // Every list the record owned was wiped before it was freed.
    ASSERT_FALSE(freed.empty());
    for (const auto& block : freed)
        EXPECT_TRUE(block.all_zero) << block.bytes << " bytes";
}

TEST_F(TlsServer2ClientHelloWipe, OwnedClientHelloMovesAndIsWipedWhenDropped) {
    // A HelloRetryRequest moves the current ClientHello to the first-ClientHello member; the record is
    // not copied, so no unwiped duplicate of its lists is left behind.
    server2::owned_client_hello current(
        new hs::client_hello(filled_client_hello(pattern(32, 1), pattern(16, 2))));
    const hs::client_hello* record = current.get();
    server2::owned_client_hello first = std::move(current);
    EXPECT_FALSE(current);
    EXPECT_EQ(first.get(), record);
    EXPECT_EQ(first->cookie.view(), kstring(pattern(24, 0x70)).view());
    freed.clear();
    first.reset();
    // The cookie, the two lists and the extension block's arrays and key share bytes.
    EXPECT_GE(freed.size(), 5u);
    for (const auto& block : freed)
        EXPECT_TRUE(block.all_zero) << block.bytes << " bytes";
}

} // namespace
