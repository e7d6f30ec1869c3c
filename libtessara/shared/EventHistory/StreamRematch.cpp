// The storage base's re-matching of streams after contacts changed, and its repair of incoming
// events without a sender.
#include "shared/EventHistory/EventHistoryStorage.h"

#include <utility>

#include "krel_incident.h"

namespace Rurezizer::EventHistory {

namespace {

// Carries the same "nx:" prefix as a party that matched no contact, so fixEvent can use it both as
// an address and as a genericUri.
constexpr char unknownAddress[] = "nx:unknown";

// The size test comes first because sub may only take a prefix from a text at least that long.
bool startsWith(krel::array_const_ref<char> text, krel::array_const_ref<char> prefix) noexcept {
    return text.size() >= prefix.size() && text.sub(0, prefix.size()) == prefix;
}

// A telephone number or a URI: an address the party can be reached at.
bool isReachable(krel::array_const_ref<char> text) {
    const std::int32_t kind = krel::generic_peer_address::parse(krel::string(text)).kind;
    return kind == krel::generic_peer_address::phone_number || kind == krel::generic_peer_address::uri;
}

} // namespace

// Returns the key the conversation has afterwards: the new one if it moved to another stream,
// otherwise the one passed in, also when the stream is missing or a step fails. Only a stream with
// one party and no owning account can move; other streams keep their key and at most have their
// parties replaced.
krel::string Storage::rematchEventStream(krel::array_const_ref<char> streamKey) {
    const krel::string key(streamKey);
    StreamPointer stream = EventStream::load(key);
    if (!stream)
        return key;

    if (stream->parties.size() == 1 && stream->attribute(EventStream::owningAccountIdKey).value.empty()) {
        const StreamParty& party = stream->parties[0];
        // Matching starts from the bare address, so nothing from the earlier match (contact, name,
        // identity) can influence the new one.
        StreamParty matched{party.currentTransportUri.view()};
        StreamParty::matchAddress(matched, krel::string_ref());
        if (matched.genericUri == party.genericUri.view())
            return key;

        StreamPointer target = EventStream::loadOrCreateSingle(matched, true);
        if (!target)
            return key;
        // Kept so that a failed rename leaves the target as it was: a stream re-keyed in memory but
        // not in the database must not be written.
        const std::uint32_t eventId = target->eventId;
        const std::uint32_t unreadCount = target->unreadCount;
        const double lastEventTimestamp = target->lastEventTimestamp;
        const double lastSeenTimestamp = target->lastSeenTimestamp;
        // The state is not assigned below, but it is put back with the other fields if the rename
        // fails, because markModified has run by then.
        const std::uint32_t state = target->state;
        // Any of the four that changes is written: a stream that already had this latest event
        // still takes the moved conversation's unread count and times.
        if (target->eventId != stream->eventId || target->unreadCount != stream->unreadCount ||
            target->lastEventTimestamp != stream->lastEventTimestamp ||
            target->lastSeenTimestamp != stream->lastSeenTimestamp) {
            target->eventId = stream->eventId;
            target->unreadCount = stream->unreadCount;
            target->lastEventTimestamp = stream->lastEventTimestamp;
            target->lastSeenTimestamp = stream->lastSeenTimestamp;
            target->markModified();
        }

        const krel::string newKey = target->streamKey;
        // The rename comes before the save: the target is written only once the conversation has
        // moved to its key.
        if (!renameEventStream(key, newKey)) {
            target->eventId = eventId;
            target->unreadCount = unreadCount;
            target->lastEventTimestamp = lastEventTimestamp;
            target->lastSeenTimestamp = lastSeenTimestamp;
            target->state = state;
            return key;
        }
        target->saveIfModified();
        return newKey;
    }

    // A single-party key gets here when its stream has an owning account or does not hold exactly
    // one party; it is left alone.
    if (startsWith(key, krel::string_ref(EventStream::singlePrefix)))
        return key;

    // The new list is built beside the stream, so the parties stay untouched while they are read
    // and the stream is marked modified only if an identity changed.
    krel::array<StreamParty> kept;
    bool changed = false;
    for (const StreamParty& party : stream->parties) {
        StreamParty copy = party;
        // Without a matcher, matchAddress fills only an empty genericUri; a leftover value would
        // compare equal below and hide the change.
        copy.genericUri.clear();
        StreamParty::matchAddress(copy, krel::string_ref());
        // Only the identity decides. If a match changes just the name or label, the party is kept
        // as it was.
        if (copy.genericUri != party.genericUri.view()) {
            changed = true;
            kept.push_back(std::move(copy));
        } else {
            kept.push_back(party);
        }
    }
    if (changed) {
        stream->parties.clear();
        stream->markModified();
        for (StreamParty& party : kept)
            stream->addParty(std::move(party));
    }
    return key;
}

// Only incoming events that are not removed or being removed, and that have a remote user, are
// repaired. A reachable sender ends the repair at once, even if a remote user has no usable
// address.
void Storage::fixEvent(Event& event) {
    if (event.state == Removed || event.state == Removing || event.direction != DirectionIncoming ||
        event.remoteUsers.empty())
        return;
    if (isReachable(event.sender))
        return;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        krel::string description;
        event.describe(description);
        s.message("Fixing event");
        s.add_field("Event", description);
        s.add_field("Reason", krel::string_ref("Missing sender"));
        s.add_field("Action", krel::string_ref("Setting sender to 'Unknown'"));
    }
    event.sender = krel::string(krel::string_ref(unknownAddress));
    event.markModified();
    // Only the first unreachable user becomes "Unknown". With a phone number, an empty address and
    // another empty address, the second is changed and the third stays.
    for (RemoteUser& user : event.remoteUsers) {
        if (isReachable(user.transportUri))
            continue;
        user.displayName = krel::string(krel::string_ref("Unknown"));
        user.markModified();
        user.transportUri = krel::string(krel::string_ref(unknownAddress));
        user.markModified();
        user.genericUri = krel::string(krel::string_ref(unknownAddress));
        user.markModified();
        break;
    }
}

// The flag picks the attribute to filter on, displayed or delivered, and the value is the only one
// listed for it. Results are requested in descending order, and the answer is that of getEvents.
bool Storage::findEventsWithPendingDnInfo(EventList& out, krel::array_const_ref<char> value, bool displayed) {
    Query query;
    krel::array<krel::string> values;
    values.push_back(krel::string(value));
    query.withAttributes.set(krel::string(krel::string_ref(displayed ? MessageEvent::pendingDisplayedDnInfoKey
                                                                     : MessageEvent::pendingDeliveredDnInfoKey)),
                             std::move(values));
    QueryPage page;
    page.order = QueryPage::Descending;
    return getEvents(out, query, page);
}

} // namespace Rurezizer::EventHistory
