// TLS sockets that the socket factory makes itself, against OpenSSL's library serving on 127.0.0.1 from
// a thread of the test: the factory's trust decision (and the alert that tells a refused server why),
// the TLS options that reach the socket (the socket's own before the factory's), and the client
// identity offered to a server that asks.
#include "krel_net_communicator2.h"

#include "net_loopback_test_support.h"
#include "tls_loopback_server.h"
#include "tls_openssl_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using krel::callback;
using krel::make_shared;
using krel::shared_ptr;
using krel::string;
using krel::network::address;
using krel::network::communicator2;
using krel::network::stream_protocol;
using krel::network::stream_socket_options;
using state = krel::network::socket::state;
namespace pkc = krel::public_key_cryptography;

// One TLS connection served by OpenSSL over a real socket: every byte it decrypts is sent back.
class tls_echo_server {
public:
    explicit tls_echo_server(krel_test::openssl_peer_options options)
        : _server(std::move(options), [](const krel_test::bytes& in) { return in; }) {}
    std::uint16_t port() const { return _server.port(); }
    bool handshake_done() const { return _server.handshake_done(); }
    int last_alert_received() const { return _server.last_alert_received(); }

private:
    krel_test::tls_loopback_server _server;
};

shared_ptr<pkc::guarded_certificate_store> trusting(const krel_test::test_identity& id) {
    return pkc::make_trusted_certificate_store(krel::array_const_ref<char>(id.ca_pem.data(), id.ca_pem.size()));
}

struct fixture {
    fixture() {
        communicator2::environment env;
        env.interface_detector = make_shared<loopback_test::no_detector>();
        factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
    }
    ~fixture() {
        factory.reset();
        loop.run_for(10);
    }

    // Connects a TLS socket to the server as "server.test" (at 127.0.0.1) and, once connected,
    // sends a line and waits for it to come back; the final state.
    state dial(std::uint16_t port, const stream_socket_options& options, std::string* echoed = nullptr) {
        const std::int32_t id = factory->create_socket(options);
        EXPECT_GE(id, 0);
        address remote;
        remote.host = string("server.test");
        remote.ipv4 = 0x7F000001;
        remote.port = port;
        int called = 0;
        EXPECT_TRUE(factory->connect(id, remote, callback<void(int)>([&](int) { ++called; })));
        loop.run_until([&] { return called > 0; });
        // The handshake runs after the TCP connection is up: wait for writing to work or the end.
        const unsigned char line[] = "ping\n";
        std::int32_t written = -1;
        loop.run_until([&] {
            if (factory->get_state(id) != state::connected)
                return true;
            written = factory->write(id, krel::array_const_ref<unsigned char>(line, 5));
            return written > 0;
        });
        std::string got;
        while (written > 0 && got.size() < 5 && loop.run_until([&] {
                   unsigned char buffer[16];
                   const std::int32_t n = factory->read(id, krel::array_ref<unsigned char>(buffer, sizeof buffer));
                   if (n > 0)
                       got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
                   return n > 0 || factory->get_state(id) != state::connected;
               })) {
            if (factory->get_state(id) != state::connected)
                break;
        }
        if (echoed)
            *echoed = got;
        const state s = factory->get_state(id);
        factory->close(id);
        return s;
    }

    loopback_test::test_loop loop;
    std::unique_ptr<communicator2> factory;
};

stream_socket_options tls() {
    stream_socket_options o;
    o.protocol = stream_protocol::tls;
    return o;
}

krel_test::openssl_peer_options serving(const krel_test::test_identity& id) {
    krel_test::openssl_peer_options o;
    o.certificate_pem = id.cert_pem;
    o.key_pem = id.key_pem;
    return o;
}

TEST(Communicator2Tls, TheFactoryMakesTlsSocketsThatTrustOnlyItsAnchorsForTheNameDialled) {
    const auto id = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    const auto elsewhere = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "other.test");
    struct row {
        const char* name;
        const krel_test::test_identity* served;
        bool store;
        bool connects;
        int alert; // what the server hears when refused (RFC 8446 section 6.2)
    };
    const row rows[] = {
        {"anchored in the store", &id, true, true, -1},
        {"certificate names another host", &elsewhere, true, false, 42},
        // No store: the system's CA bundle decides, and it does not know the test CA.
        {"no store", &id, false, false, 48},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fixture f;
        if (r.store)
            f.factory->set_certificate_store(r.served == &id ? trusting(id) : trusting(elsewhere));
        tls_echo_server server(serving(*r.served));
        std::string echoed;
        const state s = f.dial(server.port(), tls(), &echoed);
        EXPECT_EQ(s == state::connected && echoed == "ping\n", r.connects) << static_cast<int>(s) << " " << echoed;
        if (!r.connects) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (server.last_alert_received() != r.alert && std::chrono::steady_clock::now() < until)
                f.loop.run_for(10);
            EXPECT_EQ(server.last_alert_received(), r.alert);
        }
    }
}

