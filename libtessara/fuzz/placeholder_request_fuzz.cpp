// libFuzzer target: templated requests and replacement request lists read from JSON. Properties:
//  - a document either reads or raises krel::json::parse_exception (nothing else escapes), as a
//    request and as a list;
//  - what reads is written back, and that JSON, as a value and as text read again, gives an equal
//    record;
//  - a list read from the text equals the list read from the parsed value, and each of its named
//    requests equals that member read on its own.
// Seeds: the tables of placeholder_request_test.cpp.
#include "shared/Placeholders/ReplacementRequestList.h"
#include "shared/Placeholders/Request.h"

#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"

#include <cstdint>

namespace {

using Rurezizer::Placeholders::ReplacementRequestList;
using Rurezizer::Placeholders::Request;

void checkRequest(const krel::json2::object& document) {
    Request first;
    try {
        first = Request::fromJson(document);
    } catch (const krel::json::parse_exception&) {
        return;
    }
    const krel::json2::dictionary written = first.toJson();
    FUZZ_CHECK(Request::fromJson(krel::json2::object(written)) == first);
    krel::string text;
    krel::json2::format_dictionary(text, written, krel::json2::format_options());
    krel::json2::object reread;
    FUZZ_CHECK(krel::json2::object::parse(reread, text.view()));
    FUZZ_CHECK(Request::fromJson(reread) == first);
    // A copy and a move give the same record; the moved-from one keeps no template.
    Request copy(first);
    Request moved(std::move(copy));
    FUZZ_CHECK(moved == first);
    FUZZ_CHECK(copy.templateText().empty());
}

void checkList(const krel::json2::object& document, krel::array_const_ref<char> text) {
    ReplacementRequestList first;
    try {
        first = ReplacementRequestList::fromJson(document);
    } catch (const krel::json::parse_exception&) {
        bool refused = false;
        try {
            (void)ReplacementRequestList::fromJsonText(text);
        } catch (const krel::json::parse_exception&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
        return;
    }
    FUZZ_CHECK(ReplacementRequestList::fromJsonText(text) == first);
    const krel::string written = first.toJsonText();
    FUZZ_CHECK(ReplacementRequestList::fromJsonText(written.view()) == first);
    const krel::json2::dictionary& members = document.get<krel::json2::dictionary>();
    const krel::json2::object* requests = members.find(krel::stable_array<char>("requestList"));
    FUZZ_CHECK(requests && requests->is_dict());
    FUZZ_CHECK(requests->get<krel::json2::dictionary>().size() == first.requestList.size());
    for (const auto& entry : first.requestList) {
        const krel::json2::object* member = requests->get<krel::json2::dictionary>().find(entry.first);
        FUZZ_CHECK(member != nullptr);
        FUZZ_CHECK(Request::fromJson(*member) == entry.second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::array_const_ref<char> text = fuzz::chars(data, size);
    krel::json2::object document;
    krel::array_const_ref<char> rest;
    if (!krel::json2::object::parse(document, text, &rest))
        return 0;
    for (char c : rest)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return 0;
    checkRequest(document);
    checkList(document, text);
    return 0;
}
