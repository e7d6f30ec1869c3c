// Rurezizer::SoftphoneGui::PlatformContext: the softphone GUI library's layer of the desktop SDK
// context, on the GUI libraries' layer; the desktop program's context derives from it. It adds
// nothing of its own yet.
//
// Thread: the SDK's main thread, like every context.
#pragma once

#include "gui/shared/Context/GuiPlatformContext.h"

namespace Rurezizer::SoftphoneGui {

class PlatformContext : public Gui::PlatformContext {};

} // namespace Rurezizer::SoftphoneGui
