// libFuzzer target: the zip reader over an archive in memory.
//
// Every entry of an archive the reader opens is extracted (up to a size bound) into memory; an
// extraction that succeeds gives exactly the declared size and CRC-32, checked here with zlib.
#include "fuzz_support.h"
#include "krel_serializer.h"
#include "krel_zip_reader.h"

#include <string>
#include <zlib.h>

namespace {

constexpr std::uint32_t max_entry = 1 << 20;

class memory_sink final : public krel::serializer {
public:
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        data.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    std::string data;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> source(fuzz::bytes(data, size));
    krel::zip::reader reader;
    if (!reader.open(source))
        return 0;
    for (const krel::zip::entry& e : reader.entries()) {
        (void)krel::zip::is_safe_entry_name(e.name.view());
        if (e.uncompressed_size > max_entry)
            continue;
        memory_sink sink;
        if (!reader.extract(e, sink))
            continue;
        FUZZ_CHECK(static_cast<std::int64_t>(sink.data.size()) == e.uncompressed_size);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(sink.data.data()), static_cast<uInt>(sink.data.size()));
        FUZZ_CHECK(crc == e.crc32);
    }
    reader.close();
    return 0;
}
