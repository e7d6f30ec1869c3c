// The pre-registration action that holds an account's registration until the device's location is
// known, and its registration in the pre-registration action list (priority 0): a variant wanted
// for every account while the shared preference "regLocationPolicy" is anything but "none".
//
// The wait itself (location engine subscription, the once-a-second check, the 15 s limit) joins
// with the registration agents; until then triggerNow answers false: the action does not start and
// never reports, so no registration is held up by it, and none is told a location was awaited.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_string.h"
#include "shared/Registrator/PreRegAction.h"

#include <cstdint>

namespace Registrator::PreRegAction {

class WaitForLocation final : public Agent {
public:
    static constexpr std::int32_t defaultTimeoutMs = 15'000;

    WaitForLocation() = default;

    bool triggerNow(Completion completion) override;
    void cancel() override;

    std::int32_t timeoutMs() const noexcept { return _timeoutMs; }
    bool hasCompletion() const noexcept { return static_cast<bool>(_completion); }

private:
    std::int32_t _timeoutMs = defaultTimeoutMs;
    Completion _completion;
};

// True unless the policy text is exactly "none".
bool isLocationPolicyActive(krel::array_const_ref<char> policy) noexcept;

// The policy as the shared preference keys hold it now; "none" while they are not loaded or the
// service is absent.
krel::string currentLocationPolicy();

// A new action for the account unless the current policy is "none"; the account is not consulted.
krel::auto_ptr<Agent> createWaitForLocation(const Account& account);

} // namespace Registrator::PreRegAction
