/*
 * Fills a history menu with delete entries and carries out the one the user picks. addEntry stores
 * the action number, stream key and title in the entry's data, and performHistoryDeleteAction
 * takes the same three values back to choose a flow. Each flow works through backend(), which
 * returns the backend held in `installed` or, when that is null, the SDK one. Message,
 * conversation and complete-history deletions pass the sync check first, and the handle they get
 * back goes into the caller's PendingDeletionList under the caller's id. Calls are confirmed in
 * the flow itself and deleted at once.
 */
#include "Utils/MessagesUtils_Deletion.h"

#include "Gui/Translation.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/Rurezizer.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUuid>
#include <QVariantList>

#include <cstring>

namespace MessagesUtils {

namespace {

// Values for Query::eventType: the DeleteCalls flow passes 1, the DeleteMessages flow passes 2.
constexpr std::uint32_t callEvents = 1;
constexpr std::uint32_t messageEvents = 2;

// Compares the clicked button with the "yes" pointer, so leaving the box with Escape or its close
// button counts as "no".
bool askYesNo(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, Rurezizer::translated("confirmation"), text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(Rurezizer::translated("yes"), QMessageBox::AcceptRole);
    box.addButton(Rurezizer::translated("no"), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == yes;
}

class SdkDeletion final : public DeletionBackend {
public:
    // The messaging transports (whose fetches this asks about) are not part of the SDK's public face
    // yet, and none of this build's accounts fetches a history.
    bool syncInProgress() override { return false; }
    void showSyncInProgress(QWidget* parent) override {
        QMessageBox box(QMessageBox::Information, Rurezizer::translated("delete_message"),
                        Rurezizer::translated("sync_in_progress_try_later"), QMessageBox::Ok, parent);
        box.exec();
    }
    bool confirm(QWidget* parent, const QString& text) override { return askYesNo(parent, text); }
    // The whole deletion happens inside the call: the question blocks, then the completion runs
    // before the empty handle is returned. A "no" returns without calling the completion;
    // deleteStream and deleteAllStreams follow the same pattern.
    krel::handle2 deleteEvents(QWidget* parent, const Rurezizer::EventHistory::Storage::Query& query,
                               Completion completion) override {
        if (!askYesNo(parent, Rurezizer::translated("do_you_really_want_to_delete_all_messages")))
            return {};
        Rurezizer::Instance* sdk = Rurezizer::instance();
        // Evaluated left to right, so a null instance or absent events facade stops before the
        // call and the completion gets false.
        completion(sdk != nullptr && sdk->events && sdk->events->deleteEvents(query));
        return {};
    }
    krel::handle2 deleteStream(QWidget* parent, const krel::string& streamKey, Completion completion) override {
        if (!askYesNo(parent, Rurezizer::translated("do_you_really_want_to_delete_thread")))
            return {};
        Rurezizer::Instance* sdk = Rurezizer::instance();
        completion(sdk != nullptr && sdk->events && sdk->events->deleteStream(streamKey.view()));
        return {};
    }
    krel::handle2 deleteAllStreams(QWidget* parent, Completion completion) override {
        if (!askYesNo(parent, Rurezizer::translated("do_you_really_want_to_delete_complete_history")))
            return {};
        Rurezizer::Instance* sdk = Rurezizer::instance();
        completion(sdk != nullptr && sdk->events && sdk->events->deleteAllStreams());
        return {};
    }
    // Has no completion to report to, so the result is dropped; without an SDK instance nothing
    // happens.
    void deleteEventsNow(const Rurezizer::EventHistory::Storage::Query& query) override {
        if (Rurezizer::Instance* sdk = Rurezizer::instance(); sdk != nullptr && sdk->events)
            (void)sdk->events->deleteEvents(query);
    }
};

SdkDeletion sdkDeletion;
DeletionBackend* installed = nullptr;

// Looked up at each call, so a backend put in place later serves the next flow without any
// registration.
DeletionBackend& backend() {
    return installed != nullptr ? *installed : sdkDeletion;
}

// The menu is the action's parent and deletes it. The order in the data list is a contract with
// whoever reads it: "delete_thread" carries 7, then the stream key, then the title.
void addEntry(QMenu& menu, const char* key, const MessagingMenuAction& action, const QString& streamKey,
              const QString& title) {
    auto* entry = new QAction(Rurezizer::translated(key), &menu);
    entry->setData(QVariantList{QVariant::fromValue(action.value()), streamKey, title});
    menu.addAction(entry);
}

} // namespace

DeletionRequestId DeletionRequestId::make() {
    DeletionRequestId id;
    const QByteArray bytes = QUuid::createUuid().toRfc4122();
    // The RFC 4122 form is 16 bytes, exactly the size of the array, so the copy fills it
    // completely.
    std::memcpy(id.bytes.data(), bytes.constData(), id.bytes.size());
    return id;
}

// Ids are not checked for duplicates, and an empty handle makes an entry like any other.
void PendingDeletionList::add(krel::handle2 request, const DeletionRequestId& id) {
    _entries.push_back(PendingDeletion{std::move(request), id});
}

// Splits the entries into two arrays, keeping the order of those that stay. With ids A, B, A,
// removing A leaves B and releases two requests; an unknown id leaves the same entries.
void PendingDeletionList::remove(const DeletionRequestId& id) {
    krel::array<PendingDeletion> kept;
    krel::array<PendingDeletion> dropped;
    for (PendingDeletion& entry : _entries)
        (entry.id == id ? dropped : kept).push_back(std::move(entry));
    _entries = std::move(kept);
    // The requests are released only once the list is whole again: a release may call back into it.
    dropped = krel::array<PendingDeletion>();
}

// Only the address is kept, so the backend must outlive this object. Nested scopes must end in
// reverse order, since each restores the pointer it found.
ScopedDeletionBackend::ScopedDeletionBackend(DeletionBackend& b) : _previous(installed) {
    installed = &b;
}

ScopedDeletionBackend::~ScopedDeletionBackend() {
    installed = _previous;
}

// Kind 0 gives messages, calls, thread and complete history; kind 1 gives calls and complete
// history; kind 2 gives messages and complete history. With messagingShown false the messages
// entry drops out, so kind 2 offers the complete history alone.
void addHistoryDeleteActions(QMenu* menu, const QString& streamKey, const QString& title, std::uint32_t listKind,
                             bool messagingShown) {
    if (menu == nullptr)
        return;
    if (messagingShown && (listKind == CallsAndMessages || listKind == MessagesOnly))
        addEntry(*menu, "delete_all_messages", MessagingMenuAction::DeleteMessages(), streamKey, title);
    if (listKind == CallsAndMessages || listKind == CallsOnly)
        addEntry(*menu, "delete_all_calls", MessagingMenuAction::DeleteCalls(), streamKey, title);
    if (listKind == CallsAndMessages) {
        menu->addSeparator();
        addEntry(*menu, "delete_thread", MessagingMenuAction::DeleteThread(), streamKey, title);
    }
    menu->addSeparator();
    addEntry(*menu, "delete_complete_history", MessagingMenuAction::DeleteCompleteHistory(), streamKey, title);
}

// Reads the SMS-tab rule once, while the menu is being built; a later change does not alter
// entries already added.
void addHistoryDeleteActions(QMenu* menu, const QString& streamKey, const QString& title, std::uint32_t listKind) {
    addHistoryDeleteActions(menu, streamKey, title, listKind, shouldShowSmsTab());
}

bool checkSyncInProgress(QWidget* parent) {
    DeletionBackend& b = backend();
    if (!b.syncInProgress())
        return false;
    b.showSyncInProgress(parent);
    return true;
}

void performHistoryDeleteAction(QWidget* parent, const MessagingMenuAction& action, const krel::string& streamKey,
                                const QString& title, Completion completion, const DeletionRequestId& id,
                                PendingDeletionList& pending) {
    DeletionBackend& b = backend();
    using Query = Rurezizer::EventHistory::Storage::Query;
    // The case numbers repeat those in the MessagingMenuAction declaration, so renumbering there
    // must be matched here.
    switch (action.value()) {
    case 5: { // DeleteMessages
        if (checkSyncInProgress(parent))
            return;
        Query query;
        query.streamKey = streamKey;
        query.eventType = messageEvents;
        query.hidden = false;
        // The backend call is an argument of add, so the entry is made only after that call has
        // returned.
        pending.add(b.deleteEvents(parent, query, std::move(completion)), id);
        return;
    }
    // No sync check here, and neither the completion nor the pending list is used. The question
    // mark is appended in code, so the translated text must not bring its own.
    case 6: { // DeleteCalls
        const QString question = krel::qt::to_qstring(
                                     krel::qt::translate("do_you_really_want_to_delete_all_calls_1", {title}).view()) +
                                 QLatin1Char('?');
        if (!b.confirm(parent, question))
            return;
        Query query;
        query.streamKey = streamKey;
        query.eventType = callEvents;
        b.deleteEventsNow(query);
        return;
    }
    case 7: // DeleteThread
        if (checkSyncInProgress(parent))
            return;
        pending.add(b.deleteStream(parent, streamKey, std::move(completion)), id);
        return;
    // Covers every conversation, so the stream key stored in the entry plays no part.
    case 8: // DeleteCompleteHistory
        if (checkSyncInProgress(parent))
            return;
        pending.add(b.deleteAllStreams(parent, std::move(completion)), id);
        return;
    // Actions 0 to 4 end here without any effect.
    default:
        return;
    }
}

} // namespace MessagesUtils
