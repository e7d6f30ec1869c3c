/*
 * Ties the provisioning object to the context's start: the base class starts first, then
 * createProvisioning fills the slot only if it is still empty.
 */
#include "gui/shared/Context/GuiPlatformContext.h"

namespace Rurezizer::Gui {

PlatformContext::PlatformContext() = default;
PlatformContext::~PlatformContext() = default;

void PlatformContext::init(const krel::xml::tree& configuration) {
    Rurezizer::PlatformContext::init(configuration);
    createProvisioning();
}

void PlatformContext::createProvisioning() {
    if (!_provisioning)
        _provisioning = std::make_unique<Provisioning::BasicProvisioning>();
}

} // namespace Rurezizer::Gui
