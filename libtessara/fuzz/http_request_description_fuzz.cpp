// libFuzzer target: request descriptions read from JSON text. Properties:
//  - a description either reads or raises krel::json::parse_exception (nothing else escapes);
//  - what reads is written back to JSON, and that JSON, as a value and as text read again, gives an
//    equal description;
//  - a description that reads holds a "Logging" entry only with one of the four mode names when the
//    document's own "logging" member was given.
// Seeds: the tables of h2_request_test.cpp.
#include "shared/H2/H2Request.h"

#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    using Rurezizer::H2::UnpreparedRequest;
    krel::json2::dictionary document;
    if (!krel::json2::parse_dictionary(document, fuzz::chars(data, size)))
        return 0;
    UnpreparedRequest first;
    try {
        first = UnpreparedRequest::fromJson(document);
    } catch (const krel::json::parse_exception&) {
        return 0;
    }
    const krel::json2::dictionary written = first.toJson();
    const UnpreparedRequest again = UnpreparedRequest::fromJson(written);
    FUZZ_CHECK(again == first);

    krel::string text;
    krel::json2::format_dictionary(text, written, krel::json2::format_options());
    krel::json2::dictionary reread;
    FUZZ_CHECK(krel::json2::parse_dictionary(reread, text.view()));
    FUZZ_CHECK(UnpreparedRequest::fromJson(reread) == first);

    if (document.find(krel::stable_array<char>(krel::array_const_ref<char>("logging")))) {
        const krel::string* mode = first.metadata.find(krel::string("Logging"));
        FUZZ_CHECK(mode != nullptr);
        bool known = false;
        for (const char* name : Rurezizer::H2::loggingModeNames)
            known = known || mode->view() == krel::array_const_ref<char>(name);
        FUZZ_CHECK(known);
    }
    return 0;
}
