// Our TLS server (krel::protocol::tls::server2) against the openssl s_client program over loopback:
// TLS 1.2 and 1.3 over TCP, DTLS 1.2 with use_srtp over UDP, with and without client certificates, and
// in TLS 1.2 the RSA, DHE and ECDHE key exchanges with AES-GCM and with AES-CBC, encrypt-then-MAC on and
// off. Each cell checks that s_client accepted our chain, that both sides print the same keying
// material, that the suite and the encrypt-then-MAC choice are the asked ones, that 1 MiB passes each
// way (64 KiB over DTLS, which resends no lost application data) and that the client's certificate
// reached the owner.

#include "openssl_machine_support.h"
#include "krel_message_pump.h"
#include "krel_pem.h"
#include "krel_protocol_tls_key_exporter.h"
#include "krel_protocol_tls_server2.h"
#include "tls_interop_support.h"
#include "tls_server2_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace krel_test::interop {
namespace {

namespace tls = krel::protocol::tls;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

krel::shared_ptr<tls::private_certificate> certificate_from_files(const std::string& cert, const std::string& key) {
    const std::string pem = file_text(cert) + file_text(key);
    auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    krel::public_key_cryptography::pem::decode(*data,
                                               krel::string_ref(pem.data(), static_cast<std::int32_t>(pem.size())));
    auto c = krel::make_shared<tls::private_certificate>();
    c->load(data);
    return c;
}

// A socket of ours on 127.0.0.1 with a port the system picked: listening (TCP) or bound (UDP).
unique_fd bound_socket(bool dtls, std::uint16_t& port) {
    unique_fd fd(::socket(AF_INET, dtls ? SOCK_DGRAM : SOCK_STREAM, 0));
    if (!fd.valid())
        return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (!dtls && ::listen(fd.get(), 1) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return {};
    port = ntohs(a.sin_port);
    return fd;
}

constexpr std::size_t tls_data_bytes = 1 << 20;
constexpr std::size_t dtls_data_bytes = 64 << 10;
// What s_client is given to send at a time: no more than one read of its standard input takes.
constexpr std::size_t client_write_bytes = 16 << 10;

struct server_cell {
    const char* name;
    transport_kind transport;
    const char* version_flag;
    key_type certificate;
    // The server's only suite (with the TLS 1.3 suite made from it where there is one).
    std::uint16_t suite;
    bool client_certificate;
    tls::protocol_version expected;
    // s_client's -cipher list; null: its default.
    const char* cipher = nullptr;
    // s_client -no_etm.
    bool no_encrypt_then_mac = false;
    // Whether the connection protects its records with encrypt-then-MAC (RFC 7366).
    bool encrypt_then_mac = false;
    // Suites with no TLS 1.3 counterpart need a server that stops at TLS 1.2.
    tls::protocol_version server_max = tls::tls_1_3;
    // Lowered below the TLS 1.2 default for the DTLS 1.0 cells.
    tls::protocol_version server_min = tls::tls_1_2;
};

class tls_interop_server : public ::testing::TestWithParam<server_cell> {};

// Our server over a socket: received bytes or datagrams go in, what it sends goes out, and the default
// loop turns, until `done` holds or ten seconds have passed.
class socket_owner {
public:
    socket_owner(tls::server2& server, bool dtls) : _server(server), _dtls(dtls) {
        server.upper_output = &application;
        server.lower_output = &network;
        application.on_data = krel::callback<void()>([] {});
        network.on_data = krel::callback<void()>([] {});
        server.state_message = krel::make_message([this] { on_state(); });
    }

    // TCP: accepts the one connection. UDP: waits for the first datagram and connects back to its sender.
    bool attach(unique_fd& bound) {
        pollfd p{bound.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return false;
        if (!_dtls) {
            _fd = unique_fd(::accept(bound.get(), nullptr, nullptr));
            return _fd.valid();
        }
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(bound.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0 || ::connect(bound.get(), reinterpret_cast<sockaddr*>(&from), length) != 0)
            return false;
        _fd = std::move(bound);
        feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        return true;
    }

    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            flush();
            pollfd p{_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                char buffer[65536];
                const ssize_t n = ::recv(_fd.get(), buffer, sizeof buffer, 0);
                if (n > 0) {
                    feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                } else if (n == 0 && !_dtls && !_server.lower_input.ended) {
                    _server.lower_input.ended = true;
                    _server.lower_input.notify();
                }
            }
            _pump.run_once(0);
        }
        flush();
        return done();
    }

    void write(std::string_view bytes) {
        _server.upper_input.push(krel::string(krel::string_ref(bytes.data(), static_cast<std::int32_t>(bytes.size()))));
        _server.upper_input.notify();
    }

    std::size_t received_size() const {
        std::size_t n = 0;
        for (const krel::string& chunk : application.entries)
            n += static_cast<std::size_t>(chunk.size());
        return n;
    }

    std::string received() {
        std::string out;
        for (const krel::string& chunk : application.entries)
            out.append(chunk.data(), static_cast<std::size_t>(chunk.size()));
        return out;
    }

    tls::chunk_pipe application;
    tls::chunk_pipe network;
    // What the owner saw when the client's Finished was verified: -1 without a Certificate message.
    std::int32_t client_chain_size = -1;

private:
    void on_state() {
        _server.state_message = krel::make_message([this] { on_state(); });
        if (_server.current_state() == tls::server2::state::received_client_finished) {
            const auto* chain = _server.peer_certificates();
            client_chain_size = chain ? chain->size() : -1;
            _server.complete_handshake();
        }
    }
    void feed(std::string_view bytes) {
        _server.lower_input.push(krel::string(krel::string_ref(bytes.data(), static_cast<std::int32_t>(bytes.size()))));
        _server.lower_input.notify();
    }
    void flush() {
        while (!network.empty()) {
            const krel::string chunk = network.pop();
            const std::string_view b(chunk.data(), static_cast<std::size_t>(chunk.size()));
            if (_dtls)
                (void)::send(_fd.get(), b.data(), b.size(), 0);
            else
                send_all(_fd.get(), b);
        }
    }

    tls::server2& _server;
    bool _dtls;
    unique_fd _fd;
    krel::message_pump _pump;
};

TEST_P(tls_interop_server, s_client_against_our_server) {
    const server_cell& c = GetParam();
    if (c.cipher && krel_test::needs_finite_field_dhe(c.cipher) && !krel_test::openssl_offers_dhe())
        GTEST_SKIP() << krel_test::no_openssl_dhe;
    const test_pki& pki = test_pki::shared();
    ASSERT_TRUE(pki.valid()) << pki.error();
    const bool dtls = c.transport == transport_kind::dtls;

    std::uint16_t port = 0;
    unique_fd bound = bound_socket(dtls, port);
    ASSERT_TRUE(bound.valid());

    tls::server2 server(dtls ? tls::transport_type::dtls : tls::transport_type::tls);
    socket_owner owner(server, dtls);
    tls::server2::options o;
    o.min_version = c.server_min;
    o.max_version = c.server_max;
    o.cipher_suites.push_back(tls::cipher_suite::from_code(c.suite));
    o.groups.push_back(tls::named_group::secp256r1);
    o.groups.push_back(tls::named_group::secp384r1);
    o.hosts.push_back(tls::host_entry{krel::string("localhost"),
                                      certificate_from_files(pki.server_certificate_file(c.certificate),
                                                             pki.server_key_file(c.certificate))});
    o.request_client_certificate = c.client_certificate;
    if (dtls)
        o.use_srtp.profiles.push_back({0x00, 0x01});
    server.start(std::move(o));
    ASSERT_EQ(server.current_state(), tls::server2::state::waiting_for_client_hello);

    peer_options options;
    options.transport = c.transport;
    options.version_flag = c.version_flag;
    options.client_certificate = c.client_certificate;
    options.srtp = dtls;
    options.cipher = c.cipher;
    options.no_encrypt_then_mac = c.no_encrypt_then_mac;
    openssl_client client;
    ASSERT_TRUE(client.start(pki, options, port)) << client.error();
    ASSERT_TRUE(owner.attach(bound)) << client.process().output();
    ASSERT_TRUE(owner.run_until([&] {
        return server.current_state() == tls::server2::state::connected ||
               server.current_state() == tls::server2::state::error;
    }));
    krel::error_stack errors;
    server.append_errors(errors);
    krel::string error_text;
    errors.to_string(error_text);
    ASSERT_EQ(server.current_state(), tls::server2::state::connected)
        << std::string(error_text.data(), static_cast<std::size_t>(error_text.size())) << client.process().output();
    EXPECT_EQ(server.negotiated_version(), c.expected);
    if (c.client_certificate) {
        EXPECT_GE(owner.client_chain_size, 1);
    } else {
        EXPECT_EQ(owner.client_chain_size, -1);
    }

    std::optional<std::string> report;
    ASSERT_TRUE(owner.run_until([&] { return client.process().wait_for_output("Keying material: ", 0ms).has_value(); }))
        << client.process().output();
    report = client.wait_for_handshake();
    ASSERT_TRUE(report) << client.process().output();
    EXPECT_EQ(report_value(*report, "Verify return code:"), "0 (ok)");
    EXPECT_EQ(tls::server2_test_peer::parameters(server).encrypt_then_mac, c.encrypt_then_mac);
    if (c.cipher) {
        // The suite's name, without a security level that follows it in the list.
        const std::string_view list(c.cipher);
        EXPECT_EQ(report_value(*report, "Cipher is"), std::string(list.substr(0, list.find(':')))) << *report;
    }
    std::string ours(exported_key_bytes, '\0');
    tls::byte_span span(reinterpret_cast<unsigned char*>(ours.data()), static_cast<std::int32_t>(ours.size()));
    tls::key_exporter::export_keying_material(server.exporter(), {&span, 1},
                                              {options.export_label,
                                               static_cast<std::int32_t>(std::strlen(options.export_label))});
    EXPECT_EQ(printed_keying_material(*report).value_or(""), ours);
    if (dtls) {
        const auto srtp = server.negotiated_use_srtp();
        // The handshake context is gone once connected; the profile was checked on the wire by s_client.
        EXPECT_TRUE(srtp.profiles.empty());
        EXPECT_NE(report->find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos)
            << *report;
    }

    const std::size_t data_bytes = dtls ? dtls_data_bytes : tls_data_bytes;
    // Client to server: each piece once the server has everything before it, so that s_client never
    // waits on a full pipe while this thread waits on it.
    const std::string up = data_payload(data_bytes, 5);
    for (std::size_t at = 0; at < up.size(); at += client_write_bytes) {
        const std::size_t end = std::min(up.size(), at + client_write_bytes);
        ASSERT_TRUE(client.process().write_input(std::string_view(up).substr(at, end - at)));
        ASSERT_TRUE(owner.run_until([&] { return owner.received_size() >= end; }, 30s))
            << owner.received_size() << " of " << end << " bytes arrived";
    }
    EXPECT_TRUE(owner.received() == up) << "data from the client differs";
    // Server to client, in one write that the server cuts into records; s_client prints what arrives.
    const std::string down = data_payload(data_bytes, 6);
    const std::size_t printed_before = client.process().output().size();
    owner.write(down);
    ASSERT_TRUE(owner.run_until(
        [&] {
            return client.process()
                .wait_for_output(down.substr(down.size() - 200), 0ms, printed_before)
                .has_value();
        },
        30s))
        << client.process().output().size() - printed_before << " bytes printed";
    EXPECT_NE(client.process().output().find(down, printed_before), std::string::npos)
        << "data from the server differs";
    client.process().close_input();
    // Over TCP the close ends the application's input; a datagram transport has no end to report.
    if (!dtls) {
        EXPECT_TRUE(owner.run_until([&] { return owner.application.ended; }));
    }
}

const server_cell server_cells[] = {
    {"tls13_ecdsa", transport_kind::tls, "-tls1_3", key_type::ecdsa_p256, 0xC02B, false, tls::tls_1_3},
    {"tls13_client_certificate", transport_kind::tls, "-tls1_3", key_type::ecdsa_p256, 0xC02B, true,
     tls::tls_1_3},
    {"tls12_ecdsa", transport_kind::tls, "-tls1_2", key_type::ecdsa_p256, 0xC02B, false, tls::tls_1_2},
    {"tls12_rsa_client_certificate", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0xC02F, true,
     tls::tls_1_2},
    {"dtls12_srtp_client_certificate", transport_kind::dtls, "-dtls1_2", key_type::ecdsa_p256, 0xC02B, true,
     tls::tls_1_2},
    {"tls12_rsa_key_transport_gcm", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0x009C, false,
     tls::tls_1_2, "AES128-GCM-SHA256", false, false, tls::tls_1_2},
    {"tls12_rsa_key_transport_cbc_etm", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0x003C, false,
     tls::tls_1_2, "AES128-SHA256", false, true, tls::tls_1_2},
    {"tls12_rsa_key_transport_cbc_no_etm", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0x003C, false,
     tls::tls_1_2, "AES128-SHA256", true, false, tls::tls_1_2},
    {"tls12_dhe_rsa_gcm", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0x009E, false, tls::tls_1_2,
     "DHE-RSA-AES128-GCM-SHA256", false, false, tls::tls_1_2},
    {"tls12_dhe_rsa_cbc_etm_client_certificate", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0x0067,
     true, tls::tls_1_2, "DHE-RSA-AES128-SHA256", false, true, tls::tls_1_2},
    {"tls12_ecdhe_ecdsa_cbc_etm", transport_kind::tls, "-tls1_2", key_type::ecdsa_p256, 0xC023, false,
     tls::tls_1_2, "ECDHE-ECDSA-AES128-SHA256", false, true, tls::tls_1_2},
    {"tls12_ecdhe_rsa_cbc_no_etm", transport_kind::tls, "-tls1_2", key_type::rsa_2048, 0xC027, false,
     tls::tls_1_2, "ECDHE-RSA-AES128-SHA256", true, false, tls::tls_1_2},
    {"dtls12_ecdhe_ecdsa_cbc_etm", transport_kind::dtls, "-dtls1_2", key_type::ecdsa_p256, 0xC023, false,
     tls::tls_1_2, "ECDHE-ECDSA-AES128-SHA256", false, true, tls::tls_1_2},
    // s_client held at DTLS 1.0 reaches our server that goes up to DTLS 1.2 (OpenSSL 3.0 keeps DTLS 1.0
    // and its SHA-1 signatures at security level 0 only).
    {"dtls10_ecdhe_ecdsa_cbc", transport_kind::dtls, "-dtls1", key_type::ecdsa_p256, 0xC009, false,
     tls::dtls_1_0, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false, true, tls::tls_1_2, tls::dtls_1_0},
    {"dtls10_ecdhe_rsa_cbc_no_etm", transport_kind::dtls, "-dtls1", key_type::rsa_2048, 0xC013, false,
     tls::dtls_1_0, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", true, false, tls::tls_1_2, tls::dtls_1_0},
};

INSTANTIATE_TEST_SUITE_P(cells, tls_interop_server, ::testing::ValuesIn(server_cells),
                         [](const ::testing::TestParamInfo<server_cell>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace krel_test::interop
