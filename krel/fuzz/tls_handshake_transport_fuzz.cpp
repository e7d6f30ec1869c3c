// libFuzzer target: received records through a handshake transport. The selector byte picks the
// transport (bit 0: DTLS), the role (bit 1: server) and the version (bits 2-3: unset, TLS 1.2, TLS 1.3);
// the rest is a list of records {content type, epoch, 16-bit length, payload}. A DTLS transport first
// sends a flight of its own, and its clock moves 100 ms after each record so that retransmissions and
// acknowledgements run. Properties: flights hold at most six entries and each message is whole (its
// header length matches its bytes) and within the transport's limit; a TLS transport refuses only with
// illegal_parameter and then ends its output; a DTLS transport never refuses, hands messages up in
// rising sequence order, holds at most six messages per window and a bounded ACK list, and sends no
// record over the record limit.
#include "fuzz_support.h"
#include "tls_handshake_transport_support.h"

using namespace tls_handshake_transport_support;

namespace {

void check_flights(endpoint& e, bool dtls, std::int64_t& last_sequence) {
    for (const hs::flight& f : e.take_flights()) {
        FUZZ_CHECK(f.size() >= 1 && f.size() <= hs::flight::max_entries);
        for (const hs::flight_entry& x : f) {
            if (x.content_type != handshake_type) {
                FUZZ_CHECK(x.content_type == ccs_type);
                continue;
            }
            FUZZ_CHECK(x.bytes.size() >= 4);
            const auto* b = reinterpret_cast<const std::uint8_t*>(x.bytes.data());
            const std::int32_t length = b[1] << 16 | b[2] << 8 | b[3];
            FUZZ_CHECK(x.bytes.size() == length + 4);
            FUZZ_CHECK(length <= (dtls ? transport2::max_dtls_message_length : transport2::max_message_length));
            if (dtls) {
                FUZZ_CHECK(x.message_sequence > last_sequence);
                last_sequence = x.message_sequence;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const bool dtls = (data[0] & 1) != 0;
    const auto role = (data[0] & 2) ? tls::endpoint_role::server : tls::endpoint_role::client;
    const unsigned v = (data[0] >> 2) & 3;
    const tls::protocol_version version = v == 0 ? tls::protocol_version{0, 0} : v == 1 ? tls::tls_1_2 : tls::tls_1_3;

    endpoint e(role, dtls ? tls::transport_type::dtls : tls::transport_type::tls);
    e.set_version(version);
    std::uint64_t numbers = 0;
    e.layer.next_record_sequence =
        krel::callback<std::uint64_t(std::int32_t)>([&numbers](std::int32_t) { return numbers; });
    if (dtls) {
        e.transport().max_fragment_size = 100;
        e.send(make_flight({entry(message(role == tls::endpoint_role::client ? client_hello : server_hello, 300))}));
    }
    std::int64_t last_sequence = -1;
    std::size_t at = 1;
    std::uint64_t index = 0;
    while (size - at >= 4) {
        const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
        const std::size_t n = std::min(length, size - at - 4);
        e.feed(data[at], data[at + 1], bytes(data + at + 4, data + at + 4 + n), index++);
        at += 4 + n;
        check_flights(e, dtls, last_sequence);
        if (dtls) {
            e.dispatcher->advance(100);
            for (const tls::record& r : e.take_sent()) {
                FUZZ_CHECK(r.fragment.size() <= transport2::max_record_payload);
                numbers = r.record_number + 1;
            }
            const auto& d = e.dtls_side();
            FUZZ_CHECK(e.layer.failure.is_none());
            FUZZ_CHECK(d.current_window.end_sequence - d.current_window.first_sequence == hs::flight::max_entries);
            FUZZ_CHECK(d.previous_window.end_sequence - d.previous_window.first_sequence <= hs::flight::max_entries);
            FUZZ_CHECK(d.pending_acks.size() <= static_cast<std::size_t>(transport2::max_pending_acks));
            for (const auto* w : {&d.current_window, &d.previous_window})
                for (const auto& slot : w->slots)
                    FUZZ_CHECK(slot.bytes.size() <= transport2::max_dtls_message_length + 4);
        } else {
            const tls::alert failure = e.layer.failure;
            FUZZ_CHECK(failure.is_none() || failure == tls::alert::fatal(tls::alert_description::illegal_parameter));
            if (!failure.is_none())
                FUZZ_CHECK(e.received.ended);
            for (const auto& slot : e.tls_side().message_assembler.slots)
                FUZZ_CHECK(slot.bytes.size() <= transport2::max_message_length + 4);
        }
    }
    return 0;
}
