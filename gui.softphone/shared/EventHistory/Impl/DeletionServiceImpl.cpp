/*
 * Deletes messages, events and whole conversations once the user has confirmed a prompt, and
 * reports the outcome through a completion callback. A request is registered before its prompt
 * appears; the chosen option splits the work between the accounts' transports and the local
 * storage. Messages returned by the transports are collected in the request and passed to the
 * caller, and the request then waits until storage changes show their results or its time-out
 * fires. With nothing to wait for, the completion is posted right away. Prompt actions, time-outs
 * and observers reach the service through a weak pointer to `_self`, so one that fires after its
 * destruction does nothing. Without observeStorage() on the current storage, a waiting request can
 * end only by time-out or cancellation.
 */
#include "gui.softphone/shared/EventHistory/Impl/DeletionServiceImpl.h"

#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "krel_printf.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/EventHistory/EventAttachment.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/SoftphoneContext.h"
#include "shared/Translations/TranslationsService.h"

namespace Rurezizer::EventHistory {

namespace {

// These two results settle a waiting deletion request; with any other value it stays pending.
constexpr std::int32_t messageFailed = MessageEvent::resultFailed;
constexpr std::int32_t messageSent = MessageEvent::resultReachedAll;
// The attachment status that tells the observers an attachment was deleted.
constexpr std::uint32_t attachmentDeleted = 4;

using AlertOption = AppInterfaces::AppInterfaceService::AlertOption;

// Process-wide, so that a request's id never repeats while the process runs.
std::int32_t lastRequestId = 0;

// Needs both an owned stream and bit 0 in the rights of the user's own party: rights 3 grants the
// deletion, rights 2 does not. A null stream, an empty owner or no party marked as the user gives
// false.
bool streamGrantsDeletionForEveryone(const StreamPointer& stream) {
    if (!stream || stream->attribute("owningAccountId").value.empty())
        return false;
    for (const StreamParty& party : stream->parties) {
        const Attribute& isMe = findAttribute(party.attributes, "isMe");
        if (isMe.value.view() != krel::array_const_ref<char>("1"))
            continue;
        // The first party marked as the user decides; parties after it are not examined.
        return (party.rights() & 1U) != 0;
    }
    return false;
}

} // namespace

// State of one deletion from its prompt to its completion. `_pendingRequests` and the prompt's
// actions share ownership, while the caller's handle and the time-out message refer to it weakly
// and so do not prolong its life.
struct DeletionServiceImpl::Request {
    RequestMessagesCallback requestMessages;
    CompletionCallback completion;
    // Deletion requests whose result is still open. Taking out the last one completes the request.
    krel::array<MessagePointer> pending;
    // Goes from true to false and never back: each step combines its own outcome with the value so
    // far.
    bool succeeded = true;
    bool cancelled = false;
    std::int32_t id = 0;
    krel::handle2 prompt;
    // Holds the time-out while the request waits for its deletion requests.
    std::unique_ptr<krel::message::source> timeout;

    // Drops the callbacks without calling them, so a cancelled request reports nothing, not even
    // false. The entry stays in `_pendingRequests` until removeRequest() or purgeCancelled() takes
    // it out, so cancelling does not change the list under a loop that walks it.
    void cancel() {
        requestMessages = {};
        completion = {};
        pending.clear();
        cancelled = true;
        timeout.reset();
    }
};

void DeletionServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DeletionServiceImpl, DeletionService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DeletionServiceImpl>()); }));
}

