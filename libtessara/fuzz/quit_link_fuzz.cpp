// libFuzzer target: quit links and reset-mode lists, texts that arrive from outside (links handed
// over by a second start or the desktop, and provisioning). The first byte 'r' reads the rest as a
// "resetModes" list, any other as a link. Properties:
//  - a link that gives a quit action gives the same action in the current form
//    app:?action=quit&mode=<mode>, and in the older command form app:<command> for its mode;
//  - the link text with a fragment added never gives an action in the current form;
//  - a reset-mode list that reads, written back with commas, reads to the same list; a list that
//    does not read fails only by the enum's own exception.
// Seeds: the tables of smart_link_quit_test.cpp.
#include "shared/Reset/ResetService.h"
#include "shared/SmartLink/QuitLink.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>

namespace {

using Rurezizer::SmartLink::parseQuitLink;
using Rurezizer::SmartLink::QuitAction;

std::string modeText(const QuitAction& action) {
    return std::string(fuzz::view(action.mode.to_string()));
}

void checkLink(krel::string_ref link) {
    const krel::optional<QuitAction> action = parseQuitLink(link);
    if (!action)
        return;
    const std::string mode = modeText(*action);
    const std::string current = "app:?action=quit&mode=" + mode;
    const krel::optional<QuitAction> again = parseQuitLink(fuzz::chars(current));
    FUZZ_CHECK(again && modeText(*again) == mode);
    const std::string command = mode == "soft" ? "softquit" : mode == "force" ? "forcequit" : "restart";
    const std::string older = "app:" + command;
    const krel::optional<QuitAction> fromOlder = parseQuitLink(fuzz::chars(older));
    FUZZ_CHECK(fromOlder && modeText(*fromOlder) == mode);
    const std::string_view text = fuzz::view(link);
    if (text.find('#') == std::string_view::npos && text.find('?') != std::string_view::npos &&
        text.substr(4, text.find('?') - 4).find_first_not_of('/') == std::string_view::npos) {
        const std::string withFragment = std::string(text) + "#top";
        FUZZ_CHECK(!parseQuitLink(fuzz::chars(withFragment)));
    }
}

void checkResetModes(krel::string_ref text) {
    krel::array<Rurezizer::Reset::ResetMode> modes;
    try {
        modes = Rurezizer::Reset::parseResetModes(text);
    } catch (const krel::string_enum::invalid_string_enum_value_exception&) {
        return;
    }
    std::string written;
    for (std::int32_t i = 0; i < modes.size(); ++i) {
        if (i > 0)
            written += ",";
        written += std::string(fuzz::view(modes[i].to_string()));
    }
    const krel::array<Rurezizer::Reset::ResetMode> again = Rurezizer::Reset::parseResetModes(fuzz::chars(written));
    FUZZ_CHECK(again.size() == modes.size());
    for (std::int32_t i = 0; i < modes.size(); ++i)
        FUZZ_CHECK(again[i] == modes[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const krel::string_ref rest = fuzz::chars(data + 1, size - 1);
    if (data[0] == 'r')
        checkResetModes(rest);
    else
        checkLink(rest);
    return 0;
}
