#include "tls_openssl_peer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace krel_test {

namespace {

std::string pem_of_certificate(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string pem_of_key(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

bytes der_of_certificate(X509* c) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(c, &p);
    bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

EVP_PKEY* make_key(test_key key) {
    switch (key) {
    case test_key::rsa2048:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    case test_key::rsa1024:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    case test_key::ecdsa_p256:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case test_key::ecdsa_p384:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    }
    return nullptr;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_certificate(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial, bool ca, const std::string& host) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 30L * 86400);
    X509_set_pubkey(c, subject_key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c;
    add_extension(c, signer, NID_subject_key_identifier, "hash");
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(c, signer, NID_ext_key_usage, "serverAuth,clientAuth");
        const std::string san = "DNS:" + host;
        add_extension(c, signer, NID_subject_alt_name, san.c_str());
    }
    X509_sign(c, issuer_key, EVP_sha256());
    return c;
}

// The output side of the peer: every write is kept as one datagram.
struct output_sink {
    std::vector<bytes> writes;
};

int sink_write(BIO* b, const char* data, int n) {
    auto* sink = static_cast<output_sink*>(BIO_get_data(b));
    sink->writes.emplace_back(reinterpret_cast<const unsigned char*>(data),
                              reinterpret_cast<const unsigned char*>(data) + n);
    return n;
}

long sink_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return 1200;
    default:
        return 0;
    }
}

int sink_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* sink_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "krel test sink");
        BIO_meth_set_write(m, sink_write);
        BIO_meth_set_ctrl(m, sink_ctrl);
        BIO_meth_set_create(m, sink_create);
        return m;
    }();
    return method;
}

std::string openssl_errors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += "\n";
    }
    return out;
}

