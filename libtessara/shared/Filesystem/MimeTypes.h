// The SDK's translation between file-name extensions and content types, used wherever a file is
// named, stored, sent or received with only its name or only its type to say what it holds.
//
// The two directions are separate tables and not exact inverses: "tif" names image/tiff, while
// image/tiff names "tiff"; an unknown extension is application/octet-stream, an unknown subtype is
// its own extension.
//
// Letter case is folded for ASCII letters only, never through the C locale (a toolkit may have set
// one in which "I" does not fold to "i").
//
// Thread: any; the tables are constant.
#pragma once

#include "krel_mime.h"
#include "krel_string.h"

namespace Rurezizer {

// The extension is UTF-8 without the dot, in any ASCII letter case. False, with `out` unchanged, for
// an empty extension; otherwise true with the table's type and subtype set (application/octet-stream
// for an unknown extension) and `out`'s parameters left as they were.
[[nodiscard]] bool contentTypeForExtension(krel::string_ref extension, krel::mime::content_type& out);

// As contentTypeForExtension, with `out` replaced as a whole: the type has no parameters.
[[nodiscard]] bool mimeTypeFromExtension(krel::string_ref extension, krel::mime::content_type& out);

// The usual extension (lower case, no dot) of the type. False, with `out` unchanged, when the subtype
// is empty. The type and the subtype compare ignoring ASCII case; a subtype the table does not list,
// under any type, gives the subtype itself with its case kept ("image/PNG" gives "PNG").
[[nodiscard]] bool extensionForContentType(const krel::mime::content_type& type, krel::string& out);

} // namespace Rurezizer
