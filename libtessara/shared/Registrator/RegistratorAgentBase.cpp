#include "shared/Registrator/RegistratorAgentBase.h"

#include "shared/Messaging/MediaAgents.h"

namespace Registrator {

AgentController::~AgentController() = default;

AgentBase::AgentBase(std::string_view kind, krel::string_ref agentId, Rurezizer::Context* context, AgentController* owner,
                     const Account& account)
    : _context(context),
      _account(std::make_unique<Account>(account)),
      _kind(kind),
      _agentId(agentId),
      _owner(owner),
      _accountBelt(krel::make_shared<krel::belts::stateful_producer<std::reference_wrapper<Account>>>()) {
}

AgentBase::~AgentBase() {
    _source.cancel_all();
    _pushTokenSubscription.reset();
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
