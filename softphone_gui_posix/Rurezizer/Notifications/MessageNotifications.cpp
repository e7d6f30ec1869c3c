/*
 * Tells the user about unread messages by examining the stored conversations again, not by showing
 * the event that arrived. onNewEvent only decides whether an examination is due;
 * processNewMessageEvents counts the unread messages of each conversation and either builds a
 * summary toast or leaves a lone conversation to notifyUnreadStream. Data, clock, tones and delays
 * are reached through the callbacks in _environment, which the constructor fills from
 * sdkEnvironment and setEnvironment can replace. _checkPending links the runs: it is set while a
 * delayed examination waits, and new events then start no other.
 */
#include "Rurezizer/Notifications/MessageNotifications.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Notifications/Toast.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/EventAttachment.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/MessageSync.h"
#include "shared/SdkServiceHolder.h"

#include <QPointer>

#include <cstring>
#include <utility>

namespace Rurezizer {

namespace {

using EventHistory::Event;
using EventHistory::EventStream;
using EventHistory::MessageEvent;

constexpr std::int32_t syncRetryMs = 200;

QString translated(const char* key, const krel::array<krel::qt::translation_arg>& arguments = {}, krel::optional<int> count = {}) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key)), arguments, count));
}

// The result is a view that owns no text, so both users turn it into a QString before they return.
krel::string_ref attributeText(const EventHistory::AttributeMap& attributes, const char* key) {
    return EventHistory::findAttribute(attributes, krel::array_const_ref<char>(key, std::strlen(key))).value.view();
}

