/*
 * Formats a recording's storage type, name and extension as location text that holds no real
 * folder path.
 */
#include "shared/Recorder/RecorderStorageService.h"

namespace Rurezizer::Recorder {

krel::string storedLocationText(const RecordingRecord& record) {
    return krel::string::format("%{}/%{}.%{}", record.storageType.to_string(), record.name, record.extension);
}

} // namespace Rurezizer::Recorder
