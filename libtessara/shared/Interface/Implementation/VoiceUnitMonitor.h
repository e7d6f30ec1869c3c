// The SDK's voiceunitmonitor area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/VoiceUnitMonitor.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::VoiceUnitMonitor final : public Instance::VoiceUnitMonitor {
public:
    explicit VoiceUnitMonitor(Implementation& facade);
    ~VoiceUnitMonitor() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
