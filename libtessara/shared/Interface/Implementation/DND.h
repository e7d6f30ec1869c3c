// The SDK's DND area behind the facade: a forwarder to the do-not-disturb service, looked up at every
// call.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/DND.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::DND final : public Instance::DND {
public:
    explicit DND(Implementation& facade);
    ~DND() override;

    std::uint32_t checkIncomingCall(double time, EventHistory::CallEvent::Pointer call) override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
