#include "shared/Content/ContentUri.h"

#include "krel_mime.h"
#include "krel_str_utils.h"
#include "krel_url.h"

namespace Rurezizer::Content {

krel::optional<ContentUriParts> parseContentUri(krel::array_const_ref<char> text) {
    const krel::url::const_ref url = krel::url::split(text);
    if (url.scheme != krel::string_ref(contentUriScheme) || !url.user.empty() || !url.password.empty() ||
        !url.port.empty() || url.host.empty() || url.path.empty() || url.path[0] != '/' ||
        !url.query_text.empty() || !url.fragment.empty())
        return {};
    ContentUriParts parts;
    parts.authority = krel::string(url.host);
    for (const krel::string& piece : krel::str::split(url.path.sub(1), "/"))
        parts.pathSegments.push_back(krel::string(krel::trim_left(krel::trim_right(piece))));
    return parts;
}

krel::optional<krel::string> makeContentUri(krel::array_const_ref<char> authority,
                                            krel::array_const_ref<krel::string> pathSegments) {
    krel::string joined("/");
    joined.append(krel::join(pathSegments, "/"));
    // The joined text is read as a URL so that what cannot stand in a path ("?", "#", a leading "//")
    // goes where the splitter puts it and is dropped with those parts.
    const krel::url::const_ref url = krel::url::split(joined);
    krel::string out(contentUriScheme);
    out.append("://");
    out.append(authority);
    out.append(url.path);
    return out;
}

} // namespace Rurezizer::Content
