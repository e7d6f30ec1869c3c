#include "shared/Registrator/RegistratorAgentBase.h"

#include "krel_incident.h"
#include "krel_message_loop.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Messaging/MediaAgents.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PushToken/PushTokenService.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"
#include "shared/Registrator/RegistratorAgentWithPelso.h"
#include "shared/Registrator/RegistratorAgentWithPresence.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

using SharedKeys = Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using KeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<SharedKeys>;
using Rurezizer::Messaging::MessagingTransportFactory;

// How long a delivery notification that could not go out waits before the agent tries again.
constexpr std::int32_t pendingNotificationRetryMs = 10000;

} // namespace

const char* State::translationKey(Type state) noexcept {
    switch (state) {
    case Type::None: return "tarvento_registration_state_none";
    case Type::Discovering: return "tarvento_registration_state_discovering";
    case Type::NotRegistered: return "tarvento_registration_state_not_registered";
    case Type::PushHandshake: return "tarvento_registration_state_push_handshake";
    case Type::Registering: return "tarvento_registration_state_registering";
    case Type::Registered: return "tarvento_registration_state_registered";
    case Type::Unregistering: return "tarvento_registration_state_unregistering";
    case Type::Unauthorized: return "tarvento_registration_state_unauthorized";
    case Type::Error: return "tarvento_registration_state_error";
    }
    return "!!Invalid!!";
}

AgentController::~AgentController() = default;

AgentBase::AgentBase(std::string_view kind, krel::string_ref agentId, Rurezizer::Context* context, AgentController* owner,
                     const Account& account)
    : _context(context),
      _preferenceService(Rurezizer::SdkServiceHolder::get<KeysService>()),
      _account(std::make_unique<Account>(account)),
      _kind(kind),
      _agentId(agentId),
      _owner(owner),
      _accountBelt(krel::make_shared<krel::belts::stateful_producer<std::reference_wrapper<Account>>>()) {
}

AgentBase::~AgentBase() {
    _source.cancel_all();
    _pushTokenSubscription.reset();
    _downloadAgent.reset();
    _uploadAgent.reset();
    _groupManagementTransport.reset();
    _outgoingTransport.reset();
    _incomingTransport.reset();
}

const SharedKeys* AgentBase::sharedKeys() const {
    if (_sharedKeys)
        return _sharedKeys;
    const auto service = _preferenceService.lock();
    return service && service->isLoaded() ? &service->keys() : nullptr;
}

Rurezizer::EventHistory::Storage* AgentBase::eventHistory() const {
    if (_eventHistory)
        return _eventHistory;
    return _context ? Rurezizer::Context::currentEventHistoryStorageOrNull() : nullptr;
}

void AgentBase::raiseRegistrationState() {
    if (_onRegistrationState) _onRegistrationState(_agentId);
}
void AgentBase::raiseIncomingCall() {
    if (_onIncomingCall) _onIncomingCall(_agentId);
}
void AgentBase::raiseIncomingMessage(MessageEventPointer event) {
    if (_onIncomingMessage) _onIncomingMessage(std::move(event));
}
void AgentBase::raiseIncomingMsrpSession() {
    if (_onIncomingMsrpSession) _onIncomingMsrpSession(_agentId);
}
void AgentBase::raiseVoicemail() {
    if (_onVoicemail) _onVoicemail(_agentId);
}
void AgentBase::raiseRegistrationError(const krel::error& error) {
    if (_onRegistrationError) _onRegistrationError(_agentId, error);
}
void AgentBase::raiseMissedCalls(const krel::array<CallEventPointer>& calls) {
    if (_onMissedCalls) _onMissedCalls(_agentId, calls);
}

void AgentBase::notifyRegistrationState(State::Type state) {
    _stateListeners.raise(state);
}

void AgentBase::preferencesChanged() {
    _preferenceHooks.raise();
    refresh();
}

void AgentBase::networkChanged(Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces) {
    _networkListeners.raise(type, interfaces);
    resendPendingNotifications();
    refresh();
}

// ---- refresh

