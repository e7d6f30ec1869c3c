// libFuzzer target: the Ogg page reader over arbitrary bytes, and the writer over packets cut from them.
// Properties:
//  - a page read as valid writes back as exactly the bytes it was read from, and those read again give
//    the same header, segment table and body;
//  - a page's packets lie end to end over its body, and only the last may be continued;
//  - a refused page is left empty;
//  - Opus packet durations are whole 2.5 ms steps of at most 120 ms, or 0;
//  - a recording written from packets cut out of the input reads back page by page, every page valid,
//    with the same packets in the same order, granule positions never going back, and one end page.
// Seeds: the pages and recordings of ogg_file_writer_test.cpp, whole and damaged.
#include "shared/Ogg/OggFileWriter.h"

#include "fuzz_support.h"

#include "krel_serializer.h"

#include <cstdint>
#include <cstring>
#include <vector>

using Rurezizer::OggFileWriter;
using Rurezizer::OggPage;

namespace {

using Bytes = std::vector<unsigned char>;
using Source = krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>>;

class MemorySink final : public krel::serializer {
public:
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        data.insert(data.end(), bytes.data(), bytes.data() + bytes.size());
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    Bytes data;
};

bool same(krel::array_const_ref<unsigned char> a, krel::array_const_ref<unsigned char> b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
}

void checkPacketLayout(const OggPage& page) {
    std::int64_t total = 0;
    const auto packets = page.packets();
    for (const auto& p : packets) {
        FUZZ_CHECK(p.data() == page.body().data() + total);
        total += p.size();
        const std::int32_t samples = Rurezizer::opusPacketSamples(p);
        FUZZ_CHECK(samples >= 0 && samples <= 5760 && samples % 120 == 0);
    }
    FUZZ_CHECK(total == page.body().size());
    std::int32_t ends = 0;
    for (std::int32_t i = 0; i < page.segments().size(); ++i)
        ends += page.segments().data()[i] < 255 ? 1 : 0;
    FUZZ_CHECK(static_cast<std::size_t>(ends + (page.lastPacketContinues() ? 1 : 0)) == packets.size());
}

void readPages(const std::uint8_t* data, std::size_t size) {
    Source source(krel::array_const_ref<unsigned char>(data, static_cast<std::int32_t>(size)));
    OggPage page;
    std::int64_t start = 0;
    while (page.read(source)) {
        const std::int64_t end = source.position();
        checkPacketLayout(page);
        MemorySink sink;
        FUZZ_CHECK(page.write(sink));
        FUZZ_CHECK(static_cast<std::int64_t>(sink.data.size()) == end - start);
        FUZZ_CHECK(std::memcmp(sink.data.data(), data + start, sink.data.size()) == 0);

        Source again(krel::array_const_ref<unsigned char>(sink.data.data(), static_cast<std::int32_t>(sink.data.size())));
        OggPage back;
        FUZZ_CHECK(back.read(again));
        FUZZ_CHECK(same(back.header(), page.header()) && same(back.segments(), page.segments()) &&
                   same(back.body(), page.body()));
        (void)Rurezizer::parseOpusHead(page.packets().empty() ? krel::array_const_ref<unsigned char>()
                                                               : page.packets().front());
        start = end;
    }
    FUZZ_CHECK(page.segments().size() == 0 && page.body().size() == 0);
}

// Packets: each input byte b starts one of (b * 3) bytes taken from what follows (as far as it goes);
// positions advance by 960 per packet, so pages break every 50 packets.
void writeAndReadBack(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < size && packets.size() < 400;) {
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(data[i]) * 3, size - i - 1);
        packets.emplace_back(data + i + 1, data + i + 1 + length);
        i += 1 + length;
    }
    MemorySink sink;
    OggFileWriter writer(sink, 2, 48000);
    for (std::size_t i = 0; i < packets.size(); ++i)
        FUZZ_CHECK(writer.addOpusChunk(static_cast<std::uint64_t>(i) * 960,
                                       {packets[i].data(), static_cast<std::int32_t>(packets[i].size())}) == 1);
    FUZZ_CHECK(writer.close());

    Source source(krel::array_const_ref<unsigned char>(sink.data.data(), static_cast<std::int32_t>(sink.data.size())));
    OggPage page;
    std::vector<Bytes> back;
    std::uint32_t sequence = 0;
    std::uint64_t granule = 0;
    bool ended = false;
    while (page.read(source)) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(page.sequenceNumber() == sequence++);
        FUZZ_CHECK(page.serialNumber() == OggFileWriter::serialNumber);
        FUZZ_CHECK(page.granulePosition() >= granule);
        FUZZ_CHECK(!page.lastPacketContinues());
        granule = page.granulePosition();
        ended = (page.headerType() & OggPage::endOfStream) != 0;
        if (page.sequenceNumber() >= 2)
            for (const auto& p : page.packets())
                back.emplace_back(p.data(), p.data() + p.size());
    }
    FUZZ_CHECK(ended);
    FUZZ_CHECK(source.position() == static_cast<std::int64_t>(sink.data.size()));
    FUZZ_CHECK(back == packets);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 18)
        return 0;
    readPages(data, size);
    writeAndReadBack(data, size);
    return 0;
}
