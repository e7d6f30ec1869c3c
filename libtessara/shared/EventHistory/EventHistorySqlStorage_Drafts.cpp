// Drafts: the unsent message of a conversation (at most one per stream key, any number without a
// stream), kept in tables of their own and read back as New events that releasing never writes.
//
// A draft's row id only ties its sub-records together while it is read; the event handed out carries
// id 0 and never joins the live-event map, so it can neither shadow nor be taken for a stored event of
// the same number. A save replaces the whole draft in one nested transaction whose end is checked: a
// failed save leaves the previous draft in place and the event in memory unchanged.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include <utility>

#include <sqlite3.h>

#include "shared/EventHistory/EventHistorySqlStorage_Rows.h"

namespace Rurezizer::EventHistory {

namespace {

using sqlRows::view;

void readDraftRow(EventList& list, const SqlRow& row) {
    if (row.columns() < 8)
        return;
    // A row of an unknown kind cannot be shown or saved back; leave it out.
    EventPointer<Event> draft =
        Event::create(static_cast<std::uint32_t>(sqlRows::integerColumn(row[3]) & 0xffffffff));
    if (!draft)
        return;
    if (row[1])
        draft->streamKey = krel::string(krel::array_const_ref<char>(row[1]));
    draft->timestamp = sqlRows::realColumn(row[2]);
    draft->direction = static_cast<std::uint32_t>(sqlRows::integerColumn(row[4]) & 0xffffffff);
    if (row[5])
        draft->accountId = krel::string(krel::array_const_ref<char>(row[5]));
    if (row[6])
        draft->sender = krel::string(krel::array_const_ref<char>(row[6]));
    draft->hidden = false;
    // Set directly, not through setEventId: the draft must stay out of the live-event map.
    draft->eventId = sqlRows::idColumn(row[0]);
    list.entries.push_back({std::move(draft), false});
}

constexpr char draftColumns[] =
    "SELECT eventId,streamKey,timestamp,eventType,direction,accountId,sender,0 FROM Drafts";

SqlValue text(krel::array_const_ref<char> value) {
    return SqlValue::ofText(view(value));
}

} // namespace

bool SqlStorage::readDrafts(EventList& list, const std::string& sql, const std::vector<SqlValue>& values) {
    return run(sql, values, [&](const SqlRow& row) { readDraftRow(list, row); });
}

EventPointer<Event> SqlStorage::getDraft(const krel::optional<krel::string>& streamKey) {
    KREL_ASSERT_SEQUENCE(_sequence);
    EventList list;
    bool ok = false;
    if (!streamKey)
        ok = readDrafts(list, std::string(draftColumns) + " WHERE streamKey IS NULL", {});
    else if (!sqlRows::holdsNul(streamKey->view()))
        ok = readDrafts(list, std::string(draftColumns) + " WHERE streamKey=?", {text(streamKey->view())});
    if (!ok || list.entries.empty())
        return {};
    if (!loadDraftAttributes(list) || !loadDraftRemoteUsers(list) || !loadDraftEventAttachments(list) ||
        !loadDraftEventAttachmentAttributes(list))
        return {};
    EventPointer<Event> draft = list.entries[0].event;
    draft->eventId = 0;
    return draft;
}

bool SqlStorage::getDrafts(EventList& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    EventList list;
    if (!readDrafts(list, std::string(draftColumns) + " ORDER BY streamKey", {})) {
        out = std::move(list);
        return false;
    }
    (void)loadDraftAttributes(list);
    (void)loadDraftRemoteUsers(list);
    for (EventList::Entry& entry : list.entries)
        entry.event->eventId = 0;
    list.totalCount = list.entries.size();
    out = std::move(list);
    return true;
}

bool SqlStorage::insertDraft(const Event& draft,
                             std::vector<std::pair<std::int32_t, std::uint32_t>>& newAttachmentIds) {
    const std::vector<SqlValue> common{SqlValue::ofReal(draft.timestamp),
                                       SqlValue::ofInteger(draft.eventType),
                                       SqlValue::ofInteger(draft.direction), text(draft.accountId.view()),
                                       text(draft.senderAddress().text.view())};
    std::vector<SqlValue> row;
    std::string sql =
        "INSERT INTO Drafts (eventId,streamKey,timestamp,eventType,direction,accountId,sender) ";
    if (draft.streamKey.empty()) {
        sql += "VALUES(NULL,NULL,?,?,?,?,?)";
    } else {
        sql += "VALUES(NULL,?,?,?,?,?,?)";
        row.push_back(text(draft.streamKey.view()));
    }
    row.insert(row.end(), common.begin(), common.end());
    if (!run(sql, row))
        return false;
    const std::int64_t draftId = sqlite3_last_insert_rowid(_database.handle());

    for (const auto& [key, attribute] : draft.attributes)
        if (!run("INSERT INTO DraftAttributes(eventId,key,type,value) VALUES(?,?,?,?)",
                 {SqlValue::ofInteger(draftId), text(key.view()), SqlValue::ofInteger(attribute.type),
                  text(attribute.value.view())}))
            return false;

    // Remote-user attributes are not kept with drafts.
    for (const RemoteUser& user : draft.remoteUsers) {
        const krel::string_ref source =
            user.contactSource ? user.contactSource->to_string() : krel::string_ref();
        if (!run("INSERT INTO "
                 "DraftRemoteUsers(eventId,genericUri,transportUri,displayName,contactLabel,status,"
                 "externalId,contactId,contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,"
                 "timeRead) "
                 "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                 {SqlValue::ofInteger(draftId), text(user.genericUri.view()), text(user.transportUri.view()),
                  text(user.displayName.view()), text(user.contactLabel.view()),
                  SqlValue::ofInteger(user.status), text(user.externalId.view()), text(user.contactId.view()),
                  text(source), text(user.quickDialRecordId.view()), text(user.buddyUri.view()),
                  SqlValue::ofReal(user.timeSent), SqlValue::ofReal(user.timeDelivered),
                  SqlValue::ofReal(user.timeRead)}))
            return false;
    }

