// The history context menus' delete entries and their flows: all messages, all calls or the whole of
// one conversation, or the complete history. While any account's messages are being fetched the
// message and conversation deletions are refused with an information box (shown once however many
// accounts are busy); the calls of a conversation go only after a "yes"; the rest is handed to the
// deletion backend, whose running requests the calling screen keeps in its PendingDeletionList.
//
// The SDK's own deletion service does not exist yet: the default backend asks the user the same
// question and deletes through the SDK's events facade at once, reporting the result to the
// completion. Tests put a backend of their own in place.
//
// Thread: the GUI thread; the dialogs are modal.
#pragma once

#include "Utils/MessagesUtils.h"

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/EventHistory/EventHistoryStorage.h"

#include <QString>

#include <array>
#include <cstdint>

class QMenu;
class QWidget;

namespace MessagesUtils {

KREL_STRING_ENUM(MessagingMenuAction, (CopyNumber, 0, "CopyNumber"), (AddContact, 1, "AddContact"),
                 (MarkAsRead, 2, "MarkAsRead"), (MarkAllRead, 3, "MarkAllRead"),
                 (DeleteSingleMessage, 4, "DeleteSingleMessage"), (DeleteMessages, 5, "DeleteMessages"),
                 (DeleteCalls, 6, "DeleteCalls"), (DeleteThread, 7, "DeleteThread"),
                 (DeleteCompleteHistory, 8, "DeleteCompleteHistory"));

// Which events a history screen lists.
enum HistoryListKind : std::uint32_t { CallsAndMessages = 0, CallsOnly = 1, MessagesOnly = 2 };

// One flow's identifier, a fresh random UUID.
struct DeletionRequestId {
    std::array<std::uint8_t, 16> bytes{};
    static DeletionRequestId make();
    friend bool operator==(const DeletionRequestId& a, const DeletionRequestId& b) noexcept { return a.bytes == b.bytes; }
};

class PendingDeletionList {
public:
    void add(krel::handle2 request, const DeletionRequestId& id);
    // Every entry of that id goes and its request is released.
    void remove(const DeletionRequestId& id);
    std::int32_t size() const noexcept { return _entries.size(); }

private:
    struct PendingDeletion {
        krel::handle2 request;
        DeletionRequestId id;
    };
    krel::array<PendingDeletion> _entries;
};

using Completion = krel::callback<void(bool)>;

// What the flows ask and delete through. The default is the running SDK.
class DeletionBackend {
public:
    virtual ~DeletionBackend() = default;
    // Some account is fetching or sending its message history.
    virtual bool syncInProgress() = 0;
    virtual void showSyncInProgress(QWidget* parent) = 0;
    // A yes/no question; true only for "yes".
    virtual bool confirm(QWidget* parent, const QString& text) = 0;
    // The deletions; each asks its own confirmation where the flow does not, and reports to the
    // completion. The handle stands for the running request.
    virtual krel::handle2 deleteEvents(QWidget* parent, const Rurezizer::EventHistory::Storage::Query& query,
                                       Completion completion) = 0;
    virtual krel::handle2 deleteStream(QWidget* parent, const krel::string& streamKey, Completion completion) = 0;
    virtual krel::handle2 deleteAllStreams(QWidget* parent, Completion completion) = 0;
    // At once, without a request: the calls of a conversation after the flow's own question.
    virtual void deleteEventsNow(const Rurezizer::EventHistory::Storage::Query& query) = 0;
};

class ScopedDeletionBackend {
public:
    explicit ScopedDeletionBackend(DeletionBackend& backend);
    ~ScopedDeletionBackend();
    ScopedDeletionBackend(const ScopedDeletionBackend&) = delete;
    ScopedDeletionBackend& operator=(const ScopedDeletionBackend&) = delete;

private:
    DeletionBackend* _previous;
};

// Appends the delete entries for the list kind; the messages entry only while messaging shows.
void addHistoryDeleteActions(QMenu* menu, const QString& streamKey, const QString& title, std::uint32_t listKind);
void addHistoryDeleteActions(QMenu* menu, const QString& streamKey, const QString& title, std::uint32_t listKind,
                             bool messagingShown);
// True when a fetch is running and the user has been told.
bool checkSyncInProgress(QWidget* parent);
// Single messages wait for the conversation screens: their entry has no flow yet.
void performHistoryDeleteAction(QWidget* parent, const MessagingMenuAction& action, const krel::string& streamKey,
                                const QString& title, Completion completion, const DeletionRequestId& id,
                                PendingDeletionList& pending);

} // namespace MessagesUtils
