/*
 * Keeps sounds listed from the moment they start until they have finished. Adding starts an
 * entry's stopwatch, and mixing then moves it through its phases while its samples go into the
 * block. A stop is only a request: an entry with a fade-out stays listed and audible until mixing
 * has brought it to Finished and a later tick erases it. Entries that fade out therefore leave a
 * list only while both mix and tick keep being called on it.
 */
#include "shared/RTP/PlaybackEntryLists.h"

#include <utility>

#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"

namespace Rtp::Bridge {

namespace {

// Sounds of these tags are listed side by side, so a second digit does not cut off the one before
// it.
bool neverReplaces(std::int32_t tag) noexcept {
    return tag == PlaybackTag::Untagged || tag == PlaybackTag::Dtmf;
}

bool sameGroup(const krel::string& a, const krel::string& b) noexcept {
    return a == b.view();
}

} // namespace

PlaybackEntryLists::PlaybackEntryLists(krel::weak_ptr<Call::Repository> repository) : _repository(std::move(repository)) {}

PlaybackEntryLists::~PlaybackEntryLists() = default;

void PlaybackEntryLists::add(Entries& list, krel::auto_ptr<PlaybackEntry> entry) {
    if (!entry)
        return;
    const krel::scoped_lock held(lock);
    if (neverReplaces(entry->tag)) {
        (void)entry->start();
        list.push_back(std::move(entry));
        return;
    }
    // The search ends at the first match: with matches at 1 and 3, index 1 is replaced and 3
    // stays.
    std::int32_t found = -1;
    for (std::int32_t i = 0; i < list.size(); ++i) {
        const PlaybackEntry& listed = *list[i];
        if (listed.tag == entry->tag &&
            (listed.callEvent.get() == entry->callEvent.get() || sameGroup(listed.groupId, entry->groupId))) {
            found = i;
            break;
        }
    }
    (void)entry->start();
    if (found < 0) {
        list.push_back(std::move(entry));
        return;
    }
    list.erase(found);
    // The erase moved the later entries down by one; inserting at the same index puts them back in
    // their places.
    list.insert(found, std::move(entry));
}

void PlaybackEntryLists::tick(Entries& list) {
    // Taken before the lock and so released after it: if this is the last reference, the
    // repository is not destroyed while the lock is held.
    const auto repository = _repository.lock();
    const krel::scoped_lock held(lock);
    for (std::int32_t i = 0; i < list.size();) {
        PlaybackEntry& entry = *list[i];
        if (entry.callEvent && repository) {
            const Call::Base* call = repository->getCallConst(entry.callEvent);
            // True again on later ticks while the entry fades out; stop ignores an entry that is
            // already ending.
            if (call == nullptr || Call::isTerminalState(call->state()))
                (void)entry.stop();
        }
        if (entry.state == PlaybackEntry::Finished)
            list.erase(i);
        else
            ++i;
    }
}

void PlaybackEntryLists::mix(Entries& list, std::int16_t* samples, std::int32_t count) {
    krel::optional<krel::string> active;
    if (const auto repository = _repository.lock())
        active = repository->getActiveGroupId();
    {
        const krel::scoped_lock held(lock);
        for (PlaybackEntry* entry : list)
            if (entry->groupId.empty() || (active && sameGroup(*active, entry->groupId)))
                entry->mixInto(samples, count);
    }
}

void PlaybackEntryLists::stopForCall(Entries& list, const PlaybackEntry::CallEventPointer& callEvent, std::int32_t tag) {
    const krel::scoped_lock held(lock);
    for (std::int32_t i = 0; i < list.size();) {
        PlaybackEntry& entry = *list[i];
        if (entry.callEvent.get() == callEvent.get() && (tag == PlaybackTag::Untagged || entry.tag == tag)) {
            (void)entry.stop();
            if (entry.state == PlaybackEntry::Finished) {
                list.erase(i);
                continue;
            }
        }
        ++i;
    }
}

bool PlaybackEntryLists::empty() const {
    const krel::scoped_lock held(lock);
    return sentAudioEntries.empty() && playedAudioEntries.empty();
}

std::vector<PlaybackEntryLists::Summary> PlaybackEntryLists::entries(const Entries& list) const {
    const krel::scoped_lock held(lock);
    std::vector<Summary> out;
    for (const PlaybackEntry* entry : list)
        out.push_back(Summary{entry->tag, entry->callEvent, entry->groupId, entry->state});
    return out;
}

} // namespace Rtp::Bridge
