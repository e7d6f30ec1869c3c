/*
 * Collects what changed in the history and tells listeners about it, and keeps track of which
 * storage is current. Changes raise a counter and post one prepared message; when it runs,
 * listeners read the accumulated summary, which is then cleared and a new message prepared.
 * Removed events, removed attachments and unread counts take another path: their listeners are
 * called at once, inside the notifying call. All these deliveries walk a copy of the owner keys,
 * because a listener may change the map it is called from.
 */
#include "shared/EventHistory/EventHistoryStorage.h"

#include <utility>

#include "krel_formatter.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer::EventHistory {

namespace {

// Returns a reference to the one shared slot, so ScopedStorage can both read and replace the
// pointer.
Storage*& installedStorage() noexcept {
    static Storage* installed = nullptr;
    return installed;
}

} // namespace

void EventList::clear() noexcept {
    while (!entries.empty()) {
        EventPointer<Event> last = std::move(entries.back().event);
        entries.pop_back();
        last.reset();
    }
    totalCount = 0;
}

void EventStreamList::clear() noexcept {
    while (!entries.empty()) {
        StreamPointer last = std::move(entries.back().stream);
        entries.pop_back();
        last.reset();
    }
    totalCount = 0;
}

// A mask of 5 selects the bit values 1 and 4. Bits from 4096 upwards are ignored, and a mask with
// none of the twelve bits adds no filter, so calls of any result still match.
Storage::Query& Storage::Query::withCallResults(std::int32_t mask) {
    krel::array_set<krel::string> values;
    for (std::int32_t bit = 0; bit < 12; ++bit) {
        const std::int32_t value = 1 << bit;
        if ((mask & value) != 0)
            values.insert(krel::string::format("%{}", value));
    }
    const krel::string_ref key(CallEvent::callResultKey);
    if (values.empty() || withAttributes.contains(key))
        return *this;
    krel::array<krel::string> texts;
    for (const krel::string& value : values)
        texts.push_back(value);
    withAttributes.set(krel::string(key), std::move(texts));
    return *this;
}

Storage::Storage(bool legacyStream, krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : useLegacyStream(legacyStream), _changeNotification(std::move(dispatcher)) {
    prepareChangeNotification();
}

Storage::~Storage() {
    _changeNotification.reset();
}

void Storage::scheduleChangeNotification() {
    _changeNotification.post();
}

void Storage::noteChange() {
    ++changeCount;
    scheduleChangeNotification();
}

// A message still held is kept, since replacing it would drop a notification already posted. The
// message captures this, so it must not outlive the storage.
void Storage::prepareChangeNotification() {
    if (_changeNotification.holds())
        return;
    _changeNotification = krel::make_message([this] { deliverChangeNotification(); });
}

void Storage::deliverChangeNotification() {
    // Compared after delivery to detect changes reported by the listeners themselves: 7 here and 8
    // at the end means one more round is needed.
    const std::int32_t countAtStart = changeCount;
    // A listener may register or leave while it is told: walk a snapshot of the owners and look each
    // one up again before calling it.
    krel::array<std::uintptr_t> owners;
    for (const auto& entry : storageChangedListeners)
        owners.push_back(entry.first);
    // An owner that left during the walk is no longer found and is skipped; one that registers
    // during it is not in the snapshot and waits for the next notification.
    for (const std::uintptr_t owner : owners)
        if (StorageChangedListener* listener = storageChangedListeners.find(owner))
            (*listener)(*this);
    changeCallbacks.invokeAll();
    // The summary is cleared only after the last callback, as listeners read it through the
    // storage they are given.
    allEventsChanged = false;
    changedEventIds.clear();
    allStreamsChanged = false;
    changedStreamKeys.clear();
    movedStreams.clear();
    // Must come before the check below, whose scheduling needs a held message to post.
    prepareChangeNotification();
    // A listener that changed history while it was told added to the summary just cleared, and its
    // request for a notification found none held: announce that anything may have changed.
    if (changeCount != countAtStart) {
        // The exact ids and keys are already cleared, so both flags stand in for them. Posting
        // again, instead of looping here, lets the current delivery finish first.
        allEventsChanged = true;
        allStreamsChanged = true;
        scheduleChangeNotification();
    }
}

// The event is passed by reference and not held here, so the caller must keep it alive until the
// last listener returns.
void Storage::notifyEventRemoved(const Event& event) {
    krel::array<std::uintptr_t> owners;
    for (const auto& entry : eventRemovedListeners)
        owners.push_back(entry.first);
    for (const std::uintptr_t owner : owners)
        if (EventRemovedListener* listener = eventRemovedListeners.find(owner))
            (*listener)(event);
}

void Storage::notifyAttachmentRemoved(const Event& event, std::uint32_t attachmentId) {
    krel::array<std::uintptr_t> owners;
    for (const auto& entry : attachmentRemovedListeners)
        owners.push_back(entry.first);
    for (const std::uintptr_t owner : owners)
        if (AttachmentRemovedListener* listener = attachmentRemovedListeners.find(owner))
            (*listener)(event, attachmentId);
}

void Storage::notifyUnreadCountChanged(krel::array_const_ref<char> streamKey) {
    // The key may point into a stream a listener releases: keep a copy.
    const krel::string key(streamKey);
    krel::array<std::uintptr_t> owners;
    for (const auto& entry : unreadCountListeners)
        owners.push_back(entry.first);
    for (const std::uintptr_t owner : owners)
        if (UnreadCountListener* listener = unreadCountListeners.find(owner))
            (*listener)(key.view());
}

Storage* currentStorage() noexcept {
    if (Storage* installed = installedStorage())
        return installed;
    return Context::currentEventHistoryStorage();
}

// The previous pointer is saved before the slot is overwritten. Nested scopes must therefore end
// in reverse order, and the storage must outlive its scope, because only a plain pointer is kept.
ScopedStorage::ScopedStorage(Storage& storage) noexcept : _previous(installedStorage()) {
    installedStorage() = &storage;
}

ScopedStorage::~ScopedStorage() {
    installedStorage() = _previous;
}

} // namespace Rurezizer::EventHistory
