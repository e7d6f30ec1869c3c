// The event-history event: every call, message and file transfer the SDK records.
//
// Events are intrusively counted and shared through EventPointer<T>. At most one object exists for
// a stored event at a time: the process-wide live-event map (event id -> object, no reference held)
// is consulted by every load. The central rule is write-on-release: whenever a handle to a Stored or
// Modified event is released, the event is written through the context's event storage if it (or
// one of its remote users or attachments) changed, so holders only change events and drop their
// handles. A New event is written only by an explicit saveIfModified. Mutators never write; they
// end by marking the event modified.
//
// Thread: the reference count is atomic and handles may be released on any thread, but every
// release that may write (a Stored or Modified event), every load and every field access happen on
// the thread that runs the SDK context and its storage (the main message loop). No lock guards the
// live map.
#pragma once

#include <atomic>
#include <cstdint>

#include "krel_array.h"
#include "krel_json.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_shared_ptr_intrusive.h"
#include "krel_string.h"
#include "krel_uuid.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/EventAttachment.h"
#include "shared/EventHistory/LifecycleState.h"
#include "shared/EventHistory/RemoteUser.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer::EventHistory {

class Event;
class EventStream;

template <class T> using EventPointer = krel::shared_ptr_intrusive<T>;
using StreamPointer = krel::shared_ptr_intrusive<EventStream>;

struct EventType {
    enum Type : std::uint32_t {
        Unknown = 0,
        Call = 1,
        Message = 2,
        FileTransfer = 3,
        Location = 4,
        ParticipantAction = 5,
    };
    // "Unknown", "Call", ... as stored in logs; "<invalid>" for any other value.
    static krel::array_const_ref<char> name(std::uint32_t type) noexcept;
};

enum Direction : std::uint32_t {
    DirectionUnspecified = 0,
    DirectionIncoming = 1,
    DirectionOutgoing = 2,
};

void intrusive_add_ref(Event* event) noexcept;
// The write-on-release rule (see above). A release that finds the count at 0 or below does nothing.
void intrusive_release(Event* event) noexcept;

class Event {
public:
    using Pointer = EventPointer<Event>;

    // Attribute key of every event.
    static constexpr char accountNameKey[] = "accountName";

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    virtual ~Event();

    // Incoming; calls override it (missed calls count).
    virtual bool countsAsUnread() const;
    // Appends "{eventType: NAME; mEventId: ID}".
    virtual void describe(krel::string& out) const;

    // --- creation, loading, copying ---
    // A new CallEvent, MessageEvent or FileTransferEvent (New, one reference: the handle); null for
    // any other type.
    static Pointer create(std::uint32_t type);
    // The event with that id: the live object when there is one, else one read from the storage;
    // null when it is not stored (or there is no storage).
    static Pointer load(std::uint32_t id);
    // The events with those ids in request order (an id asked twice comes twice, an unknown id is
    // left out); asks the storage once, for the ids not live. The request is consumed (left empty).
    static krel::array<Pointer> loadMany(krel::array<std::uint32_t>& ids);
    // A New, unsaved copy: stream, direction, time, sender, account, attributes; remote users by
    // identity; attachments by attributes only. Not copied: id, hidden, transient data, uuid.
    Pointer clone() const;

    // --- state and saving ---
    // Removed/Removing: nothing; New: written unconditionally; otherwise written when isModified.
    // The outcome is the storage's: a failed write leaves the state as it was, so the next release
    // or flush tries again.
    void saveIfModified();
    // Modified when Stored or Modified (New, Removed and Removing stay); returns the previous state.
    std::uint32_t markModified() noexcept;
    // Modified, or a remote user or attachment that is New or Modified.
    bool isModified() const noexcept;
    // The event, its remote users and attachments become Stored (after a load or a write).
    void markStored() noexcept;
    // Nothing when already Removed; else (with the live-map entry erased when asked) the event, its
    // remote users and attachments become Removed.
    void markRemoved(bool eraseFromLiveMap);
    // Nothing when already Removing; else the event, its remote users and attachments become Removing.
    void markRemoving() noexcept;
    // The storage's, when it loads the event or first inserts it: records the id in the live map
    // and marks the event; nothing when the id is unchanged. Returns the previous state.
    std::uint32_t setEventId(std::uint32_t id);

