// Routing: callers name an account by id, a push names it by its selector; the collection finds the
// agent, takes the part of it that does the work and forwards, answering a fixed default when there
// is no such agent or part. Requests that concern every agent (fetching messages, busy-lamp entries)
// fan out over the map, and relay pushes for calls go to the account's push-only agent.
#include "shared/Registrator/RegistratorAgents.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "krel_incident.h"
#include "krel_message.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

// Process-wide, so that fetch numbers never repeat between collections; the first is 1.
std::int32_t lastFetchNumber = 0;

std::string_view selectorOf(const Account& account) {
    return AccountValues::keyText(account.document(), "selector");
}

bool asciiEqualNocase(char a, char b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// The account's value begins with the given selector, ASCII letters compared without case.
bool selectorMatches(std::string_view value, std::string_view given) noexcept {
    return value.size() >= given.size() &&
           std::equal(given.begin(), given.end(), value.begin(), asciiEqualNocase);
}

// Sets (or adds) the account key's text in a copy of its document.
void setKey(krel::xml::tree& document, std::string_view key, std::string_view text) {
    const std::int32_t at = document.nodes.find_index(krel::string_ref(key));
    if (at >= 0)
        document.nodes[at].data = krel::stable_array<char>(text);
    else
        document.add_node(krel::stable_array<char>(key), krel::stable_array<char>(text));
}

template <class Callback, class... Args>
void raiseRegistry(std::vector<krel::weak_ptr<Callback>>& registry, const Args&... args) {
    // A walk over the live entries taken first: a callback may add or drop entries while it runs.
    std::vector<krel::shared_ptr<Callback>> live;
    for (const auto& entry : registry)
        if (auto held = entry.lock())
            live.push_back(std::move(held));
    std::erase_if(registry, [](const krel::weak_ptr<Callback>& entry) { return entry.expired(); });
    for (const auto& callback : live) {
        Callback copy = *callback;
        copy(args...);
    }
}

template <class Callback> krel::handle2 addToRegistry(std::vector<krel::weak_ptr<Callback>>& registry, Callback callback) {
    if (!callback)
        return {};
    auto held = krel::make_shared<Callback>(std::move(callback));
    registry.push_back(krel::weak_ptr<Callback>(held));
    return krel::handle2(held);
}

const MessageSummary emptySummary{};

} // namespace

// ---- look-ups

const Account* Agents::accountById(krel::string_ref accountId) const {
    const AgentBase* agent = agentById(accountId);
    return agent ? &agent->getAccount() : nullptr;
}

State::Type Agents::registrationStateFor(krel::string_ref accountId) const {
    const AgentBase* agent = agentById(accountId);
    return agent ? agent->getCurrentState() : State::Type::None;
}

AgentBase* Agents::agentForSelector(krel::string_ref selector) const {
    const std::string_view given(selector.data(), static_cast<std::size_t>(selector.size()));
    if (given.empty())
        return nullptr;
    // Push-only and cellular agents carry no relay identity of their own.
    for (const auto& [id, agent] : _agents) {
        const std::string_view kind = agent->getKind();
        if (kind != AgentKind::regular && kind != AgentKind::xmpp)
            continue;
        if (selectorMatches(selectorOf(agent->getAccount()), given))
            return agent.get();
    }
    return nullptr;
}

AgentBase* Agents::agentByIdOrSelector(krel::string_ref idOrSelector) const {
    if (AgentBase* agent = agentById(idOrSelector))
        return agent;
    return agentForSelector(idOrSelector);
}

// ---- per account

Rurezizer::Messaging::IncomingTransport::Base* Agents::incomingTransportFor(krel::string_ref accountId) const {
    AgentBase* agent = agentById(accountId);
    return agent ? agent->getIncomingMessagingTransport() : nullptr;
}

Rurezizer::Messaging::OutgoingTransport::Base* Agents::outgoingTransportFor(krel::string_ref accountId) const {
    AgentBase* agent = agentById(accountId);
    return agent ? agent->getOutgoingMessagingTransport() : nullptr;
}

