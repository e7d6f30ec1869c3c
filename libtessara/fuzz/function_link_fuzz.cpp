// libFuzzer target: function links, texts that arrive from outside (links handed over by a second
// start, the desktop, call handling). Properties:
//  - a link that gives a function action gives the same action (id and arguments in order) when it is
//    written back with every byte of the id, names and values percent-encoded;
//  - such a link gives no quit action, and with a fragment added no action at all.
// Seeds: the table of smart_link_function_test.cpp.
#include "shared/SmartLink/FunctionLink.h"
#include "shared/SmartLink/QuitLink.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>

namespace {

using Rurezizer::SmartLink::FunctionAction;
using Rurezizer::SmartLink::parseFunctionLink;

std::string encoded(const krel::stable_array<char>& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::int32_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text.data()[i]);
        out.push_back('%');
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

bool same(const krel::stable_array<char>& a, const krel::stable_array<char>& b) {
    return std::string_view(a.data(), static_cast<std::size_t>(a.size())) ==
           std::string_view(b.data(), static_cast<std::size_t>(b.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::string_ref link = fuzz::chars(data, size);
    const krel::optional<FunctionAction> action = parseFunctionLink(link);
    if (!action)
        return 0;
    FUZZ_CHECK(!Rurezizer::SmartLink::parseQuitLink(link));
    const std::string withFragment = std::string(fuzz::view(link)) + "#top";
    FUZZ_CHECK(!parseFunctionLink(fuzz::chars(withFragment)));

    std::string written = "app:?action=function&id=" + encoded(action->id);
    for (const FunctionAction::Parameter& parameter : action->parameters)
        written += "&param%5B" + encoded(parameter.key) + "%5D=" + encoded(parameter.value);
    const krel::optional<FunctionAction> again = parseFunctionLink(fuzz::chars(written));
    FUZZ_CHECK(again && same(again->id, action->id) && again->parameters.size() == action->parameters.size());
    for (std::int32_t i = 0; i < action->parameters.size(); ++i)
        FUZZ_CHECK(same(again->parameters[i].key, action->parameters[i].key) &&
                   same(again->parameters[i].value, action->parameters[i].value));
    return 0;
}
