/*
 * Splits the query of an "app:" link into decoded name and value pairs in link order.
 * readSmartLinkQuery checks what precedes the query and passes the rest to readLinkQuery;
 * findFirst then gives callers their first-value-wins lookup.
 */
#include "shared/SmartLink/LinkQuery.h"

#include <algorithm>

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

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '+' stays a '+'.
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

} // namespace

krel::optional<LinkQuery> readLinkQuery(std::string_view query) {
    LinkQuery parameters;
    std::size_t start = 0;
    while (true) {
        // Without a further '&' the component runs to the end of the text. "a=1&" is refused:
        // after the '&' start equals the size, and the last component is empty. An empty query
        // fails the same way.
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view component = query.substr(start, end - start);
        if (component.empty())
            return {};
        // Splitting precedes decoding, so an encoded '&' or '=' stays part of its name or value.
        // Only the first '=' divides: "a=b=c" gives "a" and "b=c".
        const std::size_t equals = component.find('=');
        const std::string name = percentDecoded(component.substr(0, equals));
        if (name.empty())
            return {};
        // Unset for "a" but an empty string for "a=", a difference the callers test.
        krel::optional<std::string> value;
        if (equals != std::string_view::npos)
            value = percentDecoded(component.substr(equals + 1));
        parameters.emplace_back(name, std::move(value));
        if (end == query.size())
            return parameters;
        start = end + 1;
    }
}

krel::optional<LinkQuery> readSmartLinkQuery(krel::string_ref link) {
    const std::string_view text(link.data(), static_cast<std::size_t>(link.size()));
    constexpr std::string_view scheme = "app:";
    if (text.substr(0, scheme.size()) != scheme)
        return {};
    const std::string_view rest = text.substr(scheme.size());
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos || question > 3 || rest.find('#') != std::string_view::npos)
        return {};
    if (rest.substr(0, question).find_first_not_of('/') != std::string_view::npos)
        return {};
    return readLinkQuery(rest.substr(question + 1));
}

// The pointer refers into the query and is valid only while that is alive and unmodified.
const std::pair<std::string, krel::optional<std::string>>* findFirst(const LinkQuery& query, std::string_view name) {
    for (const auto& parameter : query)
        if (parameter.first == name)
            return &parameter;
    return nullptr;
}

} // namespace Rurezizer::SmartLink
