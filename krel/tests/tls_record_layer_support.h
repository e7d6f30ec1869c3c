#pragma once

// Record layers set up as a connection's owner would: an endpoint with its pipes and a testing
// dispatcher, pairs of client and server layers in a protected epoch, and single readers in the states
// the malformed-record table needs. Shared by the record layer tests and the record layer fuzz target,
// so that seeds recorded from the tests meet the same layers.

#include "krel_protocol_tls_record3.h"
#include "tls_record_test_keys.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tls_record_layer_support {

using bytes = std::vector<unsigned char>;
namespace tls = krel::protocol::tls;
namespace record3 = krel::protocol::tls::record3;
using tls_record_test_keys::key_block_parameters;

inline constexpr std::uint8_t ccs = 20, alert_type = 21, handshake = 22, app_data = 23;

inline krel::string to_string(const bytes& b) {
    return krel::string(
        krel::array_const_ref<char>(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())));
}
inline bytes to_bytes(const krel::string& s) {
    return bytes(reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline bytes pattern(std::size_t n, unsigned char start) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + 31 * i);
    return b;
}
// A handshake message with the TLS 4-byte header.
inline bytes message(std::uint8_t type, const bytes& body) {
    return cat({bytes{type, 0, static_cast<unsigned char>(body.size() >> 8),
                      static_cast<unsigned char>(body.size())},
                body});
}
inline bytes plain_tls_record(std::uint8_t type, tls::protocol_version v, const bytes& fragment) {
    return cat({bytes{type, v.major, v.minor, static_cast<unsigned char>(fragment.size() >> 8),
                      static_cast<unsigned char>(fragment.size())},
                fragment});
}
inline void fill_secret(tls::secret& s, const bytes& b) {
    s.clear();
    for (unsigned char c : b)
        s.push_back(c);
}

// One layer with the pipes its owner would give it; posted messages stay in a testing dispatcher
// until run_posted() runs the layer's deferred re-reads.
struct endpoint {
    explicit endpoint(tls::endpoint_role role, tls::transport_type transport)
        : dispatcher(krel::make_shared<krel::message::testing_dispatcher>()), owner(dispatcher),
          layer(role, transport, owner) {
        layer.upper_output = &received;
        layer.lower_output = &sent;
    }

    void send(std::int32_t epoch, std::uint8_t type, const bytes& fragment) {
        tls::record r;
        r.epoch = epoch;
        r.content_type = type;
        r.fragment = to_string(fragment);
        layer.upper_input.push(std::move(r));
        layer.upper_input.notify();
    }
    // Every chunk written to the network side so far, in order, taken out.
    std::vector<bytes> take_sent() {
        std::vector<bytes> out;
        while (!sent.empty())
            out.push_back(to_bytes(sent.pop()));
        return out;
    }
    void feed(const bytes& chunk) {
        layer.lower_input.push(to_string(chunk));
        layer.lower_input.notify();
        run_posted();
    }
    void run_posted() {
        while (ran < dispatcher->immediate().size()) {
            const auto& e = dispatcher->immediate()[ran++];
            if (e.source == &layer.reread_source)
                e.msg->run();
        }
    }
    std::vector<tls::record> take_received() {
        std::vector<tls::record> out;
        while (!received.empty())
            out.push_back(received.pop());
        return out;
    }
    std::uint8_t first_error() const {
        return layer.errors.empty() ? 255 : static_cast<std::uint8_t>(layer.errors[0].error.code());
    }

    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher;
    krel::message::source owner;
    record3::layer layer;
    tls::record_pipe received;
    tls::chunk_pipe sent;
    std::size_t ran = 0;
};

enum class protection { none, cbc_sha256, cbc_sha256_etm, gcm_1_2, rc4_sha, tls_1_3 };

struct protection_case {
    const char* name;
    protection kind;
};
inline const protection_case protections[] = {
    {"null", protection::none},
    {"AES_128_CBC_SHA256", protection::cbc_sha256},
    {"AES_128_CBC_SHA256_ETM", protection::cbc_sha256_etm},
    {"AES_128_GCM_TLS12", protection::gcm_1_2},
    {"RC4_128_SHA", protection::rc4_sha},
    {"AES_128_GCM_TLS13", protection::tls_1_3},
};