int peer_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int alpn_select(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void* arg) {
    auto* wire = static_cast<std::vector<unsigned char>*>(arg);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, wire->data(), static_cast<unsigned>(wire->size()), in,
                              in_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

test_identity make_test_identity(test_key key, const std::string& host) {
    test_identity out;
    EVP_PKEY* ca_key = make_key(test_key::ecdsa_p256);
    X509* ca = make_certificate(ca_key, "krel test CA", nullptr, ca_key, 1, true, host);
    EVP_PKEY* leaf_key = make_key(key);
    X509* leaf = make_certificate(leaf_key, host.c_str(), ca, ca_key, 2, false, host);
    out.ca_pem = pem_of_certificate(ca);
    out.ca_der = der_of_certificate(ca);
    out.cert_pem = pem_of_certificate(leaf);
    out.cert_der = der_of_certificate(leaf);
    out.key_pem = pem_of_key(leaf_key);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    return out;
}

openssl_peer::openssl_peer(const openssl_peer_options& o) {
    const SSL_METHOD* method = o.dtls ? (o.server ? DTLS_server_method() : DTLS_client_method())
                                      : (o.server ? TLS_server_method() : TLS_client_method());
    _ctx = SSL_CTX_new(method);
    SSL_CTX_set_min_proto_version(_ctx, o.min_version);
    SSL_CTX_set_max_proto_version(_ctx, o.max_version);
    SSL_CTX_set_options(_ctx, SSL_OP_NO_TICKET);
    if (o.no_compat)
        SSL_CTX_clear_options(_ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    if (!o.groups.empty())
        SSL_CTX_set1_groups_list(_ctx, o.groups.c_str());
    if (!o.ciphersuites.empty())
        SSL_CTX_set_ciphersuites(_ctx, o.ciphersuites.c_str());
    if (!o.cipher_list.empty())
        SSL_CTX_set_cipher_list(_ctx, o.cipher_list.c_str());
    if (o.dh_auto)
        SSL_CTX_set_dh_auto(_ctx, 1);
    if (!o.certificate_pem.empty()) {
        BIO* b = BIO_new_mem_buf(o.certificate_pem.data(), static_cast<int>(o.certificate_pem.size()));
        X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_certificate(_ctx, c);
        X509_free(c);
        b = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_PrivateKey(_ctx, k);
        EVP_PKEY_free(k);
    }
    if (o.request_client_certificate) {
        if (!o.client_ca_pem.empty()) {
            BIO* b = BIO_new_mem_buf(o.client_ca_pem.data(), static_cast<int>(o.client_ca_pem.size()));
            X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
            BIO_free(b);
            X509_STORE_add_cert(SSL_CTX_get_cert_store(_ctx), c);
            X509_free(c);
            SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
    }
    if (!o.alpn.empty()) {
        for (const std::string& p : o.alpn) {
            _alpn_wire.push_back(static_cast<unsigned char>(p.size()));
            _alpn_wire.insert(_alpn_wire.end(), p.begin(), p.end());
        }
        SSL_CTX_set_alpn_select_cb(_ctx, alpn_select, &_alpn_wire);
    }
    if (!o.srtp_profiles.empty())
        SSL_CTX_set_tlsext_use_srtp(_ctx, o.srtp_profiles.c_str());
    SSL_CTX_set_info_callback(_ctx, info_callback);
    _ssl = SSL_new(_ctx);
    SSL_set_ex_data(_ssl, peer_index(), this);
    _in = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(_in, -1);
    _out = BIO_new(sink_method());
    BIO_set_data(_out, new output_sink);
    SSL_set_bio(_ssl, _in, _out);
    if (o.dtls) {
        SSL_set_options(_ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(_ssl, 1200);
    }
    if (o.server)
        SSL_set_accept_state(_ssl);
    else
        SSL_set_connect_state(_ssl);
}

openssl_peer::~openssl_peer() {
    delete static_cast<output_sink*>(BIO_get_data(_out));
    BIO_set_data(_out, nullptr);
    SSL_free(_ssl);
    SSL_CTX_free(_ctx);
    ERR_clear_error();
}

void openssl_peer::info_callback(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT) {
        auto* self = static_cast<openssl_peer*>(SSL_get_ex_data(ssl, peer_index()));
        if (self)
            self->_alert_received = ret & 0xFF;
    }
}

void openssl_peer::feed(const bytes& in) {
    if (!in.empty())
        BIO_write(_in, in.data(), static_cast<int>(in.size()));
}

std::vector<bytes> openssl_peer::take_datagrams() {
    auto* sink = static_cast<output_sink*>(BIO_get_data(_out));
    std::vector<bytes> out;
    out.swap(sink->writes);
    return out;
}

bytes openssl_peer::take_output() {
    bytes out;
    for (const bytes& d : take_datagrams())
        out.insert(out.end(), d.begin(), d.end());
    return out;
}

bool openssl_peer::handshake_done() const {
    return SSL_is_init_finished(_ssl) == 1;
}

bool openssl_peer::step() {
    if (_failed)
        return false;
    if (!handshake_done()) {
        const int r = SSL_do_handshake(_ssl);
        if (r != 1) {
            const int e = SSL_get_error(_ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return true;
            _error = openssl_errors();
            _failed = true;
            return false;
        }
    }
    if (!_pending_write.empty()) {
        const int n = SSL_write(_ssl, _pending_write.data(), static_cast<int>(_pending_write.size()));
        if (n > 0)
            _pending_write.erase(_pending_write.begin(), _pending_write.begin() + n);
    }
    unsigned char buffer[16384];
    for (;;) {
        const int n = SSL_read(_ssl, buffer, sizeof buffer);
        if (n > 0) {
            _received.insert(_received.end(), buffer, buffer + n);
            continue;
        }
        const int e = SSL_get_error(_ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_ZERO_RETURN)
            return true;
        _error = openssl_errors();
        _failed = true;
        return false;
    }
}

void openssl_peer::write(const bytes& data) {
    _pending_write.insert(_pending_write.end(), data.begin(), data.end());
    if (handshake_done())
        step();
}

bytes openssl_peer::take_received() {
    bytes out;
    out.swap(_received);
    return out;
}

void openssl_peer::shutdown() {
    SSL_shutdown(_ssl);
}

bool openssl_peer::received_close_notify() const {
    return (SSL_get_shutdown(_ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void openssl_peer::key_update(bool request_peer) {
    SSL_key_update(_ssl, request_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
    // The KeyUpdate leaves with the next write; an empty write is not possible, so drive it directly.
    SSL_do_handshake(_ssl);
}

} // namespace krel_test
