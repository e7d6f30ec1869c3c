// How a recording is named without its path: a storage type (a placeholder the expandable path
// service maps to a folder), a file name and an extension. Its text form, "TYPE/NAME.EXT", is what call
// events and backups store.
//
// Thread: plain values; any thread.
#pragma once

#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::Recorder {

KREL_STRING_ENUM(RecordingStorageType,
                 (internal, 0, "%recording(internal)%"),
                 (external, 1, "%recording(external)%"));

struct RecordingReference {
    krel::string name;      // without the extension
    krel::string extension; // without the dot
    RecordingStorageType storageType = RecordingStorageType::external();
};

} // namespace Rurezizer::Recorder
