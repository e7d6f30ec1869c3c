// Keeping a folder to its newest entries: the rule shared by the log files of the file log sink and
// the desktop's clean-up of diagnostic folders and log files.
//
// Nothing here follows a symbolic link: entries are examined as they are (a link is a file of its own
// with its own time, never its target's), a walk never enters a link, and removing a link removes the
// link alone. Failures are left alone and nothing is logged here (the file-system layer records its
// failed calls at Debug); what could not be removed stays, and the rest goes on.
//
// Thread: any; no state. Callers that share a folder need no lock: an entry removed by one is simply
// gone for the other.
#pragma once

#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_folder.h"
#include "krel_string.h"

#include <atomic>
#include <cstdint>

namespace Rurezizer::Filesystem {

// Which entries directly in the folder take part (the folders "." and ".." never reach it).
using RetentionCandidate = krel::callback<bool(const krel::filesystem2::folder::entry&)>;

// Keeps the `keep` most recently modified candidates directly in `folder` and removes the others
// whose modified time (whole seconds since 1970) is before `cutoffSeconds`; with `cutoffSeconds` the
// current second, nothing modified in that second or later goes. An entry named `spared` is never
// removed. A folder among them is emptied and then removed; when anything in it cannot be removed it
// stays with what is left. Equal times are ordered by name, so the choice does not depend on the
// order of the listing. A missing folder, or one that is a link, leaves everything alone. Once `stop`
// (when given) reads true, every entry not yet reached is left alone.
void keepNewestEntries(const krel::filesystem2::path& folder, std::int32_t keep, std::int64_t cutoffSeconds,
                       const RetentionCandidate& candidate, krel::string_ref spared = {},
                       const std::atomic<bool>* stop = nullptr);

// keepNewestEntries over the log files of a folder: the regular files whose names end with ".log"
// (compared exactly, so "x.LOG" is none).
void keepNewestLogFiles(const krel::filesystem2::path& folder, std::int32_t keep, std::int64_t cutoffSeconds,
                        krel::string_ref spared = {}, const std::atomic<bool>* stop = nullptr);

} // namespace Rurezizer::Filesystem