void AgentBase::refresh() {
    // The feature steps, in their fixed order. The cellular-functions and smart-contacts steps join
    // between the relay hand-off and the balance step with their features, the push-notification
    // reporter's after the balance step.
    if (AgentWithRegistration* registration = registrationFeature())
        registration->refresh();
    if (AgentWithPelso* relay = pelsoFeature())
        relay->refresh();
    if (AgentWithBalance* balance = balanceFeature())
        balance->applyAccount();
    refreshTransports();
    refreshMediaAgents();
}

void AgentBase::refreshTransports() {
    const Account& account = *_account;
    if (_outgoingTransport) {
        if (MessagingTransportFactory::outgoingKind(account, _kind) == _outgoingKind)
            _outgoingTransport->setAccount(account);
        else
            _outgoingTransport.reset();
    }
    if (_incomingTransport) {
        if (MessagingTransportFactory::incomingKind(account, _kind) == _incomingKind)
            _incomingTransport->setAccount(account);
        else
            _incomingTransport.reset();
    }
    if (_groupManagementTransport) {
        if (MessagingTransportFactory::groupManagementKind(account, _kind) == _groupManagementKind)
            _groupManagementTransport->setAccount(account);
        else
            _groupManagementTransport.reset();
    }
}

void AgentBase::refreshMediaAgents() {
    namespace Upload = Rurezizer::Messaging::MediaUpload;
    namespace Download = Rurezizer::Messaging::MediaDownload;
    const Account& account = *_account;
    if (_uploadAgent) {
        if (Upload::factories().anyAccepts(account))
            _uploadAgent->setAccount(account);
        else
            _uploadAgent.reset();
    } else if ((_uploadAgent = Upload::factories().create(account))) {
        _uploadAgent->onProgress = [this](const Rurezizer::Messaging::AttachmentProgressInfo& info) {
            if (_onUploadProgress)
                _onUploadProgress(info);
        };
    }
    if (_downloadAgent) {
        _downloadAgent->setAccount(account);
    } else if ((_downloadAgent = Download::factories().create(account))) {
        _downloadAgent->onProgress = [this](const Rurezizer::Messaging::AttachmentProgressInfo& info) {
            if (_onDownloadProgress)
                _onDownloadProgress(info);
        };
        _downloadAgent->onFinished = [this](const Rurezizer::Messaging::AttachmentInfo& info) {
            if (_onDownloadFinished)
                _onDownloadFinished(info);
        };
    }
}

// ---- messaging transports

bool AgentBase::hasOutgoingMessaging() {
    return MessagingTransportFactory::outgoingKind(*_account, _kind) != Rurezizer::Messaging::TransportKind::none;
}

Rurezizer::Messaging::IncomingTransport::Base* AgentBase::getIncomingMessagingTransport() {
    if (!_incomingTransport) {
        _incomingKind = MessagingTransportFactory::incomingKind(*_account, _kind);
        _incomingTransport = MessagingTransportFactory::createIncoming(_incomingKind, *_account);
        if (_incomingTransport)
            _incomingTransport->onComposing = [this](const Rurezizer::Messaging::InboundComposingInfo& info) {
                if (_onComposing)
                    _onComposing(info);
            };
    }
    return _incomingTransport.get();
}

Rurezizer::Messaging::OutgoingTransport::Base* AgentBase::getOutgoingMessagingTransport() {
    if (!_outgoingTransport) {
        _outgoingKind = MessagingTransportFactory::outgoingKind(*_account, _kind);
        if (_outgoingKind != Rurezizer::Messaging::TransportKind::none)
            _outgoingTransport = makeOutgoingTransport(_outgoingKind);
        if (_outgoingTransport)
            _outgoingTransport->onDeliveryNotification =
                [this](Rurezizer::Messaging::OutgoingTransport::Base&, MessageEventPointer event,
                       Rurezizer::Messaging::OutgoingTransport::Base::NotificationType) {
                    // The event stays marked on its own; the agent only has to come back to it.
                    event.reset();
                    onDeliveryNotificationPending();
                };
    }
    return _outgoingTransport.get();
}

std::unique_ptr<Rurezizer::Messaging::OutgoingTransport::Base>
AgentBase::makeOutgoingTransport(Rurezizer::Messaging::TransportKind kind) {
    return MessagingTransportFactory::createOutgoing(kind, *_account);
}

