// libFuzzer target: reject reasons in their JSON forms. Properties, for any text both JSON models
// read as a dictionary:
//  - what the strict reader reads, the tolerant reader reads alike (type and description);
//  - where the tolerant reader finds no reason, the strict reader raises a parse error;
//  - no reader raises anything but the JSON parse error.
// Seeds: the table of reject_reason_json_test.cpp.
#include "shared/Call/RejectReason.h"

#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::array_const_ref<char> text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    krel::json2::dictionary members;
    krel::json::object first;
    if (!krel::json2::parse_dictionary(members, text) || !krel::json2::parse_json_object(first, text))
        return 0;
    const krel::optional<Call::RejectReason> tolerant = Call::RejectReason::tryFromJson(std::move(first));
    try {
        const Call::RejectReason strict =
            Call::RejectReason::fromJson(krel::json2::object(krel::json2::dictionary(members)));
        FUZZ_CHECK(tolerant.has_value());
        FUZZ_CHECK(tolerant->type == strict.type);
        FUZZ_CHECK(tolerant->text.view() == strict.text.view());
    } catch (const krel::json::parse_exception&) {
        // A malformed description alone still gives the tolerant reader its reason.
    }
    if (!tolerant) {
        bool raised = false;
        try {
            (void)Call::RejectReason::fromJson(krel::json2::object(std::move(members)));
        } catch (const krel::json::parse_exception&) {
            raised = true;
        }
        FUZZ_CHECK(raised);
    }
    return 0;
}
