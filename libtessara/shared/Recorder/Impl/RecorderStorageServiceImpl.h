// The recording storage over the expandable path service, which maps the storage types' placeholders
// to folders.
//
// Names and references come from call events and from backup files, so both are bounded here: a name
// component is cut to 64 bytes (at a UTF-8 boundary) with path separators and control characters
// replaced, and a reference whose file name would name "." or ".." (or a file outside its folder) is
// refused.
//
// Registration: the SDK module's ContextFree stage, under RecorderStorageService.
// Thread: any.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Recorder/RecorderStorageService.h"

namespace Rurezizer::Filesystem {
class ExpandablePathService;
class PathService;
} // namespace Rurezizer::Filesystem

namespace Rurezizer::Recorder {

class RecorderStorageServiceImpl : public RecorderStorageService {
public:
    static void registerService(krel::service_collection& bundle);
    // The expandable path service is normally resolved as a dependency; tests hand one in.
    RecorderStorageServiceImpl() = default;
    explicit RecorderStorageServiceImpl(krel::weak_ptr<Filesystem::ExpandablePathService> expandable)
        : _expandablePathService(std::move(expandable)) {}

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // RecorderStorageService
    std::unique_ptr<RecordingWriter> openRecordingForWriting(const RecordingReference& reference) override;
    std::unique_ptr<RecordingReader> openRecordingForReading(const RecordingReference& reference) override;
    bool deleteRecording(const RecordingReference& reference) override;
    bool moveUnmanagedRecording(const krel::filesystem2::path& source, const RecordingReference& reference) override;
    RecordingSize recordingSize(const RecordingReference& reference) override;
    krel::optional<std::int64_t> recordingLastModified(const RecordingReference& reference) override;
    bool setRecordingLastModified(const RecordingReference& reference, std::int64_t microseconds) override;
    krel::string makeRecordingName(const EventHistory::CallEvent& event) override;
    krel::string recordingReferenceText(const RecordingReference& reference) override;
    krel::optional<RecordingReference> parseRecordingReference(krel::string_ref text) override;
    RecordingStorageType defaultStorageType() override { return RecordingStorageType::external(); }

    // The name part's safe form: "/", ":", "*", "\" and "," and control characters become "_", cut to
    // 64 bytes without splitting a character.
    virtual krel::string sanitizeNameComponent(krel::string_ref text);

private:
    // None when the path service is gone or the placeholder does not expand to a folder.
    krel::optional<krel::filesystem2::path> resolveRecordingPath(const RecordingReference& reference);

    krel::weak_ptr<Filesystem::PathService> _pathService;
    krel::weak_ptr<Filesystem::ExpandablePathService> _expandablePathService;
};

} // namespace Rurezizer::Recorder