Rurezizer::Messaging::GroupManagementTransport::Base* AgentBase::getGroupManagementTransport() {
    if (!_groupManagementTransport) {
        _groupManagementKind = MessagingTransportFactory::groupManagementKind(*_account, _kind);
        _groupManagementTransport = MessagingTransportFactory::createGroupManagement(_groupManagementKind, *_account);
    }
    return _groupManagementTransport.get();
}

void AgentBase::onDeliveryNotificationPending() {
    _pendingNotificationsPossible = true;
    _source.post_delayed(krel::make_message([this] { resendPendingNotifications(); }), pendingNotificationRetryMs);
}

bool AgentBase::hasPendingWork() {
    return (_outgoingTransport && _outgoingTransport->isWorkInProgress()) ||
           (_incomingTransport && _incomingTransport->isWorkInProgress()) ||
           (_groupManagementTransport && _groupManagementTransport->isWorkInProgress()) ||
           (_uploadAgent && _uploadAgent->isWorkInProgress());
}

void AgentBase::resendPendingNotifications() {
    if (!_pendingNotificationsPossible)
        return;
    Rurezizer::Messaging::OutgoingTransport::Base* transport = getOutgoingMessagingTransport();
    if (!transport)
        return;
    if (_owner && !_owner->isCommunicationAllowed(*_account))
        return;
    Rurezizer::EventHistory::Storage* storage = eventHistory();
    if (!storage)
        return;
    std::int32_t found = 0;
    bool readFailed = false;
    for (const char* attribute : {"pendingDeliveredDnInfo", "pendingDisplayedDnInfo"}) {
        Rurezizer::EventHistory::Storage::Query query;
        query.accountId = _account->id();
        query.eventType = Rurezizer::EventHistory::EventType::Message;
        query.withAttributes[krel::string(attribute)];
        Rurezizer::EventHistory::EventList events;
        if (!storage->getEvents(events, query, Rurezizer::EventHistory::Storage::QueryPage())) {
            readFailed = true;
            continue;
        }
        const bool delivered = std::string_view(attribute) == "pendingDeliveredDnInfo";
        for (auto& entry : events.entries) {
            if (!entry.event || entry.event->eventType != Rurezizer::EventHistory::EventType::Message)
                continue;
            ++found;
            auto message = krel::static_pointer_cast<Rurezizer::EventHistory::MessageEvent>(entry.event);
            if (delivered)
                transport->sendDeliveredNotification(std::move(message));
            else
                transport->sendDisplayedNotification(std::move(message));
        }
    }
    // A read that failed found nothing only because it failed: what it would have found stays
    // pending for the next look.
    if (found == 0 && !readFailed)
        _pendingNotificationsPossible = false;
}

krel::handle2 AgentBase::fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion completion) {
    if (Rurezizer::Messaging::IncomingTransport::Base* transport = getIncomingMessagingTransport())
        return transport->fetchNewMessages(std::move(completion));
    return {};
}

// ---- account

bool AgentBase::updateAccount(const Account& next) {
    const Account copy = next;
    copy.dump();
    if (!isAccountValid(copy)) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("AgentBase::updateAccount: not setting invalid account\n");
            s.add_field("State", State::name(getCurrentState()));
        }
        return false;
    }
    const bool unchanged = _account->isSameAs(copy);
    _accountListeners.raise(_account.get(), copy, unchanged);
    *_account = copy;
    _accountBelt->next(std::ref(*_account));
    refresh();
    return true;
}

void AgentBase::reapplyAccount() {
    // As updateAccount with a record equal to the held one: the listeners hear it as unchanged (the
    // held record as both the previous and the next one), the record is published again and the
    // agent refreshes (the end of a call may change whether it should register).
    _accountListeners.raise(_account.get(), *_account, true);
    _accountBelt->next(std::ref(*_account));
    refresh();
}

void AgentBase::replaceOwnAccountChild(const krel::xml::tree& node) {
    _account->replaceDocumentChild(node);
    _accountBelt->next(std::ref(*_account));
}

