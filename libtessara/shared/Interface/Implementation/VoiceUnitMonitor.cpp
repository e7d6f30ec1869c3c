#include "shared/Interface/Implementation/VoiceUnitMonitor.h"

#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

Instance::VoiceUnitMonitor::~VoiceUnitMonitor() = default;

Implementation::VoiceUnitMonitor::VoiceUnitMonitor(Implementation& facade) : _facade(facade) { (void)_facade; }

// The listeners are the application's: they stay in the repository until the application clears
// them, and go with the repository.
Implementation::VoiceUnitMonitor::~VoiceUnitMonitor() = default;

void Implementation::VoiceUnitMonitor::setCallVoiceListener(CallVoiceListener listener) {
    if (const auto repository = SdkServiceHolder::get<::Call::Repository>().lock())
        repository->setSecondChannelCallback(std::move(listener));
}

void Implementation::VoiceUnitMonitor::setGroupVoiceListener(GroupVoiceListener listener) {
    if (const auto repository = SdkServiceHolder::get<::Call::Repository>().lock())
        repository->setFirstChannelCallback(std::move(listener));
}

void Implementation::VoiceUnitMonitor::clearCallVoiceListener() {
    if (const auto repository = SdkServiceHolder::get<::Call::Repository>().lock())
        repository->clearSecondChannelCallback();
}

void Implementation::VoiceUnitMonitor::clearGroupVoiceListener() {
    if (const auto repository = SdkServiceHolder::get<::Call::Repository>().lock())
        repository->clearFirstChannelCallback();
}

} // namespace Rurezizer
