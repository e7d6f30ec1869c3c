#include "shared/Registrator/RegistratorAgentForPush.h"

#include <algorithm>

#include "krel_peer_address.h"
#include "shared/Registrator/DialledTarget.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/Call/CallRepository.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/AccountValues.h"

namespace Registrator {

namespace {

std::int64_t nowSeconds() { return krel::time::now_seconds64().value; }

void debug(krel::string_ref text) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) s.message("%{}", text);
}

const char* stateText(const PelsoTunnel* transport) {
    return transport ? PelsoClientTransport::stateName(transport->state()) : "None";
}

const krel::xml::tree* child(const krel::xml::tree& node, krel::string_ref name) {
    for (const krel::xml::tree& c : node.nodes)
        if (c.name == name) return &c;
    return nullptr;
}

} // namespace

PelsoTunnel::~PelsoTunnel() = default;

krel::string pushAgentIdFor(const Account& account) {
    krel::string id("@pelso:");
    id.append(krel::string_ref(AccountValues::keyText(account.document(), "selector")));
    return id;
}

bool isPushAgentReadyToDie(AgentBase& agent) {
    if (agent.getKind() != AgentKind::forPush) return false;
    // Only AgentForPush is made with that kind.
    return static_cast<AgentForPush&>(agent).isReadyToDie();
}

PelsoIncomingCollection::Action PelsoIncomingCollection::chooseAction(const PelsoTunnel::State* state,
                                                                      PelsoTunnel::State previous, bool recovery,
                                                                      bool activeRelayCall) {
    using S = PelsoTunnel::State;
    if (!state) return Action::full_reset();
    switch (*state) {
    case S::Initializing:
        // Reconnecting after having been Ready: the old tunnel may still bring the calls.
        if (previous == S::Ready) {
            if (!recovery) return Action::legacy_noop();
            return activeRelayCall ? Action::skipped_active_call() : Action::retarget();
        }
        return Action::already_collecting();
    case S::Ready:
        if (activeRelayCall) return Action::skipped_active_call();
        return recovery ? Action::fresh_socket() : Action::full_reset();
    case S::Initialized:
    case S::WantIncomingCall:
        return Action::already_collecting();
    case S::NoIncomingCall:
    case S::TunnelLost:
    case S::Error:
        break;
    }
    return Action::full_reset();
}

// ---- construction

AgentForPush::AgentForPush(krel::string_ref relayParameter, krel::string_ref agentId, Rurezizer::Context* context,
                           AgentController* owner, const Account& account, AgentWithPush* shareWith,
                           krel::shared_ptr<Sip::NonStandardHeaders> headers, PelsoTunnelFactory tunnels)
    : AgentBase(AgentKind::forPush, agentId, context, owner, account),
      AgentWithPush(static_cast<AgentBase&>(*this), context, shareWith),
      _relayParameter(relayParameter),
      _baseAccountId(account.id()),
      _nonStandardHeaders(headers ? std::move(headers) : krel::make_shared<Sip::NonStandardHeaders>()),
      _tunnels(std::move(tunnels)) {
    resetPelsoTransport();
    addPreferenceHook(this, [this] { onPreferencesChanged(); });
    addNetworkListener(this, [this](Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces) {
        networkParametersChanged(type, interfaces);
    });
}

AgentForPush::~AgentForPush() {
    _source.cancel_all();
    removePreferenceHook(this);
    removeNetworkListener(this);
    if (_transport) {
        _transport->notifyStateChange({});
        _transport->shutDown();
    }
    _nonStandardHeaders.reset();
    _relayCalls.clear();
    _userAgent.reset();
    _transport.reset();
}

void AgentForPush::dropTransport() {
    if (_transport) {
        _transport->notifyStateChange({});
        _transport->shutDown();
    }
    _userAgent.reset();
    _transport.reset();
}

void AgentForPush::resetPelsoTransport() {
    if (_transport) {
        _transport->notifyStateChange({});
        _transport->shutDown();
        _transport.reset();
    }
    const Account& account = getAccount();
    PelsoTunnelRequest request;
    request.account = &account;
    request.relayParameter = _relayParameter;
    request.baseAccountId = _baseAccountId;
    request.secure = account.relayTransport == krel::string_ref("tls");
    request.useDialogId = account.useDialogId;
    request.nonStandardHeaders = _nonStandardHeaders;
    PelsoTunnelLink link = _tunnels ? _tunnels(request) : PelsoTunnelLink{};
    // The old user agent goes only now: a new engine replaces it.
    _userAgent = link.transport ? std::move(link.userAgent) : nullptr;
    _transport = std::move(link.transport);
    _initializedAt = 0;
    _errorSince = 0;
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("AgentForPush::resetPelsoTransport - after constructor, transport in state: %{}, addr: %{}\n",
                  stateText(_transport.get()), _transport ? _transport->relayAddressText() : krel::string());
    if (!_transport) return;
    subscribeForIncomingEvents();
    watchState();
    if (_userAgent && preferences().sipTrafficLogging) _userAgent->logSettings();
}

