#pragma once

// OpenSSL's TLS library as an in-process handshake peer over memory: each side writes what it sends into
// a byte buffer and the test carries the buffers across, so no socket, port or thread is involved. Also
// the test identities (a CA and a leaf certificate made at run time with OpenSSL, RSA or ECDSA).

#include "crypto_test_support.h"

#include <openssl/ssl.h>

#include <string>

namespace krel_test {

// A CA and a leaf it issued, PEM and DER. The leaf names `host` (DNS SAN), allows digitalSignature and
// keyEncipherment and the serverAuth and clientAuth purposes, and is valid from a day ago for 30 days.
struct test_identity {
    std::string ca_pem;
    bytes ca_der;
    std::string cert_pem;
    bytes cert_der;
    std::string key_pem;
    // Leaf and key in one PEM text.
    std::string chain_and_key_pem() const { return cert_pem + key_pem; }
};

enum class test_key { rsa2048, rsa1024, ecdsa_p256, ecdsa_p384 };

test_identity make_test_identity(test_key key, const std::string& host);

struct openssl_peer_options {
    bool server = true;
    bool dtls = false;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    // SSL_CTX_set1_groups_list form ("P-256:P-384"); empty: OpenSSL's default.
    std::string groups;
    // TLS 1.3 suites ("TLS_AES_128_GCM_SHA256"); empty: OpenSSL's default.
    std::string ciphersuites;
    // TLS 1.2 cipher list; empty: OpenSSL's default.
    std::string cipher_list;
    // The identity (server, or the client's certificate when set for a client).
    std::string certificate_pem;
    std::string key_pem;
    // Server: ask for a client certificate, verified against this CA (empty: accept any).
    bool request_client_certificate = false;
    std::string client_ca_pem;
    // Server: the ALPN protocols it accepts, in preference order.
    std::vector<std::string> alpn;
    // "SRTP_AES128_CM_SHA1_80" form; empty: no use_srtp.
    std::string srtp_profiles;
    // Disables the middlebox-compatibility change_cipher_spec records of TLS 1.3.
    bool no_compat = false;
    // Server: DHE parameters of OpenSSL's own choice (without them it serves no DHE suite).
    bool dh_auto = false;
};

class openssl_peer {
public:
    explicit openssl_peer(const openssl_peer_options& options);
    ~openssl_peer();
    openssl_peer(const openssl_peer&) = delete;
    openssl_peer& operator=(const openssl_peer&) = delete;

    // Bytes (TLS) or one datagram (DTLS) from the other side.
    void feed(const bytes& in);
    // What the peer sends: TLS bytes, or the datagrams joined (see take_datagrams).
    bytes take_output();
    std::vector<bytes> take_datagrams();

    // Advances the handshake, or reads application data once it is done. Returns false on a failure
    // (the SSL error queue is in last_error()).
    bool step();
    bool handshake_done() const;
    // Application data; queued until the handshake is done.
    void write(const bytes& data);
    // Everything read so far (step() reads).
    bytes take_received();
    // Sends close_notify.
    void shutdown();
    bool received_close_notify() const;
    // Sends a KeyUpdate; `request_peer` asks the other side to update too.
    void key_update(bool request_peer);
    // The description of the alert OpenSSL received last, or -1.
    int last_alert_received() const { return _alert_received; }
    const std::string& last_error() const { return _error; }

    SSL* ssl() const { return _ssl; }

private:
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    BIO* _in = nullptr;  // the other side's bytes, read by OpenSSL
    BIO* _out = nullptr; // what OpenSSL writes
    bytes _received;
    bytes _pending_write;
    std::string _error;
    std::vector<unsigned char> _alpn_wire;
    int _alert_received = -1;
    bool _failed = false;

    static void info_callback(const SSL* ssl, int where, int ret);
};

} // namespace krel_test
