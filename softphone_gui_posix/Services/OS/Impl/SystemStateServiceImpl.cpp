#include "Services/OS/Impl/SystemStateServiceImpl.h"

#include "krel_incident.h"

namespace OS {

krel::handle2 SystemStateServiceImpl::observeSystemState(krel::callback<void(const SystemStateType&)> observer) {
    return krel::handle2(_observers.add(std::move(observer)));
}

void SystemStateServiceImpl::setSystemState(const SystemStateType& type) {
    if (type == _state)
        return;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("System state changed");
        s.add_field("State", krel::string(type.to_string()));
    }
    _state = type;
    _observers.invokeAll(type);
}

} // namespace OS
