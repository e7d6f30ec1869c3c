// Both HTTP engines over the socket factory's TLS client against openssl s_server on 127.0.0.1 that
// answers with a body framed only by the close, then dies by SIGKILL part way: the connection ends
// with a FIN and no close_notify, which only TLS can tell from the end of the body.
#include "command_test_support.h"
#include "krel_certificate_store.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_client.h"
#include "net_loopback_test_support.h"
#include "tls_interop_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

namespace http = krel::network::http;
using krel_test::interop::openssl_server;
using krel_test::interop::peer_options;
using krel_test::interop::test_pki;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text(const krel::string& s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// Each round drives one exchange by hand: the server's input supplies the response, its output
// shows the request, and the message loop runs between the steps.
TEST(HttpsCut, ABodyUntilTheCloseIsRefusedWhenTheServerDiesWithoutCloseNotify) {
    const test_pki& pki = test_pki::shared();
    if (!pki.valid())
        GTEST_SKIP() << pki.error();
    const std::string ca = read_file(pki.ca_certificate_file());
    // At 30000 bytes the body is larger than the 16384 bytes one TLS record can carry, so it needs
    // at least two records.
    const std::string body = krel_test::interop::data_payload(30'000, 5);
    struct {
        const char* version_flag;
        krel_test::interop::key_type key;
    } versions[] = {
        {"-tls1_3", krel_test::interop::key_type::ecdsa_p256},
        {"-tls1_2", krel_test::interop::key_type::rsa_2048},
    };
    // Two versions, each with its own key type, times two engines give four rounds. A failed
    // ASSERT leaves the whole test, so later rounds do not run, while a failed EXPECT lets them go
    // on.
    for (const auto& v : versions) {
        for (const bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(v.version_flag) + (legacy ? ", legacy" : ", client2"));
            peer_options p;
            p.version_flag = v.version_flag;
            p.certificate = v.key;
            // The kill below ends the process, so every round needs a server of its own.
            openssl_server server;
            ASSERT_TRUE(server.start(pki, p)) << server.error();

            krel_test::temp_folder folder;
            krel_test::write_file(folder.path("hosts"), "127.0.0.1 localhost\n");
            loopback_test::test_loop loop;
            krel::network::communicator2::environment env;
            env.interface_detector = krel::make_shared<loopback_test::no_detector>();
            env.hosts_file_path = krel::string(folder.path("hosts").c_str());
            auto factory = std::make_unique<krel::network::communicator2>(std::move(env), loop.dispatcher());
            // The client has to accept the test CA, or the round would fail in the handshake and
            // never reach the cut.
            factory->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
                krel::array_const_ref<char>(ca.data(), static_cast<std::int32_t>(ca.size()))));
            {
                // This inner scope destroys the client, which was given a reference to the
                // factory, before the factory is reset.
                std::int64_t received = 0;
                http::client_options options;
                options.use_legacy = legacy;
                options.accept_compressed = false;
                options.on_download_progress =
                    krel::callback<void(std::int64_t, std::int64_t)>([&received](std::int64_t got, std::int64_t) {
                        received = got;
                    });
                http::client client(*factory, nullptr, options, "test ");
                http::request_body out;
                http::response_body in;
                bool done = false;
                const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
                ASSERT_TRUE(client.start("GET", std::string_view(url), {}, out, in,
                                         krel::callback<void(http::client&)>([&done](http::client&) { done = true; })));
                // The request line in the server's output proves that the handshake is over and
                // the request was decrypted before any response is written.
                ASSERT_TRUE(loop.run_until([&] { return server.process().output().find("GET / HTTP/1.1") !=
                                                        std::string::npos; },
                                           10000))
                    << server.process().output();
                // No length and no chunks: only the close ends this body.
                ASSERT_TRUE(server.process().write_input("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
                ASSERT_TRUE(server.process().wait_for_input_read(10s));
                ASSERT_TRUE(server.process().write_input(body));
                // Waiting for all 30000 bytes leaves the missing close_notify as the only thing
                // wrong with the response. Stopping on done as well makes an early end fail at the
                // next check instead of running into the timeout.
                ASSERT_TRUE(loop.run_until(
                    [&] { return done || received >= static_cast<std::int64_t>(body.size()); }, 10000));
                ASSERT_FALSE(done) << "the body ended before the server did";
                server.process().kill();

                // The callback sets done whatever the outcome, so the state and the errors must
                // tell a refusal from a success.
                ASSERT_TRUE(loop.run_until([&] { return done; }, 10000));
                EXPECT_EQ(client.state(), http::client_state::error);
                krel::error_stack e;
                client.append_errors(e);
                bool noted = false;
                // The note may sit at any depth of the stack, but its text must match exactly, so
                // rewording it in the library breaks this test.
                for (std::int32_t i = 0; i < e.size(); ++i)
                    noted = noted || text(e[i].note) == "Unexpected end of stream without TLS close_notify.";
                krel::string all;
                e.to_string(all);
                EXPECT_TRUE(noted) << text(all);
            }
            // The loop still turns after the factory is gone, so work left over from its teardown
            // can run before the loop itself is destroyed.
            factory.reset();
            loop.run_for(10);
        }
    }
}

} // namespace
