#pragma once

// The owner side of a TLS client in tests: the two pipes the client writes to, helpers to feed it and to
// take what it sent, a pump for the default message loop, and options for the usual cases.

#include "crypto_test_support.h"
#include "krel_certificate_store.h"
#include "krel_message_pump.h"
#include "krel_protocol_tls_client2.h"
#include "krel_x509_verification.h"
#include "tls_openssl_peer.h"

#include <functional>

namespace krel_test {

namespace tls = krel::protocol::tls;

inline krel::string string_of(const bytes& b) {
    return krel::string(
        krel::string_ref(reinterpret_cast<const char*>(b.data()), static_cast<std::int32_t>(b.size())));
}

inline bytes bytes_of(const krel::string& s) {
    return bytes(reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

// The test owner's side of a TLS client or server: `Owner` names the endpoint as endpoint() and keeps the
// pipes it points the endpoint's upper_output and lower_output at as `received` and `sent`.
template <class Owner> struct endpoint_owner {
    // Everything the endpoint sent since the last call, joined (TLS) or as datagrams (take_datagrams).
    bytes take_sent() { return take_joined(self().sent); }
    std::vector<bytes> take_datagrams() {
        std::vector<bytes> out;
        while (!self().sent.empty())
            out.push_back(bytes_of(self().sent.pop()));
        return out;
    }
    bytes take_received() { return take_joined(self().received); }
    void feed(const bytes& b) {
        if (b.empty())
            return;
        self().endpoint().lower_input.push(string_of(b));
        self().endpoint().lower_input.notify();
    }
    void end_input() {
        self().endpoint().lower_input.ended = true;
        self().endpoint().lower_input.notify();
    }
    void write(const bytes& b) {
        self().endpoint().upper_input.push(string_of(b));
        self().endpoint().upper_input.notify();
    }
    void close() {
        self().endpoint().upper_input.ended = true;
        self().endpoint().upper_input.notify();
    }
    // The error entries as text, for failure messages.
    std::string errors() const {
        krel::error_stack all;
        self().endpoint().append_errors(all);
        krel::string s;
        all.to_string(s);
        return std::string(s.data(), static_cast<std::size_t>(s.size()));
    }

private:
    Owner& self() { return static_cast<Owner&>(*this); }
    const Owner& self() const { return static_cast<const Owner&>(*this); }

    static bytes take_joined(tls::chunk_pipe& pipe) {
        bytes out;
        while (!pipe.empty()) {
            const bytes b = bytes_of(pipe.pop());
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
};

struct client_owner : endpoint_owner<client_owner> {
    explicit client_owner(tls::transport_type transport = tls::transport_type::tls) : client(transport) {
        client.upper_output = &received;
        client.lower_output = &sent;
        received.on_data = krel::callback<void()>([this] { ++received_notices; });
        sent.on_data = krel::callback<void()>([this] { ++sent_notices; });
    }

    tls::client2::state state() const { return client.current_state(); }

    tls::client2& endpoint() { return client; }
    const tls::client2& endpoint() const { return client; }

    tls::client2 client;
    tls::chunk_pipe received;
    tls::chunk_pipe sent;
    int received_notices = 0;
    int sent_notices = 0;
};

// Trust anchors made of one CA certificate.
inline krel::shared_ptr<const krel::public_key_cryptography::x509::trust_anchor_set>
anchors_of(const bytes& ca_der) {
    auto set = krel::make_shared<krel::public_key_cryptography::x509::trust_anchor_set>();
    EXPECT_TRUE(set->add_der(krel::der::cursor(ca_der.data(), static_cast<std::int32_t>(ca_der.size()))));
    return set;
}

// A store that holds the CA, so that a chain of the leaf alone reaches its anchor.
inline krel::shared_ptr<const krel::public_key_cryptography::certificate_store>
store_of(const bytes& ca_der) {
    auto store = krel::make_shared<krel::public_key_cryptography::certificate_store>();
    auto& list = store->get_or_add_list(krel::public_key_cryptography::certificate_store::kind_name(
        krel::public_key_cryptography::certificate_store::trusted_certificates));
    EXPECT_TRUE(list.add_der(krel::der::cursor(ca_der.data(), static_cast<std::int32_t>(ca_der.size()))));
    return store;
}

// TLS 1.3 only, AES-128-GCM, secp256r1, server name "localhost".
inline tls::client2::options tls13_options() {
    tls::client2::options o;
    o.min_version = tls::tls_1_3;
    o.max_version = tls::tls_1_3;
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B)); // ECDHE_ECDSA AES-128-GCM SHA-256
    o.groups.push_back(tls::named_group::secp256r1);
    tls::handshake::server_name name;
    name.host_name = "localhost";
    o.server_names.push_back(name);
    return o;
}

// What a test endpoint or OpenSSL peer sent, joined, and how it takes one datagram.
template <class Owner> bytes take_joined(endpoint_owner<Owner>& owner) {
    return owner.take_sent();
}
inline bytes take_joined(openssl_peer& peer) {
    return peer.take_output();
}
template <class Owner> void feed_datagram(endpoint_owner<Owner>& owner, const bytes& d) {
    owner.feed(d);
}
// OpenSSL reads a datagram as it steps.
inline void feed_datagram(openssl_peer& peer, const bytes& d) {
    peer.feed(d);
    peer.step();
}

// One direction of an exchange in memory: the datagrams one by one (DTLS) or the bytes joined (TLS) that
// `from` sent, fed to `to`. True when anything moved.
template <class From, class To> bool carry(From& from, To& to, bool dtls) {
    bool moved = false;
    if (dtls) {
        for (const bytes& d : from.take_datagrams()) {
            feed_datagram(to, d);
            moved = true;
        }
    } else {
        const bytes b = take_joined(from);
        if (!b.empty()) {
            to.feed(b);
            moved = true;
        }
    }
    return moved;
}

// Carries bytes between the client and the OpenSSL peer and pumps the loop until `done` holds.
inline bool drive(krel::message_pump& pump, client_owner& owner, openssl_peer& peer,
                  const std::function<bool()>& done, int max_rounds = 3000) {
    for (int i = 0; i < max_rounds && !done(); ++i) {
        const bool dtls = owner.client.transport_kind == tls::transport_type::dtls;
        bool moved = carry(owner, peer, dtls);
        peer.step();
        moved |= carry(peer, owner, dtls);
        pump.run_once(moved ? 0 : 2);
    }
    return done();
}

} // namespace krel_test
