// The SDK's layer of the reset service: it offers "reset" alone and hands an interactive request to
// the platform's performInteractiveReset. An unattended reset needs the SDK's shared reset, which
// this build does not have yet: it is logged at Error and nothing is reset.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_handle.h"
#include "krel_service_locator.h"
#include "shared/Reset/ResetService.h"

namespace Rurezizer::Reset {

class ResetServiceImpl : public ResetService, public krel::enable_handle2_disposer {
public:
    ~ResetServiceImpl() override;

    // ResetService
    krel::array<ResetMode> getAvailableResetModes() override;
    void reset(const ResetMode& mode, bool interactive) override;

protected:
    ResetServiceImpl() = default;

    // The user's reset: confirm (when `ask`) and carry it out.
    virtual void performInteractiveReset(const ResetMode& mode, bool ask) = 0;
};

} // namespace Rurezizer::Reset
