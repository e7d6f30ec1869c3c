// Which main-window tab a name stands for. The GUI-logic library and the desktop program derive their
// own tab services from this interface; the SDK registers the stand-by one
// (Impl/TabServiceImpl_Empty.h), which knows no tab.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "shared/Tabs/TabDefinitions.h"

namespace Rurezizer::Tabs {

class TabService : public virtual krel::service_base {
public:
    // The tab kind the name stands for; none when it names no tab.
    virtual krel::optional<TabType> tabTypeForName(krel::array_const_ref<char> name) = 0;
};

} // namespace Rurezizer::Tabs