    // Writes every pending change of the live events in ascending id order (at quit and after the
    // history migrations).
    static void flushModifiedEvents();
    // The live object of a stored event, or null; no reference is taken.
    static Event* findLive(std::uint32_t id) noexcept;
    // Number of live stored events.
    static std::int32_t liveCount() noexcept;

    // --- walks over the live-event map (stores that retire live events) ---
    // The ids of the live-event map, ascending; a copy, so that the walk may change the map.
    static krel::array<std::uint32_t> liveIds();
    // Drops the entries whose event is Removed (markRemoved without erasing leaves them during a
    // walk); the other entries keep their order.
    static void compactLiveEvents() noexcept;

    // --- attributes and fields ---
    const Attribute& attribute(krel::array_const_ref<char> key) const noexcept;
    // Type 0 and a copy of the text, then markModified.
    void setAttribute(krel::array_const_ref<char> key, krel::array_const_ref<char> value);
    // The whole text as a decimal number in the signed 32-bit range, else 0.
    std::int32_t intAttribute(krel::array_const_ref<char> key) const noexcept;
    // Erases the key and marks the event; nothing (false) when it is absent.
    bool removeAttribute(krel::array_const_ref<char> key);
    // The account (empty: the default account) and its title as "accountName"; nothing when the
    // effective id is the current one.
    void setAccountId(krel::array_const_ref<char> id);
    void setSender(krel::array_const_ref<char> sender);
    krel::generic_peer_address senderAddress() const;

    // --- streams ---
    // The same event, now with a stream key: the shared call stream when the storage keeps one, else
    // the one-to-one stream of its first remote user (created when missing). The event is not marked.
    static Pointer ensureStream(const Pointer& event);
    // The event's stream key becomes the stream's (no state change); the reference is released.
    void setStream(StreamPointer&& stream);

    // --- remote users ---
    // The first index from `start` whose transport address has the same kind and text as the
    // address, or whose "smartUri" or "dialActionRewrittenTransportUri" equals its text; -1 when none.
    std::int32_t findRemoteUser(const krel::generic_peer_address& address, std::int32_t start = 0) const;
    std::int32_t findRemoteUserByExternalId(krel::array_const_ref<char> externalId, std::int32_t start = 0) const;
    // The first remote user with that external id whose transport address matches the address (same
    // kind and text, or, unless both carry a domain, equal user parts); -1 when none.
    std::int32_t findRemoteUser(krel::array_const_ref<char> externalId, const krel::generic_peer_address& address) const;
    // The delivery transitions; each returns whether anything changed.
    bool setExternalId(krel::array_const_ref<char> externalId, const krel::generic_peer_address& address);
    bool isSentTo(std::int32_t index) const noexcept;
    bool markSending(std::int32_t index);
    bool markSent(const krel::generic_peer_address& address);
    bool markDelivered(krel::array_const_ref<char> externalId, double time, const krel::generic_peer_address& address);
    // Runs the deletion-after-displayed rule first, whatever the answer.
    bool markDisplayed(krel::array_const_ref<char> externalId, double time, const krel::generic_peer_address& address);
    bool markFailed(krel::array_const_ref<char> externalId);
    bool failSending(const krel::generic_peer_address& address);

    // --- attachments (bodies in EventAttachments.cpp) ---
    // Appends the attachment (left moved-from); the event's state is not touched: a New attachment
    // already makes the event isModified.
    void addAttachment(EventAttachment&& attachment);
    // The first attachment with that id, or null.
    EventAttachment* findAttachment(EventAttachmentIdType id) noexcept;
    std::int32_t attachmentCount() const noexcept { return attachments.size(); }
    // Every attachment with that id, the others keeping their order; then markModified.
    void removeAttachments(EventAttachmentIdType id);
    // Then markModified; an index out of range is a programming error.
    void removeAttachmentAt(std::int32_t index);
    // False at the first attachment neither complete (2) nor in progress (6, 9), `allComplete`
    // untouched; else true with `allComplete` telling whether every one is complete.
    bool attachmentsComplete(bool& allComplete) const noexcept;
    // Statuses 6 and 9 (a transfer cut off by an exit) go back to 0.
    void resetInterruptedAttachments();
    // A downloaded attachment (4) whose file is gone, or whose path is not an attachment file path,
    // becomes 7 and loses "contentPath" and "localThumb". Whether any attachment changed.
    bool verifyDownloadedAttachments();