TEST(Communicator2Tls, ASocketsOwnTlsOptionsComeBeforeTheFactorysAndSettingsReachOnlyNewSockets) {
    const auto id = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    auto only_1_3 = serving(id);
    only_1_3.min_version = TLS1_3_VERSION;
    krel::network::tls_options up_to_1_2;
    up_to_1_2.max_version = krel::protocol::tls::tls_1_2;

    fixture f;
    f.factory->set_certificate_store(trusting(id));
    {
        tls_echo_server server(only_1_3);
        EXPECT_EQ(f.dial(server.port(), tls()), state::connected);
    }
    {
        stream_socket_options own = tls();
        own.tls_options = make_shared<krel::network::tls_options>(up_to_1_2);
        tls_echo_server server(only_1_3);
        EXPECT_NE(f.dial(server.port(), own), state::connected);
    }
    f.factory->set_tls_options(up_to_1_2);
    EXPECT_EQ(f.factory->get_network_parameters().tls_options.max_version, krel::protocol::tls::tls_1_2);
    {
        tls_echo_server server(only_1_3);
        EXPECT_NE(f.dial(server.port(), tls()), state::connected);
    }
}

TEST(Communicator2Tls, ATrustedServerThatAsksGetsTheSocketsClientIdentity) {
    const auto id = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    const auto client = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "client.test");
    const auto stranger = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "client.test");
    // The server accepts a client without a certificate but fails one whose certificate it cannot
    // verify: a failure shows that the identity was sent.
    auto asking = serving(id);
    asking.request_client_certificate = true;
    asking.client_ca_pem = client.ca_pem;
    const auto identity_of = [](const krel_test::test_identity& who) {
        auto pem = make_shared<pkc::pem::binary_data>();
        const std::string text = who.chain_and_key_pem();
        pkc::pem::decode(*pem, krel::array_const_ref<char>(text.data(), text.size()));
        return shared_ptr<const pkc::pem::binary_data>(pem);
    };
    struct row {
        const char* name;
        shared_ptr<const pkc::pem::binary_data> identity;
        bool connects;
    };
    const row rows[] = {
        {"no identity", {}, true},
        {"identity the server verifies", identity_of(client), true},
        {"identity the server cannot verify", identity_of(stranger), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fixture f;
        f.factory->set_certificate_store(trusting(id));
        stream_socket_options o = tls();
        o.client_identity = r.identity;
        tls_echo_server server(asking);
        std::string echoed;
        const state s = f.dial(server.port(), o, &echoed);
        EXPECT_EQ(s == state::connected && echoed == "ping\n", r.connects);
    }
}

TEST(Communicator2Tls, AnOwnersVerifierJudgesInsteadOfTheBuiltInCheckOnTheFactorysThread) {
    const auto id = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        fixture f;
        // No store: the built-in check would refuse the test CA; the owner's verifier decides instead.
        int asked = 0;
        bool on_factory_thread = false;
        std::string dialled;
        const auto owner = std::this_thread::get_id();
        f.factory->set_certificate_verifier(callback<void(krel::network::certificate_async_operation)>(
            [&](krel::network::certificate_async_operation op) {
                ++asked;
                on_factory_thread = std::this_thread::get_id() == owner;
                dialled = std::string(op.get_info().endpoints.remote->host.data(),
                                      static_cast<std::size_t>(op.get_info().endpoints.remote->host.size()));
                if (accept)
                    op.complete(true, {});
                // Dropped without an answer: refused.
            }));
        tls_echo_server server(serving(id));
        std::string echoed;
        const state s = f.dial(server.port(), tls(), &echoed);
        EXPECT_EQ(s == state::connected && echoed == "ping\n", accept);
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(on_factory_thread);
        EXPECT_EQ(dialled, "server.test");
    }
}

} // namespace