DeletionServiceImpl::Environment DeletionServiceImpl::defaultEnvironment() {
    Environment environment;
    environment.storage = krel::callback<Storage*()>([] { return Context::currentEventHistoryStorageOrNull(); });
    // No account has a transport here, so classify() puts each message into the local group and
    // deleteStreamsNow() deletes conversations in the storage only.
    environment.transport = krel::callback<DeletionTransport*(krel::array_const_ref<char>)>(
        [](krel::array_const_ref<char>) -> DeletionTransport* { return nullptr; });
    // An empty key gives a null stream, which streamGrantsDeletionForEveryone() answers with
    // false.
    environment.loadStream = krel::callback<StreamPointer(krel::array_const_ref<char>)>(
        [](krel::array_const_ref<char> key) { return key.empty() ? StreamPointer() : EventStream::load(key); });
    // The setting "messageDeletionTimeout" in seconds, read when a request starts to wait; a value
    // outside one second to one day keeps the 60 s.
    environment.requestTimeoutMs = krel::callback<std::int32_t()>([] {
        using Keys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::SoftphoneGuiSharedKeys>;
        const auto keys = SdkServiceHolder::get<Keys>().lock();
        const int seconds = keys ? keys->keys().messageDeletionTimeout.getCurrentValue() : 60;
        // The upper bound also keeps the multiplication in range: 86400 s becomes 86,400,000 ms,
        // which fits an int. Values such as 0, -5 or 86401 give 60000.
        return seconds > 0 && seconds <= 24 * 3600 ? seconds * 1000 : 60000;
    });
    return environment;
}

DeletionServiceImpl::DeletionServiceImpl(Environment environment)
    : _environment(std::move(environment)), _self(krel::make_shared<DeletionServiceImpl*>(this)) {}

// The storage entry goes first, while `_environment` can still name the current storage. Resetting
// `_self` then makes later callbacks find no service, and cancelling drops the callbacks of open
// requests, so their callers get no completion.
DeletionServiceImpl::~DeletionServiceImpl() {
    stopObservingStorage();
    _self.reset();
    for (const krel::shared_ptr<Request>& request : _pendingRequests)
        request->cancel();
}

// The services are held weakly, so each use locks its pointer and has to cope with a service that
// has gone.
void DeletionServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _appInterface = resolver->resolve<AppInterfaces::AppInterfaceService>();
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    _translations = resolver->resolve<Translations::TranslationsService>();
    _lifecycle = resolver->resolve<::Application::Lifecycle>();
}

// Relies on acquire_dependencies() having run. The storage is followed from the moment a context
// is initialised until that context is destroyed or the application is about to terminate; a
// service that cannot be locked here is skipped.
void DeletionServiceImpl::services_started() {
    const krel::weak_ptr<DeletionServiceImpl*> weak(_self);
    if (const auto callbacks = _contextCallbacks.lock()) {
        _contextInitialized = callbacks->addSoftphoneContextInitializedCallback(ContextCallbacksService::Callback([weak] {
            if (const auto self = weak.lock())
                (*self)->observeStorage();
        }));
        // The storage goes with its context: the entry must not outlive it.
        _contextDestroyed = callbacks->addSoftphoneContextDestroyedCallback(ContextCallbacksService::Callback([weak] {
            if (const auto self = weak.lock())
                (*self)->stopObservingStorage();
        }));
    }
    if (const auto lifecycle = _lifecycle.lock()) {
        ::Application::Lifecycle::Callbacks callbacks;
        callbacks.willTerminate = krel::callback<void()>([weak] {
            if (const auto self = weak.lock())
                (*self)->stopObservingStorage();
        });
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
    }
}

// Leaves the earlier storage first, so repeated calls keep a single entry and `_observed` names
// the storage that holds it. Without a current storage the service observes nothing.
void DeletionServiceImpl::observeStorage() {
    stopObservingStorage();
    Storage* storage = _environment.storage ? _environment.storage() : nullptr;
    if (storage == nullptr)
        return;
    const krel::weak_ptr<DeletionServiceImpl*> weak(_self);
    // The entry is keyed by this object, which lets stopObservingStorage() erase exactly this one.
    storage->storageChangedListeners.set(Storage::ownerKey(this), Storage::StorageChangedListener([weak](Storage& s) {
        if (const auto self = weak.lock())
            (*self)->onStorageChanged(s.changedEventIds);
    }));
    _observed = storage;
}

// May be called repeatedly: with nothing observed it leaves `_observed` null and touches no
// storage.
void DeletionServiceImpl::stopObservingStorage() {
    // The context may have replaced its store since (a move to the encrypted one): only the store
    // that is current is known to be alive; a replaced one took its listeners with it.
    Storage* current = _environment.storage ? _environment.storage() : nullptr;
    // `_observed` is only compared until it proves equal to the current storage; dereferencing it
    // earlier could reach a destroyed object.
    if (_observed != nullptr && _observed == current)
        _observed->storageChangedListeners.erase(Storage::ownerKey(this));
    _observed = nullptr;
}