void AgentBase::retire() {
    _pushTokenSubscription.reset();
    // The removal report joins here with its feature.
    if (AgentWithPresence* presence = presenceFeature())
        presence->withdrawPresence();
    Account retired = *_account;
    retired.icm = Rurezizer::IncomingCallsMode{3};
    retired.needsRegistrationToCallOut = false;
    retired.smartContactsEnabled2 = false;
    updateAccount(retired);
}

krel::string AgentBase::rewriteNumber(const krel::string& number, const ::NumberRewriting::Context& context) const {
    return _account->rewriteNumber(number.view(), context);
}

void AgentBase::tick() {
    // The external-provisioning check joins here with its feature.
}

krel::string AgentBase::serverAddressText() const {
    return krel::network::address::host_to_string(_account->host, krel::string_ref());
}

// ---- push tokens

void AgentBase::registerForPushTokenServiceUpdate() {
    if (const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::PushToken::PushTokenService>().lock())
        registerForPushTokenServiceUpdate(*service);
}

void AgentBase::registerForPushTokenServiceUpdate(Rurezizer::PushToken::PushTokenService& service) {
    // The tokens go to the push-token reporter (the first subscription, released when the agent
    // retires), and to the relay hand-off and the smart contacts (the second, for the agent's life).
    // The reporter and the smart contacts are not built into this SDK yet: they take the tokens here
    // when they join.
    _pushTokenSubscription =
        service.subscribeForReporting([](const krel::optional<Rurezizer::PushToken::DataSet>&, bool) {});
    add(service.subscribe([this](const krel::optional<Rurezizer::PushToken::DataSet>& tokens) {
        if (AgentWithPelso* relay = pelsoFeature(); relay && tokens)
            relay->onPushTokensChanged(*tokens);
    }));
}

bool AgentBase::anyAgentPreferenceSet() const {
    const SharedKeys* keys = sharedKeys();
    if (!keys)
        return false;
    // The lock keeps the service from reloading the keys while they are read.
    const auto service = _preferenceService.lock();
    const auto on = [](const auto& key) { return preferenceBoolean(key.getStringValue().view()); };
    // The switches, all off by default, whose being on changes what an agent builds its user agent
    // and its calls with.
    return on(keys->sipTrafficLogging) || on(keys->sipMessageCapture) || on(keys->recordMultichannel) ||
           on(keys->noDNSCache) || on(keys->useLegacyRtpUdpSocket) || on(keys->preferBase256Sas) ||
           on(keys->keyAgreementEnablePreShared) || on(keys->keyAgreementEnableECC) || on(keys->dnd) ||
           on(keys->immediateDnd) || on(keys->vmcheck) || on(keys->forwardingEnabled) || on(keys->adhocForwarding) ||
           on(keys->bnsIncoming) || on(keys->supportRemoteControl) || on(keys->pelsoDisabled) ||
           on(keys->autoSendVideo) || on(keys->messageProtectionEnabled) || on(keys->enableDualStack) ||
           on(keys->sendReachabilityStatusHeader) || on(keys->playDTMFEvenIfMuted) ||
           on(keys->musicOnHoldEnabled) || on(keys->norec) ||
           on(keys->callBackUsingSameAccount) || on(keys->allowCommandPushes) || on(keys->webAccessEnabled) ||
           on(keys->allowAutoAnswer) || on(keys->recordAllCalls) || on(keys->jaxterMessagingEnabled);
}

// ---- simple answers

std::unique_ptr<Rurezizer::Messaging::MsrpSession> AgentBase::readIncomingMsrpSession() { return nullptr; }
Rurezizer::Messaging::MediaUpload::Agent* AgentBase::getMediaUploadAgent() { return _uploadAgent.get(); }
Rurezizer::Messaging::MediaDownload::Agent* AgentBase::getMediaDownloadAgent() { return _downloadAgent.get(); }
bool AgentBase::hasMsrpHost() const { return false; }
void AgentBase::setLocation(krel::optional<RegistrationLocation>) {}
krel::optional<RegistrationLocation> AgentBase::getLocation() const { return {}; }
bool AgentBase::isAccountValid(const Account&) const { return true; }
const MessageSummary& AgentBase::voicemailStatus() const { return _voicemailStatus; }
krel::string AgentBase::uriScheme() const { return {}; }

} // namespace Registrator
