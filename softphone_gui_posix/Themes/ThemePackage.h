// Installing a downloaded theme package: a zip archive whose "meta.json" entry marks the root (the
// archive's top, or one folder in it). Every entry below the root becomes a file directly in the
// destination folder, which afterwards holds exactly the package root's files (names as stored); an
// entry outside the root is skipped. The earlier content of the destination (the prepared icons
// among it) is gone until the next style-sheet build makes it again.
//
// Packages come from a server and are taken as hostile. The whole package is checked before anything
// is written, and a package that fails a check is refused as a whole:
//   - names: the archive reader refuses names that could leave a folder (absolute, "..", NUL,
//     backslash); below the root only plain names are taken (no "/" or "\", not "." or ".."), so a
//     folder entry or a file in a sub-folder refuses the package;
//   - kinds: an entry stored as a symbolic link refuses the package;
//   - bounds: at most maxEntries entries, maxEntrySize bytes for one file and maxTotalSize for all,
//     and no entry above maxEntryRatio times its compressed size once it passes 1 MiB.
// The files are written into a new sibling folder of the destination ("." + name + ".new-" and six
// characters), each created with O_EXCL and O_NOFOLLOW below that folder's descriptor; only when
// every entry is written is the folder swapped in (one atomic exchange of the two names) and the old
// content removed. A failure at any point removes the new folder and leaves the installed theme as it
// was, so a style-sheet build never reads half a package. The package file itself is left in place.
//
// Folders made here are private to the user (mode 0700).
//
// Thread: any (both callers use the main thread); it blocks until every file is written.
#pragma once

#include "krel_filesystem_path.h"

#include <QString>

#include <cstdint>

namespace Themes {

inline constexpr std::int32_t maxPackageEntries = 1000;
inline constexpr std::int64_t maxPackageEntrySize = std::int64_t{32} << 20;
inline constexpr std::int64_t maxPackageTotalSize = std::int64_t{128} << 20;
inline constexpr std::int64_t maxPackageEntryRatio = 200;

// True when the package was valid and every entry below its root was written.
bool unpackThemePackage(const krel::filesystem2::path& package, const krel::filesystem2::path& destination);

// Whether a name taken from outside may name a file directly in a folder of ours.
bool isPlainFileName(const QString& name);

} // namespace Themes
