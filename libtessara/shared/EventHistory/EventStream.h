// An event stream: a conversation, the events that share one stream key, with the parties of the
// conversation, its own attributes and its unread summary.
//
// Streams are intrusively counted (StreamPointer) and kept unique in memory by the process-wide
// live-stream map (key -> object, no reference held), which every load consults before the storage.
// A new stream is Modified from construction; whenever a handle to a Modified stream is released the
// stream is written through the storage. Events refer to their stream by key only.
//
// Keys: "single:" + the party's generic address (one-to-one conversation), "gen:" + 16 random
// characters, ":" + a caller's text, and "legacy:calls" (the shared stream of all calls).
//
// Thread: as for events: the count is atomic, everything else is used on the thread that runs the
// SDK context and its storage.
#pragma once

#include <atomic>
#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_json.h"
#include "krel_shared_ptr_intrusive.h"
#include "krel_string.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/LifecycleState.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer::EventHistory {

void intrusive_add_ref(EventStream* stream) noexcept;
// A release that finds the count at 0 or below does nothing; otherwise a Modified stream is written.
void intrusive_release(EventStream* stream) noexcept;

class EventStream {
public:
    using Pointer = StreamPointer;

    // Key prefixes and the shared call stream.
    static constexpr char singlePrefix[] = "single:";
    static constexpr char genericPrefix[] = "gen:";
    static constexpr char textPrefix[] = ":";
    static constexpr char legacyCallsKey[] = "legacy:calls";
    // Length of the random part of a "gen:" key.
    static constexpr std::int32_t genericKeyLength = 16;

    // Attribute keys.
    static constexpr char defaultCommandKey[] = "defaultCommand";
    static constexpr char defaultInCallCommandKey[] = "defaultInCallCommand";
    static constexpr char incomingOnlyKey[] = "incomingOnly";
    static constexpr char attentionKey[] = "attention";
    static constexpr char idKey[] = "id";
    static constexpr char needsFetchStreamInfoKey[] = "needsFetchStreamInfo";
    static constexpr char nameKey[] = "name";
    static constexpr char descriptionKey[] = "description";
    static constexpr char owningAccountIdKey[] = "owningAccountId";
    static constexpr char owningUserKey[] = "owningUser";
    static constexpr char metadataVersionKey[] = "metadataVersion";
    static constexpr char avatarChecksumKey[] = "avatarChecksum";
    static constexpr char avatarChecksumToDownloadKey[] = "avatarChecksumToDownload";
    static constexpr char avatarContentTypeKey[] = "avatarContentType";
    static constexpr char avatarUrlKey[] = "avatarUrl";
    static constexpr char avatarUrlToDownloadKey[] = "avatarUrlToDownload";
    static constexpr char avatarPathKey[] = "avatarPath";
    static constexpr char propertiesEditableByAdminsOnlyKey[] = "propertiesEditableByAdminsOnly";
    static constexpr char streamDeleteSendingKey[] = "streamDeleteSending";
    static constexpr char accountNameKey[] = "accountName";
    // The value setAttention writes.
    static constexpr char attentionValue[] = "Attention";

    // Modified, reference count 0 (hand it to a handle at once); registers in the live-stream map,
    // replacing another object of the same key there.
    EventStream(krel::array_const_ref<char> key, std::uint32_t eventId);
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    // Leaves the live map unless Removed.
    ~EventStream();

    // The live stream of that key, else the one the storage reads; null when neither has it (an Error
    // entry is logged for the shared call stream only).
    static Pointer load(krel::array_const_ref<char> key);
    // Whether load would find the stream, without reading it: one count where load reads the row,
    // its attributes and its parties. The same Error entry for a missing shared call stream.
    static bool exists(krel::array_const_ref<char> key);
    // A new "gen:" stream, already written.
    static Pointer createGeneric();
    // The stream ":" + text; created and written when missing and `create` is set.
    static Pointer loadOrCreate(krel::array_const_ref<char> text, bool create);
    // The one-to-one stream of the party; with `create`, a missing stream is made (with the party)
    // and written, and an existing one gets the party's update. Without it nothing is made or changed.
    static Pointer loadOrCreateSingle(const StreamParty& party, bool create);
    // Raises the stream's "attention" flag and writes it; nothing when the stream is not stored.
    static void setAttention(krel::array_const_ref<char> key);

    // Inserts the party (normalised: a plain-text transport address becomes the generic address,
    // an empty name the transport address) unless one with its generic address exists; the stream is
    // marked either way. The party is consumed.
    void addParty(StreamParty&& party);
    // Replaces the party of the same generic address when it differs (a warning is logged for a
    // plain-text transport address); a party not in the stream is not added. Marks the stream only
    // when the stored party was missing or different.
    void updateParty(StreamParty&& party);
    // Index into parties, or the party count when missing.
    std::int32_t findParty(krel::array_const_ref<char> genericUri) const noexcept;
    // Destroys every party, the last first, then marks the stream.
    void clearParties();

    // Modified unless New or Removed; returns the previous state.
    std::uint32_t markModified() noexcept;
    // Nothing when already Removed; erases the live-map entry when asked.
    void markRemoved(bool eraseFromLiveMap);
    // Writes the stream when Modified.
    void saveIfModified();
    // Sets lastSeenTimestamp and hands the messages seen up to then on: their "displayed"
    // notifications, and the deletion-after-displayed rule with that time.
    void markSeen(double time);

    // Where markSeen hands the seen messages that ask for a "displayed" notification: the
    // registration agents install it (they pass each message to the handler of its account) and
    // clear it when they go. Without one the notifications are skipped.
    using DisplayedHandoff = krel::callback<void(const EventPointer<Event>&)>;
    static void setDisplayedHandoff(DisplayedHandoff handoff);

    const Attribute& attribute(krel::array_const_ref<char> key) const noexcept;
    void setAttribute(krel::array_const_ref<char> key, krel::array_const_ref<char> value);

    // Writes every Modified live stream (at quit).
    static void flushModifiedStreams();
    // The live object of a key, or null; no reference is taken.
    static EventStream* findLive(krel::array_const_ref<char> key) noexcept;
    static std::int32_t liveCount() noexcept;

    // --- walks over the live-stream map (stores that retire live streams) ---
    // The keys of the live-stream map, ascending; a copy, so that the walk may change the map.
    static krel::array<krel::string> liveKeys();
    // Drops the entries whose stream is Removed, the others keeping their order. A stream marked
    // Removed without erasing must be dropped here before it goes: its destructor leaves the map alone.
    static void compactLiveStreams() noexcept;

    // --- fields, in stored order ---
    const krel::string streamKey;
    krel::json::dict transientData;
    // Id of the stream's latest event.
    std::uint32_t eventId;
    // Sorted by genericUri, at most one party per genericUri.
    krel::array<StreamParty> parties;
    AttributeMap attributes;
    std::uint32_t unreadCount = 0;
    // Seconds since 2001-01-01 UTC; now at construction.
    double lastEventTimestamp;
    double lastSeenTimestamp = 0;
    bool isOpen = true;
    std::uint32_t state = Modified;

private:
    friend void intrusive_add_ref(EventStream* stream) noexcept;
    friend void intrusive_release(EventStream* stream) noexcept;

    // Constructs, holds and writes a stream that is not stored yet.
    static Pointer createStored(krel::string key, const StreamParty* party);

    std::atomic<std::int32_t> _refCount{0};
    bool _saving = false;
};

} // namespace Rurezizer::EventHistory