Rurezizer::Messaging::GroupManagementTransport::Base* Agents::groupManagementTransportFor(krel::string_ref accountId) const {
    AgentBase* agent = agentById(accountId);
    return agent ? agent->getGroupManagementTransport() : nullptr;
}

Rurezizer::Messaging::MediaUpload::Agent* Agents::uploadAgentFor(krel::string_ref accountId) const {
    AgentBase* agent = agentById(accountId);
    return agent ? agent->getMediaUploadAgent() : nullptr;
}

Rurezizer::Messaging::MediaDownload::Agent* Agents::downloadAgentFor(krel::string_ref accountId) const {
    AgentBase* agent = agentById(accountId);
    return agent ? agent->getMediaDownloadAgent() : nullptr;
}

Rurezizer::BusyLampField::QueryResult Agents::dialogInfoFor(krel::string_ref accountId,
                                                            krel::array_const_ref<char> entity) const {
    const AgentBase* agent = agentById(accountId);
    const AgentWithDialogInfo* lamps = agent ? agent->dialogInfoFeature() : nullptr;
    return lamps ? lamps->get(entity) : Rurezizer::BusyLampField::QueryResult();
}

krel::handle2 Agents::fetchMessagesForSelector(krel::string_ref selector, FetchCompletion completion) {
    AgentBase* agent = agentForSelector(selector);
    Rurezizer::Messaging::IncomingTransport::Base* transport = agent ? agent->getIncomingMessagingTransport() : nullptr;
    return transport ? transport->fetchNewMessages(std::move(completion)) : krel::handle2();
}

krel::handle2 Agents::uploadAttachmentsFor(MessageEventPointer event,
                                           Rurezizer::Messaging::MediaUpload::Agent::Completion completion) {
    Rurezizer::Messaging::MediaUpload::Agent* upload = event ? uploadAgentFor(event->accountId.view()) : nullptr;
    return upload ? upload->upload(*event, std::move(completion)) : krel::handle2();
}

krel::handle2 Agents::downloadAttachmentsFor(MessageEventPointer event, std::int32_t index,
                                             Rurezizer::Messaging::MediaDownload::Agent::Completion completion) {
    Rurezizer::Messaging::MediaDownload::Agent* download = event ? downloadAgentFor(event->accountId.view()) : nullptr;
    return download ? download->download(*event, index, std::move(completion)) : krel::handle2();
}

void Agents::sendMessageNotification(MessageEventPointer event,
                                     Rurezizer::Messaging::OutgoingTransport::Base::DeliveredNotification) {
    if (Rurezizer::Messaging::OutgoingTransport::Base* transport =
            event ? outgoingTransportFor(event->accountId.view()) : nullptr)
        transport->sendDeliveredNotification(std::move(event));
}

void Agents::sendMessageNotification(MessageEventPointer event,
                                     Rurezizer::Messaging::OutgoingTransport::Base::DisplayedNotification) {
    if (Rurezizer::Messaging::OutgoingTransport::Base* transport =
            event ? outgoingTransportFor(event->accountId.view()) : nullptr)
        transport->sendDisplayedNotification(std::move(event));
}

bool Agents::sendOutgoing(const Rurezizer::Messaging::OutgoingTransport::OutgoingRecord& record) {
    Rurezizer::Messaging::OutgoingTransport::Base* transport = outgoingTransportFor(record.accountId.view());
    return transport && transport->sendOutgoing(record);
}

bool Agents::readyForIncoming(krel::string_ref accountId) const {
    const AgentBase* agent = agentById(accountId);
    return agent && agent->readyForIncoming();
}

bool Agents::readyForOutgoing(krel::string_ref accountId) const {
    const AgentBase* agent = agentById(accountId);
    return agent && agent->readyForOutgoing();
}

std::unique_ptr<Rurezizer::Messaging::MsrpSession> Agents::readIncomingMsrpSession(krel::string_ref agentId) {
    AgentBase* agent = agentById(agentId);
    return agent ? agent->readIncomingMsrpSession() : nullptr;
}

