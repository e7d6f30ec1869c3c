// libFuzzer target: the TLS client's reading of the server's first flight against its offer. A selector
// byte names the offer (tls_client_offer_support.h); the flight's handshake messages follow.
//
// Whatever the flight, the reader answers with an alert or accepts; an accepted flight has a ServerHello
// whose suite and compression the offer held and which the checks pass again, and every message of it was
// recorded in the transcript. A HelloVerifyRequest that is accepted leaves a cookie of at most 255 bytes
// and an empty transcript.
#include "fuzz_support.h"
#include "krel_protocol_tls_client_checks.h"
#include "krel_protocol_tls_client_handshake_1_2.h"
#include "tls_client_offer_support.h"

namespace {

namespace tls = krel::protocol::tls;
namespace client = krel::protocol::tls::client;
namespace offer_support = tls_client_offer_support;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const unsigned char offer = static_cast<unsigned char>(data[0] % offer_support::offer_selectors);
    const std::string_view flight_bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    client::handshake_state state;
    offer_support::prepare(state, offer);
    if (offer == offer_support::offer_dtls_verify) {
        const tls::handshake::flight flight =
            offer_support::cut_flight(flight_bytes, tls::transport_type::dtls);
        const tls::alert got =
            client::handle_hello_verify_request(flight, state.client_hello, state.transcript);
        if (got.is_none()) {
            FUZZ_CHECK(state.client_hello.cookie.size() <= 255);
            FUZZ_CHECK(state.transcript.messages.empty());
        } else {
            FUZZ_CHECK(got.is_fatal());
        }
        return 0;
    }
    const tls::handshake::flight flight = offer_support::cut_flight(flight_bytes);
    tls::security_parameters parameters;
    const tls::protocol_version negotiated = offer_support::negotiated_of(offer);
    const tls::alert got = client::read_server_flight_1_2(state, parameters, flight, negotiated);
    if (!got.is_none()) {
        FUZZ_CHECK(got.is_fatal());
        return 0;
    }
    FUZZ_CHECK(state.server_hello);
    FUZZ_CHECK(
        client::is_offered_cipher_suite(state.client_hello, state.server_hello->cipher_suite, negotiated));
    FUZZ_CHECK(state.server_hello->compression_method == 0);
    FUZZ_CHECK(parameters.bulk_cipher != tls::bulk_cipher_algorithm::none);
    FUZZ_CHECK(state.transcript.messages.size() == flight.size());
    FUZZ_CHECK(
        client::check_server_extensions(state.client_hello, state.server_hello.get(), nullptr, negotiated)
            .is_none());
    client::key_exchange_input input;
    bool needed = false;
    (void)client::make_key_exchange_input(state, parameters, negotiated, input, needed);
    return 0;
}
