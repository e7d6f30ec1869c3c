// The platform-neutral half of the system-state service: the state and its observers. The platform
// layer reports changes through setSystemState on the main thread.
//
// Thread: the main thread; no lock.
#pragma once

#include "Services/OS/SystemStateService.h"

#include "shared/WeakCallbackList.h"

namespace OS {

class SystemStateServiceImpl : public SystemStateService {
public:
    krel::handle2 observeSystemState(krel::callback<void(const SystemStateType&)> observer) override;
    SystemStateType getSystemState() override { return _state; }

protected:
    // Logs "System state changed", stores the state and tells every observer, in subscription order;
    // a repeat of the current state does nothing.
    void setSystemState(const SystemStateType& type);

private:
    SystemStateType _state = SystemStateType::None();
    Rurezizer::WeakCallbackList<void(const SystemStateType&)> _observers;
};

} // namespace OS