std::unique_ptr<Rurezizer::Messaging::MsrpSession> Agents::createMsrpSession(CallEventPointer event) {
    if (!event)
        return nullptr;
    AgentBase* agent = agentById(event->accountId.view());
    if (!agent || agent->getKind() != AgentKind::regular || !_agentParts.createMsrpSession)
        return nullptr;
    return _agentParts.createMsrpSession(*agent, std::move(event));
}

std::unique_ptr<Call::Base> Agents::readIncomingCall(krel::string_ref agentId) {
    AgentBase* agent = agentById(agentId);
    if (!agent)
        return nullptr;
    std::unique_ptr<Call::Base> call = agent->readIncomingCall();
    if (!call)
        return nullptr;
    if (auto s = Rurezizer::callTrackingEventLogScope.log_info(KREL_LOCATION)) {
        s.message("callIn");
        s.add_field("event", "callIn");
        s.add_field("number", call->remoteNumber());
        s.add_field("callMediaType", call->hasVideo() ? "videoAndAudio" : "audioOnly");
        s.add_field("icmMode", agent->getAccount().incomingCallsMode().text());
        s.add_field("State", State::name(agent->getCurrentState()));
    }
    return call;
}

const MessageSummary& Agents::voicemailStatusFor(krel::string_ref accountId) const {
    const AgentBase* agent = agentById(accountId);
    if (!agent)
        return emptySummary;
    // A summary the server keeps sending is not shown while the user has switched the check off.
    const auto* keys = sharedKeySet();
    if (!keys || !keys->vmcheck.getCurrentValue())
        return emptySummary;
    return agent->voicemailStatus();
}

void Agents::changeCustomHeaders(krel::string_ref accountId, const HeaderChange& change) {
    AgentBase* agent = agentById(accountId);
    if (!agent || agent->getKind() != AgentKind::regular || !_agentParts.changeHeaders)
        return;
    // The push-only agent's calls go out on the account's behalf and carry the same headers.
    krel::string pushId(std::string_view("@pelso:"));
    pushId.append(krel::string_ref(selectorOf(agent->getAccount())));
    _agentParts.changeHeaders(*agent, change);
    if (AgentBase* pushAgent = agentById(pushId.view()))
        _agentParts.changeHeaders(*pushAgent, change);
}

void Agents::addCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref selector,
                             krel::string_ref name, krel::string_ref value) {
    changeCustomHeaders(accountId, HeaderChange{true, krel::string(method), krel::string(selector), krel::string(name),
                                                krel::string(value)});
}

void Agents::removeCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref selector,
                                krel::string_ref name) {
    changeCustomHeaders(accountId,
                        HeaderChange{false, krel::string(method), krel::string(selector), krel::string(name), {}});
}

// ---- per account id or selector

bool Agents::cancelPushedCallAnsweredElsewhere(krel::string_ref idOrSelector, krel::string_ref pushedId) {
    AgentBase* agent = agentByIdOrSelector(idOrSelector);
    AgentWithPush* feature = agent ? agent->pushFeature() : nullptr;
    return feature && _agentParts.cancelPushedCall && _agentParts.cancelPushedCall(*feature, pushedId, true);
}

bool Agents::cancelPushedCallMissed(krel::string_ref idOrSelector, krel::string_ref pushedId) {
    AgentBase* agent = agentByIdOrSelector(idOrSelector);
    AgentWithPush* feature = agent ? agent->pushFeature() : nullptr;
    return feature && _agentParts.cancelPushedCall && _agentParts.cancelPushedCall(*feature, pushedId, false);
}

krel::string Agents::directPushedCall(krel::string_ref idOrSelector, krel::string_ref callerAddress,
                                      krel::string_ref media, krel::string_ref displayName, krel::string_ref pushedId) {
    AgentBase* agent = agentByIdOrSelector(idOrSelector);
    if (!agent)
        return {};
    if (agent->getKind() == AgentKind::regular && _agentParts.directPush)
        _agentParts.directPush(*agent, callerAddress, media, displayName, pushedId);
    return agent->getAccount().id();
}

// ---- per selector