// When the translations service is gone the key itself becomes the text, so the prompt's options
// still have a label.
krel::string DeletionServiceImpl::translate(krel::array_const_ref<char> key) {
    const auto translations = _translations.lock();
    return translations ? krel::string(translations->translate(Translations::TranslationsService::Text(key)).view())
                        : krel::string(key);
}

// ---- requests

krel::handle2 DeletionServiceImpl::completeSoon(CompletionCallback completion, bool value) {
    // Answers from a posted message, so the caller has its handle before the completion runs. The
    // returned handle owns the source, and no entry is made in `_pendingRequests`: releasing the
    // handle early withdraws the answer.
    const auto source = krel::make_shared<krel::message::source>();
    source->post(krel::make_message([completion = std::move(completion), value]() mutable {
        if (completion)
            completion(value);
    }));
    return krel::handle2(source);
}

// Also sweeps out requests cancelled through their handles, which cannot remove themselves from
// the list.
krel::shared_ptr<DeletionServiceImpl::Request> DeletionServiceImpl::newRequest(RequestMessagesCallback requestMessages,
                                                                              CompletionCallback completion) {
    purgeCancelled();
    auto request = krel::make_shared<Request>();
    request->requestMessages = std::move(requestMessages);
    request->completion = std::move(completion);
    // Incremented before use, so the first request gets 1 and no registered request carries the
    // default 0. removeRequest() relies on ids being distinct.
    request->id = ++lastRequestId;
    _pendingRequests.push_back(request);
    return request;
}

// Disposing the handle after the request has ended does nothing, since the weak pointer no longer
// locks or the callbacks are already gone. Disposing it earlier only marks the request; the entry
// leaves the list at the next newRequest() or storage change, or when a later step finds it
// cancelled.
krel::handle2 DeletionServiceImpl::cancellingHandle(const krel::shared_ptr<Request>& request) {
    const krel::weak_ptr<Request> weak(request);
    return krel::make_handle2([weak] {
        if (const auto r = weak.lock())
            r->cancel();
    });
}

// Runs from the back, so that an erase shifts only entries already visited. With an empty list the
// test fails before any index is used.
void DeletionServiceImpl::purgeCancelled() {
    for (std::int32_t i = _pendingRequests.size(); i-- > 0;)
        if (_pendingRequests[i]->cancelled)
            _pendingRequests.erase(i, 1);
}

// Removing a request that has already left the list does nothing. The loop reads `request.id`
// again after an erase, so the caller must hold its own shared pointer: the list's copy may
// otherwise be the last owner.
void DeletionServiceImpl::removeRequest(const Request& request) {
    for (std::int32_t i = _pendingRequests.size(); i-- > 0;)
        if (_pendingRequests[i]->id == request.id)
            _pendingRequests.erase(i, 1);
}

// ---- messages

void DeletionServiceImpl::classify(const MessageDeletionInfo& entry, Group& everyone, Group& server, Group& local) {
    // Dereferenced without a check, because deleteMessages() passes only entries that have a
    // message. Each call adds the entry to exactly one of the three groups.
    const MessageEvent& message = *entry.message;
    DeletionTransport* transport = _environment.transport ? _environment.transport(message.accountId.view()) : nullptr;
    const bool forMe = transport != nullptr && transport->isLocalDeleteSupported();
    const bool forEveryone = transport != nullptr && transport->isRemoteDeleteSupported();
    const bool outgoing = message.direction == DirectionOutgoing;
    const bool unsent = outgoing && message.messageResult() != messageSent;
    // Decided before any stream is loaded: an outgoing message with a result other than
    // messageSent stays local even if the transport supports both kinds of server deletion.
    if (!(forMe || forEveryone) || unsent) {
        local.push_back(entry);
        return;
    }
    // The stream is loaded only for an incoming message on an account with remote deletion. If its
    // rights are 0, the message goes to `server` when the transport also supports deletion for the
    // user, and to `local` when it does not.
    const bool everyoneAllowed =
        forEveryone && (outgoing || (_environment.loadStream &&
                                     streamGrantsDeletionForEveryone(_environment.loadStream(message.streamKey.view()))));
    if (everyoneAllowed)
        everyone.push_back(entry);
    else if (forMe)
        server.push_back(entry);
    else
        local.push_back(entry);
}

