// Rurezizer::mimeTypeFromExtension: the SDK's table from file name extensions to content types, used
// where a stored file only has its name to say what it holds.
//
// Thread: any; the table is constant.
#pragma once

#include "krel_mime.h"
#include "krel_string.h"

namespace Rurezizer {

// The extension is UTF-8 without the dot, in any ASCII letter case. False for an empty extension;
// otherwise true with the table's type (no parameters), application/octet-stream for an unknown one.
[[nodiscard]] bool mimeTypeFromExtension(krel::string_ref extension, krel::mime::content_type& out);

} // namespace Rurezizer
