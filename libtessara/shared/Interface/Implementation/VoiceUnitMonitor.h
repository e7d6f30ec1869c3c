// The SDK's voice-unit monitor area behind the facade: installs the listeners in the call
// repository, looked up at every call.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/VoiceUnitMonitor.h"

namespace Rurezizer {

class Implementation::VoiceUnitMonitor final : public Instance::VoiceUnitMonitor {
public:
    explicit VoiceUnitMonitor(Implementation& facade);
    ~VoiceUnitMonitor() override;

    void setCallVoiceListener(CallVoiceListener listener) override;
    void setGroupVoiceListener(GroupVoiceListener listener) override;
    void clearCallVoiceListener() override;
    void clearGroupVoiceListener() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
