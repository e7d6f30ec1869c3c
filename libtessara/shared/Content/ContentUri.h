// The syntax of content URIs (see ContentURIService.h) as plain functions: the service and its tests
// share them.
//
// Thread: any; no state.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Content {

inline constexpr const char* contentUriScheme = "appcontent";

struct ContentUriParts {
    krel::string authority;
    krel::array<krel::string> pathSegments;
};

// The authority and the segments of a content URI; empty for any other text.
krel::optional<ContentUriParts> parseContentUri(krel::array_const_ref<char> text);

// appcontent://<authority><path>, where the path is what the URL splitter leaves of "/" followed by
// the segments joined with "/". Never fails (the optional is for the interface).
krel::optional<krel::string> makeContentUri(krel::array_const_ref<char> authority,
                                            krel::array_const_ref<krel::string> pathSegments);

} // namespace Rurezizer::Content
