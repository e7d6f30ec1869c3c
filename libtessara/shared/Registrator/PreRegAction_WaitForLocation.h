// The pre-registration action that holds an account's registration until the device's location is
// known, and its registration in the pre-registration action list (priority 0): a variant wanted
// for every account while the shared preference "regLocationPolicy" is anything but "none".
//
// The wait ends at the first valid location; at the first update of any kind unless the policy is
// "required" (then at the first update that carries a location, valid or not); otherwise at the first
// once-a-second tick at or after 15 s. The agent is given the location (or none) once per wait; a
// missing location blocks the registration only under "required".
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_message.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Registrator/PreRegAction.h"

#include <cstdint>

namespace Registrator::PreRegAction {

class WaitForLocation final : public Agent {
public:
    static constexpr std::int32_t defaultTimeoutMs = 15'000;

    WaitForLocation() = default;
    // Withdraws the tick, the engine subscription and an undelivered completion.
    ~WaitForLocation() override;
    WaitForLocation(const WaitForLocation&) = delete;
    WaitForLocation& operator=(const WaitForLocation&) = delete;

    // Starts the wait; true.
    bool triggerNow(Completion completion) override;
    // Drops the completion and its undelivered message; the wait goes on and still hands its
    // location to the agent, reporting nothing.
    void cancel() override;

    std::int32_t timeoutMs() const noexcept { return _timeoutMs; }
    bool hasCompletion() const noexcept { return static_cast<bool>(_completion); }
    bool waiting() const noexcept { return _waiting; }

    // The position source; by default the owning agent's SDK context's.
    void useLocationEngine(Rurezizer::LocationEngine* engine) noexcept { _engine = engine; }

    void onLocation(const krel::optional<Rurezizer::Location>& location);
    void onTick();

private:
    void finish(const krel::optional<Rurezizer::Location>& location);
    Rurezizer::LocationEngine* engine() const;
    krel::string policy() const;

    std::int64_t _started = 0;
    krel::message::source _completionSource;
    krel::message::source _tickSource;
    std::int32_t _timeoutMs = defaultTimeoutMs;
    Completion _completion;
    Rurezizer::LocationEngine* _engine = nullptr;
    bool _waiting = false;
};

// True unless the policy text is exactly "none".
bool isLocationPolicyActive(krel::array_const_ref<char> policy) noexcept;

// The stored text of the policy's interval in seconds (a leading "+" allowed); 0 for anything that is
// not a whole number in range.
std::int32_t parseLocationIntervalSeconds(krel::string_ref text) noexcept;

// The policy as the shared preference keys hold it now; "none" while they are not loaded or the
// service is absent.
krel::string currentLocationPolicy();

// A new action for the account unless the current policy is "none"; the account is not consulted.
krel::auto_ptr<Agent> createWaitForLocation(const Account& account);

} // namespace Registrator::PreRegAction
