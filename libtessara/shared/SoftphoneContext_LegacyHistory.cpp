#include "shared/SoftphoneContext.h"

#include "krel_file.h"
#include "krel_incident.h"
#include "shared/Context/Migrations.h"
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/LegacyHistoryImport.h"
#include "shared/FileTransfer/FileTransferRepository.h"
#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <string_view>

namespace Rurezizer {

namespace {

template <class T> krel::shared_ptr<T> service() {
    return SdkServiceHolder::get<T>().lock();
}

std::string_view text(krel::array_const_ref<char> value) noexcept {
    return {value.data(), static_cast<std::size_t>(value.size())};
}

// A recording reference of the old form: a bare file name, no folder.
bool isBareRecording(std::string_view value) noexcept {
    return value.find("%recording(") != std::string_view::npos && value.find('/') == std::string_view::npos;
}

constexpr char migrationId[] = "m20181003";

// Whether a call still names the recording under its current path form: the bare reference of a
// rewritten call goes unreferenced while the file is the call's. A store that cannot tell keeps it.
bool recordingInUse(EventHistory::Storage& storage, const krel::string& path) {
    EventHistory::Storage::Query query;
    query.withAttributes[krel::string(EventHistory::CallEvent::recordingKey)].push_back(path);
    EventHistory::Storage::QueryPage page;
    page.limit = 1;
    EventHistory::EventList found;
    return !storage.getEvents(found, query, page) || !found.entries.empty();
}

// The "history" child of the settings' migration records (made when missing); looked up again at
// each use, since a key write may move the node's storage.
krel::xml::tree& historyMigrations(::PreferenceKeys::Settings& settings) {
    krel::xml::tree& node = Migrations::migrationNode(settings);
    const std::int32_t index = node.find_node_index("history");
    return index >= 0 ? node.nodes[index]
                      : node.add_node(krel::stable_array<char>(krel::string_ref("history")));
}

} // namespace

void Context::createFileTransferRepository() {
    _fileTransferRepository = Owned<FileTransfer::Repository>(new FileTransfer::Repository(),
                                                              [](FileTransfer::Repository* r) { delete r; });
}

krel::string Context::recordingFilePath(krel::array_const_ref<char> value) {
    std::string_view name = text(value);
    const std::size_t open = name.find('(');
    if (open != std::string_view::npos) {
        name.remove_prefix(open + 1);
        const std::size_t close = name.find(')');
        if (close != std::string_view::npos)
            name = name.substr(0, close);
    }
    krel::string path(krel::string_ref("%recording(external)%/"));
    path.append(krel::array_const_ref<char>(name.data(), static_cast<std::int32_t>(name.size())));
    path.append(krel::string_ref(".wav"));
    return path;
}

void Context::migrateLegacyHistory() {
    EventHistory::Storage* storage = _eventHistoryStorage.get();
    if (!storage)
        return;
    const krel::string type = sharedKeys().historyStorageType.getStringValue();
    // The importer decides which stores receive the old rows (only those that keep them on disk, so
    // "empty" and the in-memory kinds open no old file) and keeps every file that still holds rows.
    if (type.view() != krel::string_ref("empty"))
        if (const auto paths = service<Filesystem::PathService>())
            EventHistory::importLegacyHistory(*storage, paths->getDataPath(), type.view());
    removeUnreferencedAttachmentFiles(*storage);
    rewriteRecordingPaths(*storage);
    if (!storage->deleteUnreferencedAttachments())
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Unreferenced attachments could not be deleted");
            s.add_field("State", krel::string_ref("failed"));
        }
}

