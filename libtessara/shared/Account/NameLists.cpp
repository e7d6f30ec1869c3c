#include "shared/Account/NameLists.h"

namespace Rurezizer::Account {

namespace {

std::string_view trimmed(std::string_view text) noexcept {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

krel::array<std::string_view> splitNames(std::string_view text) {
    krel::array<std::string_view> names;
    if (trimmed(text).empty())
        return names;
    while (true) {
        const std::size_t comma = text.find(',');
        names.push_back(trimmed(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return names;
}

std::int32_t removeName(krel::array<krel::string>& names, std::string_view name) {
    krel::array<krel::string> kept;
    std::int32_t removed = 0;
    for (krel::string& n : names) {
        if (std::string_view(n.view()) == name)
            ++removed;
        else
            kept.push_back(std::move(n));
    }
    names = std::move(kept);
    return removed;
}

} // namespace Rurezizer::Account
