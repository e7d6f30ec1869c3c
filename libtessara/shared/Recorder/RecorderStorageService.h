// Where call recordings live: a recording is named by its reference, and the service gives file
// access to it without handing paths around. The call object opens a new recording for writing and
// stores the reference text in its call event; backup and restore read, size, date and move
// recordings by their references.
//
// Registration: the SDK module's ContextFree stage.
// Thread: any; the service keeps no mutable state.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Recorder/RecordingStorageDefinitions.h"

namespace Rurezizer::EventHistory {
class CallEvent;
}

namespace Rurezizer::Recorder {

using RecordingWriter = krel::filesystem2::file::serializer_<krel::filesystem2::file::file_handle>;
using RecordingReader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;

struct RecordingSize {
    std::int32_t status = 0; // 0: success
    std::int64_t size = 0;
};

class RecorderStorageService : public virtual krel::service_base {
public:
    // Positioned at 0; null when the file cannot be created (missing folders are made first).
    virtual std::unique_ptr<RecordingWriter> openRecordingForWriting(const RecordingReference& reference) = 0;
    virtual std::unique_ptr<RecordingReader> openRecordingForReading(const RecordingReference& reference) = 0;
    // A recording that is not there counts as deleted.
    virtual bool deleteRecording(const RecordingReference& reference) = 0;
    // Moves a file from outside the storage into the recording's place, replacing what is there.
    virtual bool moveUnmanagedRecording(const krel::filesystem2::path& source, const RecordingReference& reference) = 0;
    virtual RecordingSize recordingSize(const RecordingReference& reference) = 0;
    // Microseconds since 1970; 0 when the file's attributes cannot be read.
    virtual krel::optional<std::int64_t> recordingLastModified(const RecordingReference& reference) = 0;
    virtual bool setRecordingLastModified(const RecordingReference& reference, std::int64_t microseconds) = 0;
    // "rec_ACCOUNT_NAME_ADDRESS@YYMMDD_HHMMSS" for the call.
    virtual krel::string makeRecordingName(const EventHistory::CallEvent& event) = 0;
    virtual krel::string recordingReferenceText(const RecordingReference& reference) = 0;
    // None unless the text is "TYPE/FILE" with a known type and a file name that names a file.
    virtual krel::optional<RecordingReference> parseRecordingReference(krel::string_ref text) = 0;
    virtual RecordingStorageType defaultStorageType() = 0;
};

} // namespace Rurezizer::Recorder
