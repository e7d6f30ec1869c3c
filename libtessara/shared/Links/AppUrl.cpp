/*
 * Splits an internal link into parts and writes the parts back as text. Data runs from text
 * through a URL splitter into the members, and rebuild goes the opposite way, so text and parts
 * agree again after a segment is taken off. sourceText is set in fromText and left alone by
 * parsing and rebuilding. normalizeAppUrl works on plain text and needs no AppUrl.
 */
#include "shared/Links/AppUrl.h"

#include "krel_mime.h"

#include <string_view>

namespace Rurezizer {

namespace {

krel::string_ref withoutLeadingSlashes(krel::string_ref path) noexcept {
    std::int32_t i = 0;
    while (i < path.size() && path[i] == '/')
        ++i;
    return path.sub(i);
}

bool holds(krel::string_ref text, char c) noexcept {
    return std::string_view(text).find(c) != std::string_view::npos;
}

} // namespace

AppUrl AppUrl::fromText(krel::string_ref link, bool decodeFirst) {
    AppUrl url;
    url.text = krel::string(link);
    url.sourceText = krel::string(link);
    url.valid = false;
    url.parse(decodeFirst);
    return url;
}

void AppUrl::parse(bool decodeFirst) {
    // Decoding comes before the split, so an encoded separator acts as a real one: "%3F" starts a
    // query and "%23" a fragment.
    if (decodeFirst) {
        krel::string decoded;
        krel::url::append_decoded(decoded, text.view());
        text = std::move(decoded);
    }
    krel::url split;
    if (!split.parse(text.view()))
        return;
    // This return and the one above stand ahead of the first write to a part, so a refused link
    // leaves the old parts whole.
    if (!split.host.empty() || !split.user.empty() || !split.password.empty() || !split.port.empty())
        return;
    scheme = std::move(split.scheme);
    pathSegments.clear();
    queryParameters = krel::url::query();
    const krel::string_ref path = withoutLeadingSlashes(split.path.view());
    if (!path.empty()) {
        std::int32_t start = 0;
        // The bound is <= so that a trailing slash counts: "a/" has size 2, so after "a" the start
        // is 2 and an empty last segment is added.
        while (start <= path.size()) {
            std::int32_t end = start;
            while (end < path.size() && path[end] != '/')
                ++end;
            const krel::string_ref piece = krel::trim_left(krel::trim_right(path.sub(start, end - start)));
            // Empty pieces in front could never be written back: a text cannot start its path with them.
            if (!piece.empty() || !pathSegments.empty())
                pathSegments.push_back(krel::string(piece));
            start = end + 1;
        }
    }
    krel::url::query query;
    if (!query.parse(split.query_text.view()))
        return;
    queryParameters = std::move(query);
    fragment = std::move(split.fragment);
    valid = true;
}

krel::string AppUrl::takeFirstPathSegment() {
    if (pathSegments.empty())
        return krel::string();
    krel::string first = std::move(pathSegments[0]);
    pathSegments.erase(0, 1);
    rebuild();
    return first;
}

void AppUrl::rebuild() {
    krel::string path;
    for (std::int32_t i = 0; i < pathSegments.size(); ++i) {
        if (i > 0)
            path.push_back('/');
        path.append(pathSegments[i].view());
    }
    krel::string out;
    if (!scheme.empty()) {
        out.append(scheme.view());
        out.push_back(':');
    }
    if (!path.empty() && path[0] == '/') {
        // Empty segments in front (left by takeFirstPathSegment): an empty authority ahead keeps the
        // rest from reading back as a host.
        out.append(krel::string_ref("//"));
    } else if (scheme.empty() && !pathSegments.empty() && holds(pathSegments[0].view(), ':')) {
        out.push_back('/');
    }
    out.append(path.view());
    if (!queryParameters.empty()) {
        out.push_back('?');
        krel::string query;
        queryParameters.append_to(query);
        out.append(query.view());
    }
    if (!fragment.empty()) {
        out.push_back('#');
        out.append(fragment.view());
    }
    text = std::move(out);
    valid = true;
}

void normalizeAppUrl(krel::string& link) {
    krel::string_ref rest = link.view();
    if (rest.size() >= 4 && std::string_view(rest.data(), 4) == "app:")
        rest = rest.sub(4);
    rest = withoutLeadingSlashes(rest);
    // rest still points into link's storage, so the result is built aside and link is replaced
    // last.
    krel::string out(krel::string_ref("app:///"));
    out.append(rest);
    link = std::move(out);
}

} // namespace Rurezizer