void AgentForPush::watchState() {
    if (_transport) _transport->notifyStateChange(krel::make_message([this] { onStateChanged(); }));
}

void AgentForPush::subscribeForIncomingEvents() {
    if (!_userAgent) {
        debug("AgentForPush::subscribeForIncomingEvents - mDiriziv null!\n");
        return;
    }
    subscribeForIncomingSipCall();
    subscribeForIncomingSipMessage();
}

// ---- the tunnel's states

void AgentForPush::onStateChanged() {
    if (!_transport) return;
    const PelsoTunnel::State state = _transport->state();
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        krel::string dump;
        dumpPushedCalls(dump);
        s.message("AgentForPush::onStateChanged, curState=%{}%{}", PelsoClientTransport::stateName(state), dump);
    }
    watchState();
    using S = PelsoTunnel::State;
    switch (state) {
    case S::Initializing:
        _initializedAt = 0;
        _errorSince = 0;
        break;
    case S::Ready:
        if (_initializedAt != 0) break;
        debug("AgentForPush::onStateChanged, got into Ready state without Initialized, call wantIncomingCall\n");
        [[fallthrough]];
    case S::Initialized:
        _initializedAt = nowSeconds();
        subscribeForIncomingEvents();
        _transport->wantIncomingCall();
        break;
    case S::NoIncomingCall: {
        applyNoIncomingCallBody(_transport->noIncomingCallBody());
        PushedMessageRepository& messages = *pushedMessages();
        for (auto& entry : messages.pending) entry.second->info = CollectMessageCompletionInfo{true, 0};
        messages.setCollecting(false);
        break;
    }
    case S::TunnelLost:
        _source.post(krel::make_message([this] { tick(); }));
        break;
    case S::Error:
        if (_errorSince == 0) _errorSince = nowSeconds();
        break;
    case S::WantIncomingCall:
        break;
    }
    raiseRegistrationState();
}

void AgentForPush::applyNoIncomingCallBody(krel::string_ref body) {
    if (body.empty()) return;
    krel::optional<RelayIncomingCalls> calls = parseRelayIncomingCalls(body, getAccount().useDialogId);
    if (!calls) {
        debug("AgentForPush: the relay's answer body is not a Body document; ignored\n");
        return;
    }
    if (calls->anyReason) {
        cancelListedCalls(calls->missed, 0);
        cancelListedCalls(calls->answeredElsewhere, 1);
    } else {
        cancelReportedCalls(calls->missed);
    }
}

krel::optional<RelayIncomingCalls> parseRelayIncomingCalls(krel::string_ref body, bool useDialogId) {
    krel::xml::tree document;
    if (!document.parse(body) || document.name != krel::string_ref("Body")) return {};
    RelayIncomingCalls out;
    const auto addTo = [](krel::array<PushCallId>& list, PushCallId id) {
        auto at = std::lower_bound(list.begin(), list.end(), id);
        if (at != list.end() && *at == id) return;
        list.insert(static_cast<std::int32_t>(at - list.begin()), std::move(id));
    };
    if (const krel::xml::tree* calls = child(document, "IncomingCalls")) {
        for (const krel::xml::tree& entry : calls->nodes) {
            const krel::xml::tree* reasonNode = child(entry, "MissedReason");
            const krel::xml::tree* callIdNode = child(entry, "CallId");
            const krel::string_ref reason = reasonNode ? reasonNode->data.view() : krel::string_ref();
            PushCallId id = PushCallId::fromPushedText(callIdNode ? callIdNode->data.view() : krel::string_ref(),
                                                       useDialogId);
            if (!reason.empty()) out.anyReason = true;
            addTo(reason == krel::string_ref("AnsweredElsewhere") ? out.answeredElsewhere : out.missed, std::move(id));
        }
    }
    return out;
}

// ---- pushes