    // --- fields, in stored order ---
    const std::uint32_t eventType;
    // Never stored; "customHeaders" (header name -> text) is read by the call handling.
    krel::json::dict transientData;
    // Row id; 0 until first stored. Changed only through setEventId.
    std::uint32_t eventId = 0;
    // Drawn at construction; the event's token for other subsystems, never stored.
    const krel::uuid uuid;
    krel::string streamKey;
    std::uint32_t direction = DirectionUnspecified;
    // Seconds since 2001-01-01 UTC; now at construction.
    double timestamp;
    krel::string sender;
    krel::string accountId;
    bool hidden = false;
    AttributeMap attributes;
    krel::array<RemoteUser> remoteUsers;
    krel::array<EventAttachment> attachments;
    std::uint32_t state = New;

protected:
    explicit Event(std::uint32_t type);

    // The timed-deletion rule of messages; `key` names the delay attribute.
    void scheduleDeletion(double baseTime, krel::array_const_ref<char> key);
    void wipe();

private:
    friend void intrusive_add_ref(Event* event) noexcept;
    friend void intrusive_release(Event* event) noexcept;

    void setRemoteUserState(std::uint32_t state) noexcept;
    // Marks the remote user at `index` and the event.
    void markRemoteUserChanged(std::int32_t index) noexcept;

    std::atomic<std::int32_t> _refCount{0};
    bool _saving = false;
};

// The event's first remote user, or the dummy one (the same object every time).
const RemoteUser& getRemoteUser(const Event& event) noexcept;

class CallEvent final : public Event {
public:
    using Pointer = EventPointer<CallEvent>;
    static constexpr std::uint32_t kind = EventType::Call;

    // Attribute keys.
    static constexpr char callResultKey[] = "callResult";
    static constexpr char callErrorCodeKey[] = "callErrorCode";
    static constexpr char callDurationKey[] = "callDuration";
    static constexpr char recordingKey[] = "recording";
    static constexpr char recordingProtectedKey[] = "recordingProtected";
    static constexpr char recordingUploadedKey[] = "recordingUploaded";
    static constexpr char incomingVideoKey[] = "incomingVideo";
    static constexpr char outgoingVideoKey[] = "outgoingVideo";
    static constexpr char xfrKey[] = "xfr";
    static constexpr char forwardedToKey[] = "forwardedTo";
    static constexpr char pelsoTimestampKey[] = "pelsoTimestamp";
    static constexpr char autoCallRecordingKey[] = "autoCallRecording";
    static constexpr char dialActionKey[] = "dialAction";
    static constexpr char smartKey[] = "smart";
    static constexpr char pushCallIdKey[] = "pushCallId";
    static constexpr char missedCallReportedKey[] = "missedCallReported";
    static constexpr char rejectReasonKey[] = "rejectReason";
    static constexpr char callIdKey[] = "callId";
    static constexpr char incomingCallActionKey[] = "incomingCallAction";
    static constexpr char incomingCallActionParamKey[] = "incomingCallActionParam";
    static constexpr char diversionKey[] = "Diversion";
    static constexpr char locationPolicyKey[] = "locationPolicy";
    static constexpr char dialActionRewrittenTransportUriKey[] = "dialActionRewrittenTransportUri";
    static constexpr char transferredToCalleeKey[] = "transferredToCallee";
    static constexpr char forwardedToCalleeKey[] = "forwardedToCallee";
    static constexpr char autoAnswerMarkerKey[] = "autoAnswerMarker";
    static constexpr char callGroupIdKey[] = "callGroupId";
    static constexpr char customAlertKey[] = "customAlert";
    static constexpr char endCallToneDurationKey[] = "endCallToneDuration";
    static constexpr char hangupReasonKey[] = "hangupReason";
    static constexpr char rejectedByUserKey[] = "rejectedByUser";
    static constexpr char rewrittenTransportUriKey[] = "rewrittenTransportUri";
    static constexpr char pelsoCallKey[] = "pelsoCall";
    static constexpr char rejectReasonDescriptionKey[] = "rejectReasonDescription";

    // Bits of "callResult" this layer reads.
    static constexpr std::int32_t callResultMissed = 2;
    static constexpr std::int32_t callResultAnsweredElsewhere = 1024;

    // Reference count 0: hand it to a handle at once.
    CallEvent() : Event(kind) {}

    // Bit 2 of "callResult" (a missed call).
    bool countsAsUnread() const override;
};

class MessageEvent final : public Event {
public:
    using Pointer = EventPointer<MessageEvent>;
    static constexpr std::uint32_t kind = EventType::Message;

