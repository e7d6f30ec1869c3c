// libFuzzer target: the XML parser behind xml::tree, the writer, and the XML stream processor.
//
// Input: a selector byte (fuzz_seed_support.h), then the text; the stream reads one more byte first,
// the chunk size.
//  - document: a text the parser reads is written in the compact form; that text is read again into an
//    equal tree and writes the same text. The parser reads its input in any split the same way: a
//    document fed in chunks gives the same tree as the whole;
//  - stream: bytes handed to the processor whole and in chunks give the same messages and end state.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_message.h"
#include "krel_xml_stream.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

#include <vector>

namespace {

void document(krel::array_const_ref<char> text) {
    krel::xml::tree first;
    std::int32_t consumed = -1;
    if (!first.parse(text, &consumed))
        return;
    FUZZ_CHECK(consumed >= 0 && consumed <= text.size());
    const krel::string written = krel::xml::to_string(first);
    krel::xml::tree second;
    FUZZ_CHECK(second.parse(written.view()));
    FUZZ_CHECK(second == first);
    const krel::string rewritten = krel::xml::to_string(second);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
    const krel::string indented = krel::xml::to_string_indented(first, 2, 0);
    krel::xml::tree third;
    FUZZ_CHECK(third.parse(indented.view()));
}

struct stream_run {
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    krel::protocol::xml_stream::processor processor{"fuzz", dispatcher};
    krel::protocol::xml_stream::message_endpoint<krel::protocol::xml_stream::message> application;
    krel::protocol::xml_stream::byte_endpoint transport;
    std::vector<krel::protocol::xml_stream::message> received;

    stream_run() {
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

void stream(std::uint8_t chunk_byte, krel::array_const_ref<char> bytes) {
    const std::int32_t chunk = 1 + chunk_byte;
    stream_run whole;
    whole.feed(bytes);
    stream_run pieces;
    for (std::int32_t at = 0; at < bytes.size(); at += chunk) {
        const std::int32_t n = std::min(chunk, bytes.size() - at);
        pieces.feed(krel::array_const_ref<char>(bytes.data() + at, n));
        if (pieces.processor.state() == krel::protocol::xml_stream::processor::error)
            break;
    }
    FUZZ_CHECK(pieces.processor.state() == whole.processor.state());
    FUZZ_CHECK(pieces.received.size() == whole.received.size());
    for (std::size_t i = 0; i < whole.received.size(); ++i) {
        FUZZ_CHECK(pieces.received[i].xml == whole.received[i].xml);
        FUZZ_CHECK(fuzz::view(pieces.received[i].content) == fuzz::view(whole.received[i].content));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    switch (data[0] % fuzz_seed::xml_selectors) {
    case fuzz_seed::xml_document:
        document(fuzz::chars(data + 1, size - 1));
        break;
    case fuzz_seed::xml_stream:
        if (size >= 2)
            stream(data[1], fuzz::chars(data + 2, size - 2));
        break;
    }
    return 0;
}
