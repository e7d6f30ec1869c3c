// libFuzzer target: the BSON reader and writer.
//
// A document the reader takes is written; those bytes read back into a value that writes the same
// bytes, and the value's JSON text is the same both times (or refused both times).
#include "fuzz_support.h"
#include "krel_bson.h"
#include "krel_exception.h"
#include "krel_json.h"
#include "krel_json_parser.h"

#include <optional>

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
    // BSON names are raw bytes up to a zero byte and the reader keeps them as they are, so a document
    // may hold a name that is not valid UTF-8. JSON text cannot carry such a key and its writer refuses
    // the value: both values must then be refused alike, since they hold the same names.
    const auto json_text = [](const krel::json::object& value) -> std::optional<krel::string> {
        try {
            return krel::json::format(value, "");
        } catch (const krel::json::format_exception&) {
            return std::nullopt;
        }
    };
    const std::optional<krel::string> first_text = json_text(first);
    const std::optional<krel::string> second_text = json_text(second);
    FUZZ_CHECK(first_text.has_value() == second_text.has_value());
    if (first_text)
        FUZZ_CHECK(fuzz::view(*second_text) == fuzz::view(*first_text));
    return 0;
}
