// Whether an account should be registered now, what the collection does when an agent's
// registration state changes, and the dead agents: retired agents stay until they have left
// registration and finished talking to the relay and the web service, and until then the
// application is not ready to terminate.
#include "krel_incident.h"
#include "shared/Call/CallRepository.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Permissions/PermissionManager.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgents.h"

#include "shared/Registrator/RegistratorAgentForPush.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {

constexpr std::int32_t icmKeepAwake = 2;
constexpr std::int32_t icmOff = 3;

bool hasLeftRegistration(State::Type state) noexcept {
    return state == State::Type::NotRegistered || state == State::Type::Unauthorized || state == State::Type::Error;
}

bool isRegistrationBusy(State::Type state) noexcept {
    return state == State::Type::PushHandshake || state == State::Type::Registering ||
           state == State::Type::Registered || state == State::Type::Unregistering;
}

// The application's termination waits on the agents' states: a change of any of them may be the
// end it waits for, so the one waiting looks again at once.
void tellTerminationOfProgress() {
    if (const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock())
        lifecycle->terminatorProgressed();
}

void refused(const char* line, const krel::string& id) {
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
        s.message(line, id);
}

// Whether the repository holds a call of the account that is not over.
bool accountHasCall(Call::Repository* calls, const krel::string& id) {
    if (!calls)
        return false;
    for (const Call::Repository::Listed& call : calls->listCalls())
        if (call.accountId.view() == id.view() && !Call::isTerminalState(call.state))
            return true;
    return false;
}

} // namespace

AgentId Agents::pushAgentIdFor(const Account& account) {
    return Registrator::pushAgentIdFor(account);
}

bool Agents::shouldRegister(const Account& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::string& id = account.id();
    auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock();
    const Application::Lifecycle::State state =
        lifecycle ? lifecycle->state() : Application::Lifecycle::State::Active();
    auto calls = _callRepository.lock();

    if (state == Application::Lifecycle::State::Terminating() || state == Application::Lifecycle::State::Terminated()) {
        refused("Account %{} should NOT register, application is terminating\n", id);
        return false;
    }
    const bool hasCall = accountHasCall(calls.get(), id);
    const std::int32_t icm = account.icm.value;
    if (icm == icmOff && !(account.requiresRegistrationForOutgoingCalls && hasCall)) {
        refused("Account %{} should NOT register, incoming calls are not allowed\n", id);
        return false;
    }
    if (!isCommunicationAllowed(account)) {
        refused("Account %{} should NOT register, communication not allowed\n", id);
        return false;
    }
    // The stored document decides, not the agent's copy: the account may have been deleted or
    // disabled since the agent was made. Without a settings store nothing is stored at all.
    const ::PreferenceKeys::AccountTree* stored = nullptr;
    if (auto settings = _prefKeySettings.lock())
        if (auto* owner = settings->accountStateOwner())
            stored = owner->accountById(id.view());
    if (!stored) {
        refused("Account %{} should NOT register, deleted", id);
        return false;
    }
    if (stored->root().attributes.value_of("disabled").view() == krel::string_ref("1")) {
        refused("Account %{} should NOT register, not enabled", id);
        return false;
    }
    bool decided = icm == icmKeepAwake || hasCall;
    if (!decided && _background.isBackgroundRegistrationOpen(id.view()))
        decided = true;
    if (!decided && state == Application::Lifecycle::State::Background()) {
        refused("Account %{} should NOT register, application is in background\n", id);
        return false;
    }

    if (!account.pushBlockReg)
        return true;
    const AgentBase* pushAgent = agentById(pushAgentIdFor(account).view());
    if (!pushAgent)
        return true;
    const bool active = activeRelayCallCount(*pushAgent) > 0;
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
        s.message("Push agent %{} an active call\n", active ? "has" : "hasn't");
    return !active;
}

void Agents::agentRegStateChanged(const AgentId& id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::general_message.log_debug(KREL_LOCATION)) {
        s.message("agentRegStateChanged");
        s.add_field("AgentId", id);
    }
    AgentBase* agent = agentById(id.view());
    if (!agent) {
        if (auto s = krel::incident::general_message.log_error(KREL_LOCATION)) {
            s.message("agentRegStateChanged");
            s.add_field("AgentId not found ", id);
        }
        return;
    }
    if (agent->getKind() == AgentKind::regular && _background.hasRequest(agent->getAccount().id()))
        _background.onBackgroundRegistrationStateChanged(*agent, agent->getCurrentState());
    if (!_locationPermissionRequested) {
        krel::string policy("none");
        if (auto keys = _sharedKeys.lock())
            if (auto* set = keys->keysPointer(); set && keys->isLoaded())
                policy = set->locationPolicy.getStringValue();
        if (policy.view() == krel::string_ref("required")) {
            _locationPermissionRequested = true;
            if (auto permissions = Rurezizer::SdkServiceHolder::get<Rurezizer::PermissionManager>().lock())
                if (!permissions->isGranted(Rurezizer::Permissions::PermissionKind::Location))
                    // Nobody waits for the answer: the next registration reads the permission anew.
                    (void)permissions->request(Rurezizer::Permissions::PermissionKind::Location,
                                               krel::callback<void(bool)>());
        }
    }
    if (_notices.registrationState)
        _notices.registrationState(agent->getAccount().id());
    tellTerminationOfProgress();
}

