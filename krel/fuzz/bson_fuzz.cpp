// libFuzzer target: the BSON reader and writer.
//
// A document the reader takes is written; those bytes read back into a value that writes the same
// bytes, and the value's JSON text is the same both times.
#include "fuzz_support.h"
#include "krel_bson.h"
#include "krel_json.h"
#include "krel_json_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    krel::json::object first;
    if (!krel::bson::parse(fuzz::bytes(data, size), first))
        return 0;
    krel::array<unsigned char> written;
    if (!krel::bson::serialize(written, first))
        return 0; // a value BSON cannot hold (the reader also takes documents the writer refuses)
    krel::json::object second;
    FUZZ_CHECK(krel::bson::parse(written.view(), second));
    krel::array<unsigned char> rewritten;
    FUZZ_CHECK(krel::bson::serialize(rewritten, second));
    FUZZ_CHECK(rewritten.view() == written.view());
    FUZZ_CHECK(fuzz::view(krel::json::format(second, "")) == fuzz::view(krel::json::format(first, "")));
    return 0;
}