void Context::removeUnreferencedAttachmentFiles(EventHistory::Storage& storage) {
    const auto expander = service<Filesystem::ExpandablePathService>();
    const krel::array<krel::filesystem2::path> folders = EventHistory::attachmentFolders();
    for (;;) {
        krel::array<EventHistory::Storage::TypedValue> rows;
        if (!storage.getUnreferencedAttachments(rows, legacyAttachmentBatch) || rows.empty())
            return;
        std::int32_t removed = 0;
        for (const EventHistory::Storage::TypedValue& row : rows) {
            const auto rowType = static_cast<std::uint32_t>(row.type);
            // Rows that name no expandable file are left for the final sweep.
            if ((rowType & EventHistory::AttributeExpandablePath) == 0)
                continue;
            const bool bare = isBareRecording(text(row.value.view()));
            const krel::string stored =
                bare ? recordingFilePath(row.value.view()) : krel::string(row.value.view());
            const krel::filesystem2::path path =
                expander ? expander->expandPath(stored.view()) : krel::filesystem2::path();
            // The rows come from old imports and from peers' messages: only a file in one of our own
            // folders, reached without links, is deleted. A failed deletion is not tried again.
            if (bare && recordingInUse(storage, stored)) {
                // The file belongs to a call rewritten earlier; only the old reference goes.
            } else if (EventHistory::isAttachmentFilePath(path, folders)) {
                (void)krel::filesystem2::delete_file(path.to_string().view());
            } else if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Unreferenced attachment outside the attachment folders; its file is left alone");
                s.add_field("State", krel::string_ref("refused"));
                s.add_field("Type", row.type);
            }
            if (storage.deleteUnreferencedAttachment(rowType, row.value.view()))
                ++removed;
        }
        if (removed == 0)
            return;
    }
}

void Context::rewriteRecordingPaths(EventHistory::Storage& storage) {
    const auto settingsService = service<PreferenceKeys::PrefKeySettingsService>();
    ::PreferenceKeys::Settings* settings = settingsService ? settingsService->settings() : nullptr;
    if (!settings || !settings->isLoaded())
        return;
    if (Migrations::isMigrationApplied(historyMigrations(*settings), migrationId))
        return;
    EventHistory::Storage::Query query;
    query.withAttributes[krel::string(EventHistory::CallEvent::recordingKey)];
    EventHistory::Storage::QueryPage page;
    page.order = EventHistory::Storage::QueryPage::Ascending;
    page.limit = recordingRewriteBatch;
    bool complete = true;
    // Page by page after the last event seen, so that no step holds the whole history; the rewrite
    // changes no event's place in that order.
    for (;;) {
        EventHistory::EventList found;
        if (!storage.getEvents(found, query, page)) {
            // Not recorded: the next start tries again.
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Recorded calls could not be read");
                s.add_field("State", krel::string_ref("failed"));
            }
            return;
        }
        if (found.entries.empty())
            break;
        for (const EventHistory::EventList::Entry& entry : found.entries) {
            EventHistory::Event& event = *entry.event;
            const EventHistory::Attribute& recording = event.attribute(EventHistory::CallEvent::recordingKey);
            if (text(recording.value.view()).find('/') != std::string_view::npos)
                continue;
            const krel::string path = recordingFilePath(recording.value.view());
            EventHistory::putAttribute(event.attributes, EventHistory::CallEvent::recordingKey, path.view(),
                                       EventHistory::AttributeFileReference |
                                           EventHistory::AttributeExpandablePath);
            event.markModified();
            // Written now, so that a write the store refuses is seen: the migration then stays
            // unrecorded and the next start rewrites what is left.
            event.saveIfModified();
            if (event.isModified())
                complete = false;
        }
        const bool last = found.entries.size() < recordingRewriteBatch;
        page.afterEvent = found.entries[found.entries.size() - 1].event;
        if (last)
            break;
    }
    page.afterEvent.reset();
    EventHistory::Event::flushModifiedEvents();
    if (!complete) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Recordings of calls could not all be rewritten; the next start tries again");
            s.add_field("State", krel::string_ref("failed"));
        }
        return;
    }
    markMigrationApplied(historyMigrations(*settings),
                         krel::array_const_ref<char>(migrationId, sizeof migrationId - 1));
}

} // namespace Rurezizer
