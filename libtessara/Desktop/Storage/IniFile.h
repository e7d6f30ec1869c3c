// The desktop's INI settings files on disk: read whole, telling a file that is not there from one
// that is there but cannot be read, and replaced atomically (a new file beside it, flushed, renamed
// over it, the folder flushed), so that a failed or interrupted save leaves the old file whole.
//
// A file that cannot be read is never to be replaced by a document made without it: the caller
// keeps it and reports the failure (its entries would otherwise be lost).
//
// Thread: any; nothing is kept between calls.
#pragma once

#include "krel_string.h"

#include "Desktop/Storage/IniDocument.h"

namespace Rurezizer::Storage {

struct IniFileRead {
    enum class Outcome { read, absent, failed };
    Outcome outcome = Outcome::failed;
    IniDocument document; // the file's document when read, else empty
    int error = 0;        // errno of the failed read
};

// Reads the INI file at the UTF-8 path.
[[nodiscard]] IniFileRead readIniFile(krel::string_ref path);

// Replaces the file at the UTF-8 path with the document's bytes, owner-only (0600). False when the
// file could not be replaced; it is then as it was.
[[nodiscard]] bool saveIniFile(krel::string_ref path, const IniDocument& document);

} // namespace Rurezizer::Storage