krel::handle2 DeletionServiceImpl::deleteMessages(krel::array<MessageDeletionInfo> messages,
                                                  RequestMessagesCallback requestMessages, CompletionCallback completion) {
    // An empty selection shows no prompt and completes with false.
    if (messages.empty())
        return completeSoon(std::move(completion), false);
    const krel::shared_ptr<Request> request = newRequest(std::move(requestMessages), std::move(completion));
    // The groups are shared because the prompt's actions use them after this function has
    // returned. Nothing is deleted before an option is chosen.
    const auto everyone = krel::make_shared<Group>();
    const auto server = krel::make_shared<Group>();
    const auto local = krel::make_shared<Group>();
    for (const MessageDeletionInfo& entry : messages)
        if (entry.message)
            classify(entry, *everyone, *server, *local);

    const krel::weak_ptr<DeletionServiceImpl*> weak(_self);
    // Each answer closes the prompt: its handle is not kept past the answer.
    const auto answered = [](const krel::shared_ptr<Request>& r) {
        // Moved to a local first, so `r->prompt` is already empty when the release of the handle
        // runs at the end of this lambda.
        krel::handle2 prompt = std::move(r->prompt);
        r->prompt.reset();
    };
    // Choosing cancel ends the request without a completion: the callbacks are dropped before the
    // request leaves the list.
    AlertOption cancel{translate("cancel"), krel::callback<void()>([weak, request, answered] {
                           answered(request);
                           request->cancel();
                           if (const auto self = weak.lock())
                               (*self)->removeRequest(*request);
                       }),
                       AlertOption::Style::Cancel};
    // Cancel takes the last place in use: third beside two deletion choices, second beside a
    // single "ok".
    krel::optional<AlertOption> first, second, third;
    if (!everyone->empty()) {
        // "For everyone" asks the server to delete the sent messages on both sides, "for me" on ours.
        const auto serverDeletion = [&](const char* key, bool forMeOnly) {
            // The enclosing lambda runs at once and can capture by reference. The action inside it
            // runs after this function has returned, so it copies its shared pointers and the
            // flag.
            return AlertOption{translate(key),
                               krel::callback<void()>([weak, request, everyone, server, local, answered, forMeOnly] {
                                   answered(request);
                                   const auto self = weak.lock();
                                   if (!self)
                                       return;
                                   // A copy, because sendServerDeletions() appends entries to it
                                   // while `local` stays shared with the other option's action.
                                   Group unsent = *local;
                                   const krel::array<MessagePointer> sent =
                                       (*self)->sendServerDeletions(*everyone, forMeOnly, unsent);
                                   // cancel() has emptied `pending`; a cancelled request must not
                                   // start to wait again, and finish() then only removes it.
                                   if (!request->cancelled)
                                       request->pending.append(sent.view());
                                   (*self)->finish(*server, std::move(unsent), request);
                               }),
                               AlertOption::Style::Destructive};
        };
        first = serverDeletion("delete_for_everyone", false);
        second = serverDeletion("delete_for_me", true);
        third = std::move(cancel);
    } else {
        // With no message deletable for everyone there is one choice: finish() requests the
        // `server` group's deletion for the user alone and deletes the `local` group in the
        // storage.
        first = AlertOption{translate("ok"), krel::callback<void()>([weak, request, server, local, answered] {
                                answered(request);
                                if (const auto self = weak.lock())
                                    (*self)->finish(*server, *local, request);
                            }),
                            AlertOption::Style::Destructive};
        second = std::move(cancel);
    }
    // Counts entries rather than messages: two attachments of one message make 2.
    const std::int32_t count = messages.size();
    krel::string text;
    if (const auto translations = _translations.lock())
        text = krel::string(translations
                                ->translatePlural("do_you_really_want_to_delete_the_selected_message", count,
                                                  {krel::printf_argument(count)})
                                .view());
    else
        text = krel::string(krel::array_const_ref<char>("do_you_really_want_to_delete_the_selected_message"));
    if (const auto app = _appInterface.lock())
        request->prompt = app->showAlert({}, std::move(text), std::move(first), std::move(second), std::move(third));
    return cancellingHandle(request);
}

