// The SDK's events area behind the facade: a forwarder over the context's event-history storage,
// call handler and registration agents, looked up at every call. It relays the storage's change
// notices and the peers' typing states to the observer; both subscriptions end with this object.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Events.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Registrator {
class Agents;
}

namespace Rurezizer {

class Implementation::Events final : public Instance::Events {
public:
    explicit Events(Implementation& facade);
    ~Events() override;

    std::uint32_t post(EventPointer event) override;
    bool resendMessage(EventPointer event) override;
    EventHistory::EventStreamList queryStreams(const StreamQuery& query, const QueryPage& page) override;
    EventHistory::EventList queryEvents(const Query& query, const QueryPage& page) override;
    std::int32_t unreadCount(const StreamQuery& query) override;
    bool renameStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) override;
    krel::string canonicalStreamKey(krel::array_const_ref<char> streamKey) override;
    krel::array<EventPointer> eventsByIds(krel::array<std::uint32_t> ids) override;
    bool deleteStreams(const StreamQuery& query) override;
    bool deleteStream(krel::array_const_ref<char> streamKey) override;
    bool deleteEvents(const Query& query) override;
    void removeAttachment(EventPointer event, std::uint32_t attachmentId) override;
    bool deleteEventsById(const krel::array_set<std::uint32_t>& eventIds) override;
    bool deleteAllStreams() override;
    bool saveDraft(EventPointer event) override;
    EventPointer queryDrafts(const krel::optional<krel::string>& streamKey) override;
    EventHistory::EventList allDrafts() override;
    bool deleteDraft(const krel::optional<krel::string>& streamKey) override;
    bool downloadAttachment(EventPointer event, std::int32_t index, bool flag) override;
    krel::handle2 downloadAttachmentWithCallback(EventPointer event, std::int32_t index,
                                                 DownloadCompletion completion) override;
    krel::handle2 addUploadProgressListener(ProgressListener listener) override;
    krel::handle2 addDownloadProgressListener(ProgressListener listener) override;
    bool sendComposingState(const ComposingState& state) override;
    krel::array<Messaging::InboundComposingInfo> inboundComposingStates() override;

private:
    void onStorageChanged(EventHistory::Storage& storage);
    void onComposing(const Messaging::InboundComposingInfo& info);

    Implementation& _facade; // outlives this area
    // Where the subscriptions were made, so that the destructor ends them there only while the same
    // objects are still the context's (a replaced or stopped context took its own with it).
    EventHistory::Storage* _subscribedStorage = nullptr;
    ::Registrator::Agents* _subscribedAgents = nullptr;
};

} // namespace Rurezizer
