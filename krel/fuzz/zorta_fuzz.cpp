// libFuzzer target: how the push channel's device reads what the server sends.
//
// Input: one byte, the size of the pieces (1 to 256) the stream is fed in, then the bytes from the
// server. Every message read this way:
//  - is written again by a sending processor and read back equal (element and content), so the framing
//    the device reads is the framing it writes;
//  - is classified as the device does; a request is answered as the device answers it, and that
//    answer, written and read back, is a "Response" with the code and phrase of its kind and the
//    request's "Id" (none when the request had none or an empty one).
#include "fuzz_support.h"
#include "krel_message.h"
#include "krel_net_zorta.h"
#include "krel_xml_stream.h"

#include <algorithm>
#include <vector>

namespace {

namespace xs = krel::protocol::xml_stream;
namespace zorta = krel::network::zorta;

struct reader {
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    xs::processor processor{"fuzz", dispatcher};
    xs::message_endpoint<xs::message> application;
    xs::byte_endpoint transport;
    std::vector<xs::message> received;

    reader() {
        processor.application = &application;
        processor.transport = &transport;
        processor.state_notice() = krel::make_message([] {});
    }
    void feed(krel::array_const_ref<char> bytes) {
        processor.incoming().buffer.append(bytes);
        processor.incoming().notify();
        while (!application.empty())
            received.push_back(application.pop_front());
    }
};

// The wire form of one message, as a sending processor writes it.
krel::string written(const xs::message& m) {
    reader sender;
    xs::message copy;
    copy.xml = m.xml;
    copy.content = m.content;
    sender.processor.outgoing().push_back(std::move(copy));
    sender.processor.application_outgoing_to_transport();
    return sender.transport.buffer;
}

xs::message read_back(const xs::message& m) {
    reader back;
    back.feed(written(m).view());
    FUZZ_CHECK(back.processor.state() == xs::processor::ready);
    FUZZ_CHECK(back.received.size() == 1);
    return std::move(back.received[0]);
}

void check(const xs::message& m) {
    const xs::message again = read_back(m);
    FUZZ_CHECK(again.xml == m.xml);
    FUZZ_CHECK(fuzz::view(again.content) == fuzz::view(m.content));

    std::int32_t code = 0;
    switch (zorta::classify_incoming(m)) {
    case zorta::incoming_kind::response:
        FUZZ_CHECK(fuzz::view(m.xml.name.view()) == "Response");
        return;
    case zorta::incoming_kind::unexpected:
        FUZZ_CHECK(fuzz::view(m.xml.name.view()) != "Response" && fuzz::view(m.xml.name.view()) != "Request");
        return;
    case zorta::incoming_kind::notify:
    case zorta::incoming_kind::ping:
        code = 200;
        break;
    case zorta::incoming_kind::other_request:
        code = 501;
        break;
    }
    FUZZ_CHECK(fuzz::view(m.xml.name.view()) == "Request");
    const xs::message answer = read_back(zorta::make_response(code, zorta::response_phrase(code), m));
    FUZZ_CHECK(zorta::classify_incoming(answer) == zorta::incoming_kind::response);
    FUZZ_CHECK(fuzz::view(answer.xml.attributes.value_of("Code").view()) == (code == 200 ? "200" : "501"));
    FUZZ_CHECK(fuzz::view(answer.xml.attributes.value_of("Phrase").view()) == fuzz::view(zorta::response_phrase(code)));
    const auto id = fuzz::view(m.xml.attributes.value_of("Id").view());
    if (id.empty())
        FUZZ_CHECK(answer.xml.attributes.find("Id") == nullptr);
    else
        FUZZ_CHECK(fuzz::view(answer.xml.attributes.value_of("Id").view()) == id);
    FUZZ_CHECK(answer.content.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const std::int32_t chunk = 1 + data[0];
    const krel::array_const_ref<char> bytes = fuzz::chars(data + 1, size - 1);
    reader r;
    for (std::int32_t at = 0; at < bytes.size() && r.processor.state() == xs::processor::ready; at += chunk)
        r.feed(bytes.sub(at, std::min(chunk, bytes.size() - at)));
    for (const xs::message& m : r.received)
        check(m);
    return 0;
}