void Agents::Sweep::deadAgentRegStateChanged(const AgentId& id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    tellTerminationOfProgress();
    if (auto s = krel::incident::general_message.log_debug(KREL_LOCATION)) {
        s.message("deadAgentRegStateChanged");
        s.add_field("AgentId", id);
    }
    AgentBase* live = _owner.agentById(id.view());
    if (!live)
        return;
    if (auto s = krel::incident::general_message.log_warning(KREL_LOCATION)) {
        s.message("deadAgentRegStateChanged");
        s.add_field("agent exists in mAgents - AgentId", id);
    }
    // The account was replaced while its old agent unregistered: now that the old one is out of
    // the way, the new one may register.
    for (const auto& dying : _dyingAgents)
        if (hasLeftRegistration(dying->getCurrentState())) {
            live->refresh();
            return;
        }
}

void Agents::Sweep::sweepDyingAgents() {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (std::size_t i = 0; i < _dyingAgents.size();) {
        const AgentBase& agent = *_dyingAgents[i];
        const State::Type state = agent.getCurrentState();
        if (!hasLeftRegistration(state)) {
            if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
                s.message("dead agent %{} is still slightly moving in %{} state\n", agent.getAgentId(),
                          State::stateName(state));
            ++i;
            continue;
        }
        if (_owner.pelsoDeliveryInProgress(agent)) {
            if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
                s.message("dead agent %{} is still reporting the registrqtion state to PELSO\n", agent.getAgentId());
            ++i;
            continue;
        }
        if (_owner.removalReportRunning(agent)) {
            if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
                s.message("dead agent %{} is still reporting the removal to the web service\n", agent.getAgentId());
            ++i;
            continue;
        }
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
            s.message("deleted dead agent %{}\n", agent.getAgentId());
        // Out of the list before it is deleted, so that whatever it does while it goes sees a
        // consistent list.
        std::unique_ptr<AgentBase> gone = std::move(_dyingAgents[i]);
        _dyingAgents.erase(_dyingAgents.begin() + static_cast<std::ptrdiff_t>(i));
        gone.reset();
        tellTerminationOfProgress();
    }
}

std::uint32_t Agents::Sweep::countNotReadyToTerminate() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::uint32_t count = 0;
    for (const auto& [id, agent] : _owner._agents) {
        if (agent->getKind() != AgentKind::regular)
            continue;
        const State::Type state = agent->getCurrentState();
        if (isRegistrationBusy(state)) {
            if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
                s.message("Account %{} not ready to terminate. State: %{}\n", agent->getAccount().id(),
                          State::stateName(state));
            ++count;
        } else if (_owner.pelsoBusy(*agent)) {
            if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
                s.message("account %{} not ready to terminate, must expire from PELSO first\n",
                          agent->getAccount().id());
            ++count;
        } else if (_owner.removalReportRunning(*agent)) {
            ++count;
        }
    }
    if (!_dyingAgents.empty()) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
            s.message("and there are %{} dead agents\n", static_cast<std::uint32_t>(_dyingAgents.size()));
        count += static_cast<std::uint32_t>(_dyingAgents.size());
    }
    return count;
}

void Agents::delayedCallEnded(krel::string_ref accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    AgentBase* agent = agentById(accountId);
    if (agent && agent->getKind() == AgentKind::regular && agent->getAccount().requiresRegistrationForOutgoingCalls)
        agent->refresh();
}

// ---- what the sweep and the termination check ask of the relay hand-off feature

bool Agents::pelsoDeliveryInProgress(const AgentBase& agent) {
    const AgentWithPelso* relay = agent.pelsoFeature();
    return relay && relay->isDeliveryInProgress();
}

bool Agents::pelsoBusy(const AgentBase& agent) {
    const AgentWithPelso* relay = agent.pelsoFeature();
    return relay && relay->isBusyWithRelay();
}

} // namespace Registrator
