#include "shared/Recorder/RecorderStorageService.h"

#include "krel_formatter.h"

namespace Rurezizer::Recorder {

krel::string storedLocationText(const RecordingRecord& record) {
    return krel::string::format("%{}/%{}.%{}", record.storageType.to_string(), record.name, record.extension);
}

} // namespace Rurezizer::Recorder