krel::array<DeletionServiceImpl::MessagePointer> DeletionServiceImpl::sendServerDeletions(const Group& group, bool forMe,
                                                                                          Group& unsent) {
    // One batch per account, accounts in byte order.
    krel::array_map<krel::string, krel::array<DeletionTransport::Item>> byAccount;
    // Filled in step with `byAccount`, because deleteLocally() takes the original entries and not
    // the transport's items.
    krel::array_map<krel::string, Group> entriesByAccount;
    for (const MessageDeletionInfo& entry : group) {
        if (!entry.message)
            continue;
        DeletionTransport::Item item;
        item.message = entry.message;
        // The attachment is named only if the message has more than one. For a message with a
        // single attachment, id 7 becomes 0, the same as for an entry without an attachment id, so
        // both are requested alike.
        item.attachmentId =
            entry.attachmentId && entry.message->attachmentCount() > 1 ? *entry.attachmentId : 0;
        item.forMe = forMe;
        byAccount[entry.message->accountId].push_back(std::move(item));
        entriesByAccount[entry.message->accountId].push_back(entry);
    }
    krel::array<MessagePointer> out;
    for (auto& [account, items] : byAccount) {
        // Looked up again instead of reusing what classify() saw, since a transport pointer is
        // valid only for the step that asked for it.
        DeletionTransport* transport = _environment.transport ? _environment.transport(account.view()) : nullptr;
        if (transport == nullptr) {
            // The account lost its transport since the prompt: the user asked for the deletion, so it
            // happens here rather than not at all.
            unsent.append(entriesByAccount[account].view());
            continue;
        }
        if (MessagePointer sent = transport->requestMessageDeletion(items))
            out.push_back(std::move(sent));
    }
    return out;
}

// Messages that lose one attachment of several are saved one by one, and whole messages are
// collected and deleted in one call at the end. An empty group counts as success even without a
// storage; otherwise a missing storage or any failed write gives false.
bool DeletionServiceImpl::deleteLocally(const Group& group) {
    if (group.empty())
        return true;
    Storage* storage = _environment.storage ? _environment.storage() : nullptr;
    if (storage == nullptr)
        return false;
    bool saved = true;
    // A set, so a message listed more than once is deleted once.
    krel::array_set<std::uint32_t> ids;
    for (const MessageDeletionInfo& entry : group) {
        if (!entry.message)
            continue;
        MessageEvent& message = *entry.message;
        if (!entry.attachmentId) {
            ids.insert(message.eventId);
            continue;
        }
        if (EventAttachment* attachment = message.findAttachment(*entry.attachmentId)) {
            // The status is set before the observers are notified, and the attachment is removed
            // only afterwards, so they can still find it in the message with its final status.
            attachment->status = attachmentDeleted;
            storage->notifyAttachmentRemoved(message, *entry.attachmentId);
        }
        message.removeAttachments(*entry.attachmentId);
        // Losing the last attachment deletes the event itself. If two entries name the two
        // attachments of one message object, the first leaves one and saves the event, the second
        // leaves none and adds its id to `ids`.
        if (message.attachmentCount() == 0) {
            ids.insert(message.eventId);
        } else {
            Storage::fixEvent(message);
            // The call stands before `&& saved`, so it runs even after an earlier failure; with
            // the operands swapped, one failed save would skip all later ones. The deletion below
            // and the callers of deleteLocally() keep the same order.
            saved = storage->saveEvent(message) && saved;
        }
    }
    if (ids.empty())
        return saved;
    return storage->deleteEvents(ids) && saved;
}

// `local` is taken by value because sending may add to it: with three local entries and two server
// entries whose account has lost its transport, five are deleted in the storage. The local
// deletion must therefore follow the sending.
void DeletionServiceImpl::finish(const Group& server, Group local, const krel::shared_ptr<Request>& request) {
    if (request->cancelled) {
        removeRequest(*request);
        return;
    }
    if (!server.empty()) {
        const krel::array<MessagePointer> sent = sendServerDeletions(server, true, local);
        request->pending.append(sent.view());
    }
    if (!local.empty())
        request->succeeded = deleteLocally(local) && request->succeeded;
    deliver(request);
}