PelsoTunnel* AgentForPush::ensureIncomingCollection(IncomingCollectionTrigger trigger) {
    const Account& account = getAccount();
    const bool recovery = account.pelsoIncomingCollectionRecovery;
    const bool activeCall = activeRelayCallCount() > 0;
    PelsoTunnel::State state{};
    PelsoTunnel::State previous{};
    if (_transport) {
        state = _transport->state();
        previous = _transport->previousState();
    }
    const PelsoIncomingCollection::Action action =
        PelsoIncomingCollection::chooseAction(_transport ? &state : nullptr, previous, recovery, activeCall);
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message("AgentForPush::ensureIncomingCollection");
        s.add_field("Account Id", _baseAccountId);
        s.add_field("Trigger", trigger.to_string());
        s.add_field("Recovery", recovery);
        s.add_field("State", stateText(_transport.get()));
        s.add_field("Reconnecting To Ready",
                    _transport && state == PelsoTunnel::State::Initializing && previous == PelsoTunnel::State::Ready);
        s.add_field("Action", action.to_string());
        s.add_field("Client Transaction Entries", _userAgent ? _userAgent->clientTransactionCount() : 0);
        s.add_field("Server Transaction Entries", _userAgent ? _userAgent->serverTransactionCount() : 0);
        s.add_field("Communication Desired", getOwner() ? getOwner()->isCommunicationAllowed(account) : false);
    }
    switch (action.get()) {
    case PelsoIncomingCollection::Action::id::full_reset:
        resetPelsoTransport();
        return nullptr;
    case PelsoIncomingCollection::Action::id::fresh_socket:
    case PelsoIncomingCollection::Action::id::retarget:
        _transport->restartIncomingCollection();
        return _transport.get();
    default:
        return nullptr;
    }
}

bool AgentForPush::collectPendingCall(krel::string_ref callerAddress, krel::string_ref media,
                                      krel::string_ref displayName, krel::string_ref pushedId) {
    const bool collected = AgentWithPush::collectPendingCall(callerAddress, media, displayName, pushedId);
    if (collected) ensureIncomingCollection(IncomingCollectionTrigger::call());
    return collected;
}

AgentWithPush::CollectHandle AgentForPush::collectPendingMessages(CollectCompletion completion) {
    CollectHandle handle = AgentWithPush::collectPendingMessages(std::move(completion));
    if (handle) ensureIncomingCollection(IncomingCollectionTrigger::message());
    return handle;
}

// ---- the agent base

std::unique_ptr<Call::Base> AgentForPush::readIncomingCall() {
    std::unique_ptr<Call::Base> call = AgentWithPush::readIncomingCall();
    if (call)
        if (Call::SipPushed* pushed = call->asSipPushed(); pushed && pushed->event())
            pushed->event()->setAttribute(Rurezizer::EventHistory::CallEvent::pelsoCallKey, "1");
    return call;
}

State::Type AgentForPush::getCurrentState() const {
    if (activeRelayCallCount() > 0 || hasUnfinishedCalls() || pushedMessages()->collecting)
        return State::Type::Registered;
    return State::Type::NotRegistered;
}

krel::handle2 AgentForPush::fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion) {
    return {};
}

void AgentForPush::refresh() {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("AgentForPush::updateAccount, transport %{x}, state: %{}, baseAccountId: %{}, agentId: %{}\n",
                  reinterpret_cast<std::uintptr_t>(_transport.get()),
                  _transport ? PelsoClientTransport::stateName(_transport->state()) : "N/A", _baseAccountId,
                  getAccount().id());
    if (getAccount().incomingCallsMode().value == 3) { // "off"
        debug("AgentForPush shutting down\n");
        dropTransport();
        return;
    }
    if (!_transport) {
        resetPelsoTransport();
        return;
    }
    using S = PelsoTunnel::State;
    switch (_transport->state()) {
    case S::Initialized:
    case S::WantIncomingCall: {
        const std::int64_t diff = _initializedAt ? nowSeconds() - _initializedAt : 0;
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("AgentForPush::updateAccount, state=Initialized or WantIC, diff=%{}\n", diff);
        if (diff > 10) resetPelsoTransport();
        break;
    }
    case S::Ready: {
        const bool active = activeRelayCallCount() > 0;
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("AgentForPush::updateAccount, state=Ready, activeCall=%{}\n", active);
        if (!active) resetPelsoTransport();
        break;
    }
    case S::NoIncomingCall:
    case S::TunnelLost:
    case S::Error:
        resetPelsoTransport();
        break;
    case S::Initializing:
        break;
    }
}

void AgentForPush::tick() {
    AgentBase::tick();
    const Account& account = getAccount();
    bool fail = false;
    if (!_transport) {
        fail = true;
    } else if (_transport->state() == PelsoTunnel::State::Error) {
        fail = _errorSince != 0 && nowSeconds() - _errorSince > account.pelsoTransportErrorTimeout;
    } else if (_transport->state() == PelsoTunnel::State::TunnelLost) {
        fail = account.pelsoFailCallsOnTunnelLost;
    }
    if (fail) {
        failCalls();
        if (Call::Repository* calls = callRepository())
            for (const CallEventPointer& event : _relayCalls)
                if (Call::Base* call = event ? calls->callForEvent(*event) : nullptr)
                    if (!Call::isTerminalState(call->state())) call->hangup("tunnel lost");
    }
    purge();
    if (_transport && _transport->state() == PelsoTunnel::State::Ready && pushedMessages()->collecting &&
        nowSeconds() - pushedMessages()->collectStart > 5)
        _transport->wantIncomingCall();
}

