// The facade's events area: the event history and posting new events. Calls and messages start
// from new history events handed to post; queries, deletions and drafts go to the SDK context's
// event-history storage as it is at the moment of the call. Without a context or storage every
// operation answers its neutral value (false, empty, zero, null).
//
// Every operation that receives an event reference releases it before returning; the last release
// of a changed event writes it.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Messaging/MediaAgents.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::Events {
public:
    using EventPointer = EventHistory::Event::Pointer;
    using Query = EventHistory::Storage::Query;
    using StreamQuery = EventHistory::Storage::StreamQuery;
    using QueryPage = EventHistory::Storage::QueryPage;
    using ProgressListener = krel::callback<void(const Messaging::AttachmentProgressInfo&)>;
    using DownloadCompletion = krel::callback<void(bool)>;

    // Answers of post.
    enum PostResult : std::uint32_t {
        Posted = 0,
        NoNetwork = 1,
        StreamMismatch = 1000,
        NoAccount = 1001,
        NobodyToReach = 1002,
        TooManyCallees = 1003,
        NoStreamForGroup = 1004,
        AccountNotReady = 1005,
        HandlerRefused = 1100,
        AlreadyStored = 2000,
        NotCallOrMessage = 2001,
        NoSuchStream = 2003,
        PlainTextAddress = 2004,
    };

    // The user's own typing state in a conversation.
    struct ComposingState {
        krel::optional<krel::string> streamKey;
        krel::optional<krel::string> detail;
        krel::string accountId;
        bool active = false;
    };

    virtual ~Events();

    // Places the call of a new outgoing call event, or sends a new message event.
    virtual std::uint32_t post(EventPointer event) = 0;
    // Sends a stored outgoing message again that failed ("messageResult" 4); false otherwise.
    virtual bool resendMessage(EventPointer event) = 0;

    // A total count of -1 tells a failed read (or no storage).
    virtual EventHistory::EventStreamList queryStreams(const StreamQuery& query, const QueryPage& page) = 0;
    virtual EventHistory::EventList queryEvents(const Query& query, const QueryPage& page) = 0;
    virtual std::int32_t unreadCount(const StreamQuery& query) = 0;
    virtual bool renameStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) = 0;
    // The key that holds the conversation now (the given one when nothing moved).
    virtual krel::string canonicalStreamKey(krel::array_const_ref<char> streamKey) = 0;
    // In request order; unknown ids are left out.
    virtual krel::array<EventPointer> eventsByIds(krel::array<std::uint32_t> ids) = 0;
    virtual bool deleteStreams(const StreamQuery& query) = 0;
    virtual bool deleteStream(krel::array_const_ref<char> streamKey) = 0;
    virtual bool deleteEvents(const Query& query) = 0;
    virtual void removeAttachment(EventPointer event, std::uint32_t attachmentId) = 0;
    virtual bool deleteEventsById(const krel::array_set<std::uint32_t>& eventIds) = 0;
    virtual bool deleteAllStreams() = 0;
    virtual bool saveDraft(EventPointer event) = 0;
    // The draft of a stream (none: the draft without stream), or null.
    virtual EventPointer queryDrafts(const krel::optional<krel::string>& streamKey) = 0;
    virtual EventHistory::EventList allDrafts() = 0;
    virtual bool deleteDraft(const krel::optional<krel::string>& streamKey) = 0;

    virtual bool downloadAttachment(EventPointer event, std::int32_t index, bool flag) = 0;
    // Releasing the handle cancels the download; an empty handle when nothing serves the account.
    virtual krel::handle2 downloadAttachmentWithCallback(EventPointer event, std::int32_t index,
                                                         DownloadCompletion completion) = 0;
    // Releasing the handle removes the listener.
    virtual krel::handle2 addUploadProgressListener(ProgressListener listener) = 0;
    virtual krel::handle2 addDownloadProgressListener(ProgressListener listener) = 0;

    // Whether at least one typing notification went out.
    virtual bool sendComposingState(const ComposingState& state) = 0;
    // The peers' typing states that are active now.
    virtual krel::array<Messaging::InboundComposingInfo> inboundComposingStates() = 0;
};

} // namespace Rurezizer
