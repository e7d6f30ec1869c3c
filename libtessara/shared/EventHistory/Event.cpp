/*
 * Keeps the events of the history in memory, one object per event id, and writes their changes
 * back to the storage. A live map of plain pointers lets loading return an object already in use;
 * the storage is asked only for ids not found there. Setters raise the state to Modified, and
 * releasing a handle or flushing then saves the event through saveIfModified. The state covers the
 * event together with its remote users and attachments. New events get their class from create and
 * their conversation key from ensureStream.
 */
#include "shared/EventHistory/Event.h"

#include <limits>
#include <utility>

#include "krel_array_map.h"
#include "krel_formatter.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::EventHistory {

namespace {

// Made once and never destroyed: events released during exit-time destruction still find it.
krel::array_map<std::uint32_t, Event*>& liveEvents() noexcept {
    // The map counts no references to its events, so an entry must be gone before its event is
    // freed; the destructor sees to that.
    static auto* const map = new krel::array_map<std::uint32_t, Event*>();
    return *map;
}

double now() {
    return krel::time::now_seconds_since_2001().value;
}

} // namespace

krel::array_const_ref<char> EventType::name(std::uint32_t type) noexcept {
    switch (type) {
    case Unknown: return "Unknown";
    case Call: return "Call";
    case Message: return "Message";
    case FileTransfer: return "FileTransfer";
    case Location: return "Location";
    case ParticipantAction: return "ParticipantAction";
    default: return "<invalid>";
    }
}

// Relaxed order is enough for adding a reference; the ordering that matters is at the release,
// before the event is deleted.
void intrusive_add_ref(Event* event) noexcept {
    event->_refCount.fetch_add(1, std::memory_order_relaxed);
}

