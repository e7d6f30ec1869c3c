// Rurezizer::Gui::PlatformContext: the GUI libraries' layer of the desktop SDK context. After the
// platform's start it gives the context a provisioning object (createProvisioning), unless a layer
// further down installed one first; the shared editions' object starts nothing. The desktop
// application interface comes from the platform context below.
//
// Thread: the SDK's main thread, like every context.
#pragma once

#include "Desktop/Context/SoftphoneContext_Platform.h"
#include "gui/shared/Provisioning/BasicProvisioning.h"

#include <memory>

namespace Rurezizer::Gui {

class PlatformContext : public Rurezizer::PlatformContext {
public:
    PlatformContext();
    ~PlatformContext() override;

    // The platform's start, then createProvisioning.
    void init(const krel::xml::tree& configuration) override;

    // Null before init.
    Provisioning::BasicProvisioning* provisioning() const noexcept { return _provisioning.get(); }

protected:
    // Makes the shared editions' provisioning object when the context has none yet.
    virtual void createProvisioning();
    void setProvisioning(std::unique_ptr<Provisioning::BasicProvisioning> provisioning) noexcept {
        _provisioning = std::move(provisioning);
    }

private:
    std::unique_ptr<Provisioning::BasicProvisioning> _provisioning;
};

} // namespace Rurezizer::Gui
