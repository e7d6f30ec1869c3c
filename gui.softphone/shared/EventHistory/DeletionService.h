// Deletes chat messages, single attachments of messages, whole conversations and query-selected
// history events after asking the user. A message is deleted on the messaging server (for the user,
// or for every participant) where its account's transport supports it and it was sent; everything
// else is deleted in the local history. The outcome is reported once every deletion request sent to
// a server was sent, failed or timed out.
//
// Every operation returns a handle; releasing it cancels the request: no callback runs afterwards.
// `requestMessages` receives the deletion-request messages the transports made for the request (at
// most once, only when there is one); `completion` receives true when every local deletion succeeded
// and every deletion request was sent, false otherwise (also for nothing to delete in deleteMessages
// and deleteStreams), at most once and never on the caller's stack.
//
// Registration: the softphone GUI module's ContextFree stage. Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"

#include <cstdint>

namespace Rurezizer::EventHistory {

struct MessageDeletionInfo {
    // A null message is passed over (it still counts in the prompt's number).
    EventPointer<MessageEvent> message;
    // Only this attachment of the message, not the message.
    krel::optional<std::uint32_t> attachmentId;
};

class DeletionService : public virtual krel::service_base {
public:
    using MessagePointer = EventPointer<MessageEvent>;
    using RequestMessagesCallback = krel::callback<void(const krel::array<MessagePointer>&)>;
    using CompletionCallback = krel::callback<void(bool)>;

    [[nodiscard]] virtual krel::handle2 deleteMessages(krel::array<MessageDeletionInfo> messages,
                                                       RequestMessagesCallback requestMessages,
                                                       CompletionCallback completion) = 0;
    // The call events the query selects go without a prompt of their own, after the messages' request
    // has completed; a query selecting only calls asks nothing.
    [[nodiscard]] virtual krel::handle2 deleteEvents(const Storage::Query& query, RequestMessagesCallback requestMessages,
                                                     CompletionCallback completion) = 0;
    // Every entry must be a stream.
    [[nodiscard]] virtual krel::handle2 deleteStreams(krel::array<StreamPointer> streams,
                                                      RequestMessagesCallback requestMessages,
                                                      CompletionCallback completion) = 0;
};

} // namespace Rurezizer::EventHistory
