// The tabs of the main window's side panel, in order, and the page the window opens with.
//
// The order and the first page are the tab service's (TabService_Desktop.h). The panel keeps the
// tabs it has a view for, in that order; the other tab views are not built yet, so that is the dial
// pad alone, and the panel offers the dial pad when the order holds none. A first page whose tab is
// not in the panel is logged and the dial pad is used.
//
// Thread: the main thread.
#pragma once

#include "Services/Tabs/TabService_Desktop.h"
#include "krel_array.h"
#include "krel_string.h"

namespace Rurezizer::Tabs {

class SidePanelTabs {
public:
    // From the tab service; the dial pad alone without one.
    SidePanelTabs();
    // The given tabs, every one with a view.
    explicit SidePanelTabs(krel::array<Tab::Type> kinds);

    const krel::array<Tab::Type>& tabKinds() const noexcept { return _kinds; }
    bool isTabEnabled(Tab::Type kind) const noexcept;
    bool messagesInOwnTab() const noexcept { return isTabEnabled(Tab::Type::messages()); }

    // The tab service's first page, in the panel.
    InitialTab initialTab() const;
    // The first page an "initialTab" text gives, in the panel.
    InitialTab initialTabFor(krel::string_ref text) const;

private:
    InitialTab inPanel(InitialTab tab, krel::string_ref text) const;

    krel::array<Tab::Type> _kinds;
};

} // namespace Rurezizer::Tabs