// Steps 4 to 6 of a request: its deletion requests to the caller, then the wait or the completion.
void DeletionServiceImpl::deliver(const krel::shared_ptr<Request>& request) {
    // The caller receives the messages at most once, and only when there are some.
    if (request->requestMessages && !request->pending.empty()) {
        // Moved out before the call, because the callback may cancel the request, which would
        // clear the field while its function is still running.
        RequestMessagesCallback callback = std::move(request->requestMessages);
        request->requestMessages = {};
        callback(request->pending);
    }
    // The callback may have disposed the caller's handle and so cancelled the request.
    if (request->cancelled) {
        removeRequest(*request);
        return;
    }
    if (!request->pending.empty()) {
        // The request owns its time-out, so completing or cancelling it also withdraws the
        // message.
        request->timeout = std::make_unique<krel::message::source>();
        const krel::weak_ptr<DeletionServiceImpl*> weak(_self);
        const krel::weak_ptr<Request> waiting(request);
        // Both pointers are weak. The request owns the source and the source holds this message,
        // so a strong pointer to the request would make it keep itself alive.
        request->timeout->post_delayed(krel::make_message([weak, waiting] {
                                           const auto self = weak.lock();
                                           const auto r = waiting.lock();
                                           if (self && r)
                                               (*self)->onTimeout(r);
                                       }),
                                       _environment.requestTimeoutMs ? _environment.requestTimeoutMs() : 60000);
        return;
    }
    // The completion may already be gone: if the callback above caused a storage change that
    // settled everything, onStorageChanged() has called it, and only a removal without effect
    // remains.
    if (request->completion) {
        CompletionCallback completion = std::move(request->completion);
        request->completion = {};
        // Posted so that the completion does not run inside the prompt's action. The result is
        // copied because the message does not hold the request.
        _messages.post(krel::make_message([completion = std::move(completion), value = request->succeeded]() mutable {
            completion(value);
        }));
    }
    removeRequest(*request);
}

// The completion is moved out first because cancel() would drop it, and it runs last, when the
// list is already up to date, so it may start another deletion.
void DeletionServiceImpl::onTimeout(const krel::shared_ptr<Request>& request) {
    // A server that never answers must not leave the caller waiting for good: unsent counts as failed.
    CompletionCallback completion = std::move(request->completion);
    request->cancel();
    removeRequest(*request);
    if (completion)
        completion(false);
}

// Settles waiting requests from the ids of changed events. The ids only select the pending
// messages; the result is read from the pending message object itself.
void DeletionServiceImpl::onStorageChanged(const krel::array_set<std::uint32_t>& changedEventIds) {
    purgeCancelled();
    if (_pendingRequests.empty() || changedEventIds.empty())
        return;
    // A completion may start another request: examine a copy.
    const krel::array<krel::shared_ptr<Request>> requests = _pendingRequests;
    for (std::int32_t r = requests.size(); r-- > 0;) {
        const krel::shared_ptr<Request>& request = requests[r];
        // A request still at its prompt has nothing pending. One cancelled by a completion earlier
        // in this loop is still in the copy and must be passed over.
        if (request->cancelled || request->pending.empty())
            continue;
        for (const std::uint32_t id : changedEventIds) {
            std::int32_t at = -1;
            for (std::int32_t i = 0; i < request->pending.size(); ++i)
                if (request->pending[i]->eventId == id) {
                    at = i;
                    break;
                }
            if (at < 0)
                continue;
            const std::int32_t result = request->pending[at]->messageResult();
            if (result != messageSent && result != messageFailed)
                continue;
            // A failure fixes the result but does not end the wait: of two pending messages, one
            // failed and one sent give false, reported once both are settled.
            request->succeeded = request->succeeded && result == messageSent;
            request->pending.erase(at, 1);
            if (request->pending.empty()) {
                // The time-out and the list entry go before the completion runs, since it may
                // start or cancel requests. `request->succeeded` can still be read afterwards
                // because the copied array keeps the request alive.
                CompletionCallback completion = std::move(request->completion);
                request->completion = {};
                request->timeout.reset();
                removeRequest(*request);
                if (completion)
                    completion(request->succeeded);
                break;
            }
        }
    }
}

