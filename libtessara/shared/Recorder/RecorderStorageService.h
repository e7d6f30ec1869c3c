// Where call recordings are kept: the storage type, the name of a call's recording, the output a
// recording is written to and the location text stored in the call's history event.
//
// Registration: none yet; the audio-file layer registers its storage. Without the service a call
// cannot record.
// Thread: the main thread.
#pragma once

#include <memory>

#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/EventHistory/Event.h"
#include "shared/Recorder/RecorderController.h"

namespace Rurezizer::Recorder {

// The texts stand for the recording folder in stored locations; the storage resolves them.
KREL_STRING_ENUM(RecordingStorageType, (Internal, 0, "%recording(internal)%"),
                 (External, 1, "%recording(external)%"));

// One recording file.
struct RecordingRecord {
    RecordingStorageType storageType = RecordingStorageType::Internal();
    krel::string name;
    krel::string extension;
};

// "PLACEHOLDER/NAME.EXTENSION".
krel::string storedLocationText(const RecordingRecord& record);

class RecorderStorageService : public virtual krel::service_base {
public:
    virtual RecordingStorageType storageType() = 0;
    virtual krel::string recordingName(const EventHistory::CallEvent& event) = 0;
    // Null when the file cannot be made.
    virtual std::unique_ptr<Output> openOutput(const RecordingRecord& record) = 0;
    virtual krel::string storedLocation(const RecordingRecord& record) { return storedLocationText(record); }
};

} // namespace Rurezizer::Recorder
