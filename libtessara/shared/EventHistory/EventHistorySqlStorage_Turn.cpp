// One commit per call step: the call path's writes and reads share a transaction that a posted
// message commits after the step's signalling has gone out.
#include "shared/EventHistory/EventHistorySqlStorage.h"

#include <utility>

#include "krel_incident.h"
#include "krel_message_loop.h"

#include "shared/EventHistory/EventStream.h"

#include <sqlite3.h>

namespace Rurezizer::EventHistory {

namespace {

void markAll(Event& event, std::uint32_t state) noexcept {
    event.state = state;
    for (RemoteUser& user : event.remoteUsers)
        user.state = state;
    for (EventAttachment& attachment : event.attachments)
        attachment.state = state;
}

} // namespace

void SqlStorage::deferCommit(std::int32_t delayMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_turn.open) {
        if (!_database.is_open() || _database.in_transaction())
            return;
        // Without a loop to run the commit the writes commit one by one, as they always may.
        if (!_turnCommit.get_dispatcher() && !krel::message_loop::exists())
            return;
        // A deferred BEGIN: the first read takes the shared lock and keeps it to the commit, so the
        // step's reads no longer take and drop it one by one.
        if (!_database.begin())
            return;
        _turn.open = true;
    }
    _turnCommit.reset();
    _turnCommit = krel::make_message([this] { (void)commitDeferredWrites(); });
    if (delayMs > 0)
        _turnCommit.post_delayed(delayMs);
    else
        _turnCommit.post();
}

bool SqlStorage::commitDeferredWrites() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_turn.open)
        return true;
    if (_database.in_savepoint()) {
        // Asked from inside one of the step's own writes (a listener of that write ending a call):
        // committing now would end the write's savepoint instead. The commit follows that write.
        _turnCommit.reset();
        _turnCommit = krel::make_message([this] { (void)commitDeferredWrites(); });
        _turnCommit.post();
        return false;
    }
    DeferredTurn turn = std::move(_turn);
    _turn = DeferredTurn();
    _turnCommit.reset();
    if (_database.commit_nested_or_roll_back())
        return true;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Rurezizer::EventHistory::SqlStorage::commitDeferredWrites\nThe history's turn could not be "
                  "committed; its rows are written again one by one");
        s.add_field("Path", _database.path());
        if (sqlite3* const connection = _database.handle()) {
            s.add_field("Reason", krel::string_ref(sqlite3_errmsg(connection)));
            s.add_field("Errno", static_cast<std::int64_t>(sqlite3_system_errno(connection)));
        }
    }
    rewriteDeferredTurn(turn);
    return false;
}

void SqlStorage::noteDeferredEvent(std::uint32_t id, bool inserted) {
    _turn.events.insert(id);
    if (inserted)
        _turn.inserted.insert(id);
}

void SqlStorage::noteDeferredStream(krel::array_const_ref<char> key) {
    _turn.streams.insert(krel::string(key));
}

void SqlStorage::rewriteDeferredTurn(DeferredTurn& turn) {
    // The rows of the turn are gone with its transaction while the live objects say Stored: each is
    // written again in a transaction of its own, as it would have been without the shared one. The
    // streams come first, as the events refer to them.
    for (const krel::string& key : turn.streams) {
        if (EventStream* stream = EventStream::findLive(key)) {
            const StreamPointer hold(stream);
            if (stream->state == Stored)
                stream->state = Modified;
            (void)saveEventStream(*stream);
        }
    }
    for (const std::uint32_t id : turn.events) {
        Event* event = Event::findLive(id);
        if (event == nullptr || event->state == Removed || event->state == Removing)
            continue;
        const EventPointer<Event> hold(event);
        // All of it, not only what the turn changed: the rolled-back rows took their sub-records.
        markAll(*event, Modified);
        if (saveEvent(*event) || !turn.inserted.contains(id))
            continue;
        // An event whose first insert is undone is unsaved again, as after any failed insert: the id
        // may be handed to another event by the next insert, and must not name this one.
        (void)event->setEventId(0);
        markAll(*event, New);
        for (EventAttachment& attachment : event->attachments)
            attachment.id = 0;
    }
}

} // namespace Rurezizer::EventHistory