// ---- events

krel::handle2 DeletionServiceImpl::deleteEvents(const Storage::Query& query, RequestMessagesCallback requestMessages,
                                                CompletionCallback completion) {
    // Takes one of two courses, chosen by a count of the matching messages: without messages the
    // calls are deleted at once and no prompt appears; with messages the events are loaded,
    // deleteMessages() prompts for them, and the calls follow when that completes.
    Storage* storage = _environment.storage ? _environment.storage() : nullptr;
    if (storage == nullptr)
        return completeSoon(std::move(completion), false);
    // A selection without messages needs no prompt and no event in memory: the store deletes the
    // calls it selects at once, in one statement (the same rows a read now would list).
    const bool messagesPossible = !query.eventType || *query.eventType == MessageEvent::kind;
    // A query without an event type admits both kinds.
    const bool callsPossible = !query.eventType || *query.eventType == CallEvent::kind;
    Storage::Query messageQuery = query;
    // Narrowed on a copy, because the unchanged query is needed again for the calls and for
    // loading the events.
    messageQuery.eventType = MessageEvent::kind;
    // The ranged count tells a failed read (-1) from none.
    const std::int32_t messages = messagesPossible ? storage->countEventsInRange(messageQuery, Storage::QueryPage{}) : 0;
    if (messages < 0)
        return completeSoon(std::move(completion), false);
    if (messages == 0) {
        Storage::Query callQuery = query;
        callQuery.eventType = CallEvent::kind;
        // A query for messages only that matches none completes with true, as there is nothing to
        // delete. The calls are deleted before the answer is posted, so releasing the handle
        // withdraws the answer but not the deletion.
        return completeSoon(std::move(completion), !callsPossible || storage->deleteMatchingEvents(callQuery));
    }
    EventList found;
    if (!storage->getEvents(found, query, Storage::QueryPage{}))
        return completeSoon(std::move(completion), false);
    if (found.entries.empty())
        return completeSoon(std::move(completion), true);
    krel::array<MessageDeletionInfo> entries;
    krel::array_set<std::uint32_t> calls;
    for (const EventList::Entry& entry : found.entries) {
        if (!entry.event)
            continue;
        // A message entry without an attachment id means the whole message. Events of other kinds
        // go into neither list and are kept.
        if (entry.event->eventType == MessageEvent::kind)
            entries.push_back(
                MessageDeletionInfo{MessagePointer(static_cast<MessageEvent*>(entry.event.get())), krel::optional<std::uint32_t>()});
        else if (entry.event->eventType == CallEvent::kind)
            calls.insert(entry.event->eventId);
    }
    if (entries.empty())
        return completeSoon(std::move(completion), calls.empty() || storage->deleteEvents(calls));
    const krel::weak_ptr<DeletionServiceImpl*> weak(_self);
    // Runs when the messages are settled, so the calls are deleted even if a message failed or
    // timed out; the result is true only if both parts succeeded. If the user cancels the prompt,
    // this callback is dropped and the calls stay.
    CompletionCallback wrapped([weak, calls, completion = std::move(completion)](bool succeeded) mutable {
        // The storage of the context at this moment: the one the prompt was shown for may be gone.
        const auto self = weak.lock();
        Storage* now = self && (*self)->_environment.storage ? (*self)->_environment.storage() : nullptr;
        const bool callsDeleted = calls.empty() || (now != nullptr && now->deleteEvents(calls));
        if (completion)
            completion(succeeded && callsDeleted);
    });
    return deleteMessages(std::move(entries), std::move(requestMessages), std::move(wrapped));
}

// ---- streams