inline tls::security_parameters parameters_for(protection p) {
    switch (p) {
    case protection::cbc_sha256:
    case protection::cbc_sha256_etm:
        return key_block_parameters(tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha256,
                                    tls::prf_algorithm::sha256, p == protection::cbc_sha256_etm);
    case protection::gcm_1_2:
        return key_block_parameters(tls::bulk_cipher_algorithm::aes_128_gcm, tls::mac_algorithm::null,
                                    tls::prf_algorithm::sha256, false);
    case protection::rc4_sha:
        return key_block_parameters(tls::bulk_cipher_algorithm::rc4_128, tls::mac_algorithm::hmac_sha1,
                                    tls::prf_algorithm::legacy, false);
    case protection::tls_1_3:
        return tls_record_test_keys::traffic_parameters(0x21, 0x22);
    default:
        return key_block_parameters(tls::bulk_cipher_algorithm::null, tls::mac_algorithm::null,
                                    tls::prf_algorithm::sha256, false);
    }
}

// A client and a server that have agreed on the version and installed the keys of the protected
// epoch (1 for TLS 1.2 and DTLS 1.2, null protection included, as application data is only read after
// a change_cipher_spec; 3 for TLS 1.3 and DTLS 1.3).
struct connected_pair {
    connected_pair(tls::transport_type transport, protection p)
        : client(tls::endpoint_role::client, transport), server(tls::endpoint_role::server, transport) {
        const bool modern = p == protection::tls_1_3;
        const tls::protocol_version v = modern ? tls::tls_1_3 : tls::tls_1_2;
        for (endpoint* e : {&client, &server}) {
            e->layer.start(v, v);
            e->layer.set_record_version(v);
        }
        const auto parameters = parameters_for(p);
        if (modern) {
            for (endpoint* e : {&client, &server})
                for (int epoch = 1; epoch <= 3; ++epoch)
                    e->layer.install_keys(parameters);
            protected_epoch = 3;
        } else {
            client.layer.install_keys(parameters);
            server.layer.install_keys(parameters);
            protected_epoch = 1;
        }
    }
    endpoint client, server;
    std::int32_t protected_epoch = 0;
};

// A reader in a known state and the bytes it is given; the expected alert for TLS (DTLS drops the same
// records silently).
enum class reader_kind {
    fixed_1_2,    // version fixed at TLS 1.2, null protection
    open_max_1_2, // client before the ServerHello, versions TLS 1.0 to 1.2
    open_max_1_3, // client before the ServerHello, versions TLS 1.2 to 1.3
    gcm_1_2,      // TLS 1.2 AES-GCM, epoch 1
    tls_1_3,      // TLS 1.3 application epoch
};

struct reader_setup {
    reader_setup(reader_kind kind, tls::transport_type transport)
        : reader(tls::endpoint_role::client, transport), peer(tls::endpoint_role::server, transport) {
        switch (kind) {
        case reader_kind::fixed_1_2:
            for (endpoint* e : {&reader, &peer}) {
                e->layer.start(tls::tls_1_2, tls::tls_1_2);
                e->layer.set_record_version(tls::tls_1_2);
            }
            break;
        case reader_kind::open_max_1_2:
            reader.layer.start(tls::tls_1_0, tls::tls_1_2);
            peer.layer.start(tls::tls_1_2, tls::tls_1_2);
            break;
        case reader_kind::open_max_1_3:
            reader.layer.start(tls::tls_1_2, tls::tls_1_3);
            peer.layer.start(tls::tls_1_2, tls::tls_1_3);
            break;
        case reader_kind::gcm_1_2:
        case reader_kind::tls_1_3: {
            const protection p = kind == reader_kind::gcm_1_2 ? protection::gcm_1_2 : protection::tls_1_3;
            const tls::protocol_version v = kind == reader_kind::gcm_1_2 ? tls::tls_1_2 : tls::tls_1_3;
            for (endpoint* e : {&reader, &peer}) {
                e->layer.start(v, v);
                e->layer.set_record_version(v);
                for (int i = 0; i < (p == protection::tls_1_3 ? 3 : 1); ++i)
                    e->layer.install_keys(parameters_for(p));
            }
            const std::int32_t epoch = p == protection::tls_1_3 ? 3 : 1;
            // Both sides in the protected epoch, as after the handshake.
            for (endpoint* e : {&reader, &peer}) {
                e->layer.write_table.edge_epoch = epoch;
                e->layer.write_table.drop_old();
                e->layer.read_table.edge_epoch = epoch;
                e->layer.read_table.drop_old();
            }
            break;
        }
        }
    }
    endpoint reader, peer;
};

} // namespace tls_record_layer_support