    // Attribute keys.
    static constexpr char readElsewhereKey[] = "readElsewhere";
    static constexpr char deliveredKey[] = "delivered";
    static constexpr char msgDeleteTrustedKey[] = "msgDeleteTrusted";
    static constexpr char notificationThreadIdKey[] = "notificationThreadId";
    static constexpr char messageResultKey[] = "messageResult";
    static constexpr char subjectKey[] = "subject";
    static constexpr char bodyKey[] = "body";
    static constexpr char subtypeKey[] = "subtype";
    static constexpr char pelsoTimestampKey[] = "pelsoTimestamp";
    static constexpr char previewTextKey[] = "previewText";
    static constexpr char effectiveContentTypeKey[] = "effectiveContentType";
    static constexpr char transportIdKey[] = "transportId";
    static constexpr char imdnIdKey[] = "imdnId";
    static constexpr char localizedBodyKeyKey[] = "localizedBodyKey";
    static constexpr char localizedBodyKeyDefaultKey[] = "localizedBodyKeyDefault";
    static constexpr char localizedStringParameterKey[] = "localizedStringParameter";
    static constexpr char localizedNumberParameterKey[] = "localizedNumberParameter";
    static constexpr char genericErrorCodeKey[] = "genericErrorCode";
    static constexpr char contentTypeKey[] = "contentType";
    static constexpr char pendingDeliveredDnInfoKey[] = "pendingDeliveredDnInfo";
    static constexpr char pendingDisplayedDnInfoKey[] = "pendingDisplayedDnInfo";
    static constexpr char displayedDnInfoKey[] = "displayedDnInfo";
    static constexpr char systemMessageKey[] = "systemMessage";
    static constexpr char messageProtectedKey[] = "messageProtected";
    static constexpr char deleteAfterSentInSecondsKey[] = "deleteAfterSentInSeconds";
    static constexpr char deleteAfterDisplayedInSecondsKey[] = "deleteAfterDisplayedInSeconds";
    static constexpr char timeToDeleteKey[] = "timeToDelete";
    static constexpr char msgDeleteSendingKey[] = "msgDeleteSending";
    static constexpr char msgAttachmentDeleteSendingKey[] = "msgAttachmentDeleteSending";

    // "messageResult" values this layer sets.
    static constexpr std::int32_t resultFailed = 4;
    static constexpr std::int32_t resultReachedAll = 8;

    MessageEvent() : Event(kind) {}

    // "messageResult" as an integer, 0 when missing or malformed.
    std::int32_t messageResult() const noexcept;
    // A failure (4) also raises the stream's attention flag.
    void setMessageResult(std::int32_t result);
    // Outgoing messages only: 8 when every remote user was reached (also when there is none), else 4.
    void updateMessageResult();
    // The message failed with that code: result 4, "genericErrorCode", every remote user Failed.
    void setGenericErrorCode(std::int32_t code);
    void clearGenericErrorCode();
    // "contentType" when it parses as a MIME content type.
    krel::optional<krel::mime::content_type> contentType() const;
    // Empty removes "contentType"; the argument is emptied afterwards.
    void setContentType(krel::optional<krel::mime::content_type>& type);
    // Timed deletion: a delay attribute fires once, setting "timeToDelete" to base + delay (base 0:
    // now) unless an earlier deadline is stored; a deadline already past wipes the message at once.
    void scheduleDeletionAfterSent(double baseTime);
    void scheduleDeletionAfterDisplayed(double baseTime);
    void scheduleDeletion(double baseTime, krel::array_const_ref<char> key) { Event::scheduleDeletion(baseTime, key); }
    // Hidden, every attribute but "transportId" and every attachment gone; the remote users stay.
    void wipeDeletedMessage() { wipe(); }
};

class FileTransferEvent final : public Event {
public:
    using Pointer = EventPointer<FileTransferEvent>;
    static constexpr std::uint32_t kind = EventType::FileTransfer;

    // Attribute keys.
    static constexpr char fileTransferResultKey[] = "fileTransferResult";
    static constexpr char descriptionKey[] = "description";
    static constexpr char iconKey[] = "icon";
    static constexpr char contentTypeKey[] = "contentType";
    static constexpr char contentDispositionKey[] = "contentDisposition";
    static constexpr char pathKey[] = "path";
    static constexpr char sizeKey[] = "size";

    FileTransferEvent() : Event(kind) {}
};

} // namespace Rurezizer::EventHistory
