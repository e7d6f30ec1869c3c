/*
 * Matches a kind of tab against the origin numbers of the browser tabs and stops at the first that
 * fits. The member function only fetches the list from the virtual browserTabOrigins(); the static
 * one decides, so it works on any list.
 */
#include "gui.softphone/shared/Tabs/Impl/TabServiceImpl_GuiSoftphone.h"

namespace Rurezizer::Tabs {

bool TabServiceImpl_GuiSoftphone::isCoveredByBrowserTab(TabType kind) const {
    return isCoveredBy(kind, browserTabOrigins());
}

bool TabServiceImpl_GuiSoftphone::isCoveredBy(TabType kind, const BrowserTabOrigins& origins) noexcept {
    if (!origins)
        return false;
    for (const std::int32_t origin : *origins) {
        switch (kind.get()) {
        case TabType::id::Browser:
            if (origin >= 0 && origin <= 4)
                return true;
            // Leaves only the switch; the next origin may still match.
            break;
        case TabType::id::Contacts:
            if (origin == 3)
                return true;
            break;
        case TabType::id::History:
            if (origin == 2)
                return true;
            break;
        case TabType::id::QuickDial:
            if (origin == 1)
                return true;
            break;
        default: return false;
        }
    }
    return false;
}

} // namespace Rurezizer::Tabs
