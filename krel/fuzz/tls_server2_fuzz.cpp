// libFuzzer target: what a client sends to the TLS server (server2) that waits for its ClientHello. The
// selector byte picks the transport (bit 0: DTLS), whether a client certificate is requested (bit 1) and
// whether DTLS-SRTP profiles are configured (bit 2); the rest is fed as network bytes (TLS, in two chunks
// split where the second byte says) or as one datagram (DTLS). The server either keeps waiting or ends in
// `error` with exactly one error entry of its own, and the owner receives no application data.
#include "fuzz_support.h"
#include "krel_message_pump.h"
#include "krel_pem.h"
#include "krel_protocol_tls_server2.h"

namespace tls = krel::protocol::tls;

namespace {

// A throw-away self-signed P-256 identity made for this target only.
constexpr char identity_pem[] = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASWgAwIBAgIUVSffqcOIZ2Zuzh0nA7FIrsuRPtcwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJZnV6ei50ZXN0MCAXDTI2MTIxODEyNTYzNFoYDzIxMjYxMTI0
MTI1NjM0WjAUMRIwEAYDVQQDDAlmdXp6LnRlc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQrM/q2s0gd88koqUafr11qAPDv3m/oxEknavW2Pxa8ZF2nIqnMXHW4
xlP2EMGSYs44LUHDqeYiDyFZjR4+XdxEo1MwUTAdBgNVHQ4EFgQUIqjFSC4xbk8f
hw2rKdp95bU25i8wHwYDVR0jBBgwFoAUIqjFSC4xbk8fhw2rKdp95bU25i8wDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiANNzuBG6JFkwsnVarY5Jka
OTfRRBjG40EX1fa4B8x5awIgaZM0DZzv4nUAcdIc1JxzLo+cinzu78CGkmK5HZb6
D+0=
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQghM8SaAE+anA302i8
d3U3X7QFdaTTbn8f+yJTe9S9AmGhRANCAAQrM/q2s0gd88koqUafr11qAPDv3m/o
xEknavW2Pxa8ZF2nIqnMXHW4xlP2EMGSYs44LUHDqeYiDyFZjR4+XdxE
-----END PRIVATE KEY-----
)";

krel::message_pump& pump() {
    static krel::message_pump p;
    return p;
}

const krel::shared_ptr<tls::private_certificate>& identity() {
    static const krel::shared_ptr<tls::private_certificate> certificate = [] {
        auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
        krel::public_key_cryptography::pem::decode(*data, krel::string_ref(identity_pem));
        auto c = krel::make_shared<tls::private_certificate>();
        c->load(data);
        return c;
    }();
    return certificate;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > fuzz::max_input)
        return -1;
    pump();
    FUZZ_CHECK(identity()->is_usable());
    const bool dtls = data[0] & 1;
    tls::server2 server(dtls ? tls::transport_type::dtls : tls::transport_type::tls);
    tls::chunk_pipe received, sent;
    received.on_data = krel::callback<void()>([] {});
    sent.on_data = krel::callback<void()>([] {});
    server.upper_output = &received;
    server.lower_output = &sent;
    tls::server2::options o;
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_3;
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B));
    o.groups.push_back(tls::named_group::secp256r1);
    o.groups.push_back(tls::named_group::mlkem768);
    o.hosts.push_back(tls::host_entry{krel::string("*"), identity()});
    o.request_client_certificate = (data[0] & 2) != 0;
    if (data[0] & 4)
        o.use_srtp.profiles.push_back({0x00, 0x01});
    server.start(std::move(o));
    FUZZ_CHECK(server.current_state() == tls::server2::state::waiting_for_client_hello);

    const krel::array_const_ref<char> input = fuzz::chars(data + 1, size - 1);
    if (dtls) {
        server.lower_input.push(krel::string(input));
        server.lower_input.notify();
    } else {
        const std::int32_t split = input.empty() ? 0 : static_cast<std::int32_t>(data[1] % input.size());
        server.lower_input.push(krel::string(input.sub(0, split)));
        server.lower_input.notify();
        server.lower_input.push(krel::string(input.sub(split)));
        server.lower_input.notify();
    }
    pump().run_until_idle();
    // No handshake can finish from one burst of client bytes, so no application data may have reached
    // the owner: whatever arrived before the keys is refused, never held for later.
    FUZZ_CHECK(received.empty());
    if (server.current_state() == tls::server2::state::error)
        FUZZ_CHECK(server.own_errors().size() == 1);
    else
        FUZZ_CHECK(server.own_errors().empty());
    return 0;
}
