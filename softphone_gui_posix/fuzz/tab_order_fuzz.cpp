// libFuzzer target: the provisioned tab order ("tabOrder", "tabOrder2"). Properties: every kind read
// is a real one, never more kinds than the list has entries; the kinds written back as a list of
// their names read back as the same kinds; the same list with other spacing and case reads alike.
// Seeds: the tab-order table of softphone_gui_posix/tests/tab_service_test.cpp.
#include "Gui/Common/TabButton/Tabs.h"

#include "fuzz_support.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const krel::array<Tab::Type> order =
        Tab::orderFromText(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
    const auto entries = static_cast<std::int32_t>(std::count(text.begin(), text.end(), ',')) + 1;
    FUZZ_CHECK(order.size() <= entries);

    std::string written;
    std::string shouted;
    for (const Tab::Type& type : order) {
        FUZZ_CHECK(type != Tab::Type::invalid());
        const krel::string_ref name = Tab::typeName(type);
        FUZZ_CHECK(Tab::typeFromText(name, true) == krel::optional<Tab::Type>(type));
        if (!written.empty()) {
            written += ",";
            shouted += " ,\t";
        }
        written.append(name.data(), static_cast<std::size_t>(name.size()));
        for (const char c : std::string(name.data(), static_cast<std::size_t>(name.size())))
            shouted += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const std::string& again : {written, shouted}) {
        const krel::array<Tab::Type> reread =
            Tab::orderFromText(krel::string_ref(again.data(), static_cast<std::int32_t>(again.size())));
        FUZZ_CHECK(reread.size() == order.size());
        for (std::int32_t i = 0; i < order.size() && i < reread.size(); ++i)
            FUZZ_CHECK(reread[i] == order[i]);
    }
    return 0;
}