krel::handle2 DeletionServiceImpl::deleteStreams(krel::array<StreamPointer> streams,
                                                 RequestMessagesCallback requestMessages, CompletionCallback completion) {
    // An empty selection completes with false and no prompt, as in deleteMessages().
    if (streams.empty())
        return completeSoon(std::move(completion), false);
    const krel::shared_ptr<Request> request = newRequest(std::move(requestMessages), std::move(completion));
    // `streams` is moved from here on. The shared array outlives this call for the "ok" action,
    // and the count below is taken from it.
    const auto shared = krel::make_shared<krel::array<StreamPointer>>(std::move(streams));
    const krel::weak_ptr<DeletionServiceImpl*> weak(_self);
    AlertOption ok{translate("ok"), krel::callback<void()>([weak, request, shared] {
                       krel::handle2 prompt = std::move(request->prompt);
                       request->prompt.reset();
                       if (const auto self = weak.lock())
                           (*self)->deleteStreamsNow(*shared, request);
                   }),
                   AlertOption::Style::Destructive};
    AlertOption cancel{translate("cancel"), krel::callback<void()>([weak, request] {
                           krel::handle2 prompt = std::move(request->prompt);
                           request->prompt.reset();
                           request->cancel();
                           if (const auto self = weak.lock())
                               (*self)->removeRequest(*request);
                       }),
                       AlertOption::Style::Cancel};
    Storage* storage = _environment.storage ? _environment.storage() : nullptr;
    // Without a storage this is -1, which cannot equal `count`, at least 1 here, so the text for
    // selected threads is used.
    const std::int32_t all = storage != nullptr ? storage->countEventStreams(Storage::StreamQuery{}) : -1;
    const std::int32_t count = shared->size();
    krel::string text;
    if (const auto translations = _translations.lock()) {
        // Three selected with three stored counts as the complete history and gets its own text.
        if (all == count)
            text = krel::string(translations->translate("do_you_want_to_delete_threads_complete_history").view());
        else
            text = krel::string(translations
                                    ->translatePlural("do_you_really_want_to_delete_the_selected_thread", count,
                                                      {krel::printf_argument(count)})
                                    .view());
    }
    if (const auto app = _appInterface.lock())
        request->prompt = app->showAlert({}, std::move(text), std::move(ok), std::move(cancel), {});
    return cancellingHandle(request);
}

// Sorts the conversations after the answer, account by account: a transport that supports local
// deletion is sent a request, and otherwise the key joins the set deleted in the storage.
void DeletionServiceImpl::deleteStreamsNow(const krel::array<StreamPointer>& streams,
                                           const krel::shared_ptr<Request>& request) {
    if (request->cancelled) {
        removeRequest(*request);
        return;
    }
    Storage* storage = _environment.storage ? _environment.storage() : nullptr;
    if (storage == nullptr) {
        // Goes through deliver() with nothing pending, which posts false to the caller and removes
        // the request.
        request->succeeded = false;
        deliver(request);
        return;
    }
    // A set, because several accounts of one conversation may each add its key.
    krel::array_set<krel::string> local;
    for (const StreamPointer& stream : streams) {
        if (!stream)
            continue;
        Storage::Query query;
        query.streamKey = stream->streamKey;
        krel::array_set<krel::string> accounts;
        // Accounts that cannot be told apart are no reason to keep the conversation: local it goes.
        if (!storage->getDistinctValues(accounts, query, "accountId") || accounts.empty()) {
            local.insert(stream->streamKey);
            continue;
        }
        // Each account decides for itself. A conversation with two accounts, one of them supported
        // by its transport, gets a server request and is also deleted in the storage.
        for (const krel::string& account : accounts) {
            DeletionTransport* transport = _environment.transport ? _environment.transport(account.view()) : nullptr;
            if (transport != nullptr && transport->isLocalDeleteSupported()) {
                if (MessagePointer sent = transport->requestStreamDeletion(stream))
                    request->pending.push_back(std::move(sent));
            } else {
                local.insert(stream->streamKey);
            }
        }
    }
    // deleteStreams() counts all streams with a StreamQuery that names no keys, so this guard
    // keeps such a query from reaching the deletion when no conversation is to go locally.
    if (!local.empty()) {
        Storage::StreamQuery query;
        query.streamKeys = std::move(local);
        request->succeeded = storage->deleteMatchingEventStreams(query) && request->succeeded;
    }
    deliver(request);
}

} // namespace Rurezizer::EventHistory
