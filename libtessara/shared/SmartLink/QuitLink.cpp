#include "shared/SmartLink/QuitLink.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Rurezizer::SmartLink {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

using Query = std::vector<std::pair<std::string, krel::optional<std::string>>>;

// Empty for a query with an empty component or an empty name.
krel::optional<Query> readQuery(std::string_view query) {
    Query parameters;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view component = query.substr(start, end - start);
        if (component.empty())
            return {};
        const std::size_t equals = component.find('=');
        const std::string name = percentDecoded(component.substr(0, equals));
        if (name.empty())
            return {};
        krel::optional<std::string> value;
        if (equals != std::string_view::npos)
            value = percentDecoded(component.substr(equals + 1));
        parameters.emplace_back(name, std::move(value));
        if (end == query.size())
            return parameters;
        start = end + 1;
    }
}

// The first occurrence of the name: absent, present without a value, or with one.
const std::pair<std::string, krel::optional<std::string>>* find(const Query& query, std::string_view name) {
    for (const auto& parameter : query)
        if (parameter.first == name)
            return &parameter;
    return nullptr;
}

krel::optional<QuitAction> fromQuery(const Query& query) {
    const auto* action = find(query, "action");
    if (action == nullptr || !action->second || *action->second != "quit")
        return {};
    QuitAction quit;
    const auto* mode = find(query, "mode");
    if (mode != nullptr && mode->second && !mode->second->empty()) {
        const auto named = QuitAction::QuitMode::from_string(krel::string_ref(mode->second->data(),
                                                                               static_cast<std::int32_t>(mode->second->size())),
                                                              true);
        if (!named)
            return {};
        quit.mode = *named;
    }
    return quit;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

krel::optional<QuitAction> parseQuitLink(krel::string_ref link) {
    const std::string_view text(link.data(), static_cast<std::size_t>(link.size()));
    constexpr std::string_view scheme = "app:";
    if (text.substr(0, scheme.size()) != scheme)
        return {};
    std::string_view rest = text.substr(scheme.size());
    const std::size_t fragment = rest.find('#');
    const std::size_t question = rest.find('?');
    std::string_view path = rest.substr(0, std::min(question, fragment));
    std::string_view query;
    if (question != std::string_view::npos && question < fragment)
        query = rest.substr(question + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - question - 1);
    std::size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/')
        ++slashes;
    const std::string_view segments = path.substr(slashes);

    if (segments.empty()) {
        // The current form: the action is in the query, and nothing but up to three '/' before it.
        if (slashes > 3 || fragment != std::string_view::npos || question == std::string_view::npos)
            return {};
        const krel::optional<Query> parameters = readQuery(query);
        return parameters ? fromQuery(*parameters) : krel::optional<QuitAction>();
    }

    // The older command links.
    const std::string command = lowered(segments.substr(0, segments.find('/')));
    QuitAction quit;
    if (command == "softquit")
        quit.mode = QuitAction::QuitMode::soft();
    else if (command == "forcequit")
        quit.mode = QuitAction::QuitMode::force();
    else if (command == "restart")
        quit.mode = QuitAction::QuitMode::restart();
    else
        return {};
    if (question != std::string_view::npos && question < fragment && !readQuery(query))
        return {};
    return quit;
}

krel::string describe(const QuitAction& action) {
    const krel::string_ref mode = action.mode.to_string();
    std::string text = "QuitAction{.mode=";
    text.append(mode.data(), static_cast<std::size_t>(mode.size()));
    text.push_back('}');
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace Rurezizer::SmartLink
