// libFuzzer target: the relay tunnel's frame reader, over a byte stream cut into reads.
//
// Input: one byte giving the read size (1 to 256), then the stream.
//  - the reader never holds more than it was given and never reads outside it;
//  - every message it takes, written back (without its own Content-Length line, which the writer
//    makes), reads back whole to the same first line, headers and body.
#include "PelsoClientTransport.h"
#include "tests/pelso_frame_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <vector>

namespace {

using Reader = PelsoClientTransport::FrameReader;
using Message = PelsoClientTransport::Message;

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Sip::pelso_cases::frame_case& c : Sip::pelso_cases::frames) {
        // The read size of the case's first read, so the seed cuts the stream as the test does.
        const std::size_t first = c.reads.empty() ? 1 : c.reads[0].size();
        std::vector<std::uint8_t> input{static_cast<std::uint8_t>(first == 0 ? 0 : (first - 1) % 256)};
        for (const std::string& read : c.reads)
            input.insert(input.end(), read.begin(), read.end());
        out.push_back(input);
    }
    return out;
}

void checkRoundTrip(Message m) {
    m.headers.erase(krel::string("Content-Length"));
    krel::string wire;
    PelsoClientTransport::writeMessage(wire, m);
    Reader again;
    again.append(wire.view());
    Message back;
    SIPLIB_FUZZ_CHECK(again.next(back) == Reader::Result::Complete);
    SIPLIB_FUZZ_CHECK(again.buffered() == 0);
    SIPLIB_FUZZ_CHECK(back.firstLine.view() == m.firstLine.view());
    SIPLIB_FUZZ_CHECK(back.body.view() == m.body.view());
    back.headers.erase(krel::string("Content-Length"));
    SIPLIB_FUZZ_CHECK(back.headers.size() == m.headers.size());
    auto a = back.headers.begin();
    for (auto b = m.headers.begin(); b != m.headers.end(); ++a, ++b) {
        SIPLIB_FUZZ_CHECK(a->first.view() == b->first.view());
        SIPLIB_FUZZ_CHECK(a->second.view() == b->second.view());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("pelso_frame_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    Reader reader;
    std::size_t given = 0;
    while (given < length) {
        const std::size_t n = length - given < step ? length - given : step;
        reader.append(krel::array_const_ref<char>(stream + given, static_cast<std::int32_t>(n)));
        given += n;
        Message m;
        Reader::Result r;
        while ((r = reader.next(m)) == Reader::Result::Complete)
            checkRoundTrip(std::move(m));
        SIPLIB_FUZZ_CHECK(reader.buffered() >= 0 && static_cast<std::size_t>(reader.buffered()) <= given);
        if (r == Reader::Result::InvalidHeader || r == Reader::Result::InvalidContentLength)
            break;
    }
    return 0;
}