bool AgentForPush::isReadyToDie() {
    if (!_transport) {
        debug("AgentForPush::isReadyToDie: YES, no transport\n");
        return true;
    }
    if (_userAgent && _userAgent->clientTransactionCount() > 0) {
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("AgentForPush::isReadyToDie: there are still %{d} pending client transactions\n",
                      _userAgent->clientTransactionCount());
        return false;
    }
    const std::int32_t relayCalls = activeRelayCallCount();
    const std::int32_t pushed = unfinishedCallCount();
    const bool collecting = pushedMessages()->collecting;
    const bool ready = relayCalls == 0 && pushed == 0 && !collecting;
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("AgentForPush::isReadyToDie: %{d}: active pushed calls %{d}, active calls %{d}, messages %{d}\n",
                  ready ? 1 : 0, pushed, relayCalls, collecting ? 1 : 0);
    return ready;
}

std::int32_t AgentForPush::activeRelayCallCount() const {
    Call::Repository* calls = callRepository();
    if (!calls) return 0;
    std::int32_t count = 0;
    for (const Call::Repository::Listed& listed : calls->listCalls()) {
        if (!listed.event || Call::isTerminalState(listed.state) || listed.accountId.view() != _baseAccountId.view()) continue;
        if (listed.event->intAttribute(Rurezizer::EventHistory::CallEvent::pelsoCallKey) == 1 ||
            listed.event->attribute(Rurezizer::EventHistory::CallEvent::pelsoCallKey).value == krel::string_ref("true"))
            ++count;
    }
    return count;
}

// ---- outgoing calls through the relay

std::unique_ptr<Call::Base> AgentForPush::call(CallEventPointer event, CallOptions options) {
    const Account& account = getAccount();
    if (!account.outgoingCallsThroughPelso || !_userAgent || !event) return nullptr;
    using Rurezizer::EventHistory::CallEvent;
    const DialledTarget target =
        dialledTarget(*event, account, [this](const krel::string& number) { return rewriteNumber(number, rewritingContext()); });

    krel::optional<krel::string> uri = _userAgent->makeUri(target.dial);
    if (!uri) return nullptr;
    if (target.forceOffnet) {
        uri->append(";offnet");
    } else if (target.smart) {
        uri->append(";smart");
        event->setAttribute(CallEvent::smartKey, "1");
    }
    const std::uint32_t mask = options.bits();
    event->setAttribute(CallEvent::pelsoCallKey, "1");
    std::unique_ptr<Call::Base> placed = _userAgent->createCall(*uri, event, mask, target.postDial);
    if (placed) _relayCalls.push_back(std::move(event));
    return placed;
}

krel::optional<krel::string> AgentForPush::makeRemoteUri(krel::string_ref target) {
    if (!_userAgent) return {};
    return _userAgent->makeUri(rewriteNumber(krel::string(target), rewritingContext()));
}

::NumberRewriting::Context AgentForPush::rewritingContext() const {
    // The rules of the base account test its settings and the network, never the relay's.
    ::NumberRewriting::Context context;
    const krel::xml::tree document = getAccount().document();
    context.setAccountProperty([document](std::string_view name) -> krel::optional<krel::string> {
        if (document.find_node_index(krel::string_ref(name)) < 0) return {};
        return krel::string(krel::string_ref(AccountValues::keyText(document, name)));
    });
    context.setNetworkType([this] { return currentNetworkType(); });
    return context;
}

bool AgentForPush::addNonStandardHeader(krel::string_ref method, krel::string_ref name, krel::string_ref value) {
    return _nonStandardHeaders->setHeaderRule(method.empty() ? krel::string_ref("*") : method, name, value);
}

void AgentForPush::removeNonStandardHeader(krel::string_ref method, krel::string_ref name) {
    _nonStandardHeaders->removeHeaderRule(method.empty() ? krel::string_ref("*") : method, name);
}

// ---- listeners

void AgentForPush::networkParametersChanged(Rurezizer::Network::Type type,
                                            const krel::network::interface_snapshot& interfaces) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("AgentForPush::networkParametersChanged, state=%{}\n", State::name(getCurrentState()));
    if (!_userAgent || type == Rurezizer::Network::Type::None) return;
    _userAgent->networkParametersChanged(interfaces, preferences().networkChangeOption);
}

void AgentForPush::onPreferencesChanged() {
    if (_userAgent && preferences().sipTrafficLogging) _userAgent->logSettings();
}

} // namespace Registrator
