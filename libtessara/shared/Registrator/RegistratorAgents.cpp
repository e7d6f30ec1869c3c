#include "shared/Registrator/RegistratorAgents.h"

#include "krel_incident.h"
#include "shared/Call/CallRepository.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"
#include "shared/Registrator/RegistratorAgents_BackgroundRegistration.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {
constexpr std::int32_t sweepPeriodMs = 5000;
}

Agents::Agents(Rurezizer::Context* context)
    : _prefKeySettings(Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>()),
      _sharedKeys(Rurezizer::SdkServiceHolder::get<
                  Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>()),
      _callRepository(Rurezizer::SdkServiceHolder::get<Call::Repository>()),
      _agentsBelt(krel::make_shared<krel::belts::stateful_producer<std::reference_wrapper<const AgentMap>>>()),
      _context(context) {
    _sweep.armSweepTimer();
    if (auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock()) {
        Application::Lifecycle::Callbacks callbacks;
        callbacks.didEnterBackground = [this] { updateAllAccounts(); };
        callbacks.didBecomeActive = [this] { activate(); };
        callbacks.willResignActive = [this] { updateAllAccounts(); };
        callbacks.willTerminate = [this] { updateAllAccounts(); };
        callbacks.didRespawn = [this] {
            _sweep.resume();
            updateAllAccounts();
        };
        callbacks.didTerminate = [this] {
            _sweep.stop();
            storeRegistrationRecords();
        };
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
        add(lifecycle->addTerminator([this] { return _sweep.readyToTerminate(); }));
    }
    if (auto callbacks = Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock())
        add(krel::handle2(callbacks->addSoftphoneContextInitializedCallback([this] { contextInitialized(); })));
}

// The unregistrations of the termination are over (or given up): their records are what the next
// start continues from, and the delayed save that would write them never comes in this process.
void Agents::storeRegistrationRecords() {
    for (const auto& [id, agent] : _agents)
        if (AgentWithRegistration* registration = agent->registrationFeature())
            registration->storeRegistrationRecord();
    const auto service = _prefKeySettings.lock();
    ::PreferenceKeys::Settings* file = service ? service->settings() : nullptr;
    if (file && file->saveDueTime() != 0 && !file->save())
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("The registration records could not be saved at termination");
}

Agents::~Agents() {
    // Nothing posted for the collection may run once it is going: the agents' own messages are
    // cancelled by their destructors.
    _sweep.stop();
    _readElsewhereSource.cancel_all();
    _source.cancel_all();
}

AgentBase* Agents::agentById(krel::string_ref id) const {
    auto at = _agents.find(std::string_view(id.data(), id.size()));
    return at == _agents.end() ? nullptr : at->second.get();
}

void Agents::fileAgent(std::unique_ptr<AgentBase> agent) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!agent)
        return;
    // Take the previous agent out before deleting it, so that nothing it does while it goes finds
    // itself (or a half-replaced entry) in the map.
    std::unique_ptr<AgentBase> previous;
    auto& slot = _agents[agent->getAgentId()];
    previous = std::move(slot);
    slot = std::move(agent);
    previous.reset();
    _agentsBelt->next(std::cref(_agents));
    _sweep.armSweepTimer();
}

bool Agents::Sweep::sweepWanted() const {
    if (!_dyingAgents.empty())
        return true;
    for (const auto& [id, agent] : _owner._agents)
        if (agent->wantsTick())
            return true;
    return false;
}

void Agents::Sweep::stop() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stopped = true;
    if (_armed) {
        _timer.reset();
        _armed = false;
    }
}

void Agents::Sweep::resume() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stopped = false;
    armSweepTimer();
}

void Agents::Sweep::armSweepTimer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Nothing to sweep and no agent to tick: no timer, until a retirement or an agent that wants its
    // tick arms it again.
    if (_armed || _stopped || !sweepWanted())
        return;
    _timer.post_delayed(krel::make_message([this] { onSweepTimer(); }), sweepPeriodMs);
    _armed = true;
}

void Agents::Sweep::onSweepTimer() {
    _armed = false;
    sweepDyingAgents();
    _owner.killPushAgents();
    // The SIP agents' heartbeat (the busy-lamp subscriptions still missing or due again) keeps the
    // sweep's pace. Over the ids: a tick may change the map.
    std::vector<AgentId> regular;
    for (const auto& [id, agent] : _owner._agents)
        if (agent->getKind() == AgentKind::regular)
            regular.push_back(id);
    for (const AgentId& id : regular)
        if (AgentBase* agent = _owner.agentById(id.view()))
            agent->tick();
    armSweepTimer();
}

void Agents::networkChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
    const Rurezizer::Network::Type type = status ? status->getNetworkType() : Rurezizer::Network::Type::None;
    const krel::network::interface_snapshot snapshot =
        status ? status->getInterfaceSnapshot() : krel::network::interface_snapshot();
    // An agent's refresh may file or retire agents: walk the ids as they were, finding each anew.
    std::vector<AgentId> ids;
    for (const auto& [id, agent] : _agents)
        ids.push_back(id);
    for (const AgentId& id : ids)
        if (AgentBase* agent = agentById(id.view()))
            agent->networkChanged(type, snapshot);
}

} // namespace Registrator
