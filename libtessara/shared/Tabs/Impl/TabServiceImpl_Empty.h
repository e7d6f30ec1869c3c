// The stand-by tab service: no name stands for a tab. Registered by the SDK module in the ContextFree
// stage; a module above registers its own first.
#pragma once

#include "shared/Tabs/TabService.h"

namespace Rurezizer::Tabs {

class TabServiceImpl_Empty final : public TabService {
public:
    static void registerService(krel::service_collection& bundle);

    krel::optional<TabType> tabTypeForName(krel::array_const_ref<char>) override { return {}; }
};

} // namespace Rurezizer::Tabs
