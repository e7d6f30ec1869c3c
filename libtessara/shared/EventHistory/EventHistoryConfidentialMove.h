// Moving the plain event history into the encrypted file when the user switches the history to the
// confidential store. The plain file is deleted, with its journals, only after every one of its rows is
// committed in the encrypted file; a move that cannot finish leaves the plain file as it was, so the
// history is never in neither place.
//
// Thread: the SDK context's, before the event store is created.
#pragma once

#include "shared/Storage/BaseSqliteStorage.h"

#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::EventHistory {

enum class ConfidentialMoveOutcome : std::int32_t {
    nothingToMove = 0, // no plain file
    moved = 1,         // the rows are in the encrypted file and the plain file is gone
    failed = 2,        // the plain file is kept (either file could not be opened, the copy failed, or
                       // the encrypted file already holds a different history)
};

// Copies every row of the plain file at `plainPath` (brought up to the present layout first, never
// repaired) into the encrypted file at `confidentialPath` under `key` (created when missing), then
// deletes the plain file. An encrypted file that already holds exactly the plain file's events (an
// earlier move stopped before the deletion) only gets the plain file deleted.
[[nodiscard]] ConfidentialMoveOutcome moveToConfidential(krel::string_ref plainPath, krel::string_ref confidentialPath,
                                                         krel::array_const_ref<unsigned char> key, bool useLegacyStream,
                                                         krel::weak_ptr<Filesystem::PathService> pathService = {});

} // namespace Rurezizer::EventHistory