    for (std::int32_t i = 0; i < draft.attachments.size(); ++i) {
        const EventAttachment& attachment = draft.attachments[i];
        std::int64_t attachmentId = attachment.id;
        if (attachmentId != 0) {
            if (!run("INSERT INTO DraftEventAttachments(eventAttachmentId, eventId, status) VALUES(?,?,?)",
                     {SqlValue::ofInteger(attachmentId), SqlValue::ofInteger(draftId),
                      SqlValue::ofInteger(attachment.status)}))
                return false;
        } else {
            if (!run("INSERT INTO DraftEventAttachments(eventId, status) VALUES(?,?)",
                     {SqlValue::ofInteger(draftId), SqlValue::ofInteger(attachment.status)}))
                return false;
            attachmentId = sqlite3_last_insert_rowid(_database.handle());
            newAttachmentIds.emplace_back(i, static_cast<std::uint32_t>(attachmentId));
        }
        for (const auto& [key, attribute] : attachment.attributes)
            if (!run("INSERT INTO DraftEventAttachmentAttributes(eventAttachmentId,key,type,value) "
                     "VALUES(?,?,?,?)",
                     {SqlValue::ofInteger(attachmentId), text(key.view()),
                      SqlValue::ofInteger(attribute.type), text(attribute.value.view())}))
                return false;
    }
    return true;
}

bool SqlStorage::saveDraft(Event& draft) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    if (sqlRows::holdsNul(draft.streamKey.view()))
        return false;
    if (!_database.begin_nested())
        return false;
    // The stream's current draft (every draft without stream, for a draft without one) goes first; its
    // sub-records go by cascade.
    const bool removed = draft.streamKey.empty()
                             ? run("DELETE FROM Drafts WHERE streamKey IS NULL", {})
                             : run("DELETE FROM Drafts WHERE streamKey=?", {text(draft.streamKey.view())});
    std::vector<std::pair<std::int32_t, std::uint32_t>> newAttachmentIds;
    if (!removed || !insertDraft(draft, newAttachmentIds)) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;
    // Only now that the rows are there: a failed save must not leave ids naming rows that never were.
    for (const auto& [index, id] : newAttachmentIds)
        draft.attachments[index].id = id;
    return true;
}

} // namespace Rurezizer::EventHistory
