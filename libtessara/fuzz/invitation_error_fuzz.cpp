// libFuzzer target: the invitation web service's failed answers and the invitation body. Properties:
//  - any answer body gives an error text that is never empty, holds no control character, has no
//    blank at either end and is at most maxErrorBytes long, or is "Request failed";
//  - the text written back as {"error": text} reads again as the same text;
//  - the input as the message and as an invitee makes a body that the JSON reader reads back as
//    exactly those texts.
// Seeds: the error-text table of smart_contacts_test.cpp.
#include "shared/Invite/Request.h"

#include "fuzz_support.h"

#include "krel_json2.h"
#include "krel_json2_writer.h"

#include <cstdint>

namespace {

using Rurezizer::Invite::Request;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::string_ref input = fuzz::chars(data, size);

    const krel::string error = Request::errorText(input);
    FUZZ_CHECK(!error.empty());
    if (error.view() != krel::string_ref(Request::requestFailed)) {
        FUZZ_CHECK(error.size() <= Request::maxErrorBytes);
        FUZZ_CHECK(!isBlank(error[0]) && !isBlank(error[error.size() - 1]));
        for (const char c : error)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

        krel::json2::object document;
        document["error"] = krel::json2::object(error.view());
        krel::string written;
        krel::json2::format(written, document, krel::json2::format_options());
        FUZZ_CHECK(Request::errorText(written.view()).view() == error.view());
    }

    krel::array<krel::string> invitees;
    invitees.push_back(krel::string(input));
    invitees.push_back(krel::string("second"));
    const krel::string body = Request::body(invitees, krel::string(input));
    krel::json2::object read;
    krel::string_ref rest;
    FUZZ_CHECK(krel::json2::object::parse(read, body.view(), &rest) && rest.empty() && read.is_dict());
    const auto& members = read.get<krel::json2::dictionary>();
    FUZZ_CHECK(members.size() == 2);
    const krel::json2::object* message = members.find(krel::stable_array<char>(krel::string_ref("message")));
    FUZZ_CHECK(message != nullptr && message->is_string() && message->get<krel::stable_array<char>>().view() == input);
    const krel::json2::object* list = members.find(krel::stable_array<char>(krel::string_ref("invitees")));
    FUZZ_CHECK(list != nullptr && list->is_array());
    const auto& items = list->get<krel::array<krel::json2::object>>();
    FUZZ_CHECK(items.size() == 2 && items[0].is_string() && items[0].get<krel::stable_array<char>>().view() == input);
    FUZZ_CHECK(items[1].is_string() && items[1].get<krel::stable_array<char>>().view() == krel::string_ref("second"));
    return 0;
}