krel::string Agents::voicemailPushFor(krel::string_ref selector, const MessageSummary& summary) {
    AgentBase* agent = agentForSelector(selector);
    if (!agent)
        return {};
    const bool changed = !(agent->voicemailStatus() == summary);
    agent->setVoicemailStatus(summary);
    krel::string accountId = agent->getAccount().id();
    if (changed && _notices.voicemail)
        _notices.voicemail(krel::array<char>(krel::string_ref(accountId.view())));
    return accountId;
}

AgentBase* Agents::pushAgentForSelector(krel::string_ref selector, AgentBase*& main) {
    main = agentForSelector(selector);
    if (!main)
        return nullptr;
    const Account& account = main->getAccount();
    const std::string_view accountSelector = selectorOf(account);
    krel::string pushId(std::string_view("@pelso:"));
    pushId.append(krel::string_ref(accountSelector));

    // A push-only agent must not offer SDES keys where the signalling itself travels unencrypted.
    // It is made for messages as for calls and then serves both, so the guard holds whichever push
    // came first.
    krel::optional<Account> pushAccount;
    if (account.transport.view() != "tls" && !account.enableSdesOverUnencryptedChannel) {
        krel::xml::tree document = account.document();
        setKey(document, "sdesIncoming", "disabled");
        setKey(document, "sdesOutgoing", "disabled");
        if (const auto* keys = sharedKeySet()) {
            pushAccount.emplace(document, *keys, account.environment());
        } else {
            // Without the shared keys the document cannot be read again: the copy's fields say the same.
            pushAccount.emplace(account);
            pushAccount->sdesIncoming = krel::string(std::string_view("disabled"));
            pushAccount->sdesOutgoing = krel::string(std::string_view("disabled"));
        }
    } else {
        pushAccount.emplace(account);
    }
    // `main` stays valid: the push-only agent is filed under its own id.
    return pushAgentFor(krel::string_ref(accountSelector), *pushAccount, pushId, main->pushFeature());
}

krel::string Agents::pushedCall(krel::string_ref selector, krel::string_ref callerAddress, krel::string_ref media,
                                krel::string_ref displayName, krel::string_ref pushedId) {
    AgentBase* agent = nullptr;
    AgentBase* pushAgent = pushAgentForSelector(selector, agent);
    if (!agent)
        return {};
    const krel::string accountId = agent->getAccount().id();
    const bool collected = pushAgent && _agentParts.collectPendingCall &&
                           _agentParts.collectPendingCall(*pushAgent, callerAddress, media, displayName, pushedId);
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message("pushed call for account %{}, collected=%{}\n", accountId, collected ? "true" : "false");
        s.add_field("State", pushAgent ? State::name(pushAgent->getCurrentState()) : "none");
    }
    if (AgentWithPelso* relay = agent->pelsoFeature(); collected && relay) {
        if (_agentParts.wantIncomingCall)
            _agentParts.wantIncomingCall(*relay, pushedId);
        else
            relay->wantIncomingCall(pushedId);
    }
    return accountId;
}

krel::handle2 Agents::collectPendingMessagesFor(krel::string_ref selector, PendingMessagesCompletion completion) {
    AgentBase* agent = nullptr;
    AgentBase* pushAgent = pushAgentForSelector(selector, agent);
    if (!pushAgent || !_agentParts.collectPendingMessages)
        return {};
    return _agentParts.collectPendingMessages(*pushAgent, std::move(completion));
}

// ---- messages

bool Agents::sendMessage(MessageEventPointer event) {
    if (!event)
        return false;
    const krel::string accountId = event->accountId;
    Rurezizer::Messaging::OutgoingTransport::Base* transport = outgoingTransportFor(accountId.view());
    if (!transport) {
        event->setGenericErrorCode(3);
        return false;
    }
    ::PreferenceKeys::Settings* store = accountStore();
    if (!store || !store->accountById(krel::string_ref(accountId.view()))) {
        event->setGenericErrorCode(5);
        return false;
    }
    if (!transport->sendMessage(event)) {
        // A transport that failed the event has said why; its code is kept.
        if (event->messageResult() != Rurezizer::EventHistory::MessageEvent::resultFailed)
            event->setGenericErrorCode(6);
        return false;
    }
    _messaging.subscribeToHistory();
    // The transport lives in its agent, which the collection outlives; a transport whose agent is
    // gone reports nothing more.
    transport->onSendCompleted = [this](Rurezizer::Messaging::OutgoingTransport::Base& from,
                                        MessageEventPointer sent, bool success) {
        _messaging.outgoingMessageEnded(from, std::move(sent), success);
    };
    return true;
}

