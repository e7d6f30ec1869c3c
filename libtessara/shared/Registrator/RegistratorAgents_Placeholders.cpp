// Operations of the agents collection whose bodies are not built yet: each answers the inert value.
#include "shared/Registrator/RegistratorAgents.h"

#include "shared/Registrator/RegistratorAgents_BackgroundRegistration.h"

namespace Registrator {

// what the dead-agent sweep and the termination check ask of the relay hand-off, removal-report
// and push-only agent parts
bool Agents::pelsoDeliveryInProgress(const AgentBase&) { return false; }
bool Agents::pelsoBusy(const AgentBase&) { return false; }
bool Agents::removalReportRunning(const AgentBase&) { return false; }
std::int32_t Agents::activeRelayCallCount(const AgentBase&) { return 0; }

// agent creation, update and removal
std::unique_ptr<AgentBase> Agents::newAgentForXml(const krel::xml::tree&) { return nullptr; }
void Agents::updateAccount(const krel::string&) {}
void Agents::updateAllAccounts() {}
void Agents::activate() {}
void Agents::removeAccount(const krel::string&) {}
void Agents::killPushAgents() {}
void Agents::contextInitialized() {}
void Agents::settingsChanged() {}
krel::handle2 Agents::addAccountAddedListener(AccountCallback) { return {}; }
krel::handle2 Agents::addAccountRemovedListener(AccountCallback) { return {}; }

// background registration requests
krel::handle2 Agents::requestBackgroundRegistration(krel::string_ref, std::int32_t, std::int32_t,
                                                    krel::callback<void(bool)>) {
    return {};
}
bool Agents::isBackgroundRegistrationOpen(krel::string_ref) const { return false; }
void Agents::onBackgroundRegistrationStateChanged(const AgentBase&, State::Type) {}

// calls and per-account queries
std::unique_ptr<Call::Base> Agents::call(CallEventPointer, CallOptions) { return nullptr; }
bool Agents::autoReceiveVideo(krel::string_ref, Rurezizer::Network::Type) { return false; }
bool Agents::autoSendVideo(krel::string_ref, Rurezizer::Network::Type) { return false; }
void Agents::callEnded(krel::string_ref, bool) {}

// routing
const Account* Agents::accountById(krel::string_ref accountId) const {
    auto* agent = agentById(accountId);
    return agent ? &agent->getAccount() : nullptr;
}
State::Type Agents::registrationStateFor(krel::string_ref accountId) const {
    auto* agent = agentById(accountId);
    return agent ? agent->getCurrentState() : State::Type::None;
}
AgentBase* Agents::agentForSelector(krel::string_ref) const { return nullptr; }
krel::string Agents::accountIdForSelector(krel::string_ref) const { return {}; }

// notice slots
void Agents::setRegistrationStateCallback(IdCallback callback) { _notices.registrationState = std::move(callback); }
void Agents::setVoicemailCallback(IdCallback callback) { _notices.voicemail = std::move(callback); }
void Agents::setPelsoMissedCallsCallback(IdCallback callback) { _notices.pelsoMissedCalls = std::move(callback); }
void Agents::setPelsoPendingMessagesCallback(IdCallback callback) { _notices.pelsoPendingMessages = std::move(callback); }
void Agents::setMissedCallsCallback(MissedCallsCallback callback) { _notices.missedCalls = std::move(callback); }
void Agents::setBalanceChangedCallback(IdCallback callback) { _notices.balanceChanged = std::move(callback); }
krel::handle2 Agents::addAgentCallEventCallback(CallEventIdCallback) { return {}; }

} // namespace Registrator
