// DeletionService over the application interface (the confirmation prompts), the translations (their
// texts), the context callbacks and the lifecycle (when to follow the current context's history
// storage), the storage itself and the accounts' deletion transports.
//
// Where a message goes: an outgoing message that was not sent ("messageResult" other than 8), and
// every message of an account whose transport supports neither server deletion, is deleted locally;
// otherwise for everyone when the server supports it and the message is outgoing or its stream
// (owned by an account) gives the user bit 0 of "rights", else for the user on the server when it
// supports that, else locally. A message meant for the server whose account has no transport when
// the request is carried out is deleted locally instead, and so is a conversation whose accounts
// cannot be queried: nothing the user confirmed is left undeleted while the result says true.
//
// A request that waits for deletion requests to be sent gives up after `requestTimeoutMs` (the
// setting "messageDeletionTimeout", 60 s by default) with false. A prompt's handle is released once the prompt is answered.
//
// Thread: the main thread; no lock.
#pragma once

#include "gui.softphone/shared/EventHistory/DeletionService.h"
#include "gui.softphone/shared/EventHistory/DeletionTransport.h"

#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"

#include <memory>

namespace Application {
class Lifecycle;
}
namespace Rurezizer::AppInterfaces {
class AppInterfaceService;
}
namespace Rurezizer::Translations {
class TranslationsService;
}

namespace Rurezizer::EventHistory {

class DeletionServiceImpl final : public DeletionService, public krel::enable_handle2_disposer {
public:
    // What the service reaches beyond its registry services; tests give their own.
    struct Environment {
        // The current context's history storage; null without a context.
        krel::callback<Storage*()> storage;
        // The account's deletion transport (not owned, valid for the step); null for none.
        krel::callback<DeletionTransport*(krel::array_const_ref<char> accountId)> transport;
        krel::callback<StreamPointer(krel::array_const_ref<char> streamKey)> loadStream;
        // How long a request waits for its deletion requests; 60 s when empty.
        krel::callback<std::int32_t()> requestTimeoutMs;
    };

    static void registerService(krel::service_collection& bundle);
    // The program's environment: the current context's storage, no deletion transports.
    static Environment defaultEnvironment();

    explicit DeletionServiceImpl(Environment environment = defaultEnvironment());
    ~DeletionServiceImpl() override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // DeletionService
    krel::handle2 deleteMessages(krel::array<MessageDeletionInfo> messages, RequestMessagesCallback requestMessages,
                                 CompletionCallback completion) override;
    krel::handle2 deleteEvents(const Storage::Query& query, RequestMessagesCallback requestMessages,
                               CompletionCallback completion) override;
    krel::handle2 deleteStreams(krel::array<StreamPointer> streams, RequestMessagesCallback requestMessages,
                                CompletionCallback completion) override;

    // Requests still prompted or waiting; for tests.
    std::int32_t pendingRequestCount() const noexcept { return _pendingRequests.size(); }
    // Joins the storage's change observers (done when a context is initialised).
    void observeStorage();

private:
    struct Request;
    using Group = krel::array<MessageDeletionInfo>;
    using SharedGroup = krel::shared_ptr<Group>;

    krel::handle2 completeSoon(CompletionCallback completion, bool value);
    krel::shared_ptr<Request> newRequest(RequestMessagesCallback requestMessages, CompletionCallback completion);
    krel::handle2 cancellingHandle(const krel::shared_ptr<Request>& request);
    void purgeCancelled();
    void removeRequest(const Request& request);
    void classify(const MessageDeletionInfo& entry, Group& everyone, Group& server, Group& local);
    // Sends the group's server deletions; what no transport takes is appended to `unsent`.
    krel::array<MessagePointer> sendServerDeletions(const Group& group, bool forMe, Group& unsent);
    bool deleteLocally(const Group& group);
    void finish(const Group& server, Group local, const krel::shared_ptr<Request>& request);
    void deliver(const krel::shared_ptr<Request>& request);
    void deleteStreamsNow(const krel::array<StreamPointer>& streams, const krel::shared_ptr<Request>& request);
    void onStorageChanged(const krel::array_set<std::uint32_t>& changedEventIds);
    void onTimeout(const krel::shared_ptr<Request>& request);
    void stopObservingStorage();
    krel::string translate(krel::array_const_ref<char> key);

    Environment _environment;
    krel::weak_ptr<AppInterfaces::AppInterfaceService> _appInterface;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<Translations::TranslationsService> _translations;
    krel::weak_ptr<::Application::Lifecycle> _lifecycle;

    krel::array<krel::shared_ptr<Request>> _pendingRequests;
    // The storage whose observers hold this service's entry.
    Storage* _observed = nullptr;
    ContextCallbacksService::Handle _contextInitialized;
    ContextCallbacksService::Handle _contextDestroyed;
    // Prompt actions and posted completions reach the service through this; gone with the service.
    krel::shared_ptr<DeletionServiceImpl*> _self;
    // Last: its destruction withdraws the completions still queued.
    krel::message::source _messages;
};

} // namespace Rurezizer::EventHistory
