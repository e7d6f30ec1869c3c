// Operations of the agent base whose bodies are not built yet: each answers the inert value.
#include "shared/Registrator/RegistratorAgentBase.h"

#include "shared/Messaging/MediaAgents.h"

namespace Registrator {

const char* State::translationKey(Type) noexcept { return "!!Invalid!!"; }
void AgentBase::refresh() {}
bool AgentBase::hasOutgoingMessaging() { return false; }
Rurezizer::Messaging::IncomingTransport::Base* AgentBase::getIncomingMessagingTransport() { return nullptr; }
Rurezizer::Messaging::OutgoingTransport::Base* AgentBase::getOutgoingMessagingTransport() { return nullptr; }
Rurezizer::Messaging::GroupManagementTransport::Base* AgentBase::getGroupManagementTransport() { return nullptr; }
bool AgentBase::hasPendingWork() { return false; }
void AgentBase::retire() {}
krel::string AgentBase::rewriteNumber(const krel::string& number, const ::NumberRewriting::Context&) const { return number; }
void AgentBase::tick() {}
krel::handle2 AgentBase::fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion) { return {}; }
krel::string AgentBase::serverAddressText() const { return {}; }
void AgentBase::resendPendingNotifications() {}
void AgentBase::registerForPushTokenServiceUpdate() {}
bool AgentBase::anyAgentPreferenceSet() const { return false; }

// Takes the account when the agent accepts it, without the dump, the comparison or the refresh.
bool AgentBase::updateAccount(const Account& next) {
    if (!isAccountValid(next)) return false;
    _accountListeners.raise(_account.get(), next, false);
    *_account = next;
    _accountBelt->next(std::ref(*_account));
    return true;
}

} // namespace Registrator
