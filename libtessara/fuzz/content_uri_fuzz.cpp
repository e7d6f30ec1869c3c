// libFuzzer target: content URIs. Properties:
//  - a text is a content URI exactly when it parses; the URI made again from its authority and
//    segments parses to the same parts (unless an empty first segment is followed by others, which
//    the form cannot carry), and so does a second round;
//  - an input holding NUL is read as authority, NUL, segments separated by NUL: parts that can stand
//    in the form (an authority without "/", "?", "#", "@", ":" or brackets, segments without "/",
//    "?" or "#" and without white space at their ends, a non-empty first one) survive the round trip
//    through the text unchanged.
// Seeds: the content URI tests' tables.
#include "shared/Content/ContentUri.h"

#include "fuzz_support.h"

#include "krel_mime.h"

#include <cstdint>
#include <string_view>

namespace {

using Rurezizer::Content::ContentUriParts;
using Rurezizer::Content::makeContentUri;
using Rurezizer::Content::parseContentUri;

bool sameParts(const ContentUriParts& a, const ContentUriParts& b) {
    if (a.authority != b.authority.view() || a.pathSegments.size() != b.pathSegments.size())
        return false;
    for (std::int32_t i = 0; i < a.pathSegments.size(); ++i)
        if (a.pathSegments[i] != b.pathSegments[i].view())
            return false;
    return true;
}

bool carried(const ContentUriParts& parts) {
    return parts.pathSegments.size() < 2 || !parts.pathSegments[0].empty();
}

bool fits(std::string_view text, std::string_view forbidden) {
    return text.find_first_of(forbidden) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto parts = parseContentUri(fuzz::chars(text)); parts.has_value()) {
        FUZZ_CHECK(!parts->authority.empty());
        FUZZ_CHECK(!parts->pathSegments.empty());
        const auto again = makeContentUri(parts->authority, parts->pathSegments);
        FUZZ_CHECK(again.has_value());
        if (carried(*parts)) {
            const auto reparsed = parseContentUri(*again);
            FUZZ_CHECK(reparsed.has_value());
            FUZZ_CHECK(sameParts(*parts, *reparsed));
            const auto third = makeContentUri(reparsed->authority, reparsed->pathSegments);
            FUZZ_CHECK(third.has_value() && *third == again->view());
        }
    }

    if (text.find('\0') == std::string_view::npos)
        return 0;
    ContentUriParts parts;
    std::size_t at = text.find('\0');
    parts.authority = krel::string(fuzz::chars(text.substr(0, at)));
    bool clean = !parts.authority.empty() && fits(fuzz::view(parts.authority), std::string_view("/?#@:[]", 7));
    while (at != std::string_view::npos) {
        const std::size_t next = text.find('\0', at + 1);
        const std::string_view piece = text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        parts.pathSegments.push_back(krel::string(fuzz::chars(piece)));
        clean = clean && fits(piece, "/?#") &&
                krel::trim_left(krel::trim_right(fuzz::chars(piece))).size() == static_cast<std::int32_t>(piece.size());
        at = next;
    }
    clean = clean && carried(parts);
    const auto uri = makeContentUri(parts.authority, parts.pathSegments);
    FUZZ_CHECK(uri.has_value());
    FUZZ_CHECK(fuzz::view(*uri).substr(0, 13) == "appcontent://");
    if (clean) {
        const auto back = parseContentUri(*uri);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(sameParts(parts, *back));
    }
    return 0;
}
