// TLS and DTLS interoperability with the openssl programs: one table of cells, each a server set-up
// (version, groups, suites, certificate, client authentication, key update, DTLS-SRTP) and what the
// handshake must settle on. Every cell is run by OpenSSL's own client library, which proves the
// harness and the table, and by our client. A cell runs a handshake, compares keying material (the
// server prints its exporter output), sends 1 MiB each way (64 KiB over DTLS, which resends no lost
// datagrams) and exchanges close_notify; the server must then exit cleanly.
//
// Cells that cannot run on this machine carry the reason and are reported as skipped.

#include "tls_interop_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>

namespace krel_test::interop {
namespace {

// Application data sent each way. DTLS resends no application data, so its share stays well below
// what a loopback socket buffers.
constexpr std::size_t tls_data_bytes = 1 << 20;
constexpr std::size_t dtls_data_bytes = 64 << 10;
// The client's writes: several records each over TLS, one datagram each over DTLS.
constexpr std::size_t data_chunk = 1000;

enum class key_update {
    none,
    server,              // s_server "k": the server's write keys change
    server_and_requested // s_server "K": the client must answer with its own KeyUpdate
};

// One row of the matrix; what a row leaves out keeps the value given here.
struct cell {
    const char* name = nullptr;
    transport_kind transport = transport_kind::tls;
    const char* server_version = nullptr; // s_server version flag
    bool client_offers_1_3 = false; // the client offers TLS 1.2 and 1.3 (the server picks); else 1.2 only
    bool dtls_1_0 = false;          // both sides at DTLS 1.0 alone
    const char* server_groups = nullptr;
    // What the client offers, in order; its first gets the TLS 1.3 key share. In TLS 1.2 the list
    // must also hold the curve of an ECDSA certificate (P-256).
    const char* client_groups = nullptr;
    const char* ciphersuites = nullptr; // TLS 1.3 suites of both sides
    const char* cipher = nullptr;       // TLS 1.2 suites of both sides
    bool no_encrypt_then_mac = false;
    key_type certificate = key_type::ecdsa_p256;
    bool client_certificate = false;
    key_update update = key_update::none;
    // The server asks for a second ClientHello: a HelloRetryRequest (TLS 1.3) or, over DTLS, a
    // HelloVerifyRequest with a cookie.
    bool hello_retry = false;
    // What the handshake settles on (IANA codes).
    std::uint16_t suite = 0;
    std::uint16_t group = 0;
    // The suites and groups our client is given; TLS 1.3 suites derive from ECDHE AES-GCM suites.
    std::uint16_t offered_suite = 0;
    std::array<std::uint16_t, 2> offered_groups{};
    // Set for a cell that cannot run here: why.
    const char* skip = nullptr;
};

constexpr std::uint16_t p256 = 23, p384 = 24, p521 = 25, bp256 = 26, bp384 = 27, bp512 = 28;
constexpr std::uint16_t aes128gcm_1_3 = 0x1301, aes256gcm_1_3 = 0x1302;
constexpr std::uint16_t ecdsa_aes128gcm = 0xC02B, ecdsa_aes256gcm = 0xC02C, rsa_aes128gcm = 0xC02F,
                        rsa_aes256gcm = 0xC030, ecdsa_aes128_sha256 = 0xC023, rsa_aes128_sha256 = 0xC027;
constexpr std::uint16_t ecdsa_aes128_sha = 0xC009, rsa_aes256_sha = 0xC014;

constexpr const char* no_ml_kem = "Debian 12's OpenSSL 3.0 has no ML-KEM groups";
constexpr const char* no_tls13_brainpool =
    "Debian 12's OpenSSL 3.0 offers the brainpool groups in TLS 1.2 only";
constexpr const char* no_dtls13 = "Debian 12's OpenSSL 3.0 has no DTLS 1.3";
// s_client meets our own server in tls_interop_server_test.cpp, cell for cell.
constexpr const char* no_server = "s_client against our server runs in the tls_interop_server cells";

// The OpenSSL name of a suite, for s_server and the library client.
constexpr const char* openssl_name(std::uint16_t suite) {
    switch (suite) {
    case aes128gcm_1_3:
        return "TLS_AES_128_GCM_SHA256";
    case aes256gcm_1_3:
        return "TLS_AES_256_GCM_SHA384";
    case ecdsa_aes128gcm:
        return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case ecdsa_aes256gcm:
        return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case rsa_aes128gcm:
        return "ECDHE-RSA-AES128-GCM-SHA256";
    case rsa_aes256gcm:
        return "ECDHE-RSA-AES256-GCM-SHA384";
    case ecdsa_aes128_sha256:
        return "ECDHE-ECDSA-AES128-SHA256";
    case rsa_aes128_sha256:
        return "ECDHE-RSA-AES128-SHA256";
    // OpenSSL 3.0 keeps DTLS 1.0, and the SHA-1 signatures of its handshake, at security level 0 only.
    case ecdsa_aes128_sha:
        return "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0";
    case rsa_aes256_sha:
        return "ECDHE-RSA-AES256-SHA:@SECLEVEL=0";
    default:
        return nullptr;
    }
}

// The rows that run. Both sides are given the same groups, `groups` in OpenSSL's names and `offered` in
// IANA codes; the handshake settles on the first and on `suite`.
constexpr cell running(const char* name, const char* server_version, const char* groups,
                       std::array<std::uint16_t, 2> offered, std::uint16_t suite, key_type certificate) {
    cell c;
    c.name = name;
    c.server_version = server_version;
    c.server_groups = c.client_groups = groups;
    c.certificate = certificate;
    c.suite = suite;
    c.group = offered[0];
    c.offered_groups = offered;
    return c;
}

// Our client gets `offered_suite`, from which the TLS 1.3 suite derives.
constexpr cell tls13(const char* name, const char* groups, std::array<std::uint16_t, 2> offered,
                     std::uint16_t suite, key_type certificate, std::uint16_t offered_suite) {
    cell c = running(name, "-tls1_3", groups, offered, suite, certificate);
    c.client_offers_1_3 = true;
    c.ciphersuites = openssl_name(suite);
    c.offered_suite = offered_suite;
    return c;
}

// The client offers TLS 1.3 as well when `offers_1_3`, and the server settles on 1.2.
constexpr cell tls12(const char* name, const char* groups, std::array<std::uint16_t, 2> offered,
                     std::uint16_t suite, key_type certificate, bool offers_1_3) {
    cell c = running(name, "-tls1_2", groups, offered, suite, certificate);
    c.client_offers_1_3 = offers_1_3;
    c.cipher = openssl_name(suite);
    c.offered_suite = suite;
    return c;
}

constexpr cell dtls12(const char* name, const char* groups, std::array<std::uint16_t, 2> offered,
                      std::uint16_t suite, key_type certificate) {
    cell c = tls12(name, groups, offered, suite, certificate, false);
    c.transport = transport_kind::dtls;
    c.server_version = "-dtls1_2";
    return c;
}

// DTLS 1.0 (RFC 4347): TLS 1.1's records and PRF under DTLS framing, set on both sides on purpose.
constexpr cell dtls10(const char* name, std::uint16_t suite, key_type certificate) {
    cell c = dtls12(name, "P-256", {p256, 0}, suite, certificate);
    c.server_version = "-dtls1";
    c.dtls_1_0 = true;
    return c;
}

constexpr cell skipped(const char* name, transport_kind transport, const char* server_version,
                       const char* reason) {
    cell c;
    c.name = name;
    c.transport = transport;
    c.server_version = server_version;
    c.client_offers_1_3 = transport == transport_kind::tls;
    c.skip = reason;
    return c;
}

// Variations of a row.
constexpr cell with_client_certificate(cell c) {
    c.client_certificate = true;
    return c;
}
constexpr cell with_key_update(cell c, key_update update) {
    c.update = update;
    return c;
}
constexpr cell mac_then_encrypt(cell c) {
    c.no_encrypt_then_mac = true;
    return c;
}
// The client offers `client_groups` (`offered`), so the server asks for a second ClientHello; over DTLS
// the server asks for a cookie instead.
constexpr cell with_hello_retry(cell c, const char* client_groups = nullptr,
                                std::array<std::uint16_t, 2> offered = {}) {
    c.hello_retry = true;
    if (client_groups) {
        c.client_groups = client_groups;
        c.offered_groups = offered;
    }
    return c;
}

constexpr auto ecdsa = key_type::ecdsa_p256;
constexpr auto rsa = key_type::rsa_2048;

constexpr cell cells[] = {
    // TLS 1.3
    tls13("tls13_p256_aes128gcm_ecdsa", "P-256", {p256, 0}, aes128gcm_1_3, ecdsa, ecdsa_aes128gcm),
    tls13("tls13_p384_aes256gcm_rsa", "P-384", {p384, 0}, aes256gcm_1_3, rsa, rsa_aes256gcm),
    tls13("tls13_p521_aes128gcm_rsa", "P-521", {p521, 0}, aes128gcm_1_3, rsa, rsa_aes128gcm),
    with_hello_retry(
        tls13("tls13_hello_retry_p384", "P-384", {p384, 0}, aes128gcm_1_3, ecdsa, ecdsa_aes128gcm),
        "P-256:P-384", {p256, p384}),
    with_client_certificate(
        tls13("tls13_client_certificate", "P-256", {p256, 0}, aes128gcm_1_3, ecdsa, ecdsa_aes128gcm)),
    with_key_update(tls13("tls13_key_update", "P-256", {p256, 0}, aes128gcm_1_3, ecdsa, ecdsa_aes128gcm),
                    key_update::server),
    with_key_update(
        tls13("tls13_key_update_requested", "P-256", {p256, 0}, aes256gcm_1_3, rsa, rsa_aes256gcm),
        key_update::server_and_requested),
    skipped("tls13_brainpool", transport_kind::tls, "-tls1_3", no_tls13_brainpool),
    skipped("tls13_ml_kem", transport_kind::tls, "-tls1_3", no_ml_kem),
    // TLS 1.2; where the suites serve TLS 1.3 too the client offers both and the server settles on 1.2.
    tls12("tls12_p256_ecdsa_aes128gcm", "P-256", {p256, 0}, ecdsa_aes128gcm, ecdsa, true),
    tls12("tls12_p384_rsa_aes256gcm", "P-384", {p384, 0}, rsa_aes256gcm, rsa, true),
    tls12("tls12_p521_ecdsa_aes256gcm", "P-521:P-256", {p521, p256}, ecdsa_aes256gcm, ecdsa, true),
    tls12("tls12_brainpool256_ecdsa_aes128gcm", "brainpoolP256r1:P-256", {bp256, p256}, ecdsa_aes128gcm,
          ecdsa, false),
    tls12("tls12_brainpool384_rsa_aes256gcm", "brainpoolP384r1", {bp384, 0}, rsa_aes256gcm, rsa, false),
    tls12("tls12_brainpool512_ecdsa_aes128gcm", "brainpoolP512r1:P-256", {bp512, p256}, ecdsa_aes128gcm,
          ecdsa, false),
    tls12("tls12_rsa_cbc_sha256_encrypt_then_mac", "P-256", {p256, 0}, rsa_aes128_sha256, rsa, false),
    mac_then_encrypt(
        tls12("tls12_rsa_cbc_sha256_mac_then_encrypt", "P-256", {p256, 0}, rsa_aes128_sha256, rsa, false)),
    mac_then_encrypt(tls12("tls12_ecdsa_cbc_sha256_mac_then_encrypt", "P-384:P-256", {p384, p256},
                           ecdsa_aes128_sha256, ecdsa, false)),
    with_client_certificate(tls12("tls12_client_certificate", "P-256", {p256, 0}, rsa_aes128gcm, rsa, true)),
    skipped("tls12_server_certificate_request_from_s_client", transport_kind::tls, "-tls1_2", no_server),
    skipped("tls13_s_client", transport_kind::tls, "-tls1_3", no_server),
    // DTLS 1.2 with DTLS-SRTP keys from the exporter
    dtls12("dtls12_srtp_p256_ecdsa_aes128gcm", "P-256", {p256, 0}, ecdsa_aes128gcm, ecdsa),
    dtls12("dtls12_srtp_p384_rsa_aes256gcm", "P-384", {p384, 0}, rsa_aes256gcm, rsa),
    with_hello_retry(dtls12("dtls12_srtp_cookie_exchange", "P-256", {p256, 0}, ecdsa_aes128gcm, ecdsa)),
    // DTLS 1.0, when the minimum is lowered below the DTLS 1.2 default
    dtls10("dtls10_srtp_ecdsa_aes128_sha", ecdsa_aes128_sha, ecdsa),
    with_hello_retry(dtls10("dtls10_srtp_rsa_aes256_sha_cookie_exchange", rsa_aes256_sha, rsa)),
    skipped("dtls13_srtp", transport_kind::dtls, "-dtls1_3", no_dtls13),
    skipped("dtls12_srtp_both_ways", transport_kind::dtls, "-dtls1_2", no_server),
};

void PrintTo(const cell& c, std::ostream* out) {
    *out << c.name;
}

peer_options server_options(const cell& c) {
    peer_options o;
    o.transport = c.transport;
    o.version_flag = c.server_version;
    o.groups = c.server_groups;
    o.ciphersuites = c.ciphersuites;
    o.cipher = c.cipher;
    o.no_encrypt_then_mac = c.no_encrypt_then_mac;
    o.certificate = c.certificate;
    o.client_certificate = c.client_certificate;
    o.srtp = c.transport == transport_kind::dtls;
    o.dtls_cookie = c.transport == transport_kind::dtls && c.hello_retry;
    o.export_label = c.transport == transport_kind::dtls ? "EXTRACTOR-dtls_srtp" : "EXPORTER-interop-test";
    return o;
}

// The client side of a cell, over a connection to the server's port.
class client_under_test {
public:
    virtual ~client_under_test() = default;
    // Connects and completes the handshake, checking the server's certificate against the test CA and
    // the name "localhost"; an empty text on success, else what failed.
    virtual std::string handshake(const cell& c, const test_pki& pki, std::uint16_t port) = 0;
    virtual bool write(std::string_view bytes) = 0;
    // Appends received application data to `into` until it holds `size` bytes; false on failure.
    virtual bool read(std::string& into, std::size_t size) = 0;
    virtual std::optional<std::string> export_keying_material(const char* label, std::size_t size) = 0;
    virtual std::uint16_t negotiated_suite() = 0;
    virtual std::uint16_t negotiated_group() = 0;
    virtual int client_hellos_sent() = 0;
    // Whether the server's ServerHello accepted encrypt_then_mac.
    virtual bool encrypt_then_mac() = 0;
    // Sends close_notify and waits for the server's; false when it did not come.
    virtual bool close() = 0;
};

// Handshake, key check, data, close: the same steps for every client.
void run_cell(const cell& c, client_under_test& client) {
    const test_pki& pki = test_pki::shared();
    ASSERT_TRUE(pki.valid()) << pki.error();
    openssl_server server;
    ASSERT_TRUE(server.start(pki, server_options(c))) << server.error();

    const std::string failure = client.handshake(c, pki, server.port());
    ASSERT_EQ(failure, "") << server.process().output();
    const auto report = server.wait_for_handshake();
    ASSERT_TRUE(report) << server.process().output();
    EXPECT_EQ(client.negotiated_suite(), c.suite);
    EXPECT_EQ(client.negotiated_group(), c.group);
    if (c.hello_retry) {
        EXPECT_EQ(client.client_hellos_sent(), 2);
    }
    // Only the CBC suites use encrypt-then-MAC (RFC 7366); AEAD suites leave it out.
    const bool cbc = c.suite == ecdsa_aes128_sha256 || c.suite == rsa_aes128_sha256 ||
                     c.suite == ecdsa_aes128_sha || c.suite == rsa_aes256_sha;
    EXPECT_EQ(client.encrypt_then_mac(), cbc && !c.no_encrypt_then_mac);
    if (c.transport == transport_kind::dtls) {
        EXPECT_EQ(report_value(*report, "SRTP Extension negotiated, profile="), "SRTP_AES128_CM_SHA1_80");
    }
    const auto server_keys = printed_keying_material(*report);
    ASSERT_TRUE(server_keys) << *report;
    EXPECT_EQ(client.export_keying_material(server_options(c).export_label, exported_key_bytes), server_keys);

    if (c.update != key_update::none) {
        // New server write keys before any data, so both directions below run under updated keys.
        ASSERT_TRUE(server.send_line(c.update == key_update::server ? "k" : "K"));
        // s_server would take data that came with the command in one read as part of it, and drop it.
        ASSERT_TRUE(server.process().wait_for_input_read(10s));
    }
    const std::size_t size = c.transport == transport_kind::dtls ? dtls_data_bytes : tls_data_bytes;
    // Server to client: s_server sends what arrives on its standard input. A thread feeds it, since
    // the server stops reading its input while the client is not reading.
    const std::string down = data_payload(size, 1);
    std::thread feeder([&] { server.process().write_input(down); });
    std::string received;
    const bool read = client.read(received, down.size());
    feeder.join();
    ASSERT_TRUE(read) << "received " << received.size() << " bytes";
    EXPECT_TRUE(received == down) << "data from the server differs";
    // Client to server: s_server prints what it receives; its own buffered report of a key update
    // may be flushed in the middle of it.
    const std::string up = data_payload(size, 2);
    for (std::size_t at = 0; at < up.size(); at += data_chunk)
        ASSERT_TRUE(client.write(std::string_view(up).substr(at, data_chunk)));
    ASSERT_TRUE(server.process().wait_for_output(up.substr(up.size() - 200), 30s))
        << "the server did not get all data";
    std::string printed = server.process().output();
    for (const std::string_view line : {"KEY UPDATE\n", "SSL_do_handshake -> 1\n"}) {
        for (std::size_t at; (at = printed.find(line)) != std::string::npos;)
            printed.erase(at, line.size());
    }
    EXPECT_NE(printed.find(up), std::string::npos) << "data from the client differs";

    EXPECT_TRUE(client.close());
    EXPECT_EQ(server.process().wait_for_exit(10s), 0) << server.process().output();
    if (c.update != key_update::none) {
        EXPECT_NE(server.process().output().find("SSL_do_handshake -> 1"), std::string::npos)
            << "the server did not send its KeyUpdate";
    }
}

// ---------------------------------------------------------------------------------------------
// OpenSSL's own client library: proves the harness and the table before our client runs them.

struct ssl_ctx_deleter {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct ssl_deleter {
    void operator()(SSL* p) const { SSL_free(p); }
};

std::string openssl_errors() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        text += buffer;
        text += "; ";
    }
    return text;
}

int nid_of_group(std::uint16_t group) {
    switch (group) {
    case p256:
        return NID_X9_62_prime256v1;
    case p384:
        return NID_secp384r1;
    case p521:
        return NID_secp521r1;
    case bp256:
        return NID_brainpoolP256r1;
    case bp384:
        return NID_brainpoolP384r1;
    case bp512:
        return NID_brainpoolP512r1;
    default:
        return NID_undef;
    }
}

class library_client final : public client_under_test {
public:
    std::string handshake(const cell& c, const test_pki& pki, std::uint16_t port) override {
        const bool dtls = c.transport == transport_kind::dtls;
        _peek = std::make_unique<server_flight_peek>(c.transport);
        _ctx.reset(SSL_CTX_new(dtls ? DTLS_client_method() : TLS_client_method()));
        if (!_ctx)
            return "SSL_CTX_new: " + openssl_errors();
        SSL_CTX* ctx = _ctx.get();
        SSL_CTX_set_min_proto_version(ctx, c.dtls_1_0 ? DTLS1_VERSION
                                           : dtls     ? DTLS1_2_VERSION
                                                      : TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, c.dtls_1_0            ? DTLS1_VERSION
                                           : dtls                ? DTLS1_2_VERSION
                                           : c.client_offers_1_3 ? TLS1_3_VERSION
                                                                 : TLS1_2_VERSION);
        if ((c.client_groups && SSL_CTX_set1_groups_list(ctx, c.client_groups) != 1) ||
            (c.ciphersuites && SSL_CTX_set_ciphersuites(ctx, c.ciphersuites) != 1) ||
            (c.cipher && SSL_CTX_set_cipher_list(ctx, c.cipher) != 1))
            return "client options: " + openssl_errors();
        if (SSL_CTX_load_verify_locations(ctx, pki.ca_certificate_file().c_str(), nullptr) != 1)
            return "CA: " + openssl_errors();
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (c.client_certificate &&
            (SSL_CTX_use_certificate_file(ctx, pki.client_certificate_file().c_str(), SSL_FILETYPE_PEM) !=
                 1 ||
             SSL_CTX_use_PrivateKey_file(ctx, pki.client_key_file().c_str(), SSL_FILETYPE_PEM) != 1))
            return "client certificate: " + openssl_errors();
        if (dtls && SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") != 0)
            return "SRTP: " + openssl_errors();
        SSL_CTX_set_msg_callback(ctx, &library_client::watch_messages);

        _socket = dtls ? udp_connect(port) : tcp_connect(port);
        if (!_socket.valid())
            return "cannot connect";
        // Every wait is bounded: a peer that stops answering fails the cell instead of hanging it.
        timeval limit{10, 0};
        setsockopt(_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        _ssl.reset(SSL_new(ctx));
        SSL* ssl = _ssl.get();
        SSL_set_msg_callback_arg(ssl, this);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (dtls) {
            BIO* bio = BIO_new_dgram(_socket.get(), BIO_NOCLOSE);
            // The BIO sends to the peer it is given here, even over a connected socket.
            BIO_ADDR* peer = BIO_ADDR_new();
            const in_addr loopback{htonl(INADDR_LOOPBACK)};
            BIO_ADDR_rawmake(peer, AF_INET, &loopback, sizeof loopback, htons(port));
            BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
            BIO_ADDR_free(peer);
            SSL_set_bio(ssl, bio, bio);
        } else {
            SSL_set_fd(ssl, _socket.get());
        }
        const int r = SSL_connect(ssl);
        if (r != 1)
            return "handshake: SSL_get_error " + std::to_string(SSL_get_error(ssl, r)) + ", errno " +
                   std::to_string(errno) + "; " + openssl_errors();
        return {};
    }

    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const int n = SSL_write(_ssl.get(), bytes.data(),
                                    static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool read(std::string& into, std::size_t size) override {
        char buffer[16384];
        while (into.size() < size) {
            const int n = SSL_read(_ssl.get(), buffer, sizeof buffer);
            if (n <= 0)
                return false;
            into.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::optional<std::string> export_keying_material(const char* label, std::size_t size) override {
        std::string out(size, '\0');
        if (SSL_export_keying_material(_ssl.get(), reinterpret_cast<unsigned char*>(out.data()), size, label,
                                       std::strlen(label), nullptr, 0, 0) != 1)
            return std::nullopt;
        return out;
    }

    std::uint16_t negotiated_suite() override {
        const auto suite =
            static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(_ssl.get())));
        EXPECT_EQ(_peek->suite(), suite) << "the peek misread the ServerHello";
        return suite;
    }

    std::uint16_t negotiated_group() override {
        const int nid = SSL_get_negotiated_group(_ssl.get());
        std::uint16_t group = 0;
        for (std::uint16_t g : {p256, p384, p521, bp256, bp384, bp512})
            if (nid_of_group(g) == nid)
                group = g;
        EXPECT_EQ(_peek->group(), group) << "the peek misread the server's key exchange";
        return group;
    }

    int client_hellos_sent() override { return _client_hellos; }
    bool encrypt_then_mac() override { return _peek->encrypt_then_mac(); }

    bool close() override {
        SSL* ssl = _ssl.get();
        if (SSL_shutdown(ssl) < 0)
            return false;
        char buffer[256];
        for (;;) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                return SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        }
    }

private:
    // Counts the ClientHellos sent and shows the server's messages to the peek, whose reading of the
    // wire must then agree with what the library reports.
    static void watch_messages(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                               void* arg) {
        auto* self = static_cast<library_client*>(arg);
        if (content_type != SSL3_RT_HANDSHAKE || len == 0)
            return;
        const std::string_view message(static_cast<const char*>(buf), len);
        if (write_p == 1 && message[0] == SSL3_MT_CLIENT_HELLO)
            ++self->_client_hellos;
        else if (write_p == 0)
            self->_peek->received_message(message);
    }

    // _ssl uses _socket and _ctx: destroyed first.
    unique_fd _socket;
    std::unique_ptr<SSL_CTX, ssl_ctx_deleter> _ctx;
    std::unique_ptr<SSL, ssl_deleter> _ssl;
    int _client_hellos = 0;
    std::unique_ptr<server_flight_peek> _peek;
};

} // namespace
} // namespace krel_test::interop

// Our client runs the same cells (tests/tls_interop_our_client.h).
#if defined(KREL_INTEROP_OUR_CLIENT)
#include "tls_interop_our_client.h"
#endif

namespace krel_test::interop {
namespace {

class tls_interop : public ::testing::TestWithParam<cell> {};

TEST_P(tls_interop, openssl_library_client) {
    const cell& c = GetParam();
    if (c.skip)
        GTEST_SKIP() << c.skip;
    library_client client;
    run_cell(c, client);
}

TEST_P(tls_interop, our_client) {
    const cell& c = GetParam();
    if (c.skip)
        GTEST_SKIP() << c.skip;
#if defined(KREL_INTEROP_OUR_CLIENT)
    our_client client;
    run_cell(c, client);
#else
    GTEST_SKIP() << "our TLS client is not built yet";
#endif
}

INSTANTIATE_TEST_SUITE_P(cells, tls_interop, ::testing::ValuesIn(cells),
                         [](const ::testing::TestParamInfo<cell>& info) {
                             return std::string(info.param.name);
                         });

// The s_client side of the harness, for the cells that will face our server: it checks the server's
// chain and name, sends its input and prints what it receives.
TEST(tls_interop_harness, s_client_talks_to_s_server) {
    const test_pki& pki = test_pki::shared();
    ASSERT_TRUE(pki.valid()) << pki.error();
    peer_options options;
    options.reverse_echo = true;
    openssl_server server;
    ASSERT_TRUE(server.start(pki, options)) << server.error();
    openssl_client client;
    ASSERT_TRUE(client.start(pki, options, server.port())) << client.error();
    const auto report = client.wait_for_handshake();
    ASSERT_TRUE(report) << client.process().output();
    EXPECT_EQ(report_value(*report, "Verify return code:"), "0 (ok)");
    EXPECT_EQ(printed_keying_material(*report).value_or("").size(), exported_key_bytes);
    const std::string line = data_payload(600, 3);
    ASSERT_TRUE(client.process().write_input(line));
    EXPECT_TRUE(client.process().wait_for_output(reversed_lines(line), 10s)) << client.process().output();
    // The end of its input makes s_client close with close_notify; s_server answers and exits.
    client.process().close_input();
    EXPECT_EQ(client.process().wait_for_exit(10s), 0) << client.process().output();
    EXPECT_EQ(server.process().wait_for_exit(10s), 0) << server.process().output();
}

} // namespace
} // namespace krel_test::interop
