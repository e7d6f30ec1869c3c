#include "shared/EventHistory/EventStream.h"

#include <utility>

#include "krel_array_map.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_random_string.h"
#include "krel_time.h"
#include "shared/EventHistory/EventHistoryStorage.h"

namespace Rurezizer::EventHistory {

namespace {

// Made once and never destroyed, like the live-event map.
krel::array_map<krel::string, EventStream*>& liveStreams() noexcept {
    static auto* const map = new krel::array_map<krel::string, EventStream*>();
    return *map;
}

EventStream::DisplayedHandoff& displayedHandoff() noexcept {
    static auto* const handoff = new EventStream::DisplayedHandoff();
    return *handoff;
}

void eraseLive(const EventStream* stream) noexcept {
    auto& live = liveStreams();
    const std::int32_t index = live.index_of(stream->streamKey);
    // Only its own entry: a newer object of the same key may have replaced it.
    if (index >= 0 && live.entry_at(index).second == stream)
        live.erase_at(index);
}

// Plain text: neither a telephone number nor a "sip:", "sips:" or "tel:" URI (an empty text too). A
// name typed where an address belongs is not a way to reach the party.
bool isPlainText(const krel::generic_peer_address& address) noexcept {
    if (address.kind == krel::generic_peer_address::phone_number)
        return false;
    if (address.kind == krel::generic_peer_address::none)
        return true;
    const krel::string_ref text = address.text.view();
    for (const krel::string_ref scheme : {krel::string_ref("sip:"), krel::string_ref("sips:"), krel::string_ref("tel:")})
        if (text.size() >= scheme.size() && text.sub(0, scheme.size()) == scheme)
            return false;
    return true;
}

// Step 1 and 2 of adding or updating a party.
void normalise(StreamParty& party) {
    if (isPlainText(party.transportAddress()))
        party.currentTransportUri = party.genericUri;
    if (party.displayName.empty())
        party.displayName = party.currentTransportUri;
}

// The first party whose genericUri is not less than the text.
std::int32_t partyLowerBound(const krel::array<StreamParty>& parties, krel::array_const_ref<char> genericUri) noexcept {
    std::int32_t first = 0;
    std::int32_t count = parties.size();
    while (count > 0) {
        const std::int32_t half = count / 2;
        if (krel::compare(parties[first + half].genericUri.view(), genericUri) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

} // namespace

void intrusive_add_ref(EventStream* stream) noexcept {
    stream->_refCount.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_release(EventStream* stream) noexcept {
    if (stream->_refCount.load(std::memory_order_acquire) <= 0)
        return;
    // Written while this reference still counts, so that handles the storage takes and drops during
    // the write cannot free the stream under it (see the event's release).
    if (stream->state == Modified)
        stream->saveIfModified();
    if (stream->_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete stream;
}

EventStream::EventStream(krel::array_const_ref<char> key, std::uint32_t id)
    : streamKey(key), eventId(id), lastEventTimestamp(krel::time::now_seconds_since_2001().value) {
    liveStreams().set(streamKey, this);
}

EventStream::~EventStream() {
    if (state != Removed)
        eraseLive(this);
}

namespace {

void logMissingStream(krel::array_const_ref<char> key) {
    if (key == krel::string_ref(EventStream::legacyCallsKey))
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message(krel::string::format("EventStream::load for key: %{} returned no results", key));
}

} // namespace

EventStream::Pointer EventStream::load(krel::array_const_ref<char> key) {
    if (EventStream* live = findLive(key))
        return Pointer(live);
    Storage* storage = currentStorage();
    if (storage != nullptr) {
        Storage::StreamQuery query;
        query.streamKeys.insert(krel::string(key));
        const Storage::QueryPage page;
        EventStreamList found;
        if (storage->getEventStreams(found, query, page) && found.entries.size() == 1)
            return found.entries[0].stream;
    }
    logMissingStream(key);
    return Pointer();
}

bool EventStream::exists(krel::array_const_ref<char> key) {
    if (findLive(key))
        return true;
    if (Storage* storage = currentStorage()) {
        Storage::StreamQuery query;
        query.streamKeys.insert(krel::string(key));
        if (storage->countEventStreams(query) == 1)
            return true;
    }
    logMissingStream(key);
    return false;
}

EventStream::Pointer EventStream::createStored(krel::string key, const StreamParty* party) {
    Pointer stream(new EventStream(key, 0));
    if (party != nullptr)
        stream->addParty(StreamParty(*party));
    stream->saveIfModified();
    return stream;
}

EventStream::Pointer EventStream::createGeneric() {
    krel::string key{krel::string_ref(genericPrefix)};
    key.append(krel::generate_random_string(genericKeyLength).view());
    return createStored(std::move(key), nullptr);
}

EventStream::Pointer EventStream::loadOrCreate(krel::array_const_ref<char> text, bool create) {
    krel::string key{krel::string_ref(textPrefix)};
    key.append(text);
    if (Pointer found = load(key))
        return found;
    return create ? createStored(std::move(key), nullptr) : Pointer();
}

EventStream::Pointer EventStream::loadOrCreateSingle(const StreamParty& party, bool create) {
    krel::string key{krel::string_ref(singlePrefix)};
    key.append(party.genericUri.view());
    if (Pointer found = load(key)) {
        if (create)
            found->updateParty(StreamParty(party));
        return found;
    }
    return create ? createStored(std::move(key), &party) : Pointer();
}

void EventStream::setAttention(krel::array_const_ref<char> key) {
    Pointer stream = load(key);
    if (!stream)
        return;
    putAttribute(stream->attributes, attentionKey, attentionValue);
    stream->markModified();
    // The release writes it.
}

void EventStream::addParty(StreamParty&& party) {
    normalise(party);
    const std::int32_t place = partyLowerBound(parties, party.genericUri.view());
    if (place >= parties.size() || parties[place].genericUri != party.genericUri.view())
        parties.insert(place, std::move(party));
    markModified();
}

void EventStream::updateParty(StreamParty&& party) {
    if (isPlainText(party.transportAddress()))
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Updating Stream Party with Empty Transport Uri");
            s.add_field("Generic Uri", party.genericUri);
            s.add_field("Display Name", party.displayName);
            s.add_field("Contact Label", party.contactLabel);
            if (party.contactSource.has_value())
                s.add_formatted_field("Contact Id", "%{}:%{}", party.contactId, party.contactSource->to_string());
            else
                s.add_formatted_field("Contact Id", "%{}:%{}", party.contactId, krel::string_ref("optional{nullptr}"));
            s.add_field("External Id", party.externalId);
            s.add_field("Quick Dial Record Id", party.quickDialRecordId);
            s.add_field("Buddy Uri", party.buddyUri);
            s.add_field("Current Transport Uri", party.transportAddress().text);
        }
    normalise(party);
    const std::int32_t index = findParty(party.genericUri.view());
    if (index < parties.size()) {
        if (parties[index] == party)
            return;
        parties[index] = std::move(party);
    }
    markModified();
}

std::int32_t EventStream::findParty(krel::array_const_ref<char> genericUri) const noexcept {
    const std::int32_t first = partyLowerBound(parties, genericUri);
    if (first < parties.size() && parties[first].genericUri == genericUri)
        return first;
    return parties.size();
}

void EventStream::clearParties() {
    while (!parties.empty())
        parties.pop_back();
    markModified();
}

std::uint32_t EventStream::markModified() noexcept {
    const std::uint32_t previous = state;
    if (state != New && state != Removed)
        state = Modified;
    return previous;
}

void EventStream::markRemoved(bool eraseFromLiveMap) {
    if (state == Removed)
        return;
    if (eraseFromLiveMap)
        eraseLive(this);
    state = Removed;
}

void EventStream::saveIfModified() {
    // A handle the storage takes and drops while it writes must not start a second write.
    if (state != Modified || _saving)
        return;
    Storage* storage = currentStorage();
    if (storage == nullptr)
        return;
    _saving = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{_saving};
    (void)storage->saveEventStream(*this); // a failed write stays Modified and is retried
}

void EventStream::setDisplayedHandoff(DisplayedHandoff handoff) {
    displayedHandoff() = std::move(handoff);
}

void EventStream::markSeen(double time) {
    lastSeenTimestamp = time;
    markModified();
    Storage* storage = currentStorage();
    if (storage == nullptr)
        return;
    Storage::Query query;
    query.streamKey.emplace(streamKey);
    query.eventType.emplace(static_cast<std::uint32_t>(EventType::Message));
    query.directionMask.emplace(static_cast<std::int32_t>(DirectionIncoming));
    query.timestampBefore.emplace(time + 0.001);
    query.withAttributes.set(krel::string(krel::string_ref(MessageEvent::displayedDnInfoKey)), krel::array<krel::string>());
    {
        EventList seen;
        if (storage->getEvents(seen, query, Storage::QueryPage()))
            for (const EventList::Entry& entry : seen.entries)
                if (entry.event && displayedHandoff())
                    displayedHandoff()(entry.event);
    }
    query.withAttributes.clear();
    query.withAttributes.set(krel::string(krel::string_ref(MessageEvent::deleteAfterDisplayedInSecondsKey)),
                             krel::array<krel::string>());
    EventList timed;
    if (storage->getEvents(timed, query, Storage::QueryPage()))
        for (const EventList::Entry& entry : timed.entries)
            if (entry.event && entry.event->eventType == EventType::Message)
                static_cast<MessageEvent&>(*entry.event).scheduleDeletionAfterDisplayed(time);
}

const Attribute& EventStream::attribute(krel::array_const_ref<char> key) const noexcept {
    return findAttribute(attributes, key);
}

void EventStream::setAttribute(krel::array_const_ref<char> key, krel::array_const_ref<char> value) {
    putAttribute(attributes, key, value);
    markModified();
}

void EventStream::flushModifiedStreams() {
    auto& live = liveStreams();
    krel::array<krel::string> keys;
    for (const auto& entry : live)
        keys.push_back(entry.first);
    for (const krel::string& key : keys) {
        EventStream* stream = findLive(key);
        if (stream == nullptr || stream->state != Modified)
            continue;
        const Pointer hold(stream);
        stream->saveIfModified();
    }
}

EventStream* EventStream::findLive(krel::array_const_ref<char> key) noexcept {
    EventStream* const* found = liveStreams().find(key);
    return found ? *found : nullptr;
}

std::int32_t EventStream::liveCount() noexcept {
    return liveStreams().size();
}

krel::array<krel::string> EventStream::liveKeys() {
    krel::array<krel::string> keys;
    for (const auto& entry : liveStreams())
        keys.push_back(entry.first);
    return keys;
}

void EventStream::compactLiveStreams() noexcept {
    auto& live = liveStreams();
    for (std::int32_t i = live.size() - 1; i >= 0; --i)
        if (live.entry_at(i).second->state == Removed)
            live.erase_at(i);
}

} // namespace Rurezizer::EventHistory
