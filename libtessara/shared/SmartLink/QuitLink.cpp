/*
 * Reads quit links in two forms and writes a quit action as text. parseQuitLink cuts the link into
 * path and query itself, because the older commands carry a path that readSmartLinkQuery refuses.
 * What follows the leading slashes decides the form: nothing means the action is in the query,
 * anything else is taken as a command.
 */
#include "shared/SmartLink/QuitLink.h"

#include "shared/SmartLink/LinkQuery.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Rurezizer::SmartLink {

namespace {

using Query = LinkQuery;

krel::optional<QuitAction> fromQuery(const Query& query) {
    const auto* action = findFirst(query, "action");
    if (action == nullptr || !action->second || *action->second != "quit")
        return {};
    QuitAction quit;
    const auto* mode = findFirst(query, "mode");
    // The first "mode" decides even without a value: "mode&mode=force" stays soft.
    if (mode != nullptr && mode->second && !mode->second->empty()) {
        const auto named = QuitAction::QuitMode::from_string(krel::string_ref(mode->second->data(),
                                                                               static_cast<std::int32_t>(mode->second->size())),
                                                              true);
        // An unknown mode refuses the whole link instead of falling back to soft.
        if (!named)
            return {};
        quit.mode = *named;
    }
    return quit;
}

// Changes ASCII letters only, so the result does not depend on the locale.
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
    // A missing mark is npos, the largest value, so the minimum picks whichever comes first, or
    // the whole text.
    std::string_view path = rest.substr(0, std::min(question, fragment));
    std::string_view query;
    // A '?' after the '#' belongs to the fragment: "app:softquit#x?y" has no query.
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
        // An empty query, as in "app:?", is refused here.
        const krel::optional<Query> parameters = readLinkQuery(query);
        return parameters ? fromQuery(*parameters) : krel::optional<QuitAction>();
    }

    // The older command links.
    const std::string command = lowered(segments.substr(0, segments.find('/')));
    // Only the first segment was compared, so "app:/SoftQuit/now" is a soft quit.
    QuitAction quit;
    if (command == "softquit")
        quit.mode = QuitAction::QuitMode::soft();
    else if (command == "forcequit")
        quit.mode = QuitAction::QuitMode::force();
    else if (command == "restart")
        quit.mode = QuitAction::QuitMode::restart();
    else
        return {};
    // The query's contents are not used, only checked: "app:softquit?x" passes, "app:softquit?"
    // does not. A fragment is tolerated in this form.
    if (question != std::string_view::npos && question < fragment && !readLinkQuery(query))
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