// Whether a comma-separated list of tab kinds names the messages tab (kinds compare in any case).
bool namesMessagesTab(krel::string_ref list) {
    // Whole names are compared after trimming: "dialpad, Messages" matches, "messages2" does not,
    // and an empty list gives one empty part and so false.
    const QString text = krel::qt::to_qstring(list);
    for (const QString& kind : text.split(QLatin1Char(',')))
        if (kind.trimmed().compare(QLatin1String("messages"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString attachmentName(const EventHistory::EventAttachment& attachment) {
    // The original file name wins over the description; with neither, the name is empty and the
    // toast has only its title.
    krel::string_ref name = attributeText(attachment.attributes, EventHistory::EventAttachment::originalFilenameKey);
    if (name.empty())
        name = attributeText(attachment.attributes, EventHistory::EventAttachment::descriptionKey);
    return krel::qt::to_qstring(name);
}

} // namespace

// `owner` is used only to mark the delayed messages, and must be the pointer the destructor
// cancels by. The services are looked up at each call, so one that is absent gives a neutral
// answer such as false, zero or an empty list.
MessageNotifications::Environment MessageNotifications::sdkEnvironment(const void* owner) {
    Environment environment;
    // The tab list is the user's order when there is one; the seeded list is the dial pad alone.
    environment.hasMessagesTab = [] {
        using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = SdkServiceHolder::get<DesktopKeys>().lock();
        return keys && namesMessagesTab(keys->keys().tabOrder2.getStringValue().view());
    };
    // No account service or no default account counts as not synchronising, so the examination
    // goes ahead at once instead of being put off again and again.
    environment.defaultAccountSyncing = [] {
        const auto accounts = SdkServiceHolder::get<Account::AccountService>().lock();
        if (!accounts)
            return false;
        const krel::optional<krel::stable_array<char>> id = accounts->getAccountId(Account::DefaultAccountMarker{});
        return id && Registrator::isMessageSyncRunning(krel::string_ref(id->data(), static_cast<std::size_t>(id->size())));
    };
    environment.streams = [] {
        std::vector<StreamPointer> streams;
        Instance* facade = instance();
        if (facade == nullptr || !facade->events)
            return streams;
        EventHistory::Storage::QueryPage page;
        // processNewMessageEvents depends on this order: the last conversation it counts is the
        // least recently active one.
        page.order = EventHistory::Storage::QueryPage::Descending;
        EventHistory::EventStreamList list = facade->events->queryStreams(EventHistory::Storage::StreamQuery(), page);
        for (const auto& entry : list.entries)
            streams.push_back(entry.stream);
        return streams;
    };
    environment.unreadCount = [](const EventStream& stream) -> std::int32_t {
        Instance* facade = instance();
        if (facade == nullptr || !facade->events)
            return 0;
        EventHistory::Storage::Query query;
        query.streamKey.emplace(stream.streamKey);
        query.eventType.emplace(static_cast<std::uint32_t>(EventHistory::EventType::Message));
        query.directionMask.emplace(static_cast<std::int32_t>(EventHistory::DirectionIncoming));
        query.hidden.emplace(false);
        query.unread.emplace(true);
        // A message must both carry the unread flag and be later than the read mark, so moving the
        // mark forward is enough to take older messages out of the count.
        query.timestampAfter.emplace(stream.lastSeenTimestamp);
        EventHistory::Storage::QueryPage page;
        // One entry is enough because only totalCount is read; the count relies on it covering the
        // matches beyond the page as well.
        page.limit.emplace(1);
        const EventHistory::EventList found = facade->events->queryEvents(query, page);
        return found.totalCount > 0 ? found.totalCount : 0;
    };
    environment.lastEvent = [](const EventStream& stream) -> Event::Pointer {
        Instance* facade = instance();
        if (facade == nullptr || !facade->events)
            return {};
        EventHistory::Storage::Query query;
        // The conversation's own eventId picks the event, whatever its type, so notifyUnreadStream
        // has to check that it is a message.
        query.eventIds.insert(stream.eventId);
        EventHistory::Storage::QueryPage page;
        page.order = EventHistory::Storage::QueryPage::Descending;
        const EventHistory::EventList found = facade->events->queryEvents(query, page);
        return found.entries.empty() ? Event::Pointer() : found.entries[0].event;
    };
    environment.displayName = [](const EventStream& stream) {
        // The first party with a name or an address decides. If the first has only an address and
        // the second a name, the address is shown; the conversation's key is the last resort.
        for (const auto& party : stream.parties) {
            if (!party.displayName.empty())
                return krel::qt::to_qstring(party.displayName);
            if (!party.currentTransportUri.empty())
                return krel::qt::to_qstring(party.transportAddress().text);
        }
        return krel::qt::to_qstring(stream.streamKey);
    };
    // No window of this program shows a conversation yet, so none is being read.
    environment.notificationNeeded = [](const EventStream&) { return true; };
    environment.playTone = [](Tone::ToneType type) {
        if (auto tones = SdkServiceHolder::get<Tone::TonePlayer>().lock())
            tones->play(type);
    };
    environment.now = [] { return krel::time::now_seconds_since_2001().value; };
    environment.later = [owner](krel::callback<void()> again, std::int32_t ms) {
        krel::message_loop::post(krel::make_message([again = std::move(again)]() mutable { again(); }), ms, krel::message::mode::delayed, owner, nullptr,
                                 KREL_LOCATION);
    };
    return environment;
}

// The object is still being built when `this` is passed on, which works because sdkEnvironment
// only stores the address.
MessageNotifications::MessageNotifications(QObject* parent) : QObject(parent), _environment(sdkEnvironment(this)) {}

// The delayed examination would run on a gone object.
MessageNotifications::~MessageNotifications() {
    if (krel::message_loop::exists())
        krel::message_loop::cancel_all(this);
}

// An examination already waiting stays queued and will use the new callbacks. If the new
// environment comes from sdkEnvironment, its owner must be this object, or the destructor's cancel
// misses its messages.
void MessageNotifications::setEnvironment(Environment environment) {
    _environment = std::move(environment);
}

void MessageNotifications::onNewEvent(const Event::Pointer& event) {
    if (!event || event->eventType != MessageEvent::kind || event->direction != EventHistory::DirectionIncoming ||
        event->streamKey.empty())
        return;
    const StreamPointer stream = EventStream::load(event->streamKey.view());
    // An equal timestamp counts as seen: an event at 100 with the mark at 100 starts nothing, one
    // at 101 does.
    if (!stream || !(event->timestamp > stream->lastSeenTimestamp))
        return;
    // Nothing is lost by ignoring the event here: the waiting examination counts from the stored
    // conversations, not from events.
    if (!_checkPending)
        processNewMessageEvents();
}

std::int32_t MessageNotifications::unreadCount(const EventStream& stream) const {
    // Without a messages tab the messages are nowhere to be read from: none counts as unread.
    if (!_environment.hasMessagesTab || !_environment.hasMessagesTab() || !_environment.unreadCount)
        return 0;
    return _environment.unreadCount(stream);
}

void MessageNotifications::processNewMessageEvents() {
    // Cleared first, since this may be the delayed run itself; it is set again below if the
    // synchronisation still goes on.
    _checkPending = false;
    // `later` is part of the condition because without it the flag would be set with no run to
    // clear it, and onNewEvent would stay blocked.
    if (_environment.defaultAccountSyncing && _environment.defaultAccountSyncing() && _environment.later) {
        _checkPending = true;
        _environment.later([this] { processNewMessageEvents(); }, syncRetryMs);
        return;
    }
    if (!_environment.streams)
        return;
    // Unread counts of 2, 0 and 5 give counted 2 and total 7, with `last` at the third
    // conversation.
    std::int32_t counted = 0;
    std::int32_t total = 0;
    StreamPointer last;
    for (const StreamPointer& stream : _environment.streams()) {
        if (!stream)
            continue;
        const std::int32_t unread = unreadCount(*stream);
        if (unread == 0)
            continue;
        ++counted;
        total += unread;
        last = stream;
    }
    if (counted == 0)
        return;
    if (counted == 1) {
        notifyUnreadStream(last);
        return;
    }
    Notification::Toast toast(QStringLiteral("OPEN_CHAT_DISMISS"), QString(), translated("unread_messages"),
                              translated("you_have_1_unread_messages_from_2_contacts", {total, counted}), QString());
    toast.tag = last->streamKey;
    // The toast's copy can outlive this object, so the button's callback holds a guarded pointer,
    // which turns null when the object is destroyed.
    const QPointer<MessageNotifications> self(this);
    toast.addDefaultAction(QStringLiteral("OPENCHAT"), translated("show"), [self] {
             if (self)
                 Q_EMIT self->frontRequested();
         })
        .addDismissAction();
    toast.show();
}

void MessageNotifications::notifyUnreadStream(const StreamPointer& stream) {
    if (!stream)
        return;
    const QString name = _environment.displayName ? _environment.displayName(*stream) : QString();
    // Counted again here, as the method can also be called directly with a conversation.
    const std::int32_t unread = unreadCount(*stream);
    QString title;
    QString message;
    if (unread < 2) {
        const Event::Pointer last = _environment.lastEvent ? _environment.lastEvent(*stream) : Event::Pointer();
        // With no event to show, neither a toast nor a tone follows.
        if (!last)
            return;
        title = translated("incoming_message_from_1", {name});
        // The last event may be something else, such as a call after the message; the text then
        // stays empty and the title stands alone.
        if (last->eventType == MessageEvent::kind) {
            // Attachments take precedence over the body: a text with one file shows the file's
            // name, and one with three files shows the "n_files" text for 3.
            const std::int32_t attachments = last->attachmentCount();
            if (attachments == 0)
                message = krel::qt::to_qstring(attributeText(last->attributes, MessageEvent::bodyKey));
            else if (attachments == 1)
                message = attachmentName(last->attachments[0]);
            else
                message = translated("n_files", {attachments}, attachments);
        }
    } else {
        title = translated("unread_messages");
        message = translated("you_have_1_unread_messages_from_2", {unread, name});
    }

    // An unset callback counts as needed. This check follows the text building, so the pop is also
    // skipped when the single event could not be found.
    if (_environment.notificationNeeded && !_environment.notificationNeeded(*stream)) {
        if (_environment.playTone)
            _environment.playTone(Tone::ToneType::MessagePop);
        return;
    }
    Notification::Toast toast(QStringLiteral("OPEN_CHAT_MARK_AS_READ_DISMISS"), QString(), title, message, QString());
    const QString key = krel::qt::to_qstring(stream->streamKey);
    const QPointer<MessageNotifications> self(this);
    toast.addDefaultAction(QStringLiteral("OPENCHAT"), translated("show"),
                           [self, key] {
                               if (self)
                                   Q_EMIT self->conversationRequested(key);
                           })
        .addAction(QStringLiteral("MARK_AS_READ"), translated("mark_as_read"),
                   [stream, now = _environment.now] {
                       // The conversation and the clock are captured by value, so the button works
                       // after this object has gone. The time is taken at the click: messages that
                       // came in while the toast was up are marked as read too.
                       if (now)
                           stream->markSeen(now());
                       stream->saveIfModified();
                   })
        .addDismissAction();
    // The text tone below is this toast's sound. The summary toast does the opposite: it leaves
    // `silent` false and plays no tone.
    toast.silent = true;
    toast.tag = stream->streamKey;
    toast.show();
    // The result of show is not looked at, so the tone plays even when the toast could not be
    // shown.
    if (_environment.playTone)
        _environment.playTone(Tone::ToneType::TextTone);
}

} // namespace Rurezizer
