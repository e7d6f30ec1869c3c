// Which tabs the main window shows, in which order, which one it opens with, and how a tab named in
// text maps onto the SDK's tab kinds. Nothing is stored: every answer comes from the preferences
// "tabOrder2" and "initialTab" (the SDK's desktop keys) and "tabOrder" (the desktop GUI keys).
//
// The tab order is "tabOrder2" when that is set, else "tabOrder"; split at ",", each part trimmed and
// read as a tab kind in any letter case, the parts that name none dropped, duplicates kept.
// A key set that is gone or not loaded yet counts as unset.
//
// The initial tab is "initialTab" read as a kind in any case: "browser" is taken as "browser0"
// (Warning "Initial tab of type 'Browser' set, converting to 'Browser0'"), a text that names no kind
// with a page of its own as the dial pad (Warning "Initial tab of type 'Invalid' set, converting to
// 'Dialpad'"); it is not checked against the tab order.
//
// Registration: the desktop module's context-free platform slot, under the SDK's TabService and this
// interface, ahead of the SDK's stand-by one.
//
// Thread: the main thread; the belts deliver there.
#pragma once

#include "Gui/Common/TabButton/Tabs.h"
#include "Services/Navigation/ScreenLayout.h"
#include "krel_array.h"
#include "krel_belts.h"
#include "shared/Tabs/TabService.h"

namespace Rurezizer::Tabs {

struct InitialTab {
    Tab::Type type;
    // The main window's page that shows the tab.
    Navigation::ScreenLayout page;
};

class TabService_Desktop : public virtual TabService {
public:
    virtual InitialTab getInitialTab() = 0;
    virtual krel::array<Tab::Type> getTabOrder() = 0;
    // In the order; "browser" also when the order holds "browser0", and "browser0" also when
    // "tabOrder" holds "browser" while "tabOrder2" decides the order.
    virtual bool isTabAvailable(Tab::Type type) = 0;
    // Whether the order holds "messages" ("jaxter_messaging" does not count).
    virtual bool messagingInOwnTab() = 0;
    virtual krel::belts::belt<bool> messagingInOwnTabOnBelt() = 0;
    // True when messaging has its own tab; otherwise whether the messaging settings hide the SMS tab.
    virtual bool recentsWithoutMessages() = 0;
    // The order now and at every change of either key.
    virtual krel::belts::belt<krel::array<Tab::Type>> getTabOrderOnBelt() = 0;
};

} // namespace Rurezizer::Tabs
