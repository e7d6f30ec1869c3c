// libFuzzer target: the transaction layer fed with whatever peers send, mixed with the user's calls and
// the passing of time.
//
// Input: records of a control byte, a 16-bit big-endian length and that many bytes of a SIP datagram.
// Control bits 0-1: 0 the datagram arrives from the network, 1 the user starts a client transaction with
// it, 2 the user answers the newest server transaction with it, 3 the user cancels the newest client
// transaction and ends the oldest server transaction; bits 2-3 the transport ("udp", "tcp", "tls",
// none); bits 4-7 how far the clock moves afterwards, in steps of 2500 ms.
//  - nothing crashes, leaks or reads freed memory whatever the order;
//  - a misplaced answer is refused with the layer's exception and nothing else;
//  - every message the layer sends is a tree with a root name, and nothing it posted outlives it.
#include "sip/sip_parser.h"
#include "sip/sip_transaction.h"
#include "tests/virtual_clock_dispatcher.h"

#include "siplib_fuzz_support.h"

#include "krel_exception.h"

#include <cstdint>

namespace {

class counting_transport final : public Sip::transaction_transport {
public:
    explicit counting_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        ++sent;
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    std::int64_t sent = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000)
        return 0;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<counting_transport>(clock);
    Sip::transaction::id_type newest_server = 0;
    Sip::transaction::id_type newest_client = 0;
    Sip::transaction::id_type oldest_server = 0;
    {
        Sip::transaction layer(transport);
        layer.message_authenticate = [](Sip::tree&) {};
        layer.request_handler = [&](Sip::transaction::id_type id, krel::auto_ptr<Sip::tree> m) {
            SIPLIB_FUZZ_CHECK(m);
            if (id != 0) {
                newest_server = id;
                if (oldest_server == 0)
                    oldest_server = id;
            }
        };
        layer.request_error = [](Sip::transaction::id_type, krel::shared_ptr<const krel::error_stack> e) {
            SIPLIB_FUZZ_CHECK(e);
        };
        layer.response_handler = [](Sip::transaction::id_type id, krel::auto_ptr<Sip::tree> m) {
            SIPLIB_FUZZ_CHECK(id != 0 && m);
        };
        layer.response_error = [](Sip::transaction::id_type id, krel::shared_ptr<const krel::error_stack> e) {
            SIPLIB_FUZZ_CHECK(id != 0 && e);
        };
        siplib_fuzz::forEachRawRecord(data, size, [&](std::uint8_t control, krel::array_const_ref<char> bytes) {
            static constexpr const char* transports[] = {"udp", "tcp", "tls", ""};
            const char* transport_name = transports[(control >> 2) & 3];
            Sip::parser p(Sip::framing::datagram);
            Sip::parsed_message_queue q;
            (void)p.consume(q, bytes);
            krel::auto_ptr<Sip::tree> message;
            if (!q.empty())
                message = std::move(q.front().message);
            if (message)
                Sip::set_attribute(*message, "transport", transport_name);
            const bool is_request = message && message->name == krel::stable_array<char>("Request");
            switch (control & 3) {
            case 0:
                if (is_request)
                    layer.receive_request(std::move(message));
                else
                    layer.receive_response(std::move(message));
                break;
            case 1:
                if (is_request)
                    newest_client = layer.start_client_transaction(std::move(message));
                break;
            case 2:
                if (message && !is_request) {
                    try {
                        layer.send_server_response(newest_server, std::move(message));
                    } catch (const krel::general_exception&) {
                    }
                }
                break;
            case 3:
                if (krel::auto_ptr<Sip::tree> cancel = layer.create_cancel_request(newest_client))
                    newest_client = layer.start_client_transaction(std::move(cancel));
                layer.terminate_server_transaction(oldest_server);
                oldest_server = 0;
                break;
            }
            clock->advance_to(clock->now + 2500 * (control >> 4));
        });
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
