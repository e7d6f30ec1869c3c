// The part of a registration agent that decides when its account registers, registers again or
// unregisters, and everything around that decision: the pre-registration actions that must finish
// first (waiting for a location fix), the location request feeding them, the growing reconnect delay
// after a failed registration, the repeated relay hand-off while the relay may still hold the
// registration, and the notice to the agents collection that the agent's state changed.
//
// The protocol work stays in the concrete agent, which this part drives through doRegister and
// doUnregister; the concrete agent reports success with cancelReconnect and failure with
// scheduleReconnect. The agent base runs `refresh` first in every refresh of the agent.
//
// Thread: the main thread (checked in debug builds); no lock. Every message it posts has the part (or
// its reconnect holder) as source and is cancelled by the destructor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_time_common.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/PreRegAction.h"

namespace Registrator {

class Account;
class AgentBase;

class AgentWithRegistration : public krel::enable_handle2_disposer {
public:
    using PreRegFactory = krel::callback<krel::auto_ptr<PreRegAction::Agent>(const Account&)>;
    using LifecycleState = Application::Lifecycle::State;

    // The scheduled reconnect: interval above 0 exactly while one is scheduled.
    struct ReconnectMessage {
        std::int32_t interval = 0;
        krel::time::absolute_time nextUpdateTime;
        krel::message::holder message;

        bool armed() const noexcept { return interval > 0; }
        // "ReconnectMessage{ interval: I, nextUpdateTime: <RFC 1123>, armed: 0|1 }"
        krel::string text() const;
    };

    static constexpr std::array<std::int32_t, 11> reconnectDelaysMs{500,  1000, 2000, 4000, 4000, 4000,
                                                                    4000, 4000, 4000, 4000, 20000};
    static constexpr std::int32_t unauthorizedRetryMs = 3600 * 1000;
    static constexpr std::array<double, 8> handoffRetryDelaysMs{500,         750,         1125,     1687.5,
                                                                2531.25,     3796.875,    5695.3125, 8542.96875};

    // Follows the agent's account changes and the "userAgentOverride" preference; the agent outlives
    // the part.
    explicit AgentWithRegistration(AgentBase& agent);
    AgentWithRegistration(const AgentWithRegistration&) = delete;
    AgentWithRegistration& operator=(const AgentWithRegistration&) = delete;

    virtual ~AgentWithRegistration();
    // The running registration's refresh interval in ms; 0 without one.
    virtual std::int32_t registrationIntervalMs() const = 0;
    // Starts unregistering: true when an unregistration was started or runs (a state change follows),
    // false when nothing was registered.
    virtual bool doUnregister() = 0;
    // Starts the registration now, or refreshes it when one exists.
    virtual void doRegister() = 0;
    // Writes the running registration's record into the stored account now. At the end of the
    // process the last one (an unregistration's, its contact gone) would otherwise still wait for
    // a notice that runs after the settings' last save, and the next start would remove a contact
    // that is no longer there.
    virtual void storeRegistrationRecord() {}

    // The refresh step: asks the collection whether the account should register and acts on a change.
    void refresh();
    // Forgets the current attempt and starts a registration from the beginning (when wanted).
    void reregister();
    // Registers now unless a pre-registration action or the relay hand-off must come first.
    void attemptRegister();
    bool unregister();
    // True when a new reconnect was scheduled (a later one than the one pending is ignored).
    bool scheduleReconnect(State::Type state);
    // True when a scheduled reconnect was cancelled; the delays start again from the first.
    bool cancelReconnect();
    // The relay's registration state for the account changed: 0 none, 1 possibly registered, 2 not
    // registered.
    void onPelsoStateChanged(std::int32_t pelsoState);
    bool wantsRegistration() const noexcept { return _wantsRegistration; }

    // ---- callbacks it gives away
    void onAccountChanged(const Account* previous, const Account& next, bool unchanged);
    void onLocation(const krel::optional<Rurezizer::Location>& location);
    void onPreRegActionComplete(PreRegAction::Agent* action, bool ok);
    void onReconnectTimer();
    void notifyStateChanged();

    // ---- what it holds
    // The delay of the scheduled reconnect; none while none is scheduled.
    krel::optional<std::int32_t> scheduledReconnectMs() const noexcept;
    const ReconnectMessage& reconnect() const noexcept { return _reconnect; }
    krel::time::absolute_time lastReregisterTime() const noexcept { return _lastReregisterTime; }
    bool preRegActionRunning() const noexcept { return _preRegActions != nullptr; }
    std::int32_t handoffRetryIndex() const noexcept { return _handoffRetryIndex; }

    // ---- seams (the SDK's own when not given)
    // The pre-registration action factories, in order; by default those of preRegActionFactories().
    void usePreRegActionFactories(std::vector<PreRegFactory> factories);
    // The position source; by default the SDK context's.
    void useLocationEngine(Rurezizer::LocationEngine* engine) noexcept { _locationEngine = engine; }
    // The application's lifecycle state; by default the lifecycle service's (Active without one).
    void useLifecycleState(krel::callback<LifecycleState()> state) { _lifecycleState = std::move(state); }
    // The repeated about-to-register request, run after each hand-off delay; by default the relay
    // hand-off feature's retry, nothing without that feature.
    void useHandoffRetry(krel::callback<void()> retry) { _handoffRetry = std::move(retry); }

private:
    LifecycleState currentLifecycleState() const;
    Rurezizer::LocationEngine* locationEngine() const;
    krel::string locationPolicy() const;
    std::int32_t locationIntervalSeconds() const;
    bool isSipAccount() const;
    void postStateNotice();
    void watchUserAgentOverride();

    AgentBase& _agent;
    std::int32_t _lifecycleMode = 0;
    bool _wantsRegistration = false;
    std::unique_ptr<PreRegAction::AgentCollection> _preRegActions;
    std::int32_t _reconnectIndex = 0;
    std::int32_t _handoffRetryIndex = 0;
    ReconnectMessage _reconnect;
    krel::time::absolute_time _lastReregisterTime;
    bool _accountChanged = false;

    krel::message::source _source;
    std::vector<PreRegFactory> _factories;
    bool _factoriesGiven = false;
    Rurezizer::LocationEngine* _locationEngine = nullptr;
    krel::callback<LifecycleState()> _lifecycleState;
    krel::callback<void()> _handoffRetry;
    bool _watchingUserAgentOverride = false;
    krel::sequence_checker _sequence;
};

} // namespace Registrator