void Agents::Messaging::outgoingMessageEnded(Rurezizer::Messaging::OutgoingTransport::Base& transport,
                                             MessageEventPointer event, bool success) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_outgoingMessage)
        _outgoingMessage(transport, std::move(event), success);
}

Agents::Messaging::HistorySubscription::~HistorySubscription() {
    if (!storage)
        return;
    if (!given && Rurezizer::Context::currentEventHistoryStorageOrNull() != storage)
        return;
    storage->eventRemovedListeners.erase(owner);
    storage->attachmentRemovedListeners.erase(owner);
}

void Agents::Messaging::subscribeToHistory() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_history.storage)
        return;
    Rurezizer::EventHistory::Storage* storage = _givenHistory ? _givenHistory
                                                : _owner._context
                                                    ? Rurezizer::Context::currentEventHistoryStorageOrNull()
                                                    : nullptr;
    if (!storage)
        return;
    _history.storage = storage;
    _history.given = _givenHistory != nullptr;
    _history.owner = Rurezizer::EventHistory::Storage::ownerKey(this);
    storage->attachmentRemovedListeners.set(
        _history.owner, Rurezizer::EventHistory::Storage::AttachmentRemovedListener(
                            [this](const Rurezizer::EventHistory::Event& event, std::uint32_t attachmentId) {
                                if (auto* upload = _owner.uploadAgentFor(event.accountId.view()))
                                    upload->historyAttachmentRemoved(event, attachmentId);
                                if (auto* download = _owner.downloadAgentFor(event.accountId.view()))
                                    download->historyAttachmentRemoved(event, attachmentId);
                            }));
    storage->eventRemovedListeners.set(
        _history.owner, Rurezizer::EventHistory::Storage::EventRemovedListener(
                            [this](const Rurezizer::EventHistory::Event& event) {
                                if (auto* upload = _owner.uploadAgentFor(event.accountId.view()))
                                    upload->historyEventRemoved(event);
                                if (auto* download = _owner.downloadAgentFor(event.accountId.view()))
                                    download->historyEventRemoved(event);
                            }));
}

// ---- over all agents

void Agents::collectIncomingTransportItems(std::vector<Rurezizer::Messaging::IncomingTransport::Item>& out) {
    for (const auto& [id, agent] : _agents)
        if (Rurezizer::Messaging::IncomingTransport::Base* transport = agent->getIncomingMessagingTransport())
            transport->listItems(out);
}

void Agents::collectBlfEntries(std::vector<std::pair<krel::string, krel::string>>& out) const {
    const auto less = [](const std::pair<krel::string, krel::string>& a, const std::pair<krel::string, krel::string>& b) {
        return std::pair(a.first.view(), a.second.view()) < std::pair(b.first.view(), b.second.view());
    };
    for (const auto& [id, agent] : _agents) {
        const Account& account = agent->getAccount();
        const krel::xml::tree& document = account.document();
        const std::int32_t blf = document.nodes.find_index(krel::string_ref("blf"));
        if (blf < 0)
            continue;
        for (const krel::xml::tree& entry : document.nodes[blf].nodes) {
            const std::int32_t uri = entry.nodes.find_index(krel::string_ref("uri"));
            if (uri < 0 || entry.nodes[uri].data.empty())
                continue;
            std::pair<krel::string, krel::string> pair(krel::string(std::string_view(entry.nodes[uri].data.view())),
                                                       account.id());
            auto at = std::lower_bound(out.begin(), out.end(), pair, less);
            if (at == out.end() || less(pair, *at))
                out.insert(at, std::move(pair));
        }
    }
}

