/*
 * Turns a function link into an action with an id and sorted arguments, and writes such an action
 * as text. Parsing lets LinkQuery split and decode the link, checks the action and id, then
 * collects the arguments as views before copying them into the result.
 */
#include "shared/SmartLink/FunctionLink.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "shared/SmartLink/LinkQuery.h"

namespace Rurezizer::SmartLink {

namespace {

krel::stable_array<char> textOf(std::string_view text) {
    return krel::stable_array<char>(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string_view viewOf(const krel::stable_array<char>& text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

} // namespace

krel::optional<FunctionAction> parseFunctionLink(krel::string_ref link) {
    const krel::optional<LinkQuery> query = readSmartLinkQuery(link);
    if (!query)
        return {};
    // Only the first "action" counts: "action=x&action=function" is refused.
    const auto* action = findFirst(*query, "action");
    if (action == nullptr || !action->second || *action->second != "function")
        return {};
    const auto* id = findFirst(*query, "id");
    // A bare "id" is refused, while "id=" has a value and gives an empty id.
    if (id == nullptr || !id->second)
        return {};
    FunctionAction function;
    function.id = textOf(*id->second);
    // One value per name, the first the link gives, ordered by name: a repeated param[a] does not
    // overwrite what the link said first.
    constexpr std::string_view prefix = "param[";
    // The views point into the strings of query, which must stay alive and unchanged until the
    // copies are made below.
    std::vector<std::pair<std::string_view, std::string_view>> parameters;
    for (const auto& [name, value] : *query) {
        // The shortest name accepted is "param[a]": 8 characters, 6 for the prefix plus one for
        // the key and one for the bracket. "param[a]=" passes with an empty value.
        if (!value || name.size() < prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.back() != ']')
            continue;
        const std::string_view key = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 1);
        // The binary search finds both a duplicate and the place that keeps the order: param[b]=2,
        // param[a]=1, param[a]=3 ends as a=1, b=2.
        const auto at = std::lower_bound(parameters.begin(), parameters.end(), key,
                                         [](const auto& entry, std::string_view k) { return entry.first < k; });
        if (at == parameters.end() || at->first != key)
            parameters.insert(at, {key, std::string_view(*value)});
    }
    for (const auto& [key, value] : parameters)
        function.parameters.push_back(FunctionAction::Parameter{textOf(key), textOf(value)});
    return function;
}

// Nothing is escaped, so a value holding ", " or "=" cannot be told from a separator in the
// result.
krel::string describe(const FunctionAction& action) {
    std::string text = "FunctionAction{.id=";
    text.append(viewOf(action.id));
    text.append(", .parameters=");
    for (std::int32_t i = 0; i < action.parameters.size(); ++i) {
        if (i > 0)
            text.append(", ");
        text.append(viewOf(action.parameters[i].key));
        text.push_back('=');
        text.append(viewOf(action.parameters[i].value));
    }
    text.push_back('}');
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace Rurezizer::SmartLink
