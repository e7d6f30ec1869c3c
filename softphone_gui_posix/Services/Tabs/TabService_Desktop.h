// The tabs of the main window's side panel, in order, and the page the window opens with.
//
// The other tab views are not built yet, so the side panel offers the dial pad alone, and the first
// page is the dial pad unless a tab the list holds is named. The first page's kind comes from the
// preference "initialTab" (a kind's name in any letter case): provisioning writes it, so a text that
// names no kind, or a kind without a tab, is logged and the dial pad is used.
//
// Thread: the main thread.
#pragma once

#include "Gui/Common/TabButton/Tabs.h"
#include "krel_array.h"
#include "krel_string.h"

namespace Rurezizer::Tabs {

struct InitialTab {
    Tab::Type kind;
    Navigation::ScreenLayout layout;
};

class TabService_Desktop {
public:
    TabService_Desktop();
    explicit TabService_Desktop(krel::array<Tab::Type> kinds);

    const krel::array<Tab::Type>& tabKinds() const noexcept { return _kinds; }
    bool isTabEnabled(Tab::Type kind) const noexcept;
    bool messagesInOwnTab() const noexcept { return isTabEnabled(Tab::Type::messages()); }

    // The first page for the preference's current value.
    InitialTab initialTab() const;
    // The first page for a preference text.
    InitialTab initialTabFor(krel::string_ref text) const;

private:
    krel::array<Tab::Type> _kinds;
};

} // namespace Rurezizer::Tabs