void Agents::FetchSharedData::cancel() {
    std::map<std::int32_t, krel::handle2> running = std::move(handles);
    handles.clear();
    if (running.empty())
        return;
    // Released on a later turn: a fetch may be cancelled from inside another agent's completion.
    owner->_messaging.releaseLater(
        krel::make_message([running = std::move(running)]() mutable { running.clear(); }));
}

void Agents::FetchSharedData::complete() {
    completion(merged);
}

bool Agents::FetchSharedData::agentReported(std::int32_t index,
                                            const Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo& info) {
    if (info.fetched) {
        merged.fetched = true;
        merged.count += info.count;
    }
    reported.insert(index);
    auto at = handles.find(index);
    if (at != handles.end()) {
        // The agent's handle is released on a later turn, not inside the agent's own completion.
        krel::handle2 done = std::move(at->second);
        handles.erase(at);
        owner->_messaging.releaseLater(krel::make_message([done = std::move(done)]() mutable { done = {}; }));
    }
    return !dispatching && handles.empty();
}

krel::handle2 Agents::Messaging::fetchNewMessages(FetchCompletion completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int32_t number = ++lastFetchNumber;
    auto shared = krel::make_shared<FetchSharedData>(_owner, std::move(completion), number);
    // Filed before the agents are asked, so that an agent that reports before it returns is counted.
    _fetches.emplace(number, shared);
    krel::weak_ptr<Agents*> self(_owner._self);
    std::vector<AgentBase*> agents;
    for (const auto& [id, agent] : _owner._agents)
        agents.push_back(agent.get());
    std::int32_t index = 0;
    for (AgentBase* agent : agents) {
        const std::int32_t at = index++;
        krel::handle2 handle = agent->fetchNewMessages(
            FetchCompletion([self, number, at](const Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo& info) {
                if (const auto collection = self.lock())
                    (*collection)->_messaging.fetchReported(number, at, info);
            }));
        if (handle && !shared->reported.contains(at))
            shared->handles[at] = std::move(handle);
        else if (handle)
            _routingSource.post(krel::make_message([handle = std::move(handle)]() mutable { handle = {}; }));
    }
    shared->dispatching = false;
    if (shared->handles.empty()) {
        if (shared->reported.empty()) {
            // No agent fetches: nothing would ever complete this request.
            _fetches.erase(number);
            return {};
        }
        // Every agent answered at once: the caller hears it on a later turn, after it holds the handle.
        _routingSource.post(krel::make_message([this, number] {
            const auto at = _fetches.find(number);
            if (at == _fetches.end())
                return;
            krel::shared_ptr<FetchSharedData> done = at->second;
            _fetches.erase(at);
            done->complete();
        }));
    }
    return krel::make_handle2([self, number] {
        if (const auto collection = self.lock())
            (*collection)->_messaging.cancelFetch(number);
    });
}

void Agents::Messaging::fetchReported(
    std::int32_t number, std::int32_t index,
    const Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo& info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _fetches.find(number);
    if (at == _fetches.end())
        return;
    krel::shared_ptr<FetchSharedData> shared = at->second;
    if (!shared->agentReported(index, info))
        return;
    _fetches.erase(at);
    shared->complete();
}

void Agents::Messaging::cancelFetch(std::int32_t number) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _fetches.find(number);
    if (at == _fetches.end())
        return;
    krel::shared_ptr<FetchSharedData> shared = std::move(at->second);
    _fetches.erase(at);
    shared->cancel();
}

// ---- handlers of agent notifications

void Agents::connectRoutingNotifications(AgentBase& agent) {
    agent.setUploadProgressNotification([this](const Rurezizer::Messaging::AttachmentProgressInfo& info) {
        _messaging.onUploadProgress(info);
    });
    agent.setDownloadProgressNotification([this](const Rurezizer::Messaging::AttachmentProgressInfo& info) {
        _messaging.onDownloadProgress(info);
    });
    agent.setDownloadFinishedNotification(
        [this](const Rurezizer::Messaging::AttachmentInfo& info) { _messaging.onDownloadFinished(info); });
    agent.setComposingNotification(
        [this](const Rurezizer::Messaging::InboundComposingInfo& info) { _messaging.onComposing(info); });
}

