/*
 * Posts calls and messages, resends failed messages, and forwards history, draft and attachment
 * work to the event storage, the registrator agents and the call handler. These are fetched from
 * the context for each operation; when one is absent the operation falls back to a plain answer
 * such as false, an empty value or a total of -1. post checks network, kind, account and
 * addresses, settles on a conversation, and only then hands the event to the handler. In the other
 * direction, storage changes and composing notices reach the observer through two subscriptions
 * made in the constructor and undone in the destructor.
 */
#include "shared/Interface/Implementation/Events.h"

#include "krel_peer_address.h"
#include "krel_time.h"

#include "shared/Account/AccountService.h"
#include "shared/Call/CallHandler.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Interface/Observer.h"
#include "shared/NetworkStatusService.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <string_view>

namespace Rurezizer {

using EventHistory::CallEvent;
using EventHistory::EventStream;
using EventHistory::MessageEvent;
using EventHistory::StreamParty;

namespace {

// The kind under which post sets a message's dial action; a call's action is set under a
// default-constructed string instead.
constexpr char messageDialActionKind[] = "msg";

// The view is built from pointer and length, so the text needs no terminating zero.
bool startsWith(krel::array_const_ref<char> text, std::string_view prefix) noexcept {
    return std::string_view(text.data(), text.size()).starts_with(prefix);
}

// A bare name ("bob"): neither a telephone number nor an address with a scheme or a host, so
// nothing the SDK could dial or send to.
bool isPlainText(const krel::generic_peer_address& address) noexcept {
    // An address that parsed to nothing is treated like a bare name, so post refuses it too.
    if (address.kind == krel::generic_peer_address::none)
        return true;
    if (address.kind == krel::generic_peer_address::phone_number)
        return false;
    // Either part is enough to pass: a scheme without a host, or a host without a scheme.
    return !address.scheme() && !address.host_part();
}

// The generic address decides first, and the transport address is tried when that fails. An empty
// generic address is skipped, since two empty ones would compare equal and match strangers.
bool partyMatches(const StreamParty& party, const EventHistory::RemoteUser& user) {
    if (!party.genericUri.empty() && party.genericUri.view() == user.genericUri.view())
        return true;
    return party.transportAddress().matches(krel::generic_peer_address::parse(krel::string(user.transportUri.view())));
}

// The one-to-one stream's single party is the event's single remote user.
bool fitsSingleStream(const EventStream& stream, const EventHistory::Event& event) {
    if (event.remoteUsers.size() != 1)
        return false;
    // A stream without parties falls through to false, so it fits no event.
    for (const StreamParty& party : stream.parties)
        if (partyMatches(party, event.remoteUsers[0]))
            return true;
    return false;
}

// Gives back its own copy of the text; post and resendMessage take an empty result to mean that
// the event names no action.
krel::string dialActionText(const EventHistory::Event& event) {
    return krel::string(event.attribute(CallEvent::dialActionKey).value.view());
}

// The cast is unchecked, so the caller must already have compared eventType with CallEvent::kind.
// A null pointer stays null.
CallEvent::Pointer asCall(const EventHistory::Event::Pointer& event) {
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

// Unchecked like asCall: the event must already be known to be a message. post gets there by
// elimination, the other callers by testing the kind.
MessageEvent::Pointer asMessage(const EventHistory::Event::Pointer& event) {
    return MessageEvent::Pointer(static_cast<MessageEvent*>(event.get()));
}

::Registrator::Agents* agents() noexcept { return Context::currentRegistratorAgents(); }
// Borrowed, not owned: fetch it again for each operation and test it for null rather than keeping
// it.
EventHistory::Storage* storage() noexcept { return Context::currentEventHistoryStorage(); }

} // namespace

Instance::Events::~Events() = default;

// A storage or agents object missing at this moment is not subscribed to later, so the context
// should have both before this area is made. The pointers are remembered so that the destructor
// can tell whether the context still holds the same objects.
Implementation::Events::Events(Implementation& facade) : _facade(facade) {
    if (EventHistory::Storage* history = storage()) {
        // Registered under a key made from this object, so the destructor can remove this listener
        // and leave others in place.
        history->storageChangedListeners.set(EventHistory::Storage::ownerKey(this),
                                             [this](EventHistory::Storage& changed) { onStorageChanged(changed); });
        _subscribedStorage = history;
    }
    if (::Registrator::Agents* collection = agents()) {
        collection->setComposingCallback([this](const Messaging::InboundComposingInfo& info) { onComposing(info); });
        _subscribedAgents = collection;
    }
}

Implementation::Events::~Events() {
    // Both subscriptions point at this object: they go with it, but only from the objects they were
    // made on, and only while the context still has them.
    if (_subscribedStorage && storage() == _subscribedStorage)
        _subscribedStorage->storageChangedListeners.erase(EventHistory::Storage::ownerKey(this));
    // The saved pointer may refer to an object that has gone, so it is only compared until the
    // context is seen to hold the same one. Clearing is done by setting an empty callback, as
    // there is no key to erase.
    if (_subscribedAgents && agents() == _subscribedAgents)
        _subscribedAgents->setComposingCallback({});
}

void Implementation::Events::onStorageChanged(EventHistory::Storage& changed) {
    if (Observer* observer = _facade.observer())
        observer->onEventsChanged(changed.changedEventIds, changed.changedStreamKeys);
}

void Implementation::Events::onComposing(const Messaging::InboundComposingInfo& info) {
    if (Observer* observer = _facade.observer())
        observer->onComposingInfo(info);
}

// Returns Posted or the first reason for refusal, so the order of the checks decides which code a
// caller sees: an event with no usable account and a bare name as address gets NoAccount. A
// refusal does not restore the event. The default account may already be filled in and, past the
// address check, the direction, timestamp, stream and remote users may have changed too.
std::uint32_t Implementation::Events::post(EventPointer event) {
    {
        // The braces release the locked service before the rest of the work runs. A missing
        // service counts as no network.
        const auto status = SdkServiceHolder::get<NetworkStatusService>().lock();
        if (!status || status->getNetworkType() == ::Rurezizer::Network::Type::None)
            return NoNetwork;
    }
    if (!event || (event->eventType != CallEvent::kind && event->eventType != MessageEvent::kind))
        return NotCallOrMessage;
    // A non-zero id marks an event that is already stored; a failed message of that sort goes
    // through resendMessage, which requires such an id.
    if (event->eventId != 0)
        return AlreadyStored;
    const bool isCall = event->eventType == CallEvent::kind;

    ::Registrator::Agents* collection = agents();
    // Only an empty account is replaced by the default. An account the caller named is kept, and
    // both kinds must pass the accountById check below.
    if (event->accountId.empty()) {
        const auto accounts = SdkServiceHolder::get<Account::AccountService>().lock();
        const auto defaultId = accounts ? accounts->getAccountId(Account::DefaultAccountMarker{})
                                        : krel::optional<krel::stable_array<char>>();
        if (!defaultId || defaultId->empty())
            return NoAccount;
        event->setAccountId(defaultId->view());
        // The later look-ups read accountId directly, so it is filled here if setAccountId left it
        // empty.
        if (event->accountId.empty())
            event->accountId = krel::string(defaultId->view());
    }
    if (!collection || !collection->accountById(event->accountId.view()))
        return NoAccount;

    // Every address is checked before any stream is looked up or made, so that a refused event
    // leaves no conversation behind.
    for (const EventHistory::RemoteUser& user : event->remoteUsers)
        if (isPlainText(krel::generic_peer_address::parse(krel::string(user.transportUri.view()))))
            return PlainTextAddress;

    // Whatever direction and time the caller set are overwritten; the time is that of posting, in
    // seconds since 2001.
    event->direction = EventHistory::DirectionOutgoing;
    event->timestamp = krel::time::now_seconds_since_2001().value;
    event->markModified();

    EventHistory::Storage* history = storage();
    if (!history)
        return NoSuchStream;
    // The conversation's look-up and the placed call's first writes share one commit after this
    // turn, as for a call placed by its number, rather than each read taking the file's lock alone.
    if (isCall)
        history->deferCommit();
    EventHistory::StreamPointer stream;
    // With remote users given, the conversation comes from the event's key, else from the shared
    // call stream if that mode is on, else from the single user. Without them a key is required,
    // and the users are taken from the stream's parties.
    if (!event->remoteUsers.empty()) {
        if (!event->streamKey.empty()) {
            stream = EventStream::load(event->streamKey.view());
            if (!stream)
                return NoSuchStream;
        } else if (isCall && history->useLegacyStream) {
            // Every call joins the one shared stream, whose key is all the call takes from it: the
            // stream is not read whole (row, attributes, parties) only to be thrown away.
            if (!EventStream::exists(EventStream::legacyCallsKey))
                return NoSuchStream;
        } else {
            // Without a key, one user is enough to find or create a one-to-one stream, but several
            // users do not identify a group conversation.
            if (event->remoteUsers.size() > 1)
                return NoStreamForGroup;
            stream = EventStream::loadOrCreateSingle(StreamParty::fromRemoteUser(event->remoteUsers[0]), true);
            if (!stream)
                return NoSuchStream;
        }
        if (stream) {
            // setStream takes its argument over, while the stream is still needed for the checks
            // below, so a second pointer is moved in.
            EventHistory::StreamPointer attached = stream;
            event->setStream(std::move(attached));
        } else {
            // Reached only on the shared-stream path, where existence was checked but nothing was
            // loaded; the key alone ties the call to it.
            event->streamKey = krel::string(krel::string_ref(EventStream::legacyCallsKey));
        }
        event->markModified();
    } else {
        if (event->streamKey.empty())
            return NobodyToReach;
        stream = EventStream::load(event->streamKey.view());
        if (!stream)
            return NoSuchStream;
        for (const StreamParty& party : stream->parties)
            event->remoteUsers.push_back(StreamParty::toRemoteUser(party));
        if (event->remoteUsers.empty())
            return NobodyToReach;
        event->markModified();
        // The earlier address check ran over an empty list in this case, so the users just copied
        // from the stream are checked here. The stream existed before, so a refusal leaves no new
        // conversation.
        for (const EventHistory::RemoteUser& user : event->remoteUsers)
            if (isPlainText(krel::generic_peer_address::parse(krel::string(user.transportUri.view()))))
                return PlainTextAddress;
    }

    // The stream is null only on the shared-stream path. The check below dereferences it for
    // one-to-one keys, so legacyCallsKey must not begin with singlePrefix.
    const krel::string streamKey = stream ? stream->streamKey : event->streamKey;
    const bool single = startsWith(streamKey.view(), EventStream::singlePrefix);
    // Catches a key and a remote user that do not belong together, for example the key of one
    // person's stream with another person as the user.
    if (single && !fitsSingleStream(*stream, *event))
        return StreamMismatch;

    CallHandler* handler = Context::currentCallHandler();
    if (isCall) {
        // In shared-stream mode a call may carry only the shared key, otherwise only a one-to-one
        // key; the key of a group conversation is refused in both modes.
        const bool keyFits = history->useLegacyStream ? streamKey.view() == krel::string_ref(EventStream::legacyCallsKey)
                                                      : single;
        if (!keyFits)
            return StreamMismatch;
        // Matters in shared-stream mode: two users without a key pass the key check and stop here.
        // In the other mode two users were already refused, with NoStreamForGroup or
        // StreamMismatch.
        if (event->remoteUsers.size() > 1)
            return TooManyCallees;
        if (!collection->readyForOutgoing(event->accountId.view()))
            return AccountNotReady;
        CallParameters parameters;
        const krel::string action = dialActionText(*event);
        // With no action on the event the parameters stay as constructed; unlike a message, a call
        // gets no default action here.
        if (!action.empty())
            parameters.set(krel::string(), DialAction::Id{action});
        if (!handler || !handler->placeCall(asCall(event), std::move(parameters)))
            return HandlerRefused;
        return Posted;
    }

    // A message needs an outgoing transport for its account, whereas a call has to pass
    // readyForOutgoing.
    if (!collection->outgoingTransportFor(event->accountId.view()))
        return AccountNotReady;
    CallParameters parameters;
    krel::string action = dialActionText(*event);
    if (action.empty())
        action = krel::string(krel::string_ref(DialAction::Ids::text));
    parameters.set(krel::string(krel::string_ref(messageDialActionKind)), DialAction::Id{std::move(action)});
    if (!handler || !handler->sendMessageWithParameters(asMessage(event), std::move(parameters), {}))
        return HandlerRefused;
    return Posted;
}

// Accepts only a stored, outgoing message whose recorded result is failure, so one that is still
// under way or has succeeded is not sent twice. The null test comes first because the other
// conditions read the event.
bool Implementation::Events::resendMessage(EventPointer event) {
    if (!event || event->eventId == 0 || event->direction != EventHistory::DirectionOutgoing ||
        event->eventType != MessageEvent::kind ||
        event->intAttribute(MessageEvent::messageResultKey) != MessageEvent::resultFailed)
        return false;
    CallHandler* handler = Context::currentCallHandler();
    if (!handler)
        return false;
    krel::string action = dialActionText(*event);
    if (action.empty())
        action = krel::string(krel::string_ref(DialAction::Ids::text));
    if (!handler->sendMessage(asMessage(event), action, {}))
        return false;
    // Reached only once the handler has accepted the message, so a refused resend saves nothing
    // from here.
    event->saveIfModified();
    return true;
}

EventHistory::EventStreamList Implementation::Events::queryStreams(const StreamQuery& query, const QueryPage& page) {
    EventHistory::EventStreamList out;
    EventHistory::Storage* history = storage();
    // A failed query may have filled part of the list, so it is cleared. The total of -1 tells
    // failure apart from a query that matched nothing.
    if (!history || !history->getEventStreams(out, query, page)) {
        out.clear();
        out.totalCount = -1;
    }
    return out;
}

EventHistory::EventList Implementation::Events::queryEvents(const Query& query, const QueryPage& page) {
    EventHistory::EventList out;
    EventHistory::Storage* history = storage();
    if (!history || !history->getEvents(out, query, page)) {
        out.clear();
        out.totalCount = -1;
    }
    return out;
}

// Zero means either nothing unread or no storage; unlike the list queries, this one does not tell
// the two apart.
std::int32_t Implementation::Events::unreadCount(const StreamQuery& query) {
    EventHistory::Storage* history = storage();
    return history ? history->getUnreadCount(query) : 0;
}

bool Implementation::Events::renameStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) {
    EventHistory::Storage* history = storage();
    return history && history->renameEventStream(oldKey, newKey);
}

// Without storage the caller gets a copy of its own key, so an unchanged key does not prove that a
// match was looked for.
krel::string Implementation::Events::canonicalStreamKey(krel::array_const_ref<char> streamKey) {
    EventHistory::Storage* history = storage();
    return history ? history->rematchEventStream(streamKey) : krel::string(streamKey);
}

krel::array<Instance::Events::EventPointer> Implementation::Events::eventsByIds(krel::array<std::uint32_t> ids) {
    // The storage is only tested here; the loading itself goes through Event::loadMany.
    if (!storage())
        return {};
    return EventHistory::Event::loadMany(ids);
}

bool Implementation::Events::deleteStreams(const StreamQuery& query) {
    EventHistory::Storage* history = storage();
    return history && history->deleteMatchingEventStreams(query);
}

bool Implementation::Events::deleteStream(krel::array_const_ref<char> streamKey) {
    EventHistory::Storage* history = storage();
    return history && history->deleteEventStream(streamKey);
}

bool Implementation::Events::deleteEvents(const Query& query) {
    EventHistory::Storage* history = storage();
    return history && history->deleteMatchingEvents(query);
}

void Implementation::Events::removeAttachment(EventPointer event, std::uint32_t attachmentId) {
    if (!event)
        return;
    EventHistory::EventAttachment* attachment = event->findAttachment(attachmentId);
    if (!attachment)
        return;
    // The order matters: the state is set first so that whoever is notified sees Removing, and the
    // notice goes out while the event still has the attachment. After the removal the attachment
    // pointer must not be used. Without storage the attachment is still removed, just without a
    // notice.
    attachment->state = EventHistory::Removing;
    if (EventHistory::Storage* history = storage())
        history->notifyAttachmentRemoved(*event, attachmentId);
    event->removeAttachments(attachmentId);
}

bool Implementation::Events::deleteEventsById(const krel::array_set<std::uint32_t>& eventIds) {
    EventHistory::Storage* history = storage();
    return history && history->deleteEvents(eventIds);
}

bool Implementation::Events::deleteAllStreams() {
    EventHistory::Storage* history = storage();
    return history && history->deleteAllEvents();
}

bool Implementation::Events::saveDraft(EventPointer event) {
    EventHistory::Storage* history = storage();
    // The event is tested before it is dereferenced, so a null event answers false.
    return event && history && history->saveDraft(*event);
}

Instance::Events::EventPointer Implementation::Events::queryDrafts(const krel::optional<krel::string>& streamKey) {
    EventHistory::Storage* history = storage();
    return history ? history->getDraft(streamKey) : EventPointer();
}

EventHistory::EventList Implementation::Events::allDrafts() {
    EventHistory::EventList out;
    EventHistory::Storage* history = storage();
    // Same convention as the queries: an empty list with a total of -1 is a failure, not an
    // absence of drafts.
    if (!history || !history->getDrafts(out)) {
        out.clear();
        out.totalCount = -1;
    }
    return out;
}

bool Implementation::Events::deleteDraft(const krel::optional<krel::string>& streamKey) {
    EventHistory::Storage* history = storage();
    return history && history->deleteDraft(streamKey);
}

bool Implementation::Events::downloadAttachment(EventPointer event, std::int32_t index, bool flag) {
    ::Registrator::Agents* collection = agents();
    // The null test must come before the conditions that read the event. Indexes count from zero:
    // with two attachments 0 and 1 pass, while -1 and 2 are refused.
    if (!event || !collection || event->eventType != MessageEvent::kind || index < 0 || index >= event->attachmentCount())
        return false;
    return collection->downloadAttachment(asMessage(event), index, flag);
}

krel::handle2 Implementation::Events::downloadAttachmentWithCallback(EventPointer event, std::int32_t index,
                                                                     DownloadCompletion completion) {
    ::Registrator::Agents* collection = agents();
    // On refusal the empty handle is the only sign: the completion is dropped without being
    // called, so a caller waiting for it has to check the handle.
    if (!event || !collection || event->eventType != MessageEvent::kind || index < 0 || index >= event->attachmentCount())
        return {};
    return collection->downloadAttachmentsFor(asMessage(event), index, std::move(completion));
}

krel::handle2 Implementation::Events::addUploadProgressListener(ProgressListener listener) {
    ::Registrator::Agents* collection = agents();
    // An empty handle means that the listener was not registered, and it is not added later when
    // agents appear.
    return collection ? collection->addUploadProgressCallback(std::move(listener)) : krel::handle2();
}

krel::handle2 Implementation::Events::addDownloadProgressListener(ProgressListener listener) {
    ::Registrator::Agents* collection = agents();
    return collection ? collection->addDownloadProgressCallback(std::move(listener)) : krel::handle2();
}

bool Implementation::Events::sendComposingState(const ComposingState& state) {
    if (!state.streamKey || state.streamKey->empty())
        return false;
    ::Registrator::Agents* collection = agents();
    if (!collection || !collection->agentById(state.accountId.view()))
        return false;
    // The outgoing transports of this SDK send no typing notifications: nothing went out.
    return false;
}

krel::array<Messaging::InboundComposingInfo> Implementation::Events::inboundComposingStates() {
    // The incoming transports of this SDK keep no typing states.
    return {};
}

} // namespace Rurezizer