// Each release may write, not only the last. Stored is tested as well as Modified because a
// changed remote user or attachment leaves the event's own state at Stored. A New event is not
// written here, so dropping its last handle discards it.
void intrusive_release(Event* event) noexcept {
    if (event->_refCount.load(std::memory_order_acquire) <= 0)
        return;
    // The write runs while this handle's reference is still counted: the storage may take and drop
    // handles of the event while it writes, and those must not see the count reach zero and free
    // the event under the release in progress.
    if (event->state == Stored || event->state == Modified)
        event->saveIfModified();
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes other threads' changes visible before the delete.
    if (event->_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete event;
}

Event::Event(std::uint32_t type) : eventType(type), uuid(krel::uuid::random()), timestamp(now()) {}

Event::~Event() {
    // Id 0 means the event was never given an id and so has no entry in the live map.
    if (eventId != 0) {
        auto& live = liveEvents();
        // Only its own entry: another object may have been registered under the id since.
        const std::int32_t index = live.index_of(eventId);
        if (index >= 0 && live.entry_at(index).second == this)
            live.erase_at(index);
    }
}

bool Event::countsAsUnread() const {
    return direction == DirectionIncoming;
}

void Event::describe(krel::string& out) const {
    out.append(krel::string_ref("{"));
    krel::string::append_formatted(out, "eventType: %{}; mEventId: %{}", EventType::name(eventType), eventId);
    out.append(krel::string_ref("}"));
}

bool CallEvent::countsAsUnread() const {
    // The result is tested as a bit mask, so a missed call counts as unread even when other bits
    // are set as well. The direction plays no part for calls.
    return (intAttribute(callResultKey) & callResultMissed) != 0;
}

// --- creation, loading, copying ---

Event::Pointer Event::create(std::uint32_t type) {
    // Only three types have a class of their own. For the rest the handle is empty, so callers
    // such as clone must check it.
    switch (type) {
    case EventType::Call: return Pointer(new CallEvent());
    case EventType::Message: return Pointer(new MessageEvent());
    case EventType::FileTransfer: return Pointer(new FileTransferEvent());
    default: return Pointer();
    }
}

Event::Pointer Event::load(std::uint32_t id) {
    // The live object comes first, so all holders share one event and see changes not yet written.
    // A second object for the same id could overwrite them.
    if (Event* live = findLive(id))
        return Pointer(live);
    Storage* storage = currentStorage();
    if (storage == nullptr)
        return Pointer();
    Storage::Query query;
    query.eventIds.insert(id);
    const Storage::QueryPage page;
    EventList found;
    if (!storage->getEvents(found, query, page) || found.entries.size() != 1)
        return Pointer();
    return found.entries[0].event;
}

// Handles come back in the order of the ids, with repeats kept and unknown ids left out: {7, 3, 7}
// with 3 unknown gives two handles to event 7. The result can thus be shorter than the input, and
// the caller's list is emptied.
krel::array<Event::Pointer> Event::loadMany(krel::array<std::uint32_t>& ids) {
    krel::array_map<std::uint32_t, Pointer> found;
    krel::array_set<std::uint32_t> missing;
    for (const std::uint32_t id : ids) {
        if (Event* live = findLive(id))
            found.set(id, Pointer(live));
        else
            missing.insert(id);
    }
    // All ids that are not live go into a single query, rather than one storage read for each.
    if (!missing.empty()) {
        if (Storage* storage = currentStorage()) {
            Storage::Query query;
            query.eventIds = std::move(missing);
            const Storage::QueryPage page;
            EventList loaded;
            if (storage->getEvents(loaded, query, page))
                for (const EventList::Entry& entry : loaded.entries)
                    if (entry.event)
                        found.set(entry.event->eventId, entry.event);
        }
    }
    krel::array<Pointer> result;
    for (const std::uint32_t id : ids)
        if (const Pointer* event = found.find(id))
            result.push_back(*event);
    ids.clear();
    return result;
}

// The copy gets a fresh uuid from its constructor and no event id, so it is a separate event that
// is not in the live map.
Event::Pointer Event::clone() const {
    Pointer copy = create(eventType);
    if (!copy)
        return copy;
    copy->streamKey = streamKey;
    copy->direction = direction;
    copy->timestamp = timestamp;
    copy->sender = sender;
    copy->accountId = accountId;
    copy->attributes = attributes;
    for (const RemoteUser& user : remoteUsers)
        copy->remoteUsers.push_back(RemoteUser::copyIdentity(user));
    for (const EventAttachment& attachment : attachments) {
        EventAttachment fresh;
        fresh.attributes = attachment.attributes;
        // Modified makes isModified report the copied attachment as still to be written.
        fresh.state = Modified;
        copy->attachments.push_back(std::move(fresh));
    }
    return copy;
}

// --- state and saving ---

void Event::saveIfModified() {
    // Writing an event that is removed or being removed would bring it back into the storage.
    if (state == Removed || state == Removing)
        return;
    if (state != New && !isModified())
        return;
    // A handle the storage takes and drops while it writes must not start a second write of the
    // same event (a failing write would recurse without end).
    if (_saving)
        return;
    Storage* storage = currentStorage();
    if (storage == nullptr)
        return;
    _saving = true;
    // The guard clears the flag on every way out, including an exception. It refers to a member,
    // so the caller must hold a reference to the event until this returns.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{_saving};
    (void)storage->saveEvent(*this); // a failure leaves the state as it was: the next release retries
}

// Only Stored moves to Modified. New must stay New, and a removed event must not become writable
// again. The state before the call is returned.
std::uint32_t Event::markModified() noexcept {
    const std::uint32_t previous = state;
    if (state == Stored || state == Modified)
        state = Modified;
    return previous;
}

bool Event::isModified() const noexcept {
    if (state == Modified)
        return true;
    for (const RemoteUser& user : remoteUsers)
        if (user.state == New || user.state == Modified)
            return true;
    for (const EventAttachment& attachment : attachments)
        if (attachment.state == New || attachment.state == Modified)
            return true;
    return false;
}

// Sets the event and all its remote users and attachments to one state, so none of them is left
// looking changed after a save or a removal.
void Event::setRemoteUserState(std::uint32_t value) noexcept {
    state = value;
    for (RemoteUser& user : remoteUsers)
        user.state = value;
    for (EventAttachment& attachment : attachments)
        attachment.state = value;
}

void Event::markStored() noexcept {
    setRemoteUserState(Stored);
}

void Event::markRemoved(bool eraseFromLiveMap) {
    if (state == Removed)
        return;
    // Once the entry is erased, load no longer finds this object. Without erasing, the entry stays
    // until compactLiveEvents or the destructor takes it out.
    if (eraseFromLiveMap && eventId != 0) {
        auto& live = liveEvents();
        const std::int32_t index = live.index_of(eventId);
        if (index >= 0 && live.entry_at(index).second == this)
            live.erase_at(index);
    }
    setRemoteUserState(Removed);
}

void Event::markRemoving() noexcept {
    if (state == Removing)
        return;
    setRemoteUserState(Removing);
}

// Keeps the live map in step with the id: the old entry goes, then the new one is set, replacing
// any other object under that id. Id 0 only unregisters the event.
std::uint32_t Event::setEventId(std::uint32_t id) {
    if (id == eventId)
        return state;
    auto& live = liveEvents();
    if (eventId != 0) {
        // The old id no longer names this object.
        const std::int32_t index = live.index_of(eventId);
        if (index >= 0 && live.entry_at(index).second == this)
            live.erase_at(index);
    }
    eventId = id;
    if (id != 0)
        live.set(id, this);
    return markModified();
}

void Event::flushModifiedEvents() {
    auto& live = liveEvents();
    // Taken once: a write may add events (or drop them) while the walk runs; each step looks the
    // next id up afresh rather than trusting an index into a moving array.
    const std::int32_t count = live.size();
    krel::array<std::uint32_t> ids;
    ids.reserve(count);
    for (std::int32_t i = 0; i < count; ++i)
        ids.push_back(live.entry_at(i).first);
    for (const std::uint32_t id : ids) {
        // An earlier write in this loop may have freed the event, in which case its id is no
        // longer found.
        Event* event = findLive(id);
        if (event == nullptr || event->state == Removed || event->state == Removing)
            continue;
        if (!event->isModified())
            continue;
        // Held while it is written, so that a handle the storage drops cannot free it.
        const Pointer hold(event);
        event->saveIfModified();
    }
}

// The pointer carries no reference. Wrap it in a Pointer before doing anything that could release
// the event.
Event* Event::findLive(std::uint32_t id) noexcept {
    Event* const* found = liveEvents().find(id);
    return found ? *found : nullptr;
}

std::int32_t Event::liveCount() noexcept {
    return liveEvents().size();
}

krel::array<std::uint32_t> Event::liveIds() {
    const auto& live = liveEvents();
    krel::array<std::uint32_t> ids;
    ids.reserve(live.size());
    for (std::int32_t i = 0; i < live.size(); ++i)
        ids.push_back(live.entry_at(i).first);
    return ids;
}

void Event::compactLiveEvents() noexcept {
    auto& live = liveEvents();
    // Walking from the end means that erasing an entry moves only entries already visited. The
    // events themselves are not deleted.
    for (std::int32_t i = live.size() - 1; i >= 0; --i)
        if (live.entry_at(i).second->state == Removed)
            live.erase_at(i);
}

// --- attributes and fields ---

const Attribute& Event::attribute(krel::array_const_ref<char> key) const noexcept {
    return findAttribute(attributes, key);
}

void Event::setAttribute(krel::array_const_ref<char> key, krel::array_const_ref<char> value) {
    putAttribute(attributes, key, value);
    markModified();
}

std::int32_t Event::intAttribute(krel::array_const_ref<char> key) const noexcept {
    return strictInt32(attribute(key).value.view());
}

bool Event::removeAttribute(krel::array_const_ref<char> key) {
    if (!attributes.erase(key))
        return false;
    markModified();
    return true;
}

// An empty id stands for the default account and is replaced by that account's id when the service
// can supply it. The account's title is stored along with it as an attribute.
void Event::setAccountId(krel::array_const_ref<char> id) {
    const auto accounts = SdkServiceHolder::get<Account::AccountService>().lock();
    krel::string effective(id);
    if (effective.empty() && accounts) {
        if (const auto settings = accounts->getAccountSettings(Account::DefaultAccountMarker{})) {
            const krel::stable_array<char>& defaultId = Mergeable::nodeId(settings->root());
            effective = krel::string(krel::string_ref(defaultId.data(), defaultId.size()));
        }
    }
    if (effective == accountId.view())
        return;
    accountId = std::move(effective);
    // The lambda dereferences accounts, so the condition below must test the pointer before
    // calling it.
    const auto known = [&](const Account::AccountSelector& selector) {
        // The stored tree when the service keeps one: asking for the settings would copy it.
        return std::as_const(*accounts).getAccount(selector) != nullptr ||
               static_cast<bool>(accounts->getAccountSettings(selector));
    };
    if (!accountId.empty() && accounts &&
        known(Account::AccountSelector(std::in_place_type<krel::string>, accountId))) {
        const Account::TypeErasedProp title = accounts->getTypeErasedProp(
            "title", Account::PropType::Text, Account::AccountSelector(std::in_place_type<krel::string>, accountId));
        const krel::string* text = std::get_if<krel::string>(&title.value);
        putAttribute(attributes, accountNameKey, text ? text->view() : krel::string_ref());
    }
    markModified();
}

void Event::setSender(krel::array_const_ref<char> value) {
    sender = krel::string(value);
    markModified();
}

krel::generic_peer_address Event::senderAddress() const {
    return krel::generic_peer_address::parse(sender);
}

// --- streams ---

Event::Pointer Event::ensureStream(const Pointer& event) {
    // An event that already has a stream key keeps it, so calling this again changes nothing.
    if (!event || !event->streamKey.empty())
        return event;
    Storage* storage = currentStorage();
    if (event->eventType == EventType::Call && storage != nullptr && storage->useLegacyStream) {
        // Every call joins the one shared stream, whose key is all the event takes from it: reading
        // the stream whole for each call would only be thrown away.
        if (EventStream::exists(EventStream::legacyCallsKey))
            event->streamKey = krel::string(krel::string_ref(EventStream::legacyCallsKey));
        return event;
    }
    // The stream is chosen by the first remote user, or by the shared dummy user if there is none.
    // If no stream results, the key stays empty.
    const StreamParty party = StreamParty::fromRemoteUser(getRemoteUser(*event));
    if (StreamPointer stream = EventStream::loadOrCreateSingle(party, true))
        event->setStream(std::move(stream));
    return event;
}

// Only the key is kept; the stream handle is dropped on return. The event is not marked modified
// here.
void Event::setStream(StreamPointer&& stream) {
    StreamPointer held(std::move(stream));
    if (held)
        streamKey = held->streamKey;
}

// The reference points into the event's own list, so it must not be used after the event is freed
// or its remote users change.
const RemoteUser& getRemoteUser(const Event& event) noexcept {
    return event.remoteUsers.empty() ? dummyRemoteUser() : event.remoteUsers[0];
}

} // namespace Rurezizer::EventHistory