void Agents::Messaging::onComposing(const Rurezizer::Messaging::InboundComposingInfo& info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_owner._notices.composing)
        _owner._notices.composing(info);
}

void Agents::Messaging::onUploadProgress(const Rurezizer::Messaging::AttachmentProgressInfo& info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    raiseRegistry(_uploadProgress, info);
}

void Agents::Messaging::onDownloadProgress(const Rurezizer::Messaging::AttachmentProgressInfo& info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    raiseRegistry(_downloadProgress, info);
}

void Agents::Messaging::onDownloadFinished(const Rurezizer::Messaging::AttachmentInfo& info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_attachmentFinished)
        _attachmentFinished(info);
}

krel::handle2 Agents::Messaging::addUploadProgressCallback(ProgressCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return addToRegistry(_uploadProgress, std::move(callback));
}

krel::handle2 Agents::Messaging::addDownloadProgressCallback(ProgressCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return addToRegistry(_downloadProgress, std::move(callback));
}

// ---- the relay hand-off feature: its notices and the push processors' entries

void Agents::connectRelayNotices(AgentBase& agent) {
    AgentWithPelso* relay = agent.pelsoFeature();
    if (!relay)
        return;
    relay->setMissedCallsNotice([this](const krel::string& selector) {
        if (_notices.pelsoMissedCalls)
            _notices.pelsoMissedCalls(selector);
    });
    relay->setIncomingCallsNotice([this](const krel::string& selector) { onRelayIncomingCalls(selector); });
    relay->setPendingMessagesNotice([this](const krel::string& selector) {
        if (_notices.pelsoPendingMessages)
            _notices.pelsoPendingMessages(selector);
    });
    relay->setClockOffsetNotice([this](const krel::string& selector) {
        if (_notices.pelsoClockOffset)
            _notices.pelsoClockOffset(selector);
    });
}

void Agents::onRelayIncomingCalls(const krel::string& selector) {
    // Looked up again for every call: handing one over may make (and file) the push-only agent.
    for (;;) {
        AgentBase* agent = agentForSelector(selector.view());
        AgentWithPelso* relay = agent ? agent->pelsoFeature() : nullptr;
        if (!relay || relay->pendingIncomingCallCount() <= 0)
            return;
        const AgentWithPelso::PendingIncomingCall call = relay->takePendingIncomingCall();
        (void)pushedCall(selector.view(), call.address.view(), call.media.view(), call.displayName.view(),
                         call.callId.view());
    }
}

bool Agents::startPushTestFor(krel::string_ref accountId, std::int32_t expires,
                              AgentWithPelso::PushTestCallback completion, std::int32_t kind) {
    AgentBase* agent = agentById(accountId);
    AgentWithPelso* relay = agent ? agent->pelsoFeature() : nullptr;
    return relay && relay->startPushTest(expires, std::move(completion), kind);
}

Agents::CallEventPointer Agents::takeMissedCallEventFor(krel::string_ref selector) {
    AgentBase* agent = agentForSelector(selector);
    AgentWithPelso* relay = agent ? agent->pelsoFeature() : nullptr;
    return relay ? relay->takeMissedCallEvent() : CallEventPointer();
}

AgentWithPelso::ReportHandle Agents::reportRegistrationStateFor(krel::string_ref selector,
                                                                AgentWithPelso::PushCompletion completion) {
    AgentBase* agent = agentForSelector(selector);
    AgentWithPelso* relay = agent ? agent->pelsoFeature() : nullptr;
    if (!relay)
        return {};
    return relay->reportRegistrationState(std::move(completion));
}

krel::auto_ptr<Rurezizer::CancelableHandle> Agents::reportPushTestFor(
    krel::string_ref selector, krel::string_ref text, AgentWithPelso::RelayClient::PushCompletion completion) {
    AgentBase* agent = agentForSelector(selector);
    AgentWithPelso* relay = agent ? agent->pelsoFeature() : nullptr;
    if (!relay)
        return {};
    return relay->reportPushTest(text, std::move(completion));
}

} // namespace Registrator
