// libFuzzer target: what a server sends to the TLS client (client2) that has just sent its first ClientHello.
// The selector byte picks the transport (bit 0: DTLS) and the version range (bit 1: TLS 1.2 to 1.3, else TLS
// 1.3 only); the rest is fed as network bytes (TLS, in two chunks split where the second byte says) or as
// one datagram (DTLS). The client either keeps waiting or ends in `error` with exactly one error entry of
// its own, and it never sends more than its ClientHello and one alert.
#include "fuzz_support.h"
#include "krel_message_pump.h"
#include "krel_protocol_tls_client2.h"
#include "tls_client2_test_peer.h"

#include <memory>

namespace tls = krel::protocol::tls;

namespace {

krel::message_pump& pump() {
    static krel::message_pump p;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > fuzz::max_input)
        return -1;
    pump();
    const bool dtls = data[0] & 1;
    tls::client2 client(dtls ? tls::transport_type::dtls : tls::transport_type::tls);
    tls::chunk_pipe received, sent;
    received.on_data = krel::callback<void()>([] {});
    sent.on_data = krel::callback<void()>([] {});
    client.upper_output = &received;
    client.lower_output = &sent;
    tls::client2::options o;
    o.min_version = (data[0] & 2) ? tls::tls_1_2 : tls::tls_1_3;
    o.max_version = tls::tls_1_3;
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B));
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02F));
    o.groups.push_back(tls::named_group::secp256r1);
    o.server_certificate_check = tls::client2::certificate_check::none;
    client.start(std::move(o));
    FUZZ_CHECK(client.current_state() == tls::client2::state::waiting_for_server_hello_done);
    const std::int32_t hello_chunks = sent.size();
    sent.entries.clear();

    const krel::array_const_ref<char> input = fuzz::chars(data + 1, size - 1);
    if (dtls) {
        client.lower_input.push(krel::string(input));
        client.lower_input.notify();
    } else {
        const std::int32_t split = input.empty() ? 0 : static_cast<std::int32_t>(data[1] % input.size());
        client.lower_input.push(krel::string(input.sub(0, split)));
        client.lower_input.notify();
        client.lower_input.push(krel::string(input.sub(split)));
        client.lower_input.notify();
    }
    pump().run_until_idle();
    if (client.current_state() == tls::client2::state::error)
        FUZZ_CHECK(tls::client2_test_peer::errors(client).size() == 1);
    else
        FUZZ_CHECK(tls::client2_test_peer::errors(client).empty());
    FUZZ_CHECK(sent.size() <= hello_chunks + 2);
    return 0;
}
